// The benchmark peer: the same 19 MCP tools with the same input schemas as velmo, written the
// way a user would write them with the official TypeScript SDK, forwarding to the same
// backend over gRPC. It exists only to be measured against, so it uses the SDK plainly and
// adds nothing that slows it down.
//
//   node bench/peer/server.mjs [--transport http|stdio]
// Settings (environment, same names as velmo): MCP_SERVER_HOST, MCP_SERVER_PORT,
// MCP_SERVER_PATH, PYTHON_GRPC_HOST, PYTHON_GRPC_PORT, DATA_RESOURCES_DIRECTORY.
import { randomBytes, randomUUID } from 'node:crypto';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';
import { createMcpExpressApp } from '@modelcontextprotocol/sdk/server/express.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = (name, fallback) => (process.env[name] ?? '').trim() || fallback;

const settings = {
  host: env('MCP_SERVER_HOST', '127.0.0.1'),
  port: Number(env('MCP_SERVER_PORT', '3235')),
  path: env('MCP_SERVER_PATH', '/mcp'),
  backend: `${env('PYTHON_GRPC_HOST', '127.0.0.1')}:${env('PYTHON_GRPC_PORT', '50051')}`,
  resourceDir: path.resolve(env('DATA_RESOURCES_DIRECTORY', 'data/resources')),
};
const RPC_TIMEOUT_MS = 30_000;
const INGESTION_TIMEOUT_MS = 300_000;
const BACKUP_TIMEOUT_MS = 1_800_000;

// --- backend client -----------------------------------------------------------------------

const definition = protoLoader.loadSync(path.join(here, '../../proto/velmo.proto'), {
  keepCase: true,
  longs: Number,
  enums: String,
  defaults: true,
  oneofs: true,
});
const RagService = grpc.loadPackageDefinition(definition).velmo.v1.RagService;
const backend = new RagService(settings.backend, grpc.credentials.createInsecure());

function callBackend(method, request, timeoutMs) {
  return new Promise((resolve) => {
    backend[method](request, { deadline: Date.now() + timeoutMs }, (error, reply) =>
      resolve({ error, reply }),
    );
  });
}

// google.protobuf.Struct as proto-loader decodes it -> plain JSON.
function valueToJson(value) {
  switch (value?.kind) {
    case 'nullValue': return null;
    case 'numberValue': return value.numberValue;
    case 'stringValue': return value.stringValue;
    case 'boolValue': return value.boolValue;
    case 'structValue': return structToJson(value.structValue);
    case 'listValue': return (value.listValue.values ?? []).map(valueToJson);
    default: return null;
  }
}
function structToJson(struct) {
  const out = {};
  for (const [key, value] of Object.entries(struct?.fields ?? {})) out[key] = valueToJson(value);
  return out;
}

function toolResultFromResponse({ error, reply }) {
  if (error) return { content: [{ type: 'text', text: `Error: ${error.message}` }], isError: true };
  if (!reply) return { content: [{ type: 'text', text: 'Error: empty response' }], isError: true };
  const result = {
    content: [{ type: 'text', text: reply.text || reply.error || 'OK' }],
    isError: reply.is_error,
  };
  if (reply.structured) result.structuredContent = structToJson(reply.structured);
  return result;
}

// --- in-memory state: metrics and MCP ingestion jobs ---------------------------------------

