// A service that answers POSTs with hand-made response heads, for clients that must bound them.
// The first segment of the request path picks the answer:
//   /headers/...      "200 OK", then header lines of 1 KB without end
//   /line/...         "200 OK", then one header line that never ends
//   /continue/...     "100 Continue" interim answers without end
//   /head-N/...       a whole SSE answer whose head is N bytes
//   /interim-N/...    "100 Continue" answers, then a whole SSE answer: N bytes of head in all
//   /status-N/...     a whole SSE answer whose status line is N bytes, its CRLF included
// and "200 OK" answers with chunked bodies:
//   /size-line/...    a chunk-size line that never ends
//   /extensions/...   chunk extensions without end on one chunk-size line
//   /trailer-line/... a first chunk, the last chunk, then a trailer line that never ends
//   /trailers/...     a first chunk, the last chunk, then trailer lines of 1 KB without end
//   /chunked-S-T/...  a whole SSE answer of T bytes in chunks of S bytes
//   /framing-N/...    a whole SSE answer in two chunks, with N bytes between their data: the CRLF
//                     after the first and the second's size line, padded with an extension
//   /gzip-name-N/...  a whole SSE answer, gzip-coded with a file name of N bytes, in 4 KiB chunks
// The endless ones stop once 1 MiB more than 64 KiB is out (or the client went away) and close.
// Prints "LISTENING <port>", and "DONE <segment> <bytes sent>" when a connection is over.
// Usage: node raw_head_server.js [cert.pem key.pem]
'use strict';
const fs = require('fs');
const net = require('net');
const tls = require('tls');
const zlib = require('zlib');

const kCap = 65536 + 1024 * 1024;
const kBody = 'data: {"choices":[{"delta":{"content":"ok"}}]}\n\ndata: [DONE]\n\n';
const kContinue = 'HTTP/1.1 100 Continue\r\n\r\n';
const kChunkedHead = 'HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n';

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

// An SSE answer of `total` bytes: comment lines of about 1 KB, then kBody.
function padded(total) {
  let body = '';
  let rest = total - kBody.length;
  while (rest > 0) {
    const n = rest > 1000 + 2 ? 1000 : rest;
    if (n < 2) throw new Error('no room for a comment line: ' + total);
    body += ':' + 'p'.repeat(n - 2) + '\n';
    rest -= n;
  }
  return body + kBody;
}

const chunk = (data) => data.length.toString(16) + '\r\n' + data + '\r\n';

// `data` in chunks of `size` bytes, then the last chunk.
function chunked(data, size) {
  const parts = [];
  for (let i = 0; i < data.length; i += size) parts.push(chunk(data.slice(i, i + size)));
  return parts.join('') + '0\r\n\r\n';
}

// `data` gzip-coded, with a file name of `nameBytes` bytes in the gzip header.
function gzipNamed(data, nameBytes) {
  const raw = Buffer.from(data, 'latin1');
  const header = Buffer.from([0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 3]);
  const trailer = Buffer.alloc(8);
  trailer.writeUInt32LE(zlib.crc32(raw), 0);
  trailer.writeUInt32LE(raw.length, 4);
  return Buffer.concat([header, Buffer.alloc(nameBytes, 'n'), Buffer.from([0]), zlib.deflateRawSync(raw), trailer])
    .toString('latin1');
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
  if (segment === 'size-line') return { first: kChunkedHead + '1', unit: '0'.repeat(4096) };
  if (segment === 'extensions') return { first: kChunkedHead + '1', unit: ';name=value' };
  if (segment === 'trailer-line') {
    return { first: kChunkedHead + chunk(': x\n\n') + '0\r\nX-Trailer: ', unit: 'a'.repeat(4096) };
  }
  if (segment === 'trailers') {
    return { first: kChunkedHead + chunk(': x\n\n') + '0\r\n', unit: 'X-Pad: ' + 'a'.repeat(1000) + '\r\n' };
  }
  if ((m = /^chunked-(\d+)-(\d+)$/.exec(segment))) {
    return { whole: kChunkedHead + chunked(padded(Number(m[2])), Number(m[1])) };
  }
  if ((m = /^framing-(\d+)$/.exec(segment))) {
    const [first, second] = kBody.split(/(?<=\n\n)/);
    const size = second.length.toString(16) + ';pad=';
    const pad = Number(m[1]) - '\r\n'.length - size.length - '\r\n'.length;
    return { whole: kChunkedHead + chunk(first) + size + 'a'.repeat(pad) + '\r\n' + second + '\r\n0\r\n\r\n' };
  }
  if ((m = /^gzip-name-(\d+)$/.exec(segment))) {
    const head = 'HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Encoding: gzip\r\n' +
      'Transfer-Encoding: chunked\r\n\r\n';
    return { whole: head + chunked(gzipNamed(kBody, Number(m[1])), 4096) };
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
