// Runs the whole benchmark on loopback and prints one table: velmo and the Node peer side by
// side (same backend, same load, same run) and velmo against two floors: the two-hop floor
// (bench/two_hop_floor, the least an HTTP server can do for the same tool call) and the bare
// gRPC round trip.
// Called by bench/run.sh after the build; all knobs are environment variables:
//   BENCH_BUILD_DIR      build folder holding the bench programs (build)
//   VELMO_BIN            the server program (bin/velmo, else <build>/apps/velmo/velmo)
//   BENCH_CALLS          timed calls per cell at concurrency 1 (3000); 16: twice as many
//   BENCH_WARMUP         untimed calls before each cell (1000)
//   BENCH_GROWTH_CALLS   calls of the memory-growth run (100000); 0 skips it
//   BENCH_STARTUP_RUNS   start-ups per server and transport, the median is shown (5)
//   BENCH_CELL_MAX_S     a cell stops early after this many seconds (8; its warm-up after 3)
//   BENCH_GROWTH_MAX_S   the growth run stops early after this many seconds (45)
//   BENCH_ONLY           "peer" or "velmo" to measure one server only
import { spawn } from 'node:child_process';
import { closeSync, openSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, linkSync, copyFileSync, chmodSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const envNumber = (name, fallback) => {
  const value = Number((process.env[name] ?? '').trim() || fallback);
  return Number.isFinite(value) && value >= 0 ? value : fallback;
};
const buildDir = path.resolve(root, process.env.BENCH_BUILD_DIR || 'build');
const tools = {
  backend: path.join(buildDir, 'bench/fake_backend'),
  load: path.join(buildDir, 'bench/mcp_load'),
  twoHop: path.join(buildDir, 'bench/two_hop_floor'),
};
const velmoBin = [process.env.VELMO_BIN, path.join(root, 'bin/velmo'), path.join(buildDir, 'apps/velmo/velmo')]
  .filter(Boolean).map((p) => path.resolve(root, p)).find((p) => existsSync(p));
const peerScript = path.join(root, 'bench/peer/server.mjs');
const CALLS = envNumber('BENCH_CALLS', 3000);
const WARMUP = envNumber('BENCH_WARMUP', 1000);
const GROWTH_CALLS = envNumber('BENCH_GROWTH_CALLS', 100000);
const STARTUP_RUNS = Math.max(1, envNumber('BENCH_STARTUP_RUNS', 5));
const CELL_MAX_S = envNumber('BENCH_CELL_MAX_S', 8);
const GROWTH_MAX_S = envNumber('BENCH_GROWTH_MAX_S', 45);
const only = (process.env.BENCH_ONLY || '').trim();
const RPC_TOOL = 'get_supported_formats';
const LOCAL_TOOL = 'get_system_metrics';
const CONCURRENCY = [1, 16];
const callsAt = (c) => (c === 1 ? CALLS : CALLS * 2);

const work = mkdtempSync(path.join(os.tmpdir(), 'velmo-bench-'));
const children = new Set();
const notes = [];
const log = (line) => process.stderr.write(`[bench] ${line}\n`);

// Settings that would leak into the servers from the caller's shell.
const cleanEnv = { ...process.env };
for (const key of Object.keys(cleanEnv)) {
  if (/^(MCP_|SERVER_|PYTHON_|WEB_UI_|LOGGING_|LOG_|DATA_|BACKUP_)/.test(key)) delete cleanEnv[key];
}

function cleanup() {
  for (const child of children) child.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
process.on('exit', cleanup);
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function memoryOf(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? NaN);
    // RssAnon is the private part of the resident set; the rest is mostly shared library code.
    return { rss_kb: field('VmRSS'), hwm_kb: field('VmHWM'), anon_kb: field('RssAnon') };
  } catch {
    return { rss_kb: NaN, hwm_kb: NaN, anon_kb: NaN };
  }
}

