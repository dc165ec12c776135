// The real server (bin/velmo with the stand-in backend) as an MCP client meets it: installed in
// a fresh folder with its own .env and free ports, used over streamable HTTP and over stdio to
// ingest a file and find it again.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// Two different free loopback ports: both are held until both are chosen.
async function freePorts() {
  const listen = () =>
    new Promise((resolve) => {
      const srv = net.createServer();
      srv.listen(0, '127.0.0.1', () => resolve(srv));
    });
  const servers = [await listen(), await listen()];
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  return ports;
}

// bin/velmo copied (it finds .env beside itself), the backend's sources and environment linked.
async function makeInstallation(envLines) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-e2e-'));
  fs.mkdirSync(path.join(root, 'bin'));
  fs.copyFileSync(path.join(repo, 'bin', 'velmo'), path.join(root, 'bin', 'velmo'));
  fs.chmodSync(path.join(root, 'bin', 'velmo'), 0o755);
  fs.symlinkSync(path.join(repo, 'python_service'), path.join(root, 'python_service'));
  fs.symlinkSync(path.join(repo, '.venv'), path.join(root, '.venv'));
  const [httpPort, grpcPort] = await freePorts();
  fs.writeFileSync(
    path.join(root, '.env'),
    [`MCP_SERVER_PORT=${httpPort}`, `PYTHON_GRPC_PORT=${grpcPort}`, ...envLines, ''].join('\n'),
  );
  fs.mkdirSync(path.join(root, 'notes'));
  const note = path.join(root, 'notes', 'lighthouse.md');
  fs.writeFileSync(note, '# Keeper log\n\nThe quokkalantern beacon is serviced every Tuesday.\n');
  return { root, httpPort, grpcPort, note, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

// Only the variables of the test's own installation count.
function cleanEnv() {
  const own = /^(MCP_|PYTHON_|WEB_UI_|SERVER_LOG|LOGGING_|LOG_|DATA_|BACKUP_|QDRANT|VELMO_|VIRTUAL_ENV)/;
  return Object.fromEntries(Object.entries(process.env).filter(([k]) => !own.test(k)));
}

async function waitForRouter(port) {
  for (let i = 0; i < 300; i++) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/`);
      await res.text();
      if (res.status !== 503) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 300));
  }
  throw new Error('the server never finished starting');
}

function text(result) {
  return result.content.map((c) => c.text).join('\n');
}

// Ingests the note and searches until the backend has indexed it.
async function ingestAndFind(client, note) {
  const ingest = await client.callTool({ name: 'ingest_file', arguments: { file_path: note } });
  assert.notEqual(ingest.isError, true, text(ingest));
  for (let i = 0; i < 100; i++) {
    const found = await client.callTool({
      name: 'search_documents',
      arguments: { query: 'quokkalantern beacon' },
    });
    assert.notEqual(found.isError, true, text(found));
    if (text(found).includes('quokkalantern')) return;
    await new Promise((r) => setTimeout(r, 300));
  }
  assert.fail('the ingested note was never found');
}

test('over streamable HTTP: initialize, tools, ingest and search, then SIGTERM ends with 0', async () => {
  const inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
  const server = spawn(path.join(inst.root, 'bin', 'velmo'), [], {
    cwd: inst.root,
    env: cleanEnv(),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  server.stderr.on('data', (c) => (stderr += c));
  try {
    await waitForRouter(inst.httpPort);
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
    assert.equal(code, 0, stderr);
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
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.throws(() => process.kill(pid, 0));
  } finally {
    inst.remove();
  }
});
