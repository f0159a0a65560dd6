// The official MCP TypeScript SDK client (Client + StreamableHTTPClientTransport) calling the echo
// tool of a streamable-HTTP server, for the HTTP benchmark, which drives it round by round so its
// rounds can alternate with another client's on the same server:
//   node bench_sdk_http_client.mjs URL
// prints "READY" once connected; then for each line "RUN <in flight> <calls>" on standard input it
// makes the calls and prints "DONE <calls per second> <CPU microseconds of this process per call>".
// Ends (closing the client) when standard input ends.
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url] = process.argv.slice(2);

const client = new Client({ name: 'bench', version: '0.1.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const echo = () => client.callTool({ name: 'echo', arguments: { message: 'hi' } });

async function round(concurrency, calls) {
  let left = calls;
  const cpu = process.cpuUsage();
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
  const used = process.cpuUsage(cpu);
  return `DONE ${(calls / seconds).toFixed(1)} ${((used.user + used.system) / calls).toFixed(1)}`;
}

process.stdout.write('READY\n');
for await (const line of createInterface({ input: process.stdin })) {
  const [command, concurrency, calls] = line.trim().split(/\s+/);
  if (command !== 'RUN') continue;
  process.stdout.write(`${await round(Number(concurrency), Number(calls))}\n`);
}
await client.close();
