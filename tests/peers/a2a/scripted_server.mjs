// Scripted HTTP answers the SDK servers never give, for the C++ A2A client tests. The path picks
// the answer; every request is logged and GET /_log returns the log (path, headers, body).
//   /echo...        JSON-RPC result: a Task whose metadata holds the request's method and params
//   /sse-answer     a JSON-RPC answer framed as an event, after an "event:" line
//   /data-in-json   a plain JSON answer one of whose strings contains "data: "
//   /http500        HTTP 500 with the body "boom"
//   /http404-32601  HTTP 404 with a body mentioning -32601 for "message/send", a Task otherwise
//   /rpc-error      the JSON-RPC error given by the query ?error=<json>
//   /result-null    a JSON-RPC answer with "result": null
//   /stream-crlf    an event stream framed with CRLF, cut inside the line ends
//   /stream-error   Task, error envelope, status update, second Task, then a bare Task event
//   /stream-endless one event that never ends, until the client goes away
//   /not-json       HTTP 200 whose body is only "data: "
//   /hang           never answers
//   /mirror         the result is the JSON text of the sent message's first part
//   /card-404       a 404 card answer; /card-bad a card that is not JSON
import http from 'node:http';

const log = [];

function rpcAnswer(id, result) {
  return JSON.stringify({ jsonrpc: '2.0', id, result });
}
function task(id, state, extra = {}) {
  return { kind: 'task', id, contextId: 'ctx', status: { state }, ...extra };
}

function sendPieces(res, pieces) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  let i = 0;
  const next = () => {
    if (i >= pieces.length) return res.end();
    res.write(pieces[i++]);
    setTimeout(next, 5);
  };
  next();
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://x');
    const path = url.pathname;
    if (path !== '/_log') log.push({ path: req.url, method: req.method, headers: req.headers, body });
    let rpc = {};
    try {
      rpc = JSON.parse(body);
    } catch {}
    const json = (status, text) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(text);
    };

    if (path === '/_log') return json(200, JSON.stringify(log));
    if (path.endsWith('/.well-known/agent-card.json')) {
      if (path.startsWith('/card-404')) return setTimeout(() => json(404, 'no card here'), 200);
      if (path.startsWith('/card-bad')) return json(200, '{"name": ');
      return json(200, JSON.stringify({ name: 'scripted', url: `http://${req.headers.host}${path}` }));
    }
    if (path.startsWith('/echo'))
      return json(200, rpcAnswer(rpc.id, task('t', 'completed', { metadata: { method: rpc.method, params: rpc.params } })));
    if (path === '/not-json') return json(200, 'data: ');
    if (path === '/hang') return;
    if (path === '/mirror') return json(200, `{"jsonrpc":"2.0","id":${rpc.id},"result":${rpc.params.message.parts[0].text}}`);
    if (path === '/sse-answer') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      return res.end(`event: message\ndata: ${rpcAnswer(rpc.id, task('t', 'working'))}\n\n`);
    }
    if (path === '/data-in-json')
      return json(200, rpcAnswer(rpc.id, task('t', 'completed', { metadata: { note: 'data: {"x":1}' } })));
    if (path === '/http500') return json(500, 'boom');
    if (path === '/http404-32601') {
      if (rpc.method === 'message/send') return json(404, 'unknown method, code -32601');
      return json(200, rpcAnswer(rpc.id, task('t', 'completed', { metadata: { method: rpc.method } })));
    }
    if (path === '/rpc-error') return json(200, `{"jsonrpc":"2.0","id":${rpc.id},"error":${url.searchParams.get('error')}}`);
    if (path === '/result-null') return json(200, `{"jsonrpc":"2.0","id":${rpc.id},"result":null}`);
    if (path === '/stream-crlf') {
      const t = rpcAnswer(rpc.id, task('t1', 'submitted'));
      const s = rpcAnswer(rpc.id, { kind: 'status-update', taskId: 't1', contextId: 'ctx', status: { state: 'working' }, final: false });
      const a = rpcAnswer(rpc.id, { kind: 'artifact-update', taskId: 't1', contextId: 'ctx', artifact: { artifactId: 'a', parts: [] } });
      return sendPieces(res, [`event: message\r\ndata: ${t}\r`, `\n\r`, `\ndata: ${s}\r\n\r\ndata: ${a}\r\n`, `\r\n`]);
    }
    if (path === '/stream-error') {
      const err = JSON.stringify({ jsonrpc: '2.0', id: rpc.id, error: { code: -32603, message: 'mid-stream failure' } });
      return sendPieces(res, [
        `data: ${rpcAnswer(rpc.id, task('t1', 'working'))}\n\n`,
        `data: ${err}\n\n`,
        `data: ${rpcAnswer(rpc.id, { kind: 'status-update', taskId: 't1', contextId: 'ctx', status: { state: 'failed' }, final: true })}\n\n`,
        'data: not json\n\n',
        `data: ${JSON.stringify(task('t2', 'failed'))}\n\n`,
      ]);
    }
    if (path === '/stream-endless') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write('data: ');
      const chunk = 'x'.repeat(64 * 1024);
      const pump = () => {
        while (res.write(chunk)) {}
        res.once('drain', pump);
      };
      res.on('close', () => res.removeAllListeners('drain'));
      return pump();
    }
    json(404, 'no such script');
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`LISTENING ${server.address().port}\n`));
process.on('SIGTERM', () => {
  server.closeAllConnections();
  server.close(() => process.exit(0));
});
