// A trivial chat-completions responder: plain HTTP/1.1 and, given a certificate, HTTP/2 over TLS.
// Every POST gets one fixed-shape answer whose content is {"sessions":N,"peak":M}: the HTTP/2
// sessions seen so far and the most requests it has held at once. DELAY_MS (default 0) holds each
// answer, so that concurrent calls overlap. GATHER=N holds every answer until N requests are in at
// once (answering those that come later as usual), so that a test of overlap needs no timing. A
// request for the model "hold" is answered only after 10 s, for a client that gives up first;
// "HOLDING" is printed when one arrives.
// Prints "LISTENING <http1 port>" and, with TLS, "H2 <port>".
// Usage: node chat_responder.js [cert.pem key.pem]
'use strict';
const fs = require('fs');
const http = require('http');
const http2 = require('http2');

const delay = Number(process.env.DELAY_MS || 0);
const gather = Number(process.env.GATHER || 0);
let sessions = 0;
let inflight = 0;
let peak = 0;
let gathering = [];  // answers held until `gather` requests are in at once; null once they were

function held(body) {
  try { return JSON.parse(body).model === 'hold'; } catch (e) { return false; }
}

function answer(end, wait = delay) {
  inflight += 1;
  peak = Math.max(peak, inflight);
  const send = () => {
    inflight -= 1;
    const content = JSON.stringify({ sessions, peak });
    end(JSON.stringify({
      id: 'c', object: 'chat.completion', created: 0, model: 'm',
      choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
    }));
  };
  const go = () => { if (wait > 0) setTimeout(send, wait); else send(); };
  if (gather > 0 && gathering !== null) {
    gathering.push(go);
    if (inflight < gather) return;
    const ready = gathering;
    gathering = null;
    ready.forEach((f) => f());
    return;
  }
  go();
}

const h1 = http.createServer({ keepAliveTimeout: 60000 }, (req, res) => {
  req.on('data', () => {});
  req.on('end', () => answer((body) => {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  }));
});
h1.listen(0, '127.0.0.1', () => {
  process.stdout.write('LISTENING ' + h1.address().port + '\n');
  if (process.argv.length < 4) return;
  const h2 = http2.createSecureServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) });
  h2.on('session', () => { sessions += 1; });
  h2.on('stream', (stream) => {
    let request = '';
    stream.on('data', (d) => { request += d; });
    stream.on('end', () => {
      const hold = held(request);
      if (hold) process.stdout.write('HOLDING\n');
      answer((body) => {
        if (stream.destroyed || stream.closed) return;
        stream.respond({ ':status': 200, 'content-type': 'application/json' });
        stream.end(body);
      }, hold ? 10000 : delay);
    });
    stream.on('error', () => {});
  });
  h2.listen(0, '127.0.0.1', () => { process.stdout.write('H2 ' + h2.address().port + '\n'); });
});