const startTime = Date.now();
const stats = new Map();
function record(name, ms, ok) {
  let entry = stats.get(name);
  if (!entry) stats.set(name, (entry = { total: 0, failed: 0, sumMs: 0, minMs: Infinity, maxMs: 0 }));
  entry.total += 1;
  if (!ok) entry.failed += 1;
  entry.sumMs += ms;
  entry.minMs = Math.min(entry.minMs, ms);
  entry.maxMs = Math.max(entry.maxMs, ms);
}
function summaryText() {
  let total = 0;
  let failed = 0;
  for (const entry of stats.values()) {
    total += entry.total;
    failed += entry.failed;
  }
  const rate = total ? ((total - failed) / total) * 100 : 0;
  let text = '# System Metrics\n\n';
  text += `**System Uptime**: ${((Date.now() - startTime) / 3_600_000).toFixed(2)} hours\n\n`;
  text += '## Overall Statistics\n\n';
  text += `- **Total Requests**: ${total}\n- **Failed Requests**: ${failed}\n`;
  text += `- **Success Rate**: ${rate.toFixed(2)}%\n\n`;
  if (stats.size) {
    text += '## Tool Statistics\n\n| Tool | Requests | Success Rate | Avg Time (ms) | Min | Max |\n';
    text += '|------|----------|--------------|---------------|-----|-----|\n';
    for (const name of [...stats.keys()].sort()) {
      const e = stats.get(name);
      const ok = ((e.total - e.failed) / e.total) * 100;
      text += `| ${name} | ${e.total} | ${ok.toFixed(1)}% | ${(Math.trunc(e.sumMs) / e.total).toFixed(1)}`;
      text += ` | ${Math.trunc(e.minMs).toFixed(1)} | ${Math.trunc(e.maxMs).toFixed(1)} |\n`;
    }
    text += '\n';
  }
  text += '---\n\n*Metrics are collected in-memory since server start and reset on restart.*\n';
  return text;
}

const jobs = new Map();
const newJobId = () => {
  const hex = randomBytes(8).toString('hex');
  return `mcp-${hex.slice(0, 8)}-${hex.slice(8)}`;
};
const text = (value, isError = false) => ({ content: [{ type: 'text', text: value }], isError });

// --- tools ---------------------------------------------------------------------------------

const str = (description) => z.string().describe(description);
const int = (description) => z.number().int().describe(description);
const flag = (description) => z.boolean().describe(description);
const num = (description) => z.number().describe(description);
const opt = (schema) => schema.optional();

const sourceFilter = "Filter results by source/category (e.g., 'kubernetes', 'docker'). Leave empty to search all sources.";
const topK = 'Maximum number of results to return (default: 5)';
const threshold = 'Minimum semantic similarity score 0.0-1.0 (default: 0.5). Lower values return more results but may be less relevant.';
const listing = { limit: opt(int('Max results (0 for all)')), offset: opt(int('Offset')) };

// [name, description, input shape, answer(args) -> Promise<CallToolResult>]
const rpc = (method, timeoutMs = RPC_TIMEOUT_MS) => async (args) =>
  toolResultFromResponse(await callBackend(method, args, timeoutMs));

const ingestion = (type, method, pathKey) => async (args) => {
  const id = newJobId();
  jobs.set(id, { id, type, status: 'processing', progress: 0, message: '', file: args[pathKey], start: Date.now() });
  const result = toolResultFromResponse(
    await callBackend(method, { ...args, job_id: id }, INGESTION_TIMEOUT_MS),
  );
  if (!result.isError) {
    result.content.push({ type: 'text', text: `\n\nJob ID: ${id}\nUse get_job_status to check progress.` });
  }
  return result;
};

