// Non-streamed chat-completions calls through the official openai SDK against a running service,
// <concurrency> in flight; prints "RATE <calls per second>" after a warm-up of 400 calls.
// Usage: node chat_calls_bench.mjs <baseURL> <calls> <concurrency>        (node 22)
import OpenAI from 'openai';

const [baseURL, calls, concurrency] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const client = new OpenAI({ apiKey: 'k', baseURL, maxRetries: 0 });

async function run(total) {
  let left = total;
  const worker = async () => {
    while (left > 0) {
      left -= 1;
      const c = await client.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'hello' }] });
      if (!c.choices?.[0]?.message) throw new Error('no message');
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
}

await run(400);
const start = process.hrtime.bigint();
await run(calls);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(`RATE ${calls / seconds}\n`);
