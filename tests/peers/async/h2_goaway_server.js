// HTTP/2 over TLS peer that closes every connection gracefully under load. A session answers
// requests under /work/<id> on the next turn of the event loop (every fourth session, from the
// first, refuses its third one with REFUSED_STREAM: libcurl gives a request up after 5 refusals in
// a row), and when its `batch`-th request arrives sends GOAWAY with the last stream id it
// took before that one, prints "GOAWAY <last>", answers the requests at or below it and then
// closes. The streams above the last id (that one, and any sent meanwhile) are closed unprocessed
// by GOAWAY itself. /reset/<id> is processed and then reset with INTERNAL_ERROR; /refuse/<id> is
// refused (REFUSED_STREAM) every time, unprocessed, on its request's head. Each processed
// request is counted by its id (the answer carries the count); /stats answers the totals.
// Usage: node h2_goaway_server.js cert.pem key.pem [batch]
'use strict';
const fs = require('fs');
const http2 = require('http2');

const { NGHTTP2_NO_ERROR, NGHTTP2_REFUSED_STREAM, NGHTTP2_INTERNAL_ERROR } = http2.constants;
const batch = Number(process.argv[4] || 12);
const server = http2.createSecureServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) });
const processed = new Map();  // request id -> times processed
const stats = { goaways: 0, refused: 0, above: 0, duplicates: 0, reset: 0, refusedAlways: 0 };

function count(id) {
  const n = (processed.get(id) || 0) + 1;
  processed.set(id, n);
  if (n > 1) stats.duplicates += 1;
  return n;
}

let sessions = 0;
server.on('session', (session) => {
  const refuses = sessions++ % 4 === 0;
  let seen = 0;
  let taken = 0;         // highest stream id taken for an answer
  let last = Infinity;   // once GOAWAY is sent
  let unanswered = 0;    // taken, not yet closed
  const closeWhenDone = () => { if (last !== Infinity && unanswered === 0) session.close(); };
  session.on('error', () => {});
  session.on('stream', (stream, headers) => {
    stream.on('error', () => {});
    const path = headers[':path'];
    if (path.startsWith('/refuse/')) {
      stats.refusedAlways += 1;
      stream.close(NGHTTP2_REFUSED_STREAM);
      return;
    }
    let body = '';
    stream.on('data', (d) => { body += d; });
    stream.on('end', () => {
      if (stream.destroyed || stream.closed) return;
      if (path === '/stats') {
        stream.respond({ ':status': 200, 'content-type': 'application/json' });
        stream.end(JSON.stringify(stats));
        return;
      }
      const id = body;
      if (path.startsWith('/reset/')) {
        count(id);
        stats.reset += 1;
        stream.close(NGHTTP2_INTERNAL_ERROR);
        return;
      }
      if (stream.id > last) return;  // GOAWAY closes it unprocessed
      seen += 1;
      if (seen === 3 && refuses) {
        stats.refused += 1;
        stream.close(NGHTTP2_REFUSED_STREAM);
        return;
      }
      if (seen === batch) {
        last = taken;
        stats.goaways += 1;
        stats.above += 1;
        session.goaway(NGHTTP2_NO_ERROR, last);
        process.stdout.write('GOAWAY ' + last + '\n');
        // Closed once the answers are done: closing in the same turn as them cut some short.
        closeWhenDone();
        return;
      }
      taken = Math.max(taken, stream.id);
      unanswered += 1;
      stream.on('close', () => { unanswered -= 1; closeWhenDone(); });
      setImmediate(() => {
        if (stream.destroyed || stream.closed) return;
        const n = count(id);
        stream.respond({ ':status': 200, 'content-type': 'application/json' });
        stream.end(JSON.stringify({ id, count: n }));
      });
    });
  });
});
server.listen(0, '127.0.0.1', () => { process.stdout.write('LISTENING ' + server.address().port + '\n'); });
