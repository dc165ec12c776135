// The real server and the stand-in backend on names that are not UTF-8 and on an error text far
// above what a gRPC status may carry: an upload and a folder file named with bad bytes are
// ingested under names with U+FFFD, and a backup failure with a 70 KB message reaches the
// console's job as the backend's own words, cut, not as a transport failure.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  connectClient,
  makeInstallation,
  rawRequest,
  sleep,
  startServer,
  stopServer,
  toolText,
  toolUntil,
} from './installation.mjs';

describe('backend names and long errors', () => {
  let inst;
  let server;
  let client;

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    server = await startServer(inst);
    client = await connectClient(inst.base, 'e2e-backend-limits');
  });

  after(async () => {
    await client?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('the file picker offers what the backend reads, as its reply says', async () => {
    const reply = (await client.callTool({ name: 'get_supported_formats', arguments: {} }))
      .structuredContent;
    const page = (await rawRequest(inst.base, 'GET', '/ui/ingest')).body;
    const accept = page.match(/id="file" name="file" class="file-input" multiple accept="([^"]*)"/);
    assert.ok(accept, 'no file picker on the page');
    assert.deepEqual(accept[1].split(','), [...reply.documents, ...reply.code]);
    assert.match(page, /Build files: [^<]*\bMakefile\b/);
    assert.match(page, new RegExp(`Up to ${reply.max_file_size_mb} MB per file`));
  });

  test('an upload named with bytes that are not UTF-8 is ingested', async () => {
    const boundary = 'velmo-e2e-names';
    const body = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="inv`),
      Buffer.from([0xff, 0xfe]),
      Buffer.from(`utf.txt"\r\nContent-Type: text/plain\r\n\r\nThe corvidmantle ledger.\n`),
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]);
    const res = await rawRequest(inst.base, 'POST', '/ui/ingest/file', {
      Origin: inst.base,
      'Content-Type': `multipart/form-data; boundary=${boundary}`,
      'Content-Length': body.length,
    }, body);
    assert.equal(res.status, 200, res.body);
    const found = await toolUntil(client, 'search_documents', { query: 'corvidmantle' },
      (out) => /inv\uFFFD\uFFFDutf\.txt/.test(out));
    assert.doesNotMatch(found, /Exception deserializing/);
  });

  test('a folder file named with bytes that are not UTF-8 is ingested with the rest', async () => {
    const folder = path.join(inst.root, 'named');
    fs.mkdirSync(folder);
    fs.writeFileSync(Buffer.concat([Buffer.from(folder + '/bad'), Buffer.from([0xff]), Buffer.from('.md')]),
      'The gannetspire notes.\n');
    fs.writeFileSync(path.join(folder, 'good.md'), 'The ordinary heronfield notes.\n');
    const started = toolText(await client.callTool({
      name: 'ingest_documents_directory', arguments: { directory_path: folder },
    }));
    assert.doesNotMatch(started, /rpc error/);
    await toolUntil(client, 'search_documents', { query: 'gannetspire' }, (out) => /bad\uFFFD\.md/.test(out));
    await toolUntil(client, 'search_documents', { query: 'heronfield' }, (out) => /good\.md/.test(out));
  });

  test('a 70 KB backup error reaches the console job cut, in the backend\'s words', async () => {
    const deep = path.join(inst.root, 'x'.repeat(250), 'y'.repeat(70000));
    const res = await rawRequest(inst.base, 'POST', '/ui/backup/create', {
      Origin: inst.base,
      'Content-Type': 'application/x-www-form-urlencoded',
    }, `output_dir=${encodeURIComponent(deep)}`);
    assert.equal(res.status, 200, res.body);
    const progress = res.body.match(/hx-get="(\/ui\/progress\/[^"]+)"/);
    assert.ok(progress, res.body);
    let card = '';
    for (let i = 0; i < 150 && !/Backup failed: /.test(card); i++) {
      card = (await rawRequest(inst.base, 'GET', progress[1])).body;
      if (!/Backup failed: /.test(card)) await sleep(100);
    }
    assert.match(card, /Backup failed: .*Cannot create backup folder/s);
    assert.doesNotMatch(card, /metadata size exceeds limit/);
    assert.ok(card.length < 16 * 1024, `the card holds ${card.length} bytes`);
  });
});
