// The echo agent of the server benchmark on the official JavaScript SDK 0.3 server (express):
// every message is answered with one completed Task whose status message is "echo: " + the text.
//   node bench_sdk_echo_server.mjs   ->  "LISTENING <port>"
import express from 'express';
import { DefaultRequestHandler, InMemoryTaskStore } from '@a2a-js/sdk/server';
import { jsonRpcHandler, UserBuilder } from '@a2a-js/sdk/server/express';

let port = 0;
let n = 0;
const textOf = (message) => (message.parts || []).filter((p) => p.kind === 'text').map((p) => p.text).join(' ');

class EchoExecutor {
  async execute(ctx, bus) {
    const { taskId, contextId, userMessage } = ctx;
    const reply = {
      kind: 'message',
      messageId: `agent-${n++}`,
      role: 'agent',
      parts: [{ kind: 'text', text: `echo: ${textOf(userMessage)}` }],
      taskId,
      contextId,
    };
    bus.publish({ kind: 'task', id: taskId, contextId, status: { state: 'completed', message: reply }, history: [reply] });
    bus.finished();
  }
  cancelTask = async () => {};
}

const card = () => ({
  name: 'bench echo',
  description: 'echo agent for the server benchmark',
  protocolVersion: '0.3.0',
  version: '1.0.0',
  url: `http://127.0.0.1:${port}/`,
  preferredTransport: 'JSONRPC',
  capabilities: { streaming: true, pushNotifications: false },
  defaultInputModes: ['text'],
  defaultOutputModes: ['text'],
  skills: [],
});

const app = express();
app.use(express.json());
const handler = new DefaultRequestHandler(card(), new InMemoryTaskStore(), new EchoExecutor());
app.get('/.well-known/agent-card.json', (_req, res) => res.json(card()));
app.use('/', jsonRpcHandler({ requestHandler: handler, userBuilder: UserBuilder.noAuthentication }));
const server = app.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`LISTENING ${port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
