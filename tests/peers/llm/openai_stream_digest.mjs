// Reads recorded chat-completions SSE streams and prints what the official openai SDK's stream
// helper makes of each: one line "RESULT <name> <json>" per file, or "RESULT <name> {"error":...}".
// Usage: node openai_stream_digest.mjs <file>...  (node 22)
// With --bench <file> <rounds>: parses the file <rounds> times and prints "BENCH <ms> <bytes>";
// --bench-sse does the same with the SDK's SSE reader alone (Stream.fromSSEResponse).
import { Stream } from 'openai/core/streaming';
import { ChatCompletionStream } from 'openai/lib/ChatCompletionStream';
import { bench, printResults } from './digest_cli.mjs';

async function digest(bytes) {
  const response = new Response(bytes, { headers: { 'content-type': 'text/event-stream' } });
  const chunks = Stream.fromSSEResponse(response, new AbortController());
  const helper = ChatCompletionStream.fromReadableStream(chunks.toReadableStream());
  let content = '';
  helper.on('content', (delta) => { content += delta; });
  const completion = await helper.finalChatCompletion();
  const choice = completion.choices[0] ?? {};
  const message = choice.message ?? {};
  return {
    content,
    message_content: message.content ?? '',
    tool_calls: (message.tool_calls ?? []).map((c) => ({
      id: c.id ?? '', name: c.function?.name ?? '', arguments: c.function?.arguments ?? '',
    })),
    finish_reason: choice.finish_reason ?? null,
    usage: completion.usage ?? null,
  };
}

// The SDK's SSE reader alone: every event decoded to an object, nothing accumulated.
async function sse_only(bytes) {
  const response = new Response(bytes, { headers: { 'content-type': 'text/event-stream' } });
  let events = 0;
  for await (const chunk of Stream.fromSSEResponse(response, new AbortController())) if (chunk) ++events;
  return events;
}

const args = process.argv.slice(2);
if (args[0] === '--bench-sse') {
  await bench(sse_only, args[1], args[2]);
} else if (args[0] === '--bench') {
  await bench(digest, args[1], args[2]);
} else {
  await printResults(digest, args);
}
