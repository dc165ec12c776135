// A restore whose backend is killed after its database swap, against the real server and the
// stand-in backend: the server starts a new backend, whose start finishes the restore, and the
// console's job then says so (its card, which keeps asking, and the history), instead of the
// lost call's failure.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  backendPids,
  connectClient,
  makeInstallation,
  rawRequest,
  startServer,
  stopServer,
  toolText,
  toolUntil,
  until,
} from './installation.mjs';

describe('a restore cut short by its backend', () => {
  let inst;
  let server;
  let client;

  before(async () => {
    inst = await makeInstallation([
      'MCP_SERVER_TRANSPORT=http',
      // A backend that died is noticed and replaced within seconds.
      'PYTHON_HEALTH_CHECK_INTERVAL=1s',
      'PYTHON_HEALTH_FAIL_THRESHOLD=1',
    ]);
    server = await startServer(inst);
    client = await connectClient(inst.base, 'e2e-restore-interrupted');
  });

  after(async () => {
    await client?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  const post = (route, form) =>
    rawRequest(inst.base, 'POST', route, {
      Origin: inst.base,
      'Content-Type': 'application/x-www-form-urlencoded',
    }, new URLSearchParams(form).toString());

  test('is finished by the next start of the backend and its job says so', async () => {
    const notes = path.join(inst.root, 'notes');
    fs.mkdirSync(notes);
    fs.writeFileSync(path.join(notes, 'harbour.md'), 'The harbourmist tide tables.\n');
    toolText(await client.callTool({ name: 'ingest_documents_directory', arguments: { directory_path: notes } }));
    await toolUntil(client, 'search_documents', { query: 'harbourmist' }, (out) => /harbour\.md/.test(out));
    const made = toolText(await client.callTool({ name: 'create_backup', arguments: { label: 'before' } }));
    const backup = made.match(/Backup created: (\S+)/)[1];

    // Many mirrored files now: the restore sets them aside and removes them after its swap,
    // which leaves time to kill the backend between the swap and the restore's end.
    const bulk = path.join(inst.root, 'data', 'documents', 'bulk');
    fs.mkdirSync(bulk, { recursive: true });
    for (let i = 0; i < 20000; i++) fs.writeFileSync(path.join(bulk, `n${i}.md`), 'x');

    const [killed] = backendPids(server);
    assert.ok(killed, 'the server runs a backend of its own');
    const res = await post('/ui/backup/restore', { backup_path: backup, confirm: 'true' });
    assert.equal(res.status, 200, res.body);
    const poll = res.body.match(/hx-get="(\/ui\/progress\/[^"]+)"/)[1];

    // The swap is made once the journal of the staging folder is gone while the folder is not.
    const data = path.join(inst.root, 'data');
    await until('the restore past its database swap', () => {
      const staging = fs.readdirSync(data).filter((n) => n.startsWith('.restore-'));
      return staging.length === 1 && !fs.existsSync(path.join(data, staging[0], 'restore.json')) &&
        fs.existsSync(path.join(data, staging[0], 'old-documents'));
    }, { limitMs: 60000, everyMs: 2 });
    process.kill(killed, 'SIGKILL');

    // First the lost call, saying that the next start decides.
    const lost = await until('the lost call', async () => {
      const card = (await rawRequest(inst.base, 'GET', poll)).body;
      return /Restore Failed|Restore failed/.test(card) && card;
    }, { limitMs: 30000 });
    assert.match(lost, /the backend stopped during the restore/);
    assert.match(lost, /its next start completes the restore or puts the previous data back/);
    assert.match(lost, /hx-get="\/ui\/progress\//, 'the card keeps asking meanwhile');

    // Then the new backend's start, which finishes it.
    const done = await until('the job completed by the next start', async () => {
      const card = (await rawRequest(inst.base, 'GET', poll)).body;
      return /Restore completed at the next start of the backend/.test(card) && card;
    }, { limitMs: 90000, everyMs: 500 });
    assert.match(done, /Restore completed at the next start of the backend: 1 document, 1 chunk/);
    assert.doesNotMatch(done, /the backend stopped during the restore|hx-get="\/ui\/progress/);
    assert.notEqual(backendPids(server)[0], killed);
    const history = (await rawRequest(inst.base, 'GET', '/ui/ingest/history')).body;
    const row = history.split('<tr>').find((r) => r.includes('>restore<'));
    assert.match(row, /history-status-ok">OK</);
    // And the restored state is the backup's: the bulk files are gone, the document is found.
    assert.equal(fs.existsSync(bulk), false);
    await toolUntil(client, 'search_documents', { query: 'harbourmist' }, (out) => /harbour\.md/.test(out));
  });
});
