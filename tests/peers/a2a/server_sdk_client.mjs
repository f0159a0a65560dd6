// The official A2A JavaScript SDK clients against a server under test, for the C++ server tests.
//   node server_sdk_client.mjs BASE_URL v03     the 0.3 client: card, send, stream, get, cancel, errors
//   node server_sdk_client.mjs BASE_URL legacy  the 1.x client through its legacy 0.3 JSON-RPC layer
//   node server_sdk_client.mjs BASE_URL v1      the 1.x client with its default (1.x) transport
// Prints one line "RESULT <json>" with what the client saw. Messages whose text begins with
// "hold" are held by the test's graph until cancelled.
import { ClientFactory, ClientFactoryOptions, JsonRpcTransportFactory } from '@a2a-js/sdk/client';
import * as v1client from 'a2a-sdk-1/client';
import { Role } from 'a2a-sdk-1';

const [baseUrl, mode] = process.argv.slice(2);
let counter = 0;
const nextId = () => `sdk-${process.pid}-${counter++}`;

async function outcome(promise) {
  try {
    return { ok: await promise };
  } catch (e) {
    return { error: String(e?.message ?? e), name: e?.constructor?.name ?? typeof e };
  }
}
const textOf = (message) => (message?.parts || []).filter((p) => p.kind === 'text').map((p) => p.text).join('');

// Rewrites the outgoing JSON-RPC request body for the error cases the SDK cannot produce itself;
// the answer to the body that is not JSON is kept as well, since the SDK reports only that its id
// (null) does not match.
let parseErrorBody = null;
async function rewritingFetch(input, init) {
  if (init && typeof init.body === 'string') {
    if (init.body.includes('__not_json__')) {
      const response = await fetch(input, { ...init, body: '{"jsonrpc": "2.0", "id": 1, "method": ' });
      parseErrorBody = await response.clone().text();
      return response;
    } else if (init.body.includes('__unknown_method__')) {
      const request = JSON.parse(init.body);
      request.method = 'tasks/resubscribe-all';
      init = { ...init, body: JSON.stringify(request) };
    }
  }
  return fetch(input, init);
}

async function v03() {
  const factory = new ClientFactory(
    ClientFactoryOptions.createFrom(ClientFactoryOptions.default, {
      transports: [new JsonRpcTransportFactory({ fetchImpl: rewritingFetch })],
    }),
  );
  const client = await factory.createFromUrl(baseUrl);
  const out = {};
  const card = await (await fetch(`${baseUrl}/.well-known/agent-card.json`)).json();
  out.card = { name: card.name, url: card.url, protocolVersion: card.protocolVersion };

  const sent = await client.sendMessage({
    message: { kind: 'message', messageId: nextId(), role: 'user', parts: [{ kind: 'text', text: 'hello' }] },
  });
  out.send = { kind: sent.kind, id: sent.id, contextId: sent.contextId, state: sent.status?.state, reply: textOf(sent.status?.message), history: sent.history?.length };

  // A bare message: no ids, no metadata, a second part that is not text.
  const bare = await client.sendMessage({
    message: { kind: 'message', messageId: nextId(), role: 'user', parts: [{ kind: 'text', text: 'bare' }, { kind: 'data', data: { n: 1 } }] },
  });
  out.bare = { kind: bare.kind, state: bare.status?.state, reply: textOf(bare.status?.message) };

  const events = [];
  for await (const event of client.sendMessageStream({
    message: { kind: 'message', messageId: nextId(), role: 'user', parts: [{ kind: 'text', text: 'streamed' }], taskId: 'sdk-stream-task' },
  })) {
    events.push({ kind: event.kind, state: event.status?.state, final: event.final, reply: textOf(event.status?.message) });
  }
  out.stream = events;

  const got = await client.getTask({ id: sent.id, historyLength: 0 });
  out.get = { id: got.id, state: got.status?.state, history: got.history?.length ?? 0 };
  const gotAll = await client.getTask({ id: sent.id });
  out.getAll = { history: gotAll.history?.length ?? 0 };

  // Cancel a run that holds until cancelled.
  const held = client.sendMessage({
    message: { kind: 'message', messageId: nextId(), role: 'user', parts: [{ kind: 'text', text: 'hold on' }], taskId: 'sdk-held-task' },
  });
  let working = null;
  for (let i = 0; i < 500 && !working; i++) {
    const seen = await outcome(client.getTask({ id: 'sdk-held-task' }));
    if (seen.ok?.status?.state === 'working') working = seen.ok;
    else await new Promise((r) => setTimeout(r, 10));
  }
  out.heldWorking = working?.status?.state ?? null;
  const canceled = await client.cancelTask({ id: 'sdk-held-task' });
  out.cancel = { state: canceled.status?.state };
  const heldResult = await held;
  out.heldResult = { state: heldResult.status?.state };

  out.errors = {
    notFound: await outcome(client.getTask({ id: 'no-such-task' })),
    cancelNotFound: await outcome(client.cancelTask({ id: 'no-such-task' })),
    invalidParams: await outcome(
      client.sendMessage({
        message: { kind: 'message', messageId: nextId(), role: 'user', parts: [{ kind: 'text', text: 'x' }], referenceTaskIds: [7] },
      }),
    ),
    parseError: await outcome(client.getTask({ id: '__not_json__' })),
    methodNotFound: await outcome(client.getTask({ id: '__unknown_method__' })),
  };
  out.errors.parseErrorBody = parseErrorBody;
  return out;
}

function v1Message(text) {
  return {
    messageId: nextId(),
    contextId: '',
    taskId: '',
    role: Role.ROLE_USER,
    parts: [{ content: { $case: 'text', value: text }, metadata: undefined, filename: '', mediaType: '' }],
    metadata: undefined,
    extensions: [],
    referenceTaskIds: [],
  };
}
const v1Text = (message) => (message?.parts || []).filter((p) => p.content?.$case === 'text').map((p) => p.content.value).join('');

async function v1(legacy) {
  const options = legacy
    ? v1client.ClientFactoryOptions.createFrom(v1client.ClientFactoryOptions.default, {
        transports: [new v1client.JsonRpcTransportFactory({ legacyCompat: { enabled: true } })],
        cardResolver: new v1client.DefaultAgentCardResolver({ legacyCompat: { enabled: true } }),
      })
    : undefined;
  const out = {};
  const created = await outcome(new v1client.ClientFactory(options).createFromUrl(baseUrl));
  if (created.error) {
    out.create = created;
    return out;
  }
  const client = created.ok;
  const sent = await outcome(client.sendMessage({ tenant: '', message: v1Message('hello'), configuration: undefined, metadata: undefined }));
  if (sent.error) {
    out.send = sent;
    return out;
  }
  const task = sent.ok.task ?? sent.ok.payload?.value ?? sent.ok;
  out.send = { id: task.id, state: task.status?.state, reply: v1Text(task.status?.message) };
  const got = await outcome(client.getTask({ tenant: '', id: task.id, historyLength: 0 }));
  out.get = got.error ? got : { id: got.ok.id, state: got.ok.status?.state, history: got.ok.history?.length ?? 0 };
  out.notFound = await outcome(client.getTask({ tenant: '', id: 'no-such-task' }));
  return out;
}

let result;
if (mode === 'v03') result = await v03();
else if (mode === 'legacy') result = await v1(true);
else if (mode === 'v1') result = await v1(false);
else throw new Error(`unknown mode ${mode}`);
process.stdout.write(`RESULT ${JSON.stringify(result)}\n`);
