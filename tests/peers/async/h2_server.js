// HTTP/2 over TLS peer: answers every request after a short delay so that concurrent requests
// overlap, and counts the sessions it has seen. Paths under /now/ are answered at once, paths under
// /hold/ never (the client must end them). Usage: node h2_server.js cert.pem key.pem
'use strict';
const fs = require('fs');
const http2 = require('http2');

const server = http2.createSecureServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) });
let sessions = 0;
let open = 0;
server.on('session', (session) => {
  sessions += 1;
  open += 1;
  session.on('close', () => { open -= 1; });
});
server.on('stream', (stream, headers) => {
  let body = '';
  stream.on('data', (d) => { body += d; });
  stream.on('end', () => {
    const path = headers[':path'];
    if (path.startsWith('/hold/')) return;
    const delay = path === '/sessions' || path.startsWith('/now/') ? 0 : 150;
    setTimeout(() => {
      if (stream.destroyed) return;  // the client gave up on it
      stream.respond({ ':status': 200, 'content-type': 'application/json' });
      stream.end(JSON.stringify({ sessions, open, path: headers[':path'], body, auth: headers['authorization'] || '' }));
    }, delay);
  });
  stream.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => { process.stdout.write('LISTENING ' + server.address().port + '\n'); });
