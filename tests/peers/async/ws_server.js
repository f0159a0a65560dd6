// WebSocket peer on the `ws` package. Accepts only clients that send "Authorization: Bearer
// test-key"; each text message is a command. Usage: node ws_server.js [cert.pem key.pem]
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const tls = process.argv.length > 3;
const server = tls
  ? https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) })
  : http.createServer();
const wss = new WebSocketServer({
  server,
  maxPayload: 64 * 1024 * 1024,
  verifyClient: (info, done) => {
    if (info.req.headers['authorization'] === 'Bearer test-key') done(true);
    else done(false, 401, 'Unauthorized');
  },
});
// A ping every 100 ms and nothing else, `count` at most. Prints "PINGING" with the first and,
// once the client is gone, "PINGED <pings sent> <pongs received>".
function pingUntil(ws, count) {
  let sent = 0;
  let answered = 0;
  ws.on('pong', () => { answered += 1; });
  const ping = () => {
    if (sent >= count) return;
    ws.ping();
    sent += 1;
  };
  ping();
  process.stdout.write('PINGING\n');
  const timer = setInterval(ping, 100);
  ws.on('close', () => {
    clearInterval(timer);
    process.stdout.write('PINGED ' + sent + ' ' + answered + '\n');
  });
}

wss.on('connection', (ws, req) => {
  ws.on('message', (data) => {
    const text = data.toString();
    if (text.startsWith('echo:')) {
      ws.send(text.slice(5));
    } else if (text === 'fragments') {
      ws.send('hel', { fin: false });
      ws.send('lo ', { fin: false });
      ws.send('world', { fin: true });
    } else if (text === 'ping') {
      ws.once('pong', (d) => ws.send('pong:' + d.toString()));
      ws.ping('abc');
    } else if (text.startsWith('pings:')) {
      pingUntil(ws, Number(text.slice(6)));
    } else if (text === 'close') {
      ws.close(4001, 'bye');
    } else if (text.startsWith('big:')) {
      ws.send('x'.repeat(Number(text.slice(4))));
    } else if (text.startsWith('later:')) {
      // later:MS:TEXT sends TEXT MS milliseconds from now, if the client is still there.
      const rest = text.slice(6);
      const colon = rest.indexOf(':');
      setTimeout(() => ws.send(rest.slice(colon + 1)), Number(rest.slice(0, colon)));
    } else if (text === 'headers') {
      ws.send(JSON.stringify({ url: req.url, headers: req.headers }));
    }
  });
  ws.on('close', (code, reason) => { process.stdout.write('CLOSED ' + code + ' ' + reason.toString() + '\n'); });
  ws.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => { process.stdout.write('LISTENING ' + server.address().port + '\n'); });