const tools = [
  ['search_api_docs', 'Search API documentation with natural language queries.',
    { query: str('Search query'), top_k: opt(int('Number of results to return')), use_semantic: opt(flag('Use semantic search')) },
    rpc('SearchApiDocs')],
  ['get_class_info', 'Get detailed information about a class.',
    { class_name: str('Class name'), member_type: opt(str('Member type filter')) }, rpc('GetClassInfo')],
  ['get_class_hierarchy', 'Get the inheritance hierarchy for a class.',
    { class_name: str('Class name') }, rpc('GetClassHierarchy')],
  ['get_function_details', 'Get detailed information about a function or method.',
    { function_name: str('Function name') }, rpc('GetFunctionDetails')],
  ['explore_graph_stats', 'Get statistics about the API documentation graph.', {}, rpc('ExploreGraphStats')],
  ['search_documents',
    "Semantic search for documents using natural language queries. Finds document chunks by meaning, not pattern matching. Use queries like 'kubernetes deployment configuration', 'API authentication docs', or specific concepts. NOT for listing all files (use get_document_collection_info instead). Does not support wildcards or regex.",
    {
      query: str("Natural language query describing what you're looking for (e.g., 'how to configure TLS', 'installation steps', 'API rate limits'). NOT a file path or wildcard pattern."),
      top_k: opt(int(topK)), score_threshold: opt(num(threshold)), source: opt(str(sourceFilter)),
    },
    rpc('SearchDocuments')],
  ['search_code',
    "Semantic search for code using natural language or technical queries. Finds code chunks by meaning, not pattern matching. Use queries like 'function that calculates distance', 'authentication logic', or specific function/variable names. NOT for listing all files (use get_document_collection_info instead). Does not support wildcards or regex.",
    {
      query: str("Natural language or technical query (e.g., 'subroutine that computes velocity', 'MyFunctionName', 'error handling logic'). NOT a file path or wildcard pattern."),
      top_k: opt(int(topK)), score_threshold: opt(num(threshold)),
      language: opt(str("Filter results by programming language (e.g., 'python', 'fortran', 'cpp'). Leave empty to search all languages.")),
    },
    rpc('SearchCode')],
  ['ingest_documents_directory',
    'Batch ingest all supported files from any directory. Accepts an absolute path to any folder on the system. Files are automatically classified by extension: code files (.py, .go, .js, etc.) are mirrored into data/code/<dirname>/... and ingested into the code collection; all other supported formats (.pdf, .md, .docx, etc.) are mirrored into data/documents/<dirname>/... and ingested into the document collection. Runs asynchronously — returns a job ID immediately. Use get_job_status to monitor progress.',
    {
      directory_path: str('Absolute path to the directory to ingest (e.g. /home/user/myproject). Files are classified by extension and mirrored into data/code or data/documents before ingestion.'),
      source: opt(str("Optional source tag applied to all ingested files (e.g. 'myproject'). If omitted, source is derived from the directory structure.")),
      force: opt(flag('If true, re-ingest files even if they were previously ingested.')),
      sync: opt(flag('If true, wait for ingestion to complete before returning (default: false, runs asynchronously).')),
    },
    ingestion('directory', 'IngestDocumentsDirectory', 'directory_path')],
  ['get_document_collection_info', 'Get statistics about the Qdrant document and code collections.', {},
    rpc('GetDocumentCollectionInfo')],
  ['list_document_sources', 'List unique sources already ingested in Qdrant.',
    { ...listing, name_query: opt(str('Filter by name')) }, rpc('ListDocumentSources')],
  ['get_supported_formats', 'List supported document formats for ingestion.', {}, rpc('GetSupportedFormats')],
  ['ingest_file',
    'Ingest a single file into the RAG system. Accepts an absolute path or a path under an allowed ingestion root. The file is automatically classified by extension: code files (.py, .go, .js, .ts, .cpp, .java, .rs, etc.) go to the code collection; documents (.pdf, .md, .docx, .txt, .html, etc.) go to the document collection. Runs asynchronously — returns a job ID immediately. Use get_job_status to monitor progress.',
    {
      file_path: str('Absolute path to the file to ingest (e.g. /home/user/docs/guide.pdf). The file is classified by extension and ingested into the appropriate collection.'),
      source: opt(str("Optional source tag applied to the ingested file (e.g. 'myproject'). If omitted, source is derived from the file path.")),
      force: opt(flag('If true, re-ingest the file even if it was previously ingested.')),
    },
    ingestion('file', 'IngestFile', 'file_path')],
  ['get_job_status',
    'Check the status and progress of an ingestion job. Returns the current status (processing/completed/failed), progress percentage, and status message. Use this after calling ingest_file or ingest_documents_directory to monitor progress.',
    { job_id: str('The job ID returned by ingest_file or ingest_documents_directory. Format: mcp-XXXXXXXX-XXXXXXXX') },
    async ({ job_id }) => {
      const job = jobs.get(job_id);
      if (!job) return text(`Job not found: ${job_id}`, true);
      const elapsed = Math.round((Date.now() - job.start) / 1000);
      return text(`Job: ${job.id}\nType: ${job.type}\nStatus: ${job.status}\nProgress: ${job.progress}%\n` +
        `Message: ${job.message}\nFile: ${job.file}\nElapsed: ${elapsed}s\n`);
    }],
  ['list_resource_files', 'List resource markdown files available in the resources directory.', listing,
    async ({ limit = 0, offset = 0 }) => {
      let names = [];
      try {
        names = (await readdir(settings.resourceDir)).filter((n) => n.endsWith('.md')).sort();
      } catch { /* no resources folder: an empty list */ }
      const page = names.slice(offset, limit > 0 ? offset + limit : undefined);
      return text(`Resource files (${page.length} of ${names.length}):\n${page.map((n) => `- ${n}`).join('\n')}\n`);
    }],
  ['get_resource_file', 'Read a resource file from the resources directory.',
    { filename: str('Resource filename') },
    async ({ filename }) => {
      if (filename !== path.basename(filename) || filename.startsWith('.')) return text(`Invalid filename: ${filename}`, true);
      try {
        return text(await readFile(path.join(settings.resourceDir, filename), 'utf8'));
      } catch (error) {
        return text(`Error reading resource file: ${error.message}`, true);
      }
    }],
  ['get_system_metrics', 'Get the in-memory performance metrics of this MCP server: request counts, success rates and latencies per tool.', {},
    async () => text(summaryText())],
  ['create_backup',
    'Create a full backup of all Velmo data (Qdrant collections, source files, GraphRAG graph, resources). Returns the backup path and metadata. This may take several minutes for large datasets.',
    { output_dir: opt(str('Directory to store the backup (default: data/backups)')), label: opt(str('Optional human-readable label for the backup')) },
    async (args) => rpc('CreateBackup', BACKUP_TIMEOUT_MS)({ ...args, output_dir: args.output_dir || path.resolve('data/backups') })],
  ['restore_backup',
    'Restore a Velmo backup. WARNING: This is destructive — it overwrites current Qdrant collections and source files with backup data. For cross-machine restore of encrypted data, provide the old_encryption_key from the source machine.',
    {
      backup_path: str('Path to the backup directory containing manifest.json'),
      old_encryption_key: opt(str('64-char hex encryption key from the source machine. Required for cross-machine restore of encrypted backups.')),
    },
    rpc('RestoreBackup', BACKUP_TIMEOUT_MS)],
  ['list_backups', 'List all available Velmo backups with metadata (timestamp, label, size, encryption status).',
    { backups_dir: opt(str('Directory to scan for backups (default: data/backups)')) },
    async (args) => rpc('ListBackups')({ ...args, backups_dir: args.backups_dir || path.resolve('data/backups') })],
];

