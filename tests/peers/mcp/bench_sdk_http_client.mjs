// The official MCP TypeScript SDK client (Client + StreamableHTTPClientTransport) calling the echo
// tool of a streamable-HTTP server, for the HTTP benchmark:
//   node bench_sdk_http_client.mjs URL CALLS
// prints "SEQUENTIAL <calls per second>" (one call at a time) and "CONCURRENT16 <calls per second>" (16 in
// flight).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, callsText] = process.argv.slice(2);
const calls = Number(callsText);

const client = new Client({ name: 'bench', version: '0.1.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const echo = () => client.callTool({ name: 'echo', arguments: { message: 'hi' } });

async function rate(concurrency) {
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
  return calls / (Number(process.hrtime.bigint() - start) / 1e9);
}

for (let i = 0; i < 100; i++) await echo();
const one = await rate(1);
const sixteen = await rate(16);
process.stdout.write(`SEQUENTIAL ${one.toFixed(1)}\nCONCURRENT16 ${sixteen.toFixed(1)}\n`);
await client.close();
