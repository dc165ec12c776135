// A throwaway installation of the real server for end-to-end tests: bin/velmo copied (it finds
// .env beside itself), the backend's sources, its environment and the web assets linked, its own
// .env with free loopback ports (HTTP, gRPC and the index health port), and the server started
// and stopped around a test; raw requests to it, an MCP client of it and the backend processes it
// started.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const serverProgram = process.env.VELMO_SERVER_BIN || path.join(repo, 'bin', 'velmo');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The first truthy value of `check`, polled every `everyMs` for at most `limitMs`.
export async function until(what, check, { limitMs = 30000, everyMs = 200 } = {}) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

// The text of an MCP tool result, its parts a line apart.
export const toolText = (result) => result.content.map((c) => c.text).join('\n');

// Calls the tool until its text passes `check` (the backend indexes in the background) and gives
// that text; fails after `tries` calls 100 ms apart.
export async function toolUntil(client, name, args, check, { tries = 300 } = {}) {
  for (let i = 0; ; i++) {
    const out = toolText(await client.callTool({ name, arguments: args }));
    if (check(out)) return out;
    assert.ok(i < tries, `${name} never gave what was expected:\n${out}`);
    await sleep(100);
  }
}

// The first line of the stand-in backend's log that holds `text`, once it is there.
export function standinLogLine(inst, text, limitMs = 15000) {
  const file = path.join(inst.root, 'logs', 'velmo-python.log');
  return until(`"${text}" in the stand-in's log`, () =>
    fs.existsSync(file) && fs.readFileSync(file, 'utf8').split('\n').find((l) => l.includes(text)),
  { limitMs, everyMs: 50 });
}

// Distinct free loopback ports: all are held until all are chosen.
export async function freePorts(count) {
  const listen = () =>
    new Promise((resolve) => {
      const srv = net.createServer();
      srv.listen(0, '127.0.0.1', () => resolve(srv));
    });
  const servers = [];
  for (let i = 0; i < count; i++) servers.push(await listen());
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  return ports;
}

// The test runner's environment without any setting of ours: only the installation's .env counts.
export function cleanEnv(extra = {}) {
  const own = /^(MCP_|PYTHON_|WEB_UI_|SERVER_LOG|LOGGING_|LOG_|DATA_|BACKUP_|QDRANT|VELMO_|VIRTUAL_ENV)/;
  return { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => !own.test(k))), ...extra };
}

// envLines: further .env lines. Gives the folder, its ports and remove().
export async function makeInstallation(envLines = []) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-e2e-'));
  fs.mkdirSync(path.join(root, 'bin'));
  fs.copyFileSync(serverProgram, path.join(root, 'bin', 'velmo'));
  fs.chmodSync(path.join(root, 'bin', 'velmo'), 0o755);
  fs.symlinkSync(path.join(repo, 'python_service'), path.join(root, 'python_service'));
  fs.symlinkSync(path.join(repo, '.venv'), path.join(root, '.venv'));
  fs.mkdirSync(path.join(root, 'web'));
  fs.symlinkSync(path.join(repo, 'web', 'static'), path.join(root, 'web', 'static'));
  const [httpPort, grpcPort, storePort] = await freePorts(3);
  fs.writeFileSync(
    path.join(root, '.env'),
    [
      `MCP_SERVER_PORT=${httpPort}`,
      `PYTHON_GRPC_PORT=${grpcPort}`,
      `QDRANT_HTTP_PORT=${storePort}`,
      ...envLines,
      '',
    ].join('\n'),
  );
  return {
    root,
    httpPort,
    grpcPort,
    storePort,
    base: `http://127.0.0.1:${httpPort}`,
    remove: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

// Starts bin/velmo of the installation and waits until the router answers (no more 503).
// env: further variables for the server; stdout: collect its standard output too. Gives the
// child process and its collected standard error (and output).
export async function startServer(inst, args = [], { env = {}, stdout = false } = {}) {
  const proc = spawn(path.join(inst.root, 'bin', 'velmo'), args, {
    cwd: inst.root,
    env: cleanEnv(env),
    stdio: ['ignore', stdout ? 'pipe' : 'ignore', 'pipe'],
  });
  const server = { proc, stderr: '', stdout: '' };
  proc.stderr.on('data', (c) => (server.stderr += c));
  if (stdout) proc.stdout.on('data', (c) => (server.stdout += c));
  for (let i = 0; ; i++) {
    try {
      const res = await fetch(`${inst.base}/`);
      await res.text();
      if (res.status !== 503) break;
    } catch {
      // not listening yet
    }
    if (i > 300 || proc.exitCode !== null) {
      throw new Error(`the server never finished starting:\n${server.stderr}`);
    }
    await sleep(200);
  }
  return server;
}

// SIGTERM and the exit code; SIGKILL when it does not end within the limit.
export async function stopServer(server, limitMs = 20000) {
  const { proc } = server;
  if (proc.exitCode !== null || proc.signalCode !== null) return proc.exitCode;
  const exited = once(proc, 'exit');
  proc.kill('SIGTERM');
  const timer = setTimeout(() => proc.kill('SIGKILL'), limitMs);
  const [code] = await exited;
  clearTimeout(timer);
  return code;
}

// An MCP client connected over HTTP to the server at `base`.
export async function connectClient(base, name) {
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp`)));
  return client;
}

// Whether something listens on the loopback port.
export function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Running, not merely waiting to be reaped by its parent (a stopped child stays a zombie until
// then, and kill(pid, 0) still succeeds on it).
export function alive(pid) {
  try {
    return !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
}

// Process ids of the backends the server started (its children running the stand-in).
export function backendPids(server) {
  try {
    return execFileSync('pgrep', ['-P', String(server.proc.pid), '-f', 'velmo_service.py'])
      .toString()
      .trim()
      .split('\n')
      .filter(Boolean)
      .map(Number);
  } catch {
    return []; // pgrep exits 1 when nothing matches
  }
}

// A raw request, so that Origin and Sec-Fetch-Site can be set as another page's browser would;
// the path goes out exactly as written (no URL normalisation).
export function rawRequest(base, method, urlPath, headers = {}, body = undefined) {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname, port, path: urlPath, method, headers }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
