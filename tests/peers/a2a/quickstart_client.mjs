// The quick start's second client: the official A2A JavaScript SDK (0.3) sends one message to an
// agent and prints the task it answers with. Exits 1 unless the task completed with a reply.
//   node quickstart_client.mjs URL [TEXT]
import { randomUUID } from 'node:crypto';
import { ClientFactory } from '@a2a-js/sdk/client';

const [url, text = 'hello, agent'] = process.argv.slice(2);
const client = await new ClientFactory().createFromUrl(url);
const card = await client.getAgentCard();
console.log(`agent: ${card.name} (protocol ${card.protocolVersion})`);

const task = await client.sendMessage({
  message: { kind: 'message', messageId: randomUUID(), role: 'user', parts: [{ kind: 'text', text }] },
});
const reply = (task.status?.message?.parts ?? []).filter((p) => p.kind === 'text').map((p) => p.text).join('');
console.log(`task:  ${task.id}`);
console.log(`state: ${task.status?.state}`);
console.log(`reply: ${reply}`);
if (task.kind !== 'task' || task.status.state !== 'completed' || !reply) process.exit(1);
