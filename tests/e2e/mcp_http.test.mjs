// The official MCP SDK client against the sample server over streamable HTTP.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import {
  StreamableHTTPClientTransport,
  StreamableHTTPError,
} from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { initializeBody, mcpHeaders, startHttpServer } from './mcp_helpers.mjs';
import { checkAll } from './mcp_shared_checks.mjs';

async function connect(url, options = {}) {
  const transport = new StreamableHTTPClientTransport(url, options);
  const client = new Client({ name: 'http-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

// A raw request, for headers that fetch will not let a caller set (Host).
function rawRequest(port, { method = 'POST', headers = {}, body = '' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/mcp', method, headers }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('SDK client over HTTP: initialize, list, call, read, refusals, cancellation', async () => {
  const server = await startHttpServer();
  try {
    const { client, transport } = await connect(server.url);
    assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
    await checkAll(client);
    await client.close();
  } finally {
    assert.equal(await server.stop(), 0);
  }
});

test('a deleted session cannot be used again (404)', async () => {
  const server = await startHttpServer();
  try {
    const { client, transport } = await connect(server.url);
    const sessionId = transport.sessionId;
    await client.listTools();
    await transport.terminateSession();
    await client.close();

    const reused = await fetch(server.url, {
      method: 'POST',
      headers: { ...mcpHeaders, 'Mcp-Session-Id': sessionId, 'MCP-Protocol-Version': '2025-11-25' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' }),
    });
    assert.equal(reused.status, 404);

    // The SDK client resuming the old session sees the same refusal.
    const stale = new StreamableHTTPClientTransport(server.url, { sessionId });
    const again = new Client({ name: 'stale', version: '1.0.0' });
    await stale.start();
    await assert.rejects(
      stale.send({ jsonrpc: '2.0', id: 3, method: 'tools/list' }),
      (err) => err instanceof StreamableHTTPError && err.code === 404,
    );
    await again.close();
  } finally {
    assert.equal(await server.stop(), 0);
  }
});

test('requests naming a foreign Host or Origin are refused with 403', async () => {
  const server = await startHttpServer();
  try {
    const body = JSON.stringify(initializeBody);
    const cases = [
      [{ Host: 'evil.example:80' }, 403],
      [{ Host: `localhost.evil.example:${server.port}` }, 403],
      [{ Host: `127.0.0.1:${server.port}`, Origin: 'http://evil.example' }, 403],
      [{ Host: `localhost:${server.port}`, Origin: `http://localhost:${server.port}` }, 200],
      [{ Host: `127.0.0.1:${server.port}` }, 200],
    ];
    for (const [headers, status] of cases) {
      const res = await rawRequest(server.port, { headers: { ...mcpHeaders, ...headers }, body });
      assert.equal(res.status, status, JSON.stringify(headers));
    }
  } finally {
    await server.stop();
  }

  // Turned off by MCP_DISABLE_LOCALHOST_PROTECTION.
  const open = await startHttpServer([], { MCP_DISABLE_LOCALHOST_PROTECTION: 'true' });
  try {
    const res = await rawRequest(open.port, {
      headers: { ...mcpHeaders, Host: 'evil.example' },
      body: JSON.stringify(initializeBody),
    });
    assert.equal(res.status, 200);
  } finally {
    await open.stop();
  }
});

test('wrong requests get the transport answers, never a crash', async () => {
  const server = await startHttpServer();
  try {
    const init = await fetch(server.url, { method: 'POST', headers: mcpHeaders, body: JSON.stringify(initializeBody) });
    assert.equal(init.status, 200);
    assert.equal(init.headers.get('content-type'), 'text/event-stream');
    const sessionId = init.headers.get('mcp-session-id');
    const withSession = { ...mcpHeaders, 'Mcp-Session-Id': sessionId };
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 5, method: 'ping' });
    const cases = [
      ['no session', { headers: mcpHeaders, body: ping }, 400],
      ['unknown session', { headers: { ...mcpHeaders, 'Mcp-Session-Id': 'nope' }, body: ping }, 404],
      ['bad version', { headers: { ...withSession, 'MCP-Protocol-Version': '2000-01-01' }, body: ping }, 400],
      ['json only', { headers: { ...withSession, Accept: 'application/json' }, body: ping }, 406],
      ['form body', { headers: { ...withSession, 'Content-Type': 'text/plain' }, body: ping }, 415],
      ['truncated', { headers: withSession, body: '{"jsonrpc":"2.0","id":' }, 400],
      ['garbage', { headers: withSession, body: Buffer.from([0, 1, 2, 0xff, 0xfe]) }, 400],
      ['ten megabytes', { headers: withSession, body: '{"a":"' + 'x'.repeat(10 * 1024 * 1024) + '"}' }, 413],
      ['notification', { headers: withSession, body: '{"jsonrpc":"2.0","method":"notifications/initialized"}' }, 202],
      ['put', { method: 'PUT', headers: withSession, body: ping }, 405],
      ['still alive', { headers: withSession, body: ping }, 200],
    ];
    for (const [name, { method = 'POST', headers, body }, status] of cases) {
      const res = await fetch(server.url, { method, headers, body });
      assert.equal(res.status, status, name);
      await res.arrayBuffer();
    }
  } finally {
    assert.equal(await server.stop(), 0);
  }
});

// Each SDK client holds an event stream open; more clients than stream slots must still be
// served, and a shutdown must not wait on the open streams.
test('many clients at once, then a prompt shutdown with streams open', async () => {
  const server = await startHttpServer();
  const clients = [];
  try {
    for (let i = 0; i < 10; i++) clients.push(await connect(server.url));
    const results = await Promise.all(
      clients.map(({ client }, i) => client.callTool({ name: 'echo', arguments: { text: `c${i}` } })),
    );
    assert.deepEqual(results.map((r) => r.content[0].text), clients.map((_, i) => `c${i}`));
  } finally {
    assert.equal(await server.stop(), 0);
    for (const { client } of clients) await client.close().catch(() => {});
  }
});
