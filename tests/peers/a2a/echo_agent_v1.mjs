// A2A 1.x echo agent on the official JavaScript SDK (1.3.0), whose card declares a JSON-RPC
// interface of protocol 0.3. Its legacy 0.3 JSON-RPC layer is on unless --no-compat is given.
// GET /_stats lists the JSON-RPC methods received.
import express from 'express';
import { Role, TaskState } from 'a2a-sdk-1';
import { AgentEvent, DefaultRequestHandler, InMemoryTaskStore } from 'a2a-sdk-1/server';
import { agentCardHandler, jsonRpcHandler, UserBuilder } from 'a2a-sdk-1/server/express';

const compat = !process.argv.includes('--no-compat');
const stats = { requests: [] };
let port = 0;

function textOf(message) {
  return (message?.parts || [])
    .filter((p) => p.content?.$case === 'text')
    .map((p) => p.content.value)
    .join(' ');
}

class EchoExecutor {
  async execute(ctx, bus) {
    const reply = {
      messageId: `agent-${Math.random().toString(16).slice(2)}`,
      contextId: ctx.contextId,
      taskId: ctx.taskId,
      role: Role.ROLE_AGENT,
      parts: [{ content: { $case: 'text', value: `echo: ${textOf(ctx.userMessage)}` }, metadata: undefined, filename: '', mediaType: '' }],
      metadata: undefined,
      extensions: [],
      referenceTaskIds: [],
    };
    bus.publish(
      AgentEvent.task({
        id: ctx.taskId,
        contextId: ctx.contextId,
        status: { state: TaskState.TASK_STATE_COMPLETED, message: reply, timestamp: new Date().toISOString() },
        artifacts: [],
        history: [ctx.userMessage, reply],
        metadata: undefined,
      })
    );
    bus.finished();
  }
  cancelTask = async () => {};
}

function card() {
  return {
    name: 'echo agent 1.x',
    description: 'echo agent on the 1.x SDK',
    supportedInterfaces: [
      { url: `http://127.0.0.1:${port}/`, protocolBinding: 'JSONRPC', tenant: '', protocolVersion: '0.3' },
    ],
    provider: undefined,
    version: '1.0.0',
    capabilities: { streaming: true, pushNotifications: false, extensions: [], extendedAgentCard: false },
    securitySchemes: {},
    securityRequirements: [],
    defaultInputModes: ['text'],
    defaultOutputModes: ['text'],
    skills: [{ id: 'echo', name: 'Echo', description: 'Echoes', tags: ['echo'], examples: [], inputModes: [], outputModes: [], securityRequirements: [] }],
    signatures: [],
  };
}

const app = express();
app.use(express.json());
app.use((req, _res, next) => {
  if (req.method === 'POST' && req.body && typeof req.body === 'object') stats.requests.push({ method: req.body.method, id: req.body.id });
  next();
});
app.get('/_stats', (_req, res) => res.json(stats));

let handler;
app.use('/.well-known/agent-card.json', agentCardHandler({ agentCardProvider: async () => card() }));
app.use('/', (req, res, next) =>
  jsonRpcHandler({
    requestHandler: handler,
    userBuilder: UserBuilder.noAuthentication,
    ...(compat ? { legacyCompat: { enabled: true } } : {}),
  })(req, res, next)
);

const server = app.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  handler = new DefaultRequestHandler(card(), new InMemoryTaskStore(), new EchoExecutor());
  process.stdout.write(`LISTENING ${port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
