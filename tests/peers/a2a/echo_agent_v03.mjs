// A2A 0.3 echo agents on the official JavaScript SDK, for the C++ client tests.
// Agents, each with its own card under its path:
//   /          echo: a Task with status updates; the text "bare" gets a bare Message instead
//   /status    replies through the status message; a first turn ends input-required, a second
//              turn on the same task completes
//   /artifact  replies only through an artifact
// Also: GET /_stats gives the card GETs with their Authorization headers and the JSON-RPC
// requests seen (method, id, params); card answers are delayed by --card-delay-ms (default 0).
import express from 'express';
import { DefaultRequestHandler, InMemoryTaskStore } from '@a2a-js/sdk/server';
import { jsonRpcHandler, UserBuilder } from '@a2a-js/sdk/server/express';

const cardDelayArg = process.argv.indexOf('--card-delay-ms');
const cardDelayMs = cardDelayArg > 0 ? Number(process.argv[cardDelayArg + 1]) : 0;

const stats = { cardGets: [], requests: [] };
let port = 0;

function textOf(message) {
  return (message.parts || []).filter((p) => p.kind === 'text').map((p) => p.text).join(' ');
}
function agentMessage(text, taskId, contextId) {
  return {
    kind: 'message',
    messageId: `agent-${Math.random().toString(16).slice(2)}`,
    role: 'agent',
    parts: [{ kind: 'text', text }],
    taskId,
    contextId,
  };
}
function status(state, message) {
  const s = { state, timestamp: new Date().toISOString() };
  if (message) s.message = message;
  return s;
}

class EchoExecutor {
  async execute(ctx, bus) {
    const { taskId, contextId, userMessage } = ctx;
    const text = textOf(userMessage);
    if (text === 'bare') {
      bus.publish(agentMessage(`echo: ${text}`, undefined, contextId));
      bus.finished();
      return;
    }
    if (!ctx.task) {
      bus.publish({ kind: 'task', id: taskId, contextId, status: status('submitted'), history: [userMessage] });
    }
    bus.publish({ kind: 'status-update', taskId, contextId, status: status('working'), final: false });
    bus.publish({
      kind: 'status-update',
      taskId,
      contextId,
      status: status('completed', agentMessage(`echo: ${text}`, taskId, contextId)),
      final: true,
    });
    bus.finished();
  }
  cancelTask = async () => {};
}

class StatusExecutor {
  async execute(ctx, bus) {
    const { taskId, contextId, userMessage } = ctx;
    const text = textOf(userMessage);
    const firstTurn = !ctx.task;
    if (firstTurn) {
      bus.publish({ kind: 'task', id: taskId, contextId, status: status('submitted'), history: [userMessage] });
    }
    const reply = agentMessage(`${firstTurn ? 'first' : 'again'}: ${text}`, taskId, contextId);
    bus.publish({
      kind: 'status-update',
      taskId,
      contextId,
      status: status(firstTurn ? 'input-required' : 'completed', reply),
      final: true,
    });
    bus.finished();
  }
  cancelTask = async () => {};
}

class ArtifactExecutor {
  async execute(ctx, bus) {
    const { taskId, contextId, userMessage } = ctx;
    const text = textOf(userMessage);
    if (!ctx.task) {
      bus.publish({ kind: 'task', id: taskId, contextId, status: status('submitted'), history: [userMessage] });
    }
    bus.publish({
      kind: 'artifact-update',
      taskId,
      contextId,
      artifact: { artifactId: 'result', parts: [{ kind: 'text', text: `artifact: ${text}` }] },
      lastChunk: true,
    });
    bus.publish({ kind: 'status-update', taskId, contextId, status: status('completed'), final: true });
    bus.finished();
  }
  cancelTask = async () => {};
}

function card(path, name) {
  return {
    name,
    description: `${name} for tests`,
    protocolVersion: '0.3.0',
    version: '1.0.0',
    url: `http://127.0.0.1:${port}${path}`,
    preferredTransport: 'JSONRPC',
    capabilities: { streaming: true, pushNotifications: false },
    defaultInputModes: ['text'],
    defaultOutputModes: ['text'],
    skills: [{ id: 'echo', name: 'Echo', description: 'Echoes the text', tags: ['echo'] }],
  };
}

const app = express();
app.use(express.json());
app.use((req, _res, next) => {
  if (req.method === 'POST' && req.body && typeof req.body === 'object') {
    stats.requests.push({ path: req.path, method: req.body.method, id: req.body.id, params: req.body.params });
  }
  next();
});
app.get('/_stats', (_req, res) => res.json(stats));

function mount(path, name, executor) {
  const handler = new DefaultRequestHandler(card(path, name), new InMemoryTaskStore(), executor);
  const prefix = path === '/' ? '' : path;
  app.get(`${prefix}/.well-known/agent-card.json`, async (req, res) => {
    stats.cardGets.push({ path: req.path, authorization: req.headers.authorization ?? null });
    if (cardDelayMs > 0) await new Promise((r) => setTimeout(r, cardDelayMs));
    res.json(card(path, name));
  });
  app.use(path, jsonRpcHandler({ requestHandler: handler, userBuilder: UserBuilder.noAuthentication }));
}
mount('/status', 'status agent', new StatusExecutor());
mount('/artifact', 'artifact agent', new ArtifactExecutor());
mount('/', 'echo agent', new EchoExecutor());

const server = app.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`LISTENING ${port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
