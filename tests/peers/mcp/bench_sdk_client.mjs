// The official MCP TypeScript SDK client calling the echo tool of a stdio server, for the
// session benchmark:
//   node bench_sdk_client.mjs CALLS CONCURRENCY COMMAND [ARGS...]
// prints "P50_US <n>", "P99_US <n>" (sequential calls) and "RATE <calls per second>" (CONCURRENCY
// calls in flight).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [callsText, concurrencyText, command, ...args] = process.argv.slice(2);
const calls = Number(callsText);
const concurrency = Number(concurrencyText);

const client = new Client({ name: 'bench', version: '0.1.0' });
await client.connect(new StdioClientTransport({ command, args, stderr: 'ignore' }));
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

let left = calls;
const start = process.hrtime.bigint();
await Promise.all(
  Array.from({ length: concurrency }, async () => {
    while (left > 0) {
      left--;
      await echo();
    }
  }),
);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(`P50_US ${pick(0.5).toFixed(1)}\nP99_US ${pick(0.99).toFixed(1)}\nRATE ${(calls / seconds).toFixed(1)}\n`);
await client.close();
