// HTTP/2 over TLS peer: answers every request after a short delay so that concurrent requests
// overlap, and counts the sessions it has seen. Usage: node h2_server.js cert.pem key.pem
'use strict';
const fs = require('fs');
const http2 = require('http2');

const server = http2.createSecureServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) });
let sessions = 0;
server.on('session', () => { sessions += 1; });
server.on('stream', (stream, headers) => {
  let body = '';
  stream.on('data', (d) => { body += d; });
  stream.on('end', () => {
    const delay = headers[':path'] === '/sessions' ? 0 : 150;
    setTimeout(() => {
      stream.respond({ ':status': 200, 'content-type': 'application/json' });
      stream.end(JSON.stringify({ sessions, path: headers[':path'], body, auth: headers['authorization'] || '' }));
    }, delay);
  });
  stream.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => { process.stdout.write('LISTENING ' + server.address().port + '\n'); });
