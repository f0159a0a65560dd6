// HTTP/2 over TLS peer that answers before it has read the request body, as a rate limiter or an
// authenticating proxy may: it sends the whole answer (END_STREAM) and then stops the upload with
// RST_STREAM(NO_ERROR), which HTTP/2 allows. Paths are /<when>/<status>/<size>/<id...>:
//   when  "head": answered on the request's head, before any of its body;
//         "window": once 65535 bytes of body came (the stream's first window, where the client
//         stalls) or the body ended;
//         "head-nolength": as "head", without a Content-Length.
//   The answer has the status, "retry-after: 7" and a JSON body {id, count, session, pad}: count
//   is how many times that id was taken in, session the number of the connection (from 1), pad
//   <size> letters.
// /stats answers {duplicates, sessions}. Usage: node h2_early_server.js cert.pem key.pem
'use strict';
const fs = require('fs');
const http2 = require('http2');

const { NGHTTP2_NO_ERROR } = http2.constants;
const server = http2.createSecureServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) });
const taken = new Map();  // id -> times
const stats = { duplicates: 0, sessions: 0 };
server.on('session', (session) => {
  stats.sessions += 1;
  session.number = stats.sessions;
  session.on('error', () => {});
});
server.on('stream', (stream, headers) => {
  stream.on('error', () => {});
  const path = headers[':path'];
  if (path === '/stats') {
    stream.on('data', () => {});
    stream.respond({ ':status': 200, 'content-type': 'application/json' });
    stream.end(JSON.stringify(stats));
    return;
  }
  const [, when, status, size, ...rest] = path.split('/');
  const id = rest.join('/');
  const count = (taken.get(id) || 0) + 1;
  taken.set(id, count);
  if (count > 1) stats.duplicates += 1;
  let answered = false;
  const answer = () => {
    if (answered || stream.closed) return;
    answered = true;
    const body = JSON.stringify({ id, count, session: stream.session.number, pad: 'x'.repeat(Number(size)) });
    const head = { ':status': Number(status), 'content-type': 'application/json', 'retry-after': '7' };
    if (when !== 'head-nolength') head['content-length'] = Buffer.byteLength(body);
    stream.respond(head);
    stream.end(body);
    // Node sends the reset once the answer is written.
    stream.close(NGHTTP2_NO_ERROR);
  };
  if (when === 'window') {
    let got = 0;
    stream.on('data', (d) => {
      got += d.length;
      if (got >= 65535) answer();
    });
    stream.on('end', answer);
    return;
  }
  answer();
});
server.listen(0, '127.0.0.1', () => { process.stdout.write('LISTENING ' + server.address().port + '\n'); });
