// The official A2A JavaScript SDK 0.3 client against a served Copy Ninja harness.
//   node harness_sdk_client.mjs BASE_URL TEXT
// Prints one line "RESULT <json>": the card the client read and the reply to TEXT.
import { ClientFactory } from '@a2a-js/sdk/client';

const [baseUrl, text] = process.argv.slice(2);
const textOf = (message) => (message?.parts || []).filter((p) => p.kind === 'text').map((p) => p.text).join('');

try {
  const client = await new ClientFactory().createFromUrl(baseUrl);
  const card = await (await fetch(`${baseUrl}/.well-known/agent-card.json`)).json();
  const sent = await client.sendMessage({
    message: { kind: 'message', messageId: `harness-${process.pid}`, role: 'user', parts: [{ kind: 'text', text }] },
  });
  const reply = sent.kind === 'task' ? textOf(sent.status?.message) : textOf(sent);
  process.stdout.write(`RESULT ${JSON.stringify({ card, kind: sent.kind, state: sent.status?.state ?? null, reply })}\n`);
} catch (e) {
  process.stdout.write(`RESULT ${JSON.stringify({ error: String(e?.message ?? e) })}\n`);
}
