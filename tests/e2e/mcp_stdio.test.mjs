// The official MCP SDK client against the sample server over stdio.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { sampleServer } from './mcp_helpers.mjs';
import { checkAll } from './mcp_shared_checks.mjs';

test('SDK client over stdio: initialize, list, call, read, refusals, cancellation', async () => {
  const transport = new StdioClientTransport({ command: sampleServer, args: ['--transport', 'stdio'], stderr: 'inherit' });
  const client = new Client({ name: 'stdio-test', version: '1.0.0' });
  await client.connect(transport);
  try {
    await checkAll(client);
    await client.ping();
  } finally {
    await client.close();
  }
});

// Bytes no client would send: each line gets an error reply, nothing else reaches stdout, and
// the end of input ends the process with 0.
test('stdio survives malformed input and ends cleanly at end of input', async () => {
  const child = spawn(sampleServer, ['--transport', 'stdio'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  const lines = [
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}}',
    '{"jsonrpc":"2.0","id":2,"meth',
    Buffer.from([0x00, 0xff, 0xfe, 0x80, 0x7b]).toString('latin1'),
    '{"jsonrpc":"2.0","id":99999999999999999999999999999,"method":"ping"}',
    '{"jsonrpc":"2.0","id":true,"method":"ping"}',
    '{"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"echo","arguments":{"text":["no"]}}}',
    '{"jsonrpc":"2.0","id":3,"method":"ping"}',
  ];
  child.stdin.write(lines.join('\n') + '\n');
  child.stdin.write('x'.repeat(10 * 1024 * 1024) + '\n');
  child.stdin.end('{"jsonrpc":"2.0","id":4,"method":"ping"}\n');
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
  const replies = out.trimEnd().split('\n').map((line) => JSON.parse(line));
  // Tool calls run on their own threads, so their replies may overtake others: compare as sets.
  const key = (pair) => JSON.stringify(pair);
  assert.deepEqual(
    replies.map((r) => [r.id, r.error?.code ?? 'ok']).map(key).sort(),
    [
      [1, 'ok'],
      [null, -32700],
      [null, -32700],
      [99999999999999999999999999999, 'ok'],
      [null, -32600],
      ['s', -32602],
      [3, 'ok'],
      [null, -32600],
      [4, 'ok'],
    ].map(key).sort(),
  );
  assert.equal(replies[0].result.protocolVersion, '2024-11-05');
  assert.match(out, /"id":99999999999999999999999999999,/);
});
