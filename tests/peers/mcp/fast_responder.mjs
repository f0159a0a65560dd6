// A trivial MCP server on stdio that answers at once, for measuring a client's own overhead:
// "initialize" with the version asked for, "tools/list" with one echo tool, every other request
// with an echo result. Notifications get no answer.
import { createInterface } from 'node:readline';

const tool = { name: 'echo', description: 'echo', inputSchema: { type: 'object' } };
const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (!line) return;
  const msg = JSON.parse(line);
  if (msg.id === undefined) return;
  let result;
  if (msg.method === 'initialize') {
    result = {
      protocolVersion: msg.params.protocolVersion,
      capabilities: { tools: {} },
      serverInfo: { name: 'fast', version: '1' },
    };
  } else if (msg.method === 'tools/list') {
    result = { tools: [tool] };
  } else {
    result = { content: [{ type: 'text', text: `Echo: ${msg.params?.arguments?.message}` }] };
  }
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result }) + '\n');
});
lines.on('close', () => process.exit(0));
