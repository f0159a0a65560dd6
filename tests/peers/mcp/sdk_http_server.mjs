// A streamable-HTTP MCP server on the official TypeScript SDK, for what the reference server
// does not do. Usage: node sdk_http_server.mjs [sse|json|stateless] [cycle]
//   sse        sessions, answers as event streams (default)
//   json       sessions, answers as JSON bodies
//   stateless  no session ids, a fresh server per request
//   cycle      tools/list pages p1 -> p2 -> p1 ... instead of ending after p2
// Unknown session ids get 404. Tools: typed, mismatch, fails, slow {ms}, large {bytes},
// forget_sessions (drops every session, as a restart would). Any other request method is
// answered with {"hook": method, "params": params} ("hooks/fail" with an error).
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const mode = process.argv[2] || 'sse';
const cycle = process.argv.includes('cycle');

const countSchema = {
  type: 'object',
  properties: { count: { type: 'integer' }, label: { type: 'string' } },
  required: ['count'],
};
const pages = {
  '': { tools: [{ name: 'typed', inputSchema: { type: 'object' }, outputSchema: countSchema },
                { name: 'mismatch', inputSchema: { type: 'object' }, outputSchema: countSchema }],
        nextCursor: 'p1' },
  p1: { tools: [{ name: 'fails', inputSchema: { type: 'object' } },
                { name: 'slow', inputSchema: { type: 'object', properties: { ms: { type: 'integer' } } } }],
        nextCursor: 'p2' },
  p2: { tools: [{ name: 'large', inputSchema: { type: 'object', properties: { bytes: { type: 'integer' } } } },
                { name: 'forget_sessions', inputSchema: { type: 'object' } }],
        nextCursor: cycle ? 'p1' : undefined },
};

const sessions = new Map();

function makeServer() {
  const server = new Server({ name: 'zelvatro-test-sdk', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const page = pages[request.params?.cursor ?? ''];
    if (!page) throw new McpError(-32602, 'unknown cursor');
    return page.nextCursor ? { tools: page.tools, nextCursor: page.nextCursor } : { tools: page.tools };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const args = request.params.arguments ?? {};
    switch (request.params.name) {
      case 'typed':
        return { content: [{ type: 'text', text: 'three' }], structuredContent: { count: 3, label: 'three' } };
      case 'mismatch':
        return { content: [{ type: 'text', text: 'three' }], structuredContent: { count: 'three' } };
      case 'fails':
        return { content: [{ type: 'text', text: 'boom' }], isError: true };
      case 'slow':
        await new Promise((resolve) => setTimeout(resolve, args.ms ?? 1000));
        return { content: [{ type: 'text', text: 'slept' }] };
      case 'large':
        return { content: [{ type: 'text', text: 'x'.repeat(args.bytes ?? 1000000) }] };
      case 'forget_sessions':
        setImmediate(() => sessions.clear());
        return { content: [{ type: 'text', text: 'forgotten' }] };
      default:
        throw new McpError(-32602, `unknown tool ${request.params.name}`);
    }
  });
  server.fallbackRequestHandler = async (request) => {
    if (request.method === 'hooks/fail') throw new McpError(-32001, 'hook refused');
    return { hook: request.method, params: request.params ?? null };
  };
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (req.method !== 'POST') {
      res.writeHead(405).end();
      return;
    }
    const body = JSON.parse(await readBody(req));
    if (mode === 'stateless') {
      const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: false });
      const server = makeServer();
      res.on('close', () => { transport.close(); server.close(); });
      await server.connect(transport);
      await transport.handleRequest(req, res, body);
      return;
    }
    const id = req.headers['mcp-session-id'];
    let transport;
    if (id) {
      transport = sessions.get(id);
      if (!transport) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', id: body.id ?? null, error: { code: -32001, message: 'Session not found' } }));
        return;
      }
    } else {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: mode === 'json',
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (error) {
    if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
    res.end(String(error));
  }
});
httpServer.listen(0, '127.0.0.1', () => process.stdout.write(`LISTENING ${httpServer.address().port}\n`));
