// A service that answers POSTs with hand-made response heads, for clients that must bound them.
// The first segment of the request path picks the answer:
//   /headers/...      "200 OK", then header lines of 1 KB without end
//   /line/...         "200 OK", then one header line that never ends
//   /continue/...     "100 Continue" interim answers without end
//   /head-N/...       a whole SSE answer whose head is N bytes
//   /interim-N/...    "100 Continue" answers, then a whole SSE answer: N bytes of head in all
//   /status-N/...     a whole SSE answer whose status line is N bytes, its CRLF included
// The endless ones stop once 1 MiB more than 64 KiB is out (or the client went away) and close.
// Prints "LISTENING <port>", and "DONE <segment> <bytes sent>" when a connection is over.
// Usage: node raw_head_server.js [cert.pem key.pem]
'use strict';
const fs = require('fs');
const net = require('net');
const tls = require('tls');

const kCap = 65536 + 1024 * 1024;
const kBody = 'data: {"choices":[{"delta":{"content":"ok"}}]}\n\ndata: [DONE]\n\n';
const kContinue = 'HTTP/1.1 100 Continue\r\n\r\n';

// The final answer's head, padded to `size` bytes by header lines of at most 1 KB, and its body.
function answer(size, statusLine = 'HTTP/1.1 200 OK\r\n') {
  let head = statusLine + 'Content-Type: text/event-stream\r\nContent-Length: ' + kBody.length + '\r\n';
  const line = (n) => 'X-Pad: ' + 'a'.repeat(n - 'X-Pad: \r\n'.length) + '\r\n';
  while (size - head.length - 2 > 2000) head += line(1000);
  const rest = size - head.length - 2;
  if (rest > 1000) {
    head += line(rest - 500);
    head += line(500);
  } else if (rest > 0) {
    if (rest < 'X-Pad: \r\n'.length) throw new Error('no room for a padding line: ' + size);
    head += line(rest);
  }
  return head + '\r\n' + kBody;
}

function plan(segment) {
  let m;
  if (segment === 'headers') return { first: 'HTTP/1.1 200 OK\r\n', unit: 'X-Pad: ' + 'a'.repeat(1000) + '\r\n' };
  if (segment === 'line') return { first: 'HTTP/1.1 200 OK\r\nX-Long: ', unit: 'a'.repeat(4096) };
  if (segment === 'continue') return { first: '', unit: kContinue };
  if ((m = /^head-(\d+)$/.exec(segment))) return { whole: answer(Number(m[1])) };
  if ((m = /^interim-(\d+)$/.exec(segment))) {
    const total = Number(m[1]);
    const count = Math.floor((total - 200) / kContinue.length);
    return { whole: kContinue.repeat(count) + answer(total - count * kContinue.length) };
  }
  if ((m = /^status-(\d+)$/.exec(segment))) {
    const line = 'HTTP/1.1 200 ' + 'x'.repeat(Number(m[1]) - 'HTTP/1.1 200 \r\n'.length) + '\r\n';
    return { whole: answer(line.length + 200, line) };
  }
  return { whole: 'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n' };
}

function serve(socket) {
  let request = '';
  let segment = null;
  let sent = 0;
  let closed = false;
  socket.on('error', () => {});
  socket.on('close', () => {
    closed = true;
    process.stdout.write('DONE ' + segment + ' ' + sent + '\n');
  });
  socket.on('data', (data) => {
    if (segment !== null) return;
    request += data.toString('latin1');
    if (request.indexOf('\r\n\r\n') < 0) return;
    const path = request.slice(0, request.indexOf('\r\n')).split(' ')[1] || '/';
    segment = path.split('/')[1] || '';
    const p = plan(segment);
    if (p.whole !== undefined) {
      sent = p.whole.length;
      socket.end(p.whole, 'latin1');
      return;
    }
    if (p.first) {
      socket.write(p.first, 'latin1');
      sent += p.first.length;
    }
    const block = Buffer.from(p.unit.repeat(Math.max(1, Math.floor(65536 / p.unit.length))), 'latin1');
    const pump = () => {
      while (!closed && sent < kCap) {
        sent += block.length;
        if (!socket.write(block)) {
          socket.once('drain', pump);
          return;
        }
      }
      if (!closed) socket.end();
    };
    pump();
  });
}

const server = process.argv.length > 3
  ? tls.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) }, serve)
  : net.createServer(serve);
server.listen(0, '127.0.0.1', () => { process.stdout.write('LISTENING ' + server.address().port + '\n'); });
