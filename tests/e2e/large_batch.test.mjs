// One upload of 1,100 small files, 150 of which the backend refuses as binary, through the real
// server and the stand-in: the batch's final counts are the truth, an earlier batch is still in
// the history and known to get_job_status afterwards, and the active-jobs poll stays small the
// whole time (the batch's file lists are fetched only when asked for).
import assert from 'node:assert/strict';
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

// A code file whose content is binary: accepted, then refused by the backend in the background.
const binary = (i) => Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0x00, 0x00, i & 0xff, i >> 8, 0x00, 0x41]);
const ACTIVE_LIMIT = 32 * 1024;

// One multipart body with a `file` part per entry ({ name, content }).
function uploadBody(files, boundary) {
  const parts = files.flatMap(({ name, content }) => [
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
      'Content-Type: application/octet-stream\r\n\r\n'),
    Buffer.from(content),
    Buffer.from('\r\n'),
  ]);
  return Buffer.concat([...parts, Buffer.from(`--${boundary}--\r\n`)]);
}

describe('a batch of 1,100 files', () => {
  let inst;
  let server;
  let client;

  const upload = async (files) => {
    const boundary = 'velmo-e2e-large-batch';
    const body = uploadBody(files, boundary);
    const res = await rawRequest(inst.base, 'POST', '/ui/ingest/file', {
      Origin: inst.base,
      'Content-Type': `multipart/form-data; boundary=${boundary}`,
      'Content-Length': body.length,
    }, body);
    assert.equal(res.status, 200, res.body);
    // The reply's active list holds the new batch's card, which polls its own progress.
    const id = res.body.match(new RegExp(`hx-get="/ui/progress/([^"]+)"[^>]*>(?:(?!progress-container).)*?${files.length} files`, 's'));
    assert.ok(id, res.body);
    return id[1];
  };
  const jobStatus = async (id) => toolText(await client.callTool({ name: 'get_job_status', arguments: { job_id: id } }));

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    server = await startServer(inst);
    client = await connectClient(inst.base, 'e2e-large-batch');
  });

  after(async () => {
    await client?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('counts every file exactly, keeps the earlier batch and a small active list', { timeout: 600000 }, async () => {
    const earlier = await upload([
      { name: 'first.md', content: 'The earlier halcyonmere batch.\n' },
      { name: 'second.md', content: 'The earlier quillantern batch.\n' },
    ]);
    await toolUntil(client, 'get_job_status', { job_id: earlier }, (out) => /\nStatus: completed\n/.test(out));

    const files = [];
    for (let i = 0; i < 1100; i++) {
      files.push(i % 22 < 3
        ? { name: `bad-${i}.py`, content: binary(i) }
        : { name: `note-${i}.md`, content: `Note ${i} of the large batch.\n` });
    }
    const refused = files.filter((f) => f.name.startsWith('bad-')).map((f) => f.name);
    assert.equal(refused.length, 150);
    const big = await upload(files);

    let largest = 0;
    let final = '';
    for (let i = 0; ; i++) {
      const active = await rawRequest(inst.base, 'GET', '/ui/ingest/active');
      assert.equal(active.status, 200);
      largest = Math.max(largest, Buffer.byteLength(active.body));
      assert.ok(largest < ACTIVE_LIMIT, `/ui/ingest/active grew to ${largest} bytes`);
      if (/Processed 1100 files/.test(active.body)) {
        final = active.body;
        break;
      }
      assert.ok(i < 3000, `the batch never ended:\n${await jobStatus(big)}`);
      await sleep(200);
    }
    assert.match(final, /<span class="completion-text completion-text-partial">Processed 1100 files: 950 ingested, 0 skipped, 150 failed<\/span>/);
    assert.match(final, /150 files failed/);
    assert.match(final, /Processed 1100 of 1100 files|100%/);

    // The failed files, fetched on demand: each refused file once, with the backend's reason.
    const list = final.match(/hx-get="(\/ui\/ingest\/jobs\/[^"]+\/failed)"/);
    assert.ok(list, final);
    const failed = (await rawRequest(inst.base, 'GET', list[1])).body;
    const names = [...failed.matchAll(/<span class="failed-file-name">([^<]+)<\/span><span class="failed-file-reason">([^<]*)</g)];
    assert.deepEqual(names.map((m) => m[1]).sort(), [...refused].sort());
    for (const m of names) assert.match(m[2], /binary content/);
    const members = (await rawRequest(inst.base, 'GET', final.match(/hx-get="(\/ui\/ingest\/jobs\/[^"]+\/files)"/)[1])).body;
    assert.equal([...members.matchAll(/class="batch-file-item"/g)].length, 1100);

    // MCP tells the same counts; the earlier batch is still known, and still in the history.
    const status = await jobStatus(big);
    assert.match(status, /\nFiles: 950 ingested, 0 skipped, 150 failed\n/);
    assert.match(await jobStatus(earlier), /\nStatus: completed\n/);
    const history = (await rawRequest(inst.base, 'GET', '/ui/ingest/history')).body;
    assert.match(history, /<td>batch<\/td><td class="history-name">[^]*?1100 files/);
    assert.match(history, /<td>batch<\/td><td class="history-name">[^]*?2 files/);
  });
});
