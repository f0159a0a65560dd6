// The official MCP TypeScript SDK client calling the echo tool of a stdio server, for the
// session benchmark:
//   node bench_sdk_client.mjs CALLS CONCURRENCY COMMAND [ARGS...]
// prints "P50_US <n>", "P99_US <n>" (sequential calls) and "RATE <calls per second>" (CONCURRENCY
// calls in flight, after 1000 such calls to warm up), and "SERVER_BEFORE" / "SERVER_AFTER" with the
// server's main thread's CPU clock ticks and voluntary context switches around the measured round.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [callsText, concurrencyText, command, ...args] = process.argv.slice(2);
const calls = Number(callsText);
const concurrency = Number(concurrencyText);

const client = new Client({ name: 'bench', version: '0.1.0' });
const transport = new StdioClientTransport({ command, args, stderr: 'ignore' });
await client.connect(transport);
const serverPid = transport.pid;
const serverTimes = () => {
  const dir = `/proc/${serverPid}/task/${serverPid}`;
  const stat = readFileSync(`${dir}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');  // fields[0] is field 3, the state
  const sleeps = /\nvoluntary_ctxt_switches:\s*(\d+)/.exec(readFileSync(`${dir}/status`, 'utf8'))[1];
  return `${Number(fields[11]) + Number(fields[12])} ${sleeps}`;
};
const echo = () => client.callTool({ name: 'echo', arguments: { message: 'hi' } });

for (let i = 0; i < 200; i++) await echo();
const latencies = new Float64Array(calls);
for (let i = 0; i < calls; i++) {
  const start = process.hrtime.bigint();
  await echo();
  latencies[i] = Number(process.hrtime.bigint() - start) / 1000;
}
latencies.sort();
const pick = (q) => latencies[Math.min(calls - 1, Math.floor(q * calls))];

const concurrent = async (count) => {
  let left = count;
  await Promise.all(
    Array.from({ length: concurrency }, async () => {
      while (left > 0) {
        left--;
        await echo();
      }
    }),
  );
};
await concurrent(1000);
const before = serverTimes();
const start = process.hrtime.bigint();
await concurrent(calls);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
const after = serverTimes();
process.stdout.write(`P50_US ${pick(0.5).toFixed(1)}\nP99_US ${pick(0.99).toFixed(1)}\nRATE ${(calls / seconds).toFixed(1)}\n`);
process.stdout.write(`SERVER_BEFORE ${before}\nSERVER_AFTER ${after}\n`);
await client.close();