function newServer() {
  const server = new McpServer({ name: 'velmo-peer', version: '0.0.1' });
  for (const [name, description, inputSchema, answer] of tools) {
    server.registerTool(name, { description, inputSchema }, async (args) => {
      const started = performance.now();
      const result = await answer(args);
      record(name, performance.now() - started, !result.isError);
      return result;
    });
  }
  return server;
}

// --- transports ----------------------------------------------------------------------------

async function serveStdio() {
  await newServer().connect(new StdioServerTransport());
  // The session ends with standard input; the gRPC channel would keep the process alive.
  process.stdin.on('end', () => process.exit(0));
}

function serveHttp() {
  const app = createMcpExpressApp({ host: settings.host });
  const sessions = new Map();

  app.post(settings.path, async (req, res) => {
    const sessionId = req.headers['mcp-session-id'];
    let transport = sessionId ? sessions.get(sessionId) : undefined;
    if (!transport) {
      if (sessionId || !isInitializeRequest(req.body)) {
        res.status(sessionId ? 404 : 400).json({
          jsonrpc: '2.0',
          error: { code: -32000, message: sessionId ? 'Session not found' : 'Bad Request: No valid session ID provided' },
          id: null,
        });
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      transport.onclose = () => sessions.delete(transport.sessionId);
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, req.body);
  });

  const sessionRequest = async (req, res) => {
    const transport = sessions.get(req.headers['mcp-session-id']);
    if (!transport) {
      res.status(404).send('Session not found');
      return;
    }
    await transport.handleRequest(req, res);
  };
  app.get(settings.path, sessionRequest);
  app.delete(settings.path, sessionRequest);

  app.listen(settings.port, settings.host, (error) => {
    if (error) {
      console.error(`cannot listen on ${settings.host}:${settings.port}: ${error.message}`);
      process.exit(1);
    }
    console.error(`peer listening on http://${settings.host}:${settings.port}${settings.path}`);
  });
}

const args = process.argv.slice(2);
const transportIndex = args.indexOf('--transport');
const transport = transportIndex >= 0 ? args[transportIndex + 1] : 'http';
if (transport === 'stdio') await serveStdio();
else if (transport === 'http') serveHttp();
else {
  console.error('usage: server.mjs [--transport http|stdio]');
  process.exit(2);
}