// Starts a long-lived process; resolves once `ready` (a function of the output so far) is true.
function startProcess(name, command, args, { env = cleanEnv, cwd = root, ready, timeoutMs = 60_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(child);
    child.on('exit', () => children.delete(child));
    let output = '';
    const timer = setTimeout(() => reject(new Error(`${name} did not start in time:\n${output}`)), timeoutMs);
    const check = (chunk) => {
      output += chunk;
      if (output.length > 1 << 20) output = output.slice(-4096);
      const value = ready?.(output);
      if (value !== undefined && value !== false) {
        clearTimeout(timer);
        resolve({ child, value });
      }
    };
    child.stdout.on('data', check);
    child.stderr.on('data', check);
    child.on('error', (error) => { clearTimeout(timer); reject(error); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${name} exited (${code}):\n${output.slice(-2000)}`)); });
  });
}

// Starts a server whose output goes to a log file in the work folder.
function spawnServer(name, command, args, { env, cwd }) {
  const output = openSync(path.join(work, `${name}-http.log`), 'a');
  const child = spawn(command, args, { env, cwd, stdio: ['ignore', output, output] });
  closeSync(output);
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
  await exited;
  clearTimeout(timer);
}

// Polls an MCP endpoint until initialize succeeds, then ends that session again.
async function waitForMcp(url, child, timeoutMs = 120_000) {
  const give_up = Date.now() + timeoutMs;
  const headers = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
  const body = JSON.stringify({
    jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
  });
  while (Date.now() < give_up) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      const response = await fetch(url, { method: 'POST', headers, body });
      const text = await response.text();
      if (response.status === 200 && text.includes('protocolVersion')) {
        const session = response.headers.get('mcp-session-id');
        if (session) await fetch(url, { method: 'DELETE', headers: { 'mcp-session-id': session } }).catch(() => {});
        return;
      }
    } catch { /* not listening yet */ }
    await sleep(50);
  }
  throw new Error(`no MCP initialize answer from ${url}`);
}

// Runs mcp_load once; resolves with its JSON result.
function runLoad(args, { env = cleanEnv, cwd = root, timeoutMs = 600_000, quiet = false, who = '' } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(tools.load, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(child);
    let out = '';
    let err = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('error', reject);
    child.on('exit', (code) => {
      clearTimeout(timer);
      children.delete(child);
      const line = out.trim().split('\n').pop();
      if (code !== 0 || !line) {
        reject(new Error(`mcp_load ${args.slice(0, 3).join(' ')} failed (${code}): ${err.trim()}`));
        return;
      }
      const result = JSON.parse(line);
      const what = `${who ? `${who}: ` : ''}${args[0]} ${result.tool} c=${result.concurrency}`;
      if (!quiet && result.planned_calls && result.calls + result.errors < result.planned_calls) {
        notes.push(`${what}: stopped at the time limit after ${result.calls} of ${result.planned_calls} calls`);
      }
      if (result.errors > 0) notes.push(`${what}: ${result.errors} failed calls, first: ${result.first_error}`);
      resolve(result);
    });
  });
}

const loadArgs = (tool, c, calls = callsAt(c), maxSeconds = CELL_MAX_S) =>
  ['--tool', tool, '--concurrency', String(c), '--calls', String(calls), '--warmup', String(WARMUP), '--max-seconds', String(maxSeconds), '--warmup-max-seconds', '3'];

// --- the servers under test ---------------------------------------------------------------

// velmo runs from a throw-away installation folder: its own bin/ and .env, so no lock file,
// log or setting of the repository's own installation is touched.
function velmoInstallation(name, settings) {
  const dir = path.join(work, name);
  mkdirSync(path.join(dir, 'bin'), { recursive: true });
  const bin = path.join(dir, 'bin/velmo');
  try { linkSync(velmoBin, bin); } catch { copyFileSync(velmoBin, bin); chmodSync(bin, 0o755); }
  const lines = Object.entries({
    PYTHON_AUTO_START: 'false',
    WEB_UI_ENABLED: 'false',
    LOGGING_LOG_DIRECTORY: path.join(dir, 'logs'),
    SERVER_LOG_LEVEL: 'info',
    ...settings,
  }).map(([key, value]) => `${key}=${value}`);
  writeFileSync(path.join(dir, '.env'), `${lines.join('\n')}\n`);
  return { dir, bin };
}

async function makeServers(backendPort) {
  const servers = [];
  if (only !== 'velmo') {
    servers.push({
      name: 'peer',
      // Settings go in through the environment: the peer has no installation folder.
      env: (port) => ({ ...cleanEnv, MCP_SERVER_HOST: '127.0.0.1', MCP_SERVER_PORT: String(port), PYTHON_GRPC_HOST: '127.0.0.1', PYTHON_GRPC_PORT: String(backendPort) }),
      cwd: () => work,
      command: (transport) => [process.execPath, peerScript, '--transport', transport],
    });
  }
  if (only !== 'peer' && velmoBin) {
    const installations = new Map();
    const installation = (port) => {
      if (!installations.has(port)) {
        installations.set(port, velmoInstallation(`velmo-${installations.size}`, {
          MCP_SERVER_HOST: '127.0.0.1', MCP_SERVER_PORT: port, MCP_SERVER_PATH: '/mcp',
          PYTHON_GRPC_HOST: '127.0.0.1', PYTHON_GRPC_PORT: backendPort,
        }));
      }
      return installations.get(port);
    };
    servers.unshift({
      name: 'velmo',
      env: (port) => { installation(port); return cleanEnv; },
      cwd: (port) => installation(port).dir,
      command: (transport, port) => [installation(port).bin, '--transport', transport],
    });
  } else if (only !== 'peer') {
    notes.push('velmo: no server program found (bin/velmo); its columns stay empty');
  }
  return servers;
}

async function measureHttp(server, results) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/mcp`;
  const [command, ...args] = server.command('http', port);
  const env = server.env(port);
  const cwd = server.cwd(port);
  log(`${server.name}: HTTP on ${url}`);
  const child = spawnServer(server.name, command, args, { env, cwd });
  await waitForMcp(url, child);
  await sleep(1000);
  const idle = memoryOf(child.pid);
  results.memory.http[server.name] = { idle_start_kb: idle.rss_kb, anon_idle_start_kb: idle.anon_kb };
  // A JIT needs a few thousand calls before it settles; give both servers the same start.
  for (const tool of [RPC_TOOL, LOCAL_TOOL]) {
    await runLoad(['http', '--url', url, ...loadArgs(tool, 16, 2000, 10), '--settle-ms', '0'], { quiet: true }).catch(() => {});
  }
  for (const tool of [RPC_TOOL, LOCAL_TOOL]) {
    for (const c of CONCURRENCY) {
      log(`${server.name}: HTTP ${tool} c=${c}`);
      results.cells[`http ${tool} ${c}`] ??= {};
      results.cells[`http ${tool} ${c}`][server.name] = await runLoad(['http', '--url', url, ...loadArgs(tool, c), '--settle-ms', '0'], { who: server.name });
    }
  }
  await sleep(1000);
  const memory = results.memory.http[server.name];
  const after = memoryOf(child.pid);
  memory.idle_after_kb = after.rss_kb;
  memory.anon_idle_after_kb = after.anon_kb;
  if (GROWTH_CALLS > 0) {
    log(`${server.name}: HTTP growth run, ${GROWTH_CALLS} calls`);
    const growth = await runLoad(['http', '--url', url, ...loadArgs(RPC_TOOL, 16, GROWTH_CALLS, GROWTH_MAX_S), '--pid', String(child.pid), '--settle-ms', '1000'], { who: `${server.name} (growth run)` });
    memory.growth_calls = growth.calls;
    memory.growth_start_kb = growth.memory.timed_start_rss_kb;
    memory.growth_end_kb = growth.memory.settled_rss_kb;
    results.growth_run = { ...(results.growth_run ?? {}), [server.name]: growth };
    // mcp_load has let the server settle for a second before it returned.
    const grown = memoryOf(child.pid);
    memory.growth_settled_kb = grown.rss_kb;
    memory.anon_growth_settled_kb = grown.anon_kb;
  }
  memory.peak_kb = memoryOf(child.pid).hwm_kb;
  await stopProcess(child);
}

// The two-hop floor under the same HTTP load as the servers' RPC cells.
async function measureTwoHop(backendPort, results) {
  const { child, value: port } = await startProcess('two_hop_floor', tools.twoHop, ['--backend', `127.0.0.1:${backendPort}`, '--port', '0'], {
    ready: (out) => Number(out.match(/listening on 127\.0\.0\.1:(\d+)/)?.[1] ?? 0) || false,
  });
  const url = `http://127.0.0.1:${port}/mcp`;
  for (const c of CONCURRENCY) {
    log(`two-hop floor: HTTP ${RPC_TOOL} c=${c}`);
    results.two_hop[c] = await runLoad(['http', '--url', url, ...loadArgs(RPC_TOOL, c), '--settle-ms', '0'], { who: 'two-hop floor' });
  }
  await stopProcess(child);
}

async function measureStdio(server, results) {
  for (const tool of [RPC_TOOL, LOCAL_TOOL]) {
    for (const c of CONCURRENCY) {
      log(`${server.name}: stdio ${tool} c=${c}`);
      const port = await freePort(); // unused by a stdio server, but velmo's settings need one
      const result = await runLoad(
        ['stdio', ...loadArgs(tool, c), '--settle-ms', '1000', '--stderr', path.join(work, `${server.name}-stdio.err`), '--', ...server.command('stdio', port)],
        { env: server.env(port), cwd: server.cwd(port), who: server.name },
      );
      results.cells[`stdio ${tool} ${c}`] ??= {};
      results.cells[`stdio ${tool} ${c}`][server.name] = result;
      if (tool === RPC_TOOL && c === 16) {
        results.memory.stdio[server.name] = {
          idle_start_kb: result.memory.start_rss_kb, peak_kb: result.memory.hwm_kb, idle_after_kb: result.memory.settled_rss_kb,
        };
      }
    }
  }
}

async function measureStartup(server, results) {
  for (const transport of ['http', 'stdio']) {
    log(`${server.name}: start-up over ${transport}, ${STARTUP_RUNS} runs`);
    const port = await freePort();
    const target = transport === 'http' ? ['--url', `http://127.0.0.1:${port}/mcp`] : ['--stdio'];
    const result = await runLoad(
      ['startup', ...target, '--runs', String(STARTUP_RUNS), '--stderr', path.join(work, `${server.name}-startup.err`), '--', ...server.command(transport, port)],
      { env: server.env(port), cwd: server.cwd(port), who: server.name },
    );
    results.startup[transport] ??= {};
    results.startup[transport][server.name] = result;
  }
}

// --- the table ------------------------------------------------------------------------------

function formatNumber(value, digits = 0) {
  if (value === undefined || value === null || Number.isNaN(value)) return '—';
  return value.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
}
const ratio = (a, b) => (a > 0 && b > 0 ? a / b : undefined);
const formatRatio = (value) => (value === undefined ? '—' : `${value >= 10 ? value.toFixed(1) : value.toFixed(2)}×`);

function verdict(value, test) {
  if (value === undefined) return 'n/a';
  return test(value) ? 'met' : 'MISSED';
}

function buildRows(results) {
  const rows = [];
  for (const transport of ['http', 'stdio']) {
    for (const tool of [RPC_TOOL, LOCAL_TOOL]) {
      rows.push({ section: `${transport.toUpperCase()} tools/call ${tool} (${tool === RPC_TOOL ? 'one RPC' : 'no RPC'})` });
      for (const c of CONCURRENCY) {
        const cell = results.cells[`${transport} ${tool} ${c}`] ?? {};
        // The two-hop floor is an HTTP server; the bare gRPC call is under every RPC row.
        const t = transport === 'http' && tool === RPC_TOOL ? results.two_hop[c] : undefined;
        const f = tool === RPC_TOOL ? results.floor[c] : undefined;
        for (const [label, key, digits] of [['calls/s', 'calls_per_s', 0], ['p50 µs', 'p50_us', 0], ['p99 µs', 'p99_us', 0]]) {
          const v = cell.velmo?.[key];
          const p = cell.peer?.[key];
          const row = {
            label: `c=${String(c).padEnd(2)} ${label}`,
            velmo: formatNumber(v, digits), peer: formatNumber(p, digits), vp: formatRatio(ratio(v, p)),
            twoHop: t ? formatNumber(t[key], digits) : '', vt: t ? formatRatio(ratio(v, t[key])) : '',
            floor: formatNumber(f?.[key], digits), vf: formatRatio(ratio(v, f?.[key])), goal: '',
          };
          if (transport === 'http' && tool === RPC_TOOL) {
            const goals = [];
            if (c === 1 && key === 'p50_us') goals.push(`≤1.0× two-hop: ${verdict(ratio(v, t?.[key]), (r) => r <= 1.0)}`);
            if (c === 16 && key === 'calls_per_s') {
              goals.push(`≥3× peer: ${verdict(ratio(v, p), (r) => r >= 3)}`);
              goals.push(`≥1.0× two-hop: ${verdict(ratio(v, t?.[key]), (r) => r >= 1.0)}`);
            }
            if (c === 16 && key === 'p99_us') {
              goals.push(`≤⅓ peer: ${verdict(ratio(v, p), (r) => r <= 1 / 3)}`);
              goals.push(`≤1.25× gRPC: ${verdict(ratio(v, f?.[key]), (r) => r <= 1.25)}`);
            }
            row.goal = goals.join('; ');
          }
          rows.push(row);
        }
      }
    }
  }
  const mib = (kb) => (kb === undefined || Number.isNaN(kb) ? undefined : kb / 1024);
  for (const transport of ['http', 'stdio']) {
    const m = results.memory[transport];
    rows.push({ section: `Memory, ${transport === 'http' ? 'HTTP server (all HTTP runs)' : 'stdio server (c=16 RPC run)'}, MiB` });
    // goal: a function of velmo's value and the ratio to the peer.
    const memoryRow = (label, key, goal) => {
      const v = mib(m.velmo?.[key]);
      const p = mib(m.peer?.[key]);
      rows.push({ label, velmo: formatNumber(v, 1), peer: formatNumber(p, 1), vp: formatRatio(ratio(v, p)), goal: goal ? goal(v, ratio(v, p)) : '' });
    };
    memoryRow('idle after start-up, RSS', 'idle_start_kb', transport === 'http' ? (v, r) => `≤⅓ peer: ${verdict(r, (x) => x <= 1 / 3)}` : undefined);
    if (transport === 'http') {
      memoryRow('idle after start-up, private', 'anon_idle_start_kb', (v) => `≤4 MiB: ${verdict(v, (x) => x <= 4)}`);
    }
    memoryRow('peak (VmHWM)', 'peak_kb');
    memoryRow('idle after the load, RSS', 'idle_after_kb');
    if (transport === 'http') memoryRow('idle after the load, private', 'anon_idle_after_kb');
    if (transport === 'http' && GROWTH_CALLS > 0) {
      const growth = (name) => (m[name] ? mib(m[name].growth_end_kb - m[name].growth_start_kb) : undefined);
      const v = growth('velmo');
      const p = growth('peer');
      const made = ['velmo', 'peer'].filter((name) => m[name]?.growth_calls !== undefined);
      const label = made.some((name) => m[name].growth_calls !== GROWTH_CALLS)
        ? `growth (${made.map((name) => `${name} ${formatNumber(m[name].growth_calls)}`).join(', ')} calls)`
        : `growth over ${formatNumber(GROWTH_CALLS)} calls`;
      rows.push({
        label, velmo: formatNumber(v, 1), peer: formatNumber(p, 1), vp: '',
        goal: `none (≤1 MiB): ${verdict(v, (x) => x <= 1)}`,
      });
      memoryRow('after the growth run, RSS', 'growth_settled_kb');
      memoryRow('after the growth run, private', 'anon_growth_settled_kb');
    }
  }
  rows.push({ section: `Start-up, exec to first initialize reply (median of ${STARTUP_RUNS}), ms` });
  for (const transport of ['http', 'stdio']) {
    const s = results.startup[transport] ?? {};
    const v = s.velmo?.median_ms;
    const p = s.peer?.median_ms;
    rows.push({
      label: transport, velmo: formatNumber(v, 1), peer: formatNumber(p, 1), vp: formatRatio(ratio(v, p)),
      goal: transport === 'http' ? `≤¼ peer: ${verdict(ratio(v, p), (r) => r <= 0.25)}` : '',
    });
  }
  return rows;
}

function printTable(rows) {
  const header = {
    label: '', velmo: 'velmo', peer: 'peer', vp: 'velmo/peer', twoHop: 'two-hop', vt: 'velmo/two-hop',
    floor: 'gRPC', vf: 'velmo/gRPC', goal: 'goal',
  };
  const columns = ['label', 'velmo', 'peer', 'vp', 'twoHop', 'vt', 'floor', 'vf', 'goal'];
  const width = Object.fromEntries(columns.map((c) => [c, Math.max(header[c].length, ...rows.map((r) => (r[c] ?? '').length))]));
  const line = (r) => columns.map((c) => (c === 'label' || c === 'goal' ? (r[c] ?? '').padEnd(width[c]) : (r[c] ?? '').padStart(width[c]))).join('  ').trimEnd();
  const out = [line(header), '-'.repeat(line(header).length + 8)];
  for (const r of rows) out.push(r.section ? `\n${r.section}` : line(r));
  console.log(out.join('\n'));
  console.log('\nRatios are velmo ÷ the other column: higher is better for calls/s, lower for latency, memory and start-up.');
}

// --- main -----------------------------------------------------------------------------------

async function main() {
  for (const [name, file] of Object.entries(tools)) {
    if (!existsSync(file)) throw new Error(`${name} is not built: ${file} (run bench/run.sh)`);
  }
  const started = Date.now();
  const results = { when: new Date().toISOString(), host: os.hostname(), cpus: os.cpus().length, load_average: os.loadavg(), calls: CALLS, warmup: WARMUP, floor: {}, two_hop: {}, cells: {}, memory: { http: {}, stdio: {} }, startup: {} };

  const { child: backend, value: backendPort } = await startProcess('fake_backend', tools.backend, ['--port', '0'], {
    ready: (out) => Number(out.match(/listening on 127\.0\.0\.1:(\d+)/)?.[1] ?? 0) || false,
  });
  log(`fake backend on port ${backendPort}`);

  for (const c of CONCURRENCY) {
    log(`floor: GetSupportedFormats over gRPC, c=${c}`);
    results.floor[c] = await runLoad(['grpc', '--target', `127.0.0.1:${backendPort}`, '--concurrency', String(c), '--calls', String(callsAt(c)), '--warmup', String(WARMUP), '--max-seconds', String(CELL_MAX_S)]);
  }

  // Measured just before velmo's HTTP cells, so the two sit as close in time as they can.
  await measureTwoHop(backendPort, results);
  const servers = await makeServers(backendPort);
  for (const server of servers) await measureHttp(server, results);
  for (const server of servers) await measureStdio(server, results);
  for (const server of servers) await measureStartup(server, results);
  await stopProcess(backend);

  const rows = buildRows(results);
  console.log(`\nVelmo benchmark — ${results.when}, ${results.cpus} CPUs, ${CALLS} calls per cell at c=1 and ${CALLS * 2} at c=16`);
  console.log('Both servers run without the managed backend: each calls the same fake backend (bench/fake_backend), which answers at once.');
  console.log(`velmo: ${velmoBin ?? 'not found'}; peer: Node ${process.version}, @modelcontextprotocol/sdk`);
  console.log('two-hop: bench/two_hop_floor, one HTTP route making the same gRPC call (the least a server can do); gRPC: the bare call, C++ client, one channel');
  const load = (values) => values.map((x) => x.toFixed(1)).join(' / ');
  console.log(`load average (1/5/15 min) at the start ${load(results.load_average)}, at the end ${load(os.loadavg())}\n`);
  printTable(rows);
  if (notes.length) console.log(`\nNotes:\n${notes.map((n) => `- ${n}`).join('\n')}`);
  const resultsDir = path.join(root, 'bench/results');
  mkdirSync(resultsDir, { recursive: true });
  const file = path.join(resultsDir, `bench-${results.when.replace(/[:.]/g, '-')}.json`);
  writeFileSync(file, `${JSON.stringify(results, null, 2)}\n`);
  console.log(`\nRaw results: ${path.relative(root, file)} (${((Date.now() - started) / 1000).toFixed(0)} s)`);
}

main().catch((error) => {
  console.error(`bench: ${error.message}`);
  process.exit(1);
});
