// The server's MCP tools as a real client uses them, against bin/velmo and the stand-in backend:
// ingestion jobs that are tracked to completion, folder ingestion, argument refusal by the
// protocol layer, and unknown job ids.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { connectClient, makeInstallation, sleep, startServer, stopServer } from './installation.mjs';

const jobIdLine = /^\n\nJob ID: (mcp-[0-9a-f]{8}-[0-9a-f]{8})\nUse get_job_status to check progress\.$/;

function text(result) {
  return result.content.map((c) => c.text).join('');
}

let inst;
let root;
let server;
let client;

before(async () => {
  inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
  root = inst.root;
  server = await startServer(inst);
  client = await connectClient(inst.base, 'e2e-tools');
});

after(async () => {
  await client?.close();
  if (server) await stopServer(server);
  inst?.remove();
});

// Polls get_job_status until the job has ended; gives every text seen, the last one ending it.
async function waitForJob(id) {
  const seen = [];
  for (let i = 0; i < 200; i++) {
    const status = await client.callTool({ name: 'get_job_status', arguments: { job_id: id } });
    assert.notEqual(status.isError, true, text(status));
    seen.push(text(status));
    if (!text(status).includes('Status: processing')) return seen;
    await sleep(100);
  }
  assert.fail(`job ${id} never ended: ${seen.at(-1)}`);
}

// Runs before any ingestion, so the metrics would show any trace of the refused call.
test('a call without a required argument is refused by the protocol and recorded nowhere', async () => {
  await assert.rejects(
    client.callTool({ name: 'ingest_file', arguments: {} }),
    (err) => /file_path/.test(err.message),
  );
  const metrics = await client.callTool({ name: 'get_system_metrics', arguments: {} });
  assert.doesNotMatch(text(metrics), /ingest_file/);
});

test('ingest_file gives a job id that get_job_status follows to completion', async () => {
  const note = path.join(root, 'harbour.md');
  fs.writeFileSync(note, '# Harbour notes\n\nThe zephyrquill crane lifts on the night shift.\n');
  const ingest = await client.callTool({ name: 'ingest_file', arguments: { file_path: note } });
  assert.notEqual(ingest.isError, true, text(ingest));
  assert.equal(ingest.content.length, 2);
  const [, id] = jobIdLine.exec(ingest.content[1].text) ?? assert.fail(ingest.content[1].text);

  const seen = await waitForJob(id);
  const last = seen.at(-1);
  assert.match(last, new RegExp(`^Job: ${id}\nType: file\nStatus: completed\nProgress: 100%\n`));
  assert.match(last, new RegExp(`\nFile: ${note}\nDuration: \\d+s\n$`));

  const found = await client.callTool({ name: 'search_documents', arguments: { query: 'zephyrquill crane' } });
  assert.notEqual(found.isError, true, text(found));
  assert.match(text(found), /zephyrquill/);
});

test('ingest_documents_directory completes a small folder', async () => {
  const folder = path.join(root, 'manuals');
  fs.mkdirSync(folder);
  for (const [name, word] of [['a.md', 'brindlewhisk'], ['b.md', 'copperfennel'], ['c.txt', 'dusktamarind']]) {
    fs.writeFileSync(path.join(folder, name), `# ${name}\n\nThe ${word} valve needs oil.\n`);
  }
  const ingest = await client.callTool({
    name: 'ingest_documents_directory',
    arguments: { directory_path: folder },
  });
  assert.notEqual(ingest.isError, true, text(ingest));
  const [, id] = jobIdLine.exec(ingest.content[1].text) ?? assert.fail(ingest.content[1].text);

  const seen = await waitForJob(id);
  assert.match(seen.at(-1), /\nType: directory\nStatus: completed\nProgress: 100%\n/);
  // Any progress seen on the way counts files of this folder.
  for (const t of seen.slice(0, -1)) {
    const m = /\nMessage: Processed (\d+)\/(\d+) files\n/.exec(t);
    if (m) assert.equal(m[2], '3');
  }
  const found = await client.callTool({ name: 'search_documents', arguments: { query: 'copperfennel valve' } });
  assert.match(text(found), /copperfennel/);
});

