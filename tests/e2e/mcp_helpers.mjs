// Shared by the MCP client tests: where the sample server is, and how to start it over HTTP.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.VELMO_BUILD_DIR || path.join(repo, 'build');
export const sampleServer = path.join(buildDir, 'tests', 'e2e', 'mcp_sample_server');

// Starts the sample server on a free loopback port; resolves with its URL and process.
export async function startHttpServer(extraArgs = [], env = {}) {
  const child = spawn(sampleServer, ['--transport', 'http', '--port', '0', ...extraArgs], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, ...env },
  });
  let out = '';
  const port = await new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`sample server exited early with ${code}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^PORT (\d+)\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
  });
  child.removeAllListeners('exit');
  return {
    child,
    port,
    url: new URL(`http://127.0.0.1:${port}/mcp`),
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const exited = once(child, 'exit');
      child.kill('SIGTERM');
      const [code] = await exited;
      return code;
    },
  };
}

export const initializeBody = {
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
};

export const mcpHeaders = {
  'Content-Type': 'application/json',
  Accept: 'application/json, text/event-stream',
};
