// The official JavaScript SDK client sending messages one after another to an agent, for the
// client benchmark: node bench_js_client.mjs BASE_URL SECONDS  ->  "CALLS_PER_SECOND <rate>"
import { ClientFactory } from '@a2a-js/sdk/client';

const [baseUrl, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText || '3');
const client = await new ClientFactory().createFromUrl(baseUrl);
let n = 0;
const send = () =>
  client.sendMessage({
    message: { kind: 'message', messageId: `js-${n++}`, role: 'user', parts: [{ kind: 'text', text: 'hi' }] },
  });
for (let i = 0; i < 200; i++) await send();
let calls = 0;
const start = process.hrtime.bigint();
const end = start + BigInt(Math.round(seconds * 1e9));
let now = start;
while (now < end) {
  await send();
  calls++;
  now = process.hrtime.bigint();
}
const rate = calls / (Number(now - start) / 1e9);
process.stdout.write(`CALLS_PER_SECOND ${rate.toFixed(1)}\n`);
