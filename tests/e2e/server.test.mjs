// The real server (bin/velmo with the stand-in backend) as an MCP client meets it: installed in
// a fresh folder with its own .env and free ports, used over streamable HTTP and over stdio to
// ingest a file and find it again.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { cleanEnv, makeInstallation as makeBaseInstallation, sleep, startServer, toolText } from './installation.mjs';

// An installation with a note to ingest.
async function makeInstallation(envLines) {
  const inst = await makeBaseInstallation(envLines);
  fs.mkdirSync(path.join(inst.root, 'notes'));
  inst.note = path.join(inst.root, 'notes', 'lighthouse.md');
  fs.writeFileSync(inst.note, '# Keeper log\n\nThe quokkalantern beacon is serviced every Tuesday.\n');
  return inst;
}

// Ingests the note and searches until the backend has indexed it.
async function ingestAndFind(client, note) {
  const ingest = await client.callTool({ name: 'ingest_file', arguments: { file_path: note } });
  assert.notEqual(ingest.isError, true, toolText(ingest));
  for (let i = 0; i < 100; i++) {
    const found = await client.callTool({
      name: 'search_documents',
      arguments: { query: 'quokkalantern beacon' },
    });
    assert.notEqual(found.isError, true, toolText(found));
    if (toolText(found).includes('quokkalantern')) return;
    await sleep(300);
  }
  assert.fail('the ingested note was never found');
}

test('over streamable HTTP: initialize, tools, ingest and search, then SIGTERM ends with 0', async () => {
  const inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
  const started = await startServer(inst);
  const server = started.proc;
  try {
    const client = new Client({ name: 'e2e-http', version: '1.0.0' });
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${inst.httpPort}/mcp`)),
    );
    assert.deepEqual(client.getServerVersion(), { name: 'Velmo', version: 'v0.9.52' });
    const { tools } = await client.listTools();
    assert.equal(tools.length, 19);
    await ingestAndFind(client, inst.note);
    await client.close();

    const exited = once(server, 'exit');
    server.kill('SIGTERM');
    const [code] = await exited;
    assert.equal(code, 0, started.stderr);
    assert.equal(fs.existsSync(path.join(inst.root, 'velmo.lock')), false);
  } finally {
    if (server.exitCode === null) server.kill('SIGKILL');
    inst.remove();
  }
});

test('over stdio: the SDK starts bin/velmo itself and the server ends with the session', async () => {
  const inst = await makeInstallation([]);
  const transport = new StdioClientTransport({
    command: path.join(inst.root, 'bin', 'velmo'),
    args: ['--transport', 'stdio'],
    cwd: inst.root,
    env: cleanEnv(),
    stderr: 'pipe',
  });
  const client = new Client({ name: 'e2e-stdio', version: '1.0.0' });
  try {
    await client.connect(transport);
    assert.equal(client.getServerVersion().name, 'Velmo');
    const { tools } = await client.listTools();
    assert.ok(tools.some((t) => t.name === 'search_documents'));
    await ingestAndFind(client, inst.note);
    const pid = transport.pid;
    await client.close();
    // Closing the session ends the server, which stops its backend on the way out.
    for (let i = 0; i < 100; i++) {
      try {
        process.kill(pid, 0);
      } catch {
        break;
      }
      await sleep(100);
    }
    assert.throws(() => process.kill(pid, 0));
  } finally {
    inst.remove();
  }
});