test('a folder with failed files is no plain success; an unknown language names the accepted values', async () => {
  const folder = path.join(root, 'partly');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'ok.md'), 'The gullwhistle notes.\n');
  fs.writeFileSync(path.join(folder, 'cut.pdf'), '%PDF-1.4 cut short');
  fs.writeFileSync(path.join(folder, 'logo.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 0, 1]));
  const ingest = await client.callTool({
    name: 'ingest_documents_directory',
    arguments: { directory_path: folder, sync: true },
  });
  assert.equal(ingest.isError, true, text(ingest));
  assert.match(text(ingest), /^Ingested folder, with failures, .*: 3 files found, 1 ingested, 1 skipped, 1 failed/);
  assert.match(text(ingest), /\nFailed files:\n- cut\.pdf: cannot read cut\.pdf: /);
  assert.equal(ingest.structuredContent.status, 'completed');

  const unknown = await client.callTool({ name: 'search_code', arguments: { query: 'valve', language: 'klingon' } });
  assert.equal(unknown.isError, true);
  assert.match(text(unknown), /^Unknown language 'klingon'\. Accepted values: .*\bcpp, .*\bpython, .*\(or empty for all languages\)$/);
});

test('a 250-byte name is ingested end to end; names with controls are shown escaped in answers', async () => {
  const long = `${'l'.repeat(247)}.md`;
  assert.equal(Buffer.byteLength(long), 250);
  fs.writeFileSync(path.join(root, long), 'The quorlinth record of the long name.\n');
  const ingest = await client.callTool({ name: 'ingest_file', arguments: { file_path: path.join(root, long) } });
  assert.notEqual(ingest.isError, true, text(ingest));
  const [, id] = jobIdLine.exec(ingest.content[1].text) ?? assert.fail(ingest.content[1].text);
  assert.match((await waitForJob(id)).at(-1), /\nStatus: completed\n/);

  // [name on disk, as an answer shows it]
  const names = [
    ['invoice\u202egpj.md', 'invoice\\u202egpj.md'],
    ['\x1b[31mred.md', '\\x1b[31mred.md'],
    ['one\n2. forged.md', 'one\\n2. forged.md'],
    ['back\rspace.md', 'back\\rspace.md'],
  ];
  const folder = path.join(root, 'odd names');
  fs.mkdirSync(folder);
  names.forEach(([name], i) => fs.writeFileSync(path.join(folder, name), `The quorlinth record ${i}.\n`));
  const dir = await client.callTool({
    name: 'ingest_documents_directory',
    arguments: { directory_path: folder, source: 'odd\u202esource', sync: true },
  });
  assert.notEqual(dir.isError, true, text(dir));

  const found = await client.callTool({ name: 'search_documents', arguments: { query: 'quorlinth record', top_k: 10 } });
  const listed = await client.callTool({ name: 'list_document_sources', arguments: {} });
  for (const answer of [text(found), text(listed)]) {
    assert.doesNotMatch(answer, /[\x00-\x08\x0b-\x1f\x7f\u202e]/, JSON.stringify(answer));
  }
  for (const shown of [long, ...names.map(([, s]) => s)]) {
    assert.ok(text(found).includes(shown), `${shown} in ${text(found)}`);
  }
  assert.ok(text(listed).includes('odd\\u202esource'), text(listed));
  // One numbered line per result: no name adds a line of its own.
  assert.equal(text(found).match(/^\d+\. /gm).length, names.length + 1, text(found));
  // The structured content keeps every name as it is.
  assert.deepEqual(
    new Set(found.structuredContent.results.map((r) => r.file_name)),
    new Set([long, ...names.map(([name]) => name)]),
  );
});

