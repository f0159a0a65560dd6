// Reads recorded event streams and prints what an official SDK's stream helper makes of each:
// one line "RESULT <name> <json>" per file ({"error": ...} when the helper fails).
// Usage: node schema_stream_digest.mjs <format> <file>...        (node 22)
//        node schema_stream_digest.mjs <format> --bench <file> <rounds>   prints "BENCH <ms> <bytes>"
//          (the mean of <rounds> reads after one warm-up read)
// <format>: chat (openai ChatCompletionStream), responses (openai ResponseStream), claude
// (@anthropic-ai/sdk MessageStream), gemini (@google/genai generateContentStream).
// Each client is given a fetch that answers with the recorded bytes, so no socket is opened.
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI } from '@google/genai';
import { bench, printResults } from './digest_cli.mjs';

// --bench hands the body over in blocks of 16 KiB, as a socket would (and as the C++ side is fed):
// a single block of many MiB sends some helpers' line splitting quadratic.
let blockBytes = 0;

function blocks(bytes) {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at >= bytes.length) {
        controller.close();
        return;
      }
      controller.enqueue(bytes.subarray(at, at + blockBytes));
      at += blockBytes;
    },
  });
}

function answering(bytes) {
  return async () => new Response(blockBytes > 0 ? blocks(bytes) : bytes,
                                  { status: 200, headers: { 'content-type': 'text/event-stream' } });
}

const messages = [{ role: 'user', content: 'x' }];

async function chat(bytes) {
  const client = new OpenAI({ apiKey: 'k', baseURL: 'http://sdk.invalid/v1', fetch: answering(bytes), maxRetries: 0 });
  const stream = client.chat.completions.stream({ model: 'm', messages, stream_options: { include_usage: true } });
  let content = '';
  stream.on('content', (delta) => { content += delta; });
  const completion = await stream.finalChatCompletion();
  const choice = completion.choices[0] ?? {};
  return {
    content,
    tool_calls: (choice.message?.tool_calls ?? []).map((c) => ({
      id: c.id ?? '', name: c.function?.name ?? '', arguments: c.function?.arguments ?? '' })),
    stop: choice.finish_reason ?? null,
    prompt: completion.usage?.prompt_tokens ?? 0,
    completion: completion.usage?.completion_tokens ?? 0,
    total: completion.usage?.total_tokens ?? 0,
  };
}

async function responses(bytes) {
  const client = new OpenAI({ apiKey: 'k', baseURL: 'http://sdk.invalid/v1', fetch: answering(bytes), maxRetries: 0 });
  const stream = client.responses.stream({ model: 'm', input: 'x' });
  let content = '';
  stream.on('response.output_text.delta', (e) => { content += e.delta; });
  let failure = null;
  stream.on('response.failed', (e) => { failure = e.response?.error?.message ?? 'failed'; });
  const response = await stream.finalResponse();
  if (failure) throw new Error(failure);
  return {
    content,
    tool_calls: (response.output ?? []).filter((i) => i.type === 'function_call').map((c) => ({
      id: c.call_id ?? '', name: c.name ?? '', arguments: c.arguments ?? '' })),
    stop: response.incomplete_details?.reason ?? null,
    status: response.status ?? null,
    prompt: response.usage?.input_tokens ?? 0,
    completion: response.usage?.output_tokens ?? 0,
    total: response.usage?.total_tokens ?? 0,
  };
}

async function claude(bytes) {
  const client = new Anthropic({ apiKey: 'k', baseURL: 'http://sdk.invalid', fetch: answering(bytes), maxRetries: 0 });
  const stream = client.messages.stream({ model: 'm', max_tokens: 16, messages });
  let content = '';
  stream.on('text', (delta) => { content += delta; });
  const message = await stream.finalMessage();
  return {
    content,
    tool_calls: message.content.filter((b) => b.type === 'tool_use').map((b) => ({
      id: b.id, name: b.name, arguments: JSON.stringify(b.input ?? {}) })),
    stop: message.stop_reason ?? null,
    prompt: message.usage?.input_tokens ?? 0,
    completion: message.usage?.output_tokens ?? 0,
    total: null,  // the SDK's usage has no total
  };
}

async function gemini(bytes) {
  globalThis.fetch = answering(bytes);
  // The text getter warns on the console about parts that are not text (function calls).
  console.warn = () => {};
  const ai = new GoogleGenAI({ apiKey: 'k' });
  let content = '';
  const tool_calls = [];
  let stop = null;
  let usage = {};
  for await (const chunk of await ai.models.generateContentStream({ model: 'm', contents: 'x' })) {
    // The SDK's own reading of a chunk's answer text: thought parts are left out.
    content += chunk.text ?? '';
    for (const part of chunk.candidates?.[0]?.content?.parts ?? []) {
      if (part.functionCall) tool_calls.push({
        id: '', name: part.functionCall.name ?? '',
        arguments: part.functionCall.args === undefined ? '' : JSON.stringify(part.functionCall.args) });
    }
    if (chunk.candidates?.[0]?.finishReason) stop = chunk.candidates[0].finishReason;
    if (chunk.usageMetadata) usage = chunk.usageMetadata;
  }
  return { content, tool_calls, stop, prompt: usage.promptTokenCount ?? 0,
           completion: usage.candidatesTokenCount ?? 0, total: usage.totalTokenCount ?? 0 };
}

const helpers = { chat, responses, claude, gemini };
const [format, ...args] = process.argv.slice(2);
const digest = helpers[format];
if (!digest) throw new Error(`unknown format ${format}`);

if (args[0] === '--bench') {
  blockBytes = 16384;
  await bench(digest, args[1], args[2]);
} else {
  await printResults(digest, args);
}
