// Responses-over-WebSocket peer on the `ws` package. The model of "response.create" picks the scenario:
// a fixture name replays tests/llm/fixtures/ws/<name>.jsonl line by line once "response.create"
// arrives; "silent" never answers; "big" sends one 64 KiB message; "close" closes with 1000 "bye";
// "slow" streams a text delta every 10 ms until the client goes away; "pings" sends a ping every
// 100 ms and nothing else, 200 at most.
// Prints "REQUEST <json>" for each first message and "CLOSED <code> <reason>" when a client leaves,
// for "pings" followed by "PINGED <pings sent> <pongs received>".
// Usage: node ws_responses_server.js FIXTURE_DIR [cert.pem key.pem]
'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const fixtures = process.argv[2];
const tls = process.argv.length > 4;
const server = tls
  ? https.createServer({ cert: fs.readFileSync(process.argv[3]), key: fs.readFileSync(process.argv[4]) })
  : http.createServer();
const wss = new WebSocketServer({ server, maxPayload: 64 * 1024 * 1024 });

wss.on('connection', (ws, req) => {
  let timer = null;
  ws.once('message', (data) => {
    let scenario = '';
    try { scenario = String(JSON.parse(data.toString()).model || ''); } catch (e) { /* not JSON */ }
    process.stdout.write('REQUEST ' + JSON.stringify({ url: req.url, headers: req.headers, message: data.toString() }) + '\n');
    if (scenario === 'silent') return;
    if (scenario === 'big') { ws.send('x'.repeat(65536)); return; }
    if (scenario === 'close') { ws.close(1000, 'bye'); return; }
    if (scenario === 'pings') {
      let sent = 0;
      let answered = 0;
      ws.on('pong', () => { answered += 1; });
      const ping = () => { if (sent < 200) { ws.ping(); sent += 1; } };
      ping();
      timer = setInterval(ping, 100);
      ws.once('close', () => process.stdout.write('PINGED ' + sent + ' ' + answered + '\n'));
      return;
    }
    if (scenario === 'slow') {
      ws.send(JSON.stringify({ type: 'response.output_item.added', item: { type: 'message', id: 'm' } }));
      timer = setInterval(() => ws.send(JSON.stringify({ type: 'response.output_text.delta', delta: 'tick' })), 10);
      return;
    }
    const file = path.join(fixtures, path.basename(scenario) + '.jsonl');
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) if (line.length > 0) ws.send(line);
  });
  ws.on('close', (code, reason) => {
    if (timer) clearInterval(timer);
    process.stdout.write('CLOSED ' + code + ' ' + reason.toString() + '\n');
  });
  ws.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => { process.stdout.write('LISTENING ' + server.address().port + '\n'); });