test('get_job_status of an unknown id answers with the error flag', async () => {
  const status = await client.callTool({
    name: 'get_job_status',
    arguments: { job_id: 'mcp-00000000-00000000' },
  });
  assert.equal(status.isError, true);
  assert.equal(text(status), 'Job not found: mcp-00000000-00000000 (jobs are kept until the server restarts)');
});

test('arguments out of range are refused with their range; a relative path says where it was looked for', async () => {
  const cases = [
    ['search_code', { query: 'valve', top_k: -5 }, 'top_k must be between 1 and 100, or 0 for the default of 5; got -5'],
    ['search_documents', { query: 'valve', score_threshold: 7 },
      'score_threshold must be between 0.0 and 1.0 (left out for the default of 0.5); got 7'],
    // Past the RPC's 32 bits a number is not wrapped into a valid one.
    ['search_code', { query: 'valve', top_k: 2 ** 32 + 5 }, 'top_k must be between 1 and 100, or 0 for the default of 5; got 2147483647'],
    ['search_api_docs', { query: 'valve', top_k: 101 }, 'top_k must be between 1 and 100, or 0 for the default of 5; got 101'],
    ['list_document_sources', { offset: -2 }, 'offset must be 0 or more; got -2'],
  ];
  for (const [name, args, message] of cases) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, true, `${name} ${JSON.stringify(args)}: ${text(result)}`);
    assert.equal(text(result), message);
  }
  const inRange = await client.callTool({ name: 'search_code', arguments: { query: 'valve', top_k: 100, score_threshold: 1 } });
  assert.notEqual(inRange.isError, true, text(inRange));

  const relative = await client.callTool({ name: 'ingest_file', arguments: { file_path: 'relative.md' } });
  assert.equal(relative.isError, true);
  assert.equal(text(relative), `File not found: relative.md (a relative path is taken from ${root}; give an absolute path)`);
});

test('same-named types reach the client each on its own; a name in other case is said to be one', async () => {
  const folder = path.join(root, 'twins');
  fs.mkdirSync(path.join(folder, 'crate'), { recursive: true });
  fs.mkdirSync(path.join(folder, 'tests'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'crate', 'sink.rs'),
    'pub trait Sink {\n    fn write(&mut self, b: &[u8]) -> usize;\n}\n');
  fs.writeFileSync(path.join(folder, 'tests', 'sink.hpp'),
    'struct Sink {\n  virtual void put(int v) = 0;\n};\n');
  const ingest = await client.callTool({
    name: 'ingest_documents_directory',
    arguments: { directory_path: folder, sync: true },
  });
  assert.notEqual(ingest.isError, true, text(ingest));

  const info = await client.callTool({ name: 'get_class_info', arguments: { class_name: 'Sink' } });
  assert.notEqual(info.isError, true, text(info));
  const rust = path.join(folder, 'crate', 'sink.rs');
  const cpp = path.join(folder, 'tests', 'sink.hpp');
  assert.equal(text(info), [
    "2 types match 'Sink'; each is answered on its own:",
    '',
    `trait Sink (rust) — ${rust}:1`,
    'Members (1):',
    `- method fn write(&mut self, b: &[u8]) -> usize  (declaration, ${rust}:2)`,
    '',
    `struct Sink (cpp) — ${cpp}:1`,
    'Members (1):',
    `- method virtual void put(int v)  (declaration, ${cpp}:2)`,
  ].join('\n'));
  assert.deepEqual(info.structuredContent.definitions.map((d) => d.members.map((m) => m.name)),
    [['write'], ['put']]);

  const details = await client.callTool({ name: 'get_function_details', arguments: { function_name: 'Write' } });
  assert.notEqual(details.isError, true, text(details));
  assert.match(text(details),
    /^No function or method is named exactly 'Write'; in other case:\nmethod Sink\.write \(rust, declaration, other case\)\n/);
});
