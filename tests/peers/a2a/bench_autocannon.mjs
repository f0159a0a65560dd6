// Load for the server benchmark: autocannon posting one "message/send" body.
//   node bench_autocannon.mjs URL CONNECTIONS SECONDS WORKERS [AMOUNT]
// WORKERS threads share the connections (one Node thread alone saturates before a fast server
// does). With AMOUNT the run stops after that many requests instead of after SECONDS.
// Prints "RESULT {"rps":..,"p50":..,"p99":..,"total":..,"errors":..,"non2xx":..}" (latencies in ms).
import autocannon from 'autocannon';

const [url, connectionsText, secondsText, workersText, amountText] = process.argv.slice(2);
const body = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'message/send',
  params: { message: { kind: 'message', messageId: 'bench-1', role: 'user', parts: [{ kind: 'text', text: 'hello' }] } },
});
const options = {
  url,
  connections: Number(connectionsText),
  method: 'POST',
  headers: { 'content-type': 'application/json' },
  body,
};
if (Number(workersText) > 1) options.workers = Number(workersText);
if (amountText) options.amount = Number(amountText);
else options.duration = Number(secondsText);
const r = await autocannon(options);
const result = {
  rps: r.requests.average,
  p50: r.latency.p50,
  p99: r.latency.p99,
  total: r.requests.total,
  errors: r.errors,
  non2xx: r.non2xx,
};
process.stdout.write(`RESULT ${JSON.stringify(result)}\n`);
