// MCP servers on a loopback port for the MCP client's tests, each request logged as one JSON line
// {method, path, headers, body}. The port is printed on the first line; the host stops when its
// standard input ends.
//
//   node mcp_host.mjs LOG relay -- CMD ARGS...
//     An SDK Server whose tools/list and tools/call forward to an SDK Client speaking stdio to the
//     server that CMD starts, served per request by the SDK's stateless streamable HTTP transport
//     with JSON replies.
//   node mcp_host.mjs LOG script SCENARIO.json
//     Scripted replies, read again for every request: {"routes": {PATH: REPLY or [REPLY, ...]}},
//     each path answered with its replies in turn, the last one again and again. A REPLY has
//     `status` (200), `headers`, then one body: `body` (text), `json` (a value), `big_mb` (a reply of
//     that many megabytes), `deep` (arrays nested that deep), `tools` (a listing of that many
//     tools), `call_echo` (a tools/call result holding the arguments); and `delay_ms` (wait first),
//     `silent` (never answer), `barrier` (answer once that many requests of the path are in flight),
//     `by_method` ({JSON-RPC method: REPLY}).
//   node mcp_host.mjs - sdk URL list | call NAME ARGS_JSON | bench NAME ARGS_JSON COUNT
//     The SDK's own Client over its streamable HTTP transport: prints the listing or the result as
//     JSON, or for bench the median time of one call in microseconds after a warm-up.
import http from 'node:http';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const npm = process.env.OVRA_NPM_PEERS ?? '/opt/ovra-npm';
const require = createRequire(`${npm}/package.json`);
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = require('@modelcontextprotocol/sdk/types.js');

const [logFile, mode, ...rest] = process.argv.slice(2);

function logRequest(req, body) {
  if (logFile === '-') return;
  fs.appendFileSync(logFile, JSON.stringify({ method: req.method, path: req.url, headers: req.headers, body }) + '\n');
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function listen(handler) {
  const server = http.createServer((req, res) => {
    handler(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(e && e.stack ? e.stack : e));
    });
  });
  server.keepAliveTimeout = 60_000;
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('close', () => process.exit(0));
  process.stdin.resume();
}

async function relay(command) {
  const client = new Client({ name: 'ovra-test-relay', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: command[0], args: command.slice(1), stderr: 'ignore' }));
  listen(async (req, res) => {
    const text = await readBody(req);
    logRequest(req, text);
    let parsed;
    try {
      parsed = text ? JSON.parse(text) : undefined;
    } catch {
      parsed = undefined;
    }
    const server = new Server({ name: 'ovra-test-relay', version: '1.0.0' }, { capabilities: { tools: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async (request) => client.listTools(request.params));
    server.setRequestHandler(CallToolRequestSchema, async (request) => client.callTool(request.params));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, parsed);
  });
}

function scenario(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

async function script(file) {
  const next = new Map();      // path -> index of its next reply
  const inFlight = new Map();  // path -> requests being answered
  const waiting = new Map();   // path -> resolvers of requests held at a barrier
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  listen(async (req, res) => {
    const text = await readBody(req);
    logRequest(req, text);
    const path = req.url.split('?')[0];
    const routes = scenario(file).routes ?? {};
    let replies = routes[path];
    if (replies === undefined) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end(`no script for ${path}`);
      return;
    }
    if (!Array.isArray(replies)) replies = [replies];
    const n = next.get(path) ?? 0;
    next.set(path, n + 1);
    let reply = replies[Math.min(n, replies.length - 1)];
    let request = {};
    try {
      request = JSON.parse(text);
    } catch {}
    if (reply.by_method) reply = reply.by_method[request.method] ?? { status: 400, body: 'unexpected method' };

    inFlight.set(path, (inFlight.get(path) ?? 0) + 1);
    res.on('close', () => inFlight.set(path, inFlight.get(path) - 1));
    if (reply.silent) return;  // held until the client goes away
    if (reply.delay_ms) await sleep(reply.delay_ms);
    if (reply.barrier) {
      const held = waiting.get(path) ?? [];
      waiting.set(path, held);
      await new Promise((resolve) => {
        held.push(resolve);
        if (held.length >= reply.barrier) {
          waiting.set(path, []);
          for (const r of held) r();
        }
      });
    }

    const headers = { 'Content-Type': 'application/json', ...(reply.headers ?? {}) };
    const id = request.id ?? null;
    let body;
    if (reply.body !== undefined) body = reply.body;
    else if (reply.json !== undefined) body = JSON.stringify(reply.json);
    else if (reply.big_mb) body = JSON.stringify({ jsonrpc: '2.0', id, result: { tools: [{ name: 'big', description: 'x'.repeat(reply.big_mb * 1024 * 1024) }] } });
    else if (reply.deep) body = '['.repeat(reply.deep) + ']'.repeat(reply.deep);
    else if (reply.tools) {
      const tools = [];
      for (let i = 0; i < reply.tools; i++) tools.push({ name: `t${i}`, description: `tool ${i}`, inputSchema: { type: 'object', properties: { n: { type: 'integer' } } } });
      body = JSON.stringify({ jsonrpc: '2.0', id, result: { tools } });
    } else if (reply.call_echo) {
      body = JSON.stringify({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: JSON.stringify(request.params ?? null) }] } });
    } else body = '';
    res.writeHead(reply.status ?? 200, headers);
    res.end(body);
  });
}

async function sdk(url, what, args) {
  const client = new Client({ name: 'ovra-test-sdk-client', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  let out;
  if (what === 'list') out = await client.listTools();
  else if (what === 'call') out = await client.callTool({ name: args[0], arguments: JSON.parse(args[1]) });
  else if (what === 'bench') {
    const [name, argText, countText] = args;
    const count = Number(countText);
    const callArgs = JSON.parse(argText);
    for (let i = 0; i < 50; i++) await client.callTool({ name, arguments: callArgs });
    const times = [];
    for (let i = 0; i < count; i++) {
      const start = process.hrtime.bigint();
      await client.callTool({ name, arguments: callArgs });
      times.push(Number(process.hrtime.bigint() - start) / 1000);
    }
    times.sort((a, b) => a - b);
    out = times[Math.floor(times.length / 2)];
  }
  process.stdout.write(JSON.stringify(out) + '\n');
  await client.close();
  process.exit(0);
}

if (mode === 'relay') {
  const i = rest.indexOf('--');
  await relay(rest.slice(i + 1));
} else if (mode === 'script') {
  await script(rest[0]);
} else if (mode === 'sdk') {
  await sdk(rest[0], rest[1], rest.slice(2));
} else {
  process.stderr.write('usage: mcp_host.mjs LOG relay -- CMD... | LOG script SCENARIO.json | - sdk URL ...\n');
  process.exit(2);
}
