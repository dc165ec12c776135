// Job outcomes told as they are, against the real server and the stand-in backend: a batch with a
// file the backend refuses ends PARTIAL with its counts and the refused file's reason, files
// already ingested count as skipped, a folder (from the folder picker or read by the server)
// skips what it does not read without ending PARTIAL, a folder job takes its counts from the
// backend's end line (on the ingest page and over MCP), a folder where every file failed stays
// failed, and a backup onto a full disk is shown as a full disk.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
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

// A file with a code extension whose content is binary: picked alone, the backend accepts it and
// then fails to read it in the background; in a folder it is skipped.
const BINARY = Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0x00, 0x00, 0x01, 0x02, 0x00, 0x41]);
// A PDF that cannot be read: it fails wherever it comes from.
const CUT_PDF = '%PDF-1.4 cut short';

describe('job outcomes', () => {
  let inst;
  let server;
  let browser;
  let client;
  let files;

  // Resolves after the next refresh of the active job list has been swapped in.
  const nextActiveRefresh = (page) => page.evaluate(() => new Promise((resolve) => {
    document.body.addEventListener('htmx:afterSettle', function done(e) {
      if (e.detail.target?.id !== 'active-jobs-container') return;
      document.body.removeEventListener('htmx:afterSettle', done);
      resolve();
    });
  }));

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    server = await startServer(inst);
    browser = await launchBrowser();
    client = await connectClient(inst.base, 'e2e-job-outcomes');
    files = path.join(inst.root, 'picked');
    fs.mkdirSync(files);
    fs.writeFileSync(path.join(files, 'gale.md'), '# Gale\n\nThe galeworth lighthouse.\n');
    fs.writeFileSync(path.join(files, 'tern.txt'), 'The ternquill ledger.\n');
    fs.writeFileSync(path.join(files, 'broken.py'), BINARY);
    fs.writeFileSync(path.join(files, 'wren.md'), 'The wrenfold archive.\n');
  });

  after(async () => {
    await client?.close();
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('a batch with a refused file ends PARTIAL with counts and the reason, folded', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/ingest`);
    await page.locator('#file').setInputFiles(['gale.md', 'tern.txt', 'broken.py'].map((n) => path.join(files, n)));
    await page.getByRole('button', { name: 'Upload and Ingest (3 files)' }).click();
    const card = page.locator('#active-jobs-container .progress-container', { hasText: '3 files' });
    await card.locator('.completion-text', { hasText: 'Processed 3 files: 2 ingested, 0 skipped, 1 failed' })
      .waitFor({ timeout: 30000 });
    assert.doesNotMatch(await card.textContent(), /Successfully/);
    assert.equal(await card.locator('.job-outcome-partial').textContent(), 'Partial');
    assert.equal(await card.locator('.progress-fill-partial').count(), 1);

    // The failed file, with the backend's reason, folded until asked for.
    const panel = card.locator('.failed-files-panel');
    assert.equal(await panel.locator('summary').textContent(), '1 file failed');
    const item = panel.locator('.failed-file-item');
    assert.equal(await item.isVisible(), false);
    await panel.locator('summary').click();
    await item.waitFor();
    assert.equal(await item.locator('.failed-file-name').textContent(), 'broken.py');
    assert.match(await item.locator('.failed-file-reason').textContent(), /binary content/);
    // It stays open while the list around it refreshes.
    await nextActiveRefresh(page);
    assert.equal(await item.isVisible(), true);

    const row = page.locator('.history-table tr', { hasText: '3 files' });
    await row.waitFor({ timeout: 15000 });
    assert.equal(await row.locator('.history-status').textContent(), 'PARTIAL');
    assert.equal(await row.locator('.history-counts').textContent(), '1 of 3 failed');

    // MCP reports the same counts for the same job.
    const id = (await panel.getAttribute('id')).replace(/^failed-files-/, '');
    const status = toolText(await client.callTool({ name: 'get_job_status', arguments: { job_id: id } }));
    assert.match(status, /\nStatus: completed\n/);
    assert.match(status, /\nOutcome: completed with failures\n/);
    assert.match(status, /\nFiles: 2 ingested, 0 skipped, 1 failed\n/);
    assert.match(status, /\n- broken\.py: .*binary content/);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('files already ingested count as skipped, not as ingested', async () => {
    await toolUntil(client, 'search_documents', { query: 'galeworth' }, (out) => out.includes('gale.md'));
    const { page, problems, context } = await openPage(browser, NARROW);
    await page.goto(`${inst.base}/ui/ingest`);
    await page.locator('#file').setInputFiles(['gale.md', 'wren.md'].map((n) => path.join(files, n)));
    await page.getByRole('button', { name: 'Upload and Ingest (2 files)' }).click();
    const card = page.locator('#active-jobs-container .progress-container', { hasText: '2 files' });
    await card.locator('.completion-text', { hasText: 'Processed 2 files: 1 ingested, 1 skipped, 0 failed' })
      .waitFor({ timeout: 30000 });
    assert.equal(await card.locator('.job-outcome-partial').count(), 0);
    assert.equal(await card.locator('.failed-files-panel').count(), 0);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= NARROW.width, `page is ${width}px wide`);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('a folder from the folder picker skips what it does not read, and is no partial', async () => {
    const repo = path.join(inst.root, 'repo');
    fs.mkdirSync(path.join(repo, '.github'), { recursive: true });
    fs.writeFileSync(path.join(repo, 'heron.md'), 'The heronvale notes.\n');
    fs.writeFileSync(path.join(repo, 'logo.png'), BINARY);
    fs.writeFileSync(path.join(repo, 'tool.py'), BINARY);
    for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(repo, `icon${i}.ico`), BINARY);
    fs.writeFileSync(path.join(repo, '.gitignore'), 'build/\n');
    fs.writeFileSync(path.join(repo, '.github', 'ci.yml'), 'on: push\n');
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/ingest`);
    const form = page.locator('form.ingest-form').nth(1);
    await form.locator('input[webkitdirectory]').setInputFiles(repo);
    // However many of the hidden files the browser hands over, each is skipped like the binaries.
    const shown = await form.locator('.file-input-text', { hasText: 'repo/ (' }).textContent();
    const n = Number(shown.match(/\((\d+) files found\)/)[1]);
    assert.ok(n >= 6, shown);  // a count no other batch of these tests has
    await form.getByRole('button', { name: `Upload and Ingest (${n} files)` }).click();
    const card = page.locator('#active-jobs-container .progress-container').filter({
      has: page.locator('.completion-text', { hasText: `Processed ${n} files: 1 ingested, ${n - 1} skipped, 0 failed` }),
    });
    await card.waitFor({ timeout: 30000 });
    assert.equal(await card.locator('.job-outcome-partial').count(), 0);
    assert.equal(await card.locator('.failed-files-panel').count(), 0);
    const row = page.locator('.history-table tr', { hasText: `${n} files` });
    await row.waitFor({ timeout: 15000 });
    assert.equal(await row.locator('.history-status').textContent(), 'OK');
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('a folder job takes its counts from the backend; one where all failed stays failed', async () => {
    const folder = path.join(inst.root, 'mixed');
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, 'kestrel.md'), 'The kestrelgate minutes.\n');
    fs.writeFileSync(path.join(folder, 'plover.py'), 'def plovermark():\n    return 1\n');
    fs.writeFileSync(path.join(folder, 'bad.py'), BINARY);  // binary in a folder: skipped
    fs.writeFileSync(path.join(folder, 'empty.md'), '');
    fs.writeFileSync(path.join(folder, 'blob.bin'), BINARY);  // not a document at all: skipped
    fs.writeFileSync(path.join(folder, 'cut.pdf'), CUT_PDF);

    // Started by the console's folder route: its final notice says what happened.
    const res = await rawRequest(inst.base, 'POST', '/ui/ingest/directory', {
      Origin: inst.base,
      'Content-Type': 'application/x-www-form-urlencoded',
    }, `directory_path=${encodeURIComponent(folder)}`);
    assert.equal(res.status, 200, res.body);
    const poll = res.body.match(/hx-get="(\/ui\/progress\/[^"]+)"/)[1];
    let notice = '';
    for (let i = 0; i < 300 && !/alert (warning|success|error)/.test(notice); i++) {
      notice = (await rawRequest(inst.base, 'GET', poll)).body;
      if (!/alert (warning|success|error)/.test(notice)) await sleep(100);
    }
    assert.match(notice, /class="alert warning"/);
    assert.match(notice, /Ingestion Completed with Failures/);
    assert.match(notice, /Processed 6 files: 2 ingested, 2 skipped, 2 failed/);
    assert.match(notice, /<span class="failed-file-name">cut\.pdf<\/span><span class="failed-file-reason">[^<]*cannot read/);
    assert.doesNotMatch(notice, /failed-file-name">bad\.py/);
    assert.match(notice, /<span class="failed-file-name">empty\.md<\/span><span class="failed-file-reason">[^<]*no text content/);

    // The same job on the ingest page, and an MCP folder job over MCP.
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/ingest`);
    const card = page.locator('#active-jobs-container .progress-container', { hasText: 'mixed' });
    await card.locator('.job-outcome-partial').waitFor();
    assert.equal(await card.locator('.completion-text').textContent(), 'Processed 6 files: 2 ingested, 2 skipped, 2 failed');
    const row = page.locator('.history-table tr', { hasText: 'mixed' });
    assert.equal(await row.locator('.history-status').textContent(), 'PARTIAL');
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();

    const started = toolText(await client.callTool({
      name: 'ingest_documents_directory', arguments: { directory_path: folder, force: true },
    }));
    const id = started.match(/Job ID: (\S+)/)[1];
    const status = await toolUntil(client, 'get_job_status', { job_id: id }, (out) => !/\nStatus: processing\n/.test(out));
    assert.match(status, /\nStatus: completed\n/);
    assert.match(status, /\nFiles: 2 ingested, 2 skipped, 2 failed\n/);
    assert.match(status, /\n- cut\.pdf: .*cannot read/);
    assert.match(status, /\nSkipped files:\n(- .*\n)*- bad\.py: binary content, not a text file\n/);

    const hopeless = path.join(inst.root, 'hopeless');
    fs.mkdirSync(hopeless);
    fs.writeFileSync(path.join(hopeless, 'a.pdf'), CUT_PDF);
    fs.writeFileSync(path.join(hopeless, 'b.pdf'), CUT_PDF);
    const again = toolText(await client.callTool({
      name: 'ingest_documents_directory', arguments: { directory_path: hopeless },
    }));
    const failedID = again.match(/Job ID: (\S+)/)[1];
    const failed = await toolUntil(client, 'get_job_status', { job_id: failedID }, (out) => !/\nStatus: processing\n/.test(out));
    assert.match(failed, /\nStatus: failed\n/);
    assert.match(failed, /\nFiles: 0 ingested, 0 skipped, 2 failed\n/);
    assert.doesNotMatch(failed, /details=/);
  });

  // A full disk needs a small filesystem of its own; only a root test run can mount one.
  const canMount = process.getuid?.() === 0;
  test('a backup onto a full disk is shown as a full disk', { skip: !canMount && 'needs root to mount a small tmpfs' }, async (t) => {
    const full = path.join(inst.root, 'full-disk');
    fs.mkdirSync(full);
    try {
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', full], { stdio: 'ignore' });
    } catch {
      t.skip('tmpfs cannot be mounted here');
      return;
    }
    try {
      const { page, problems, context } = await openPage(browser, DESKTOP);
      await page.goto(`${inst.base}/ui/status`);
      await page.getByRole('tab', { name: 'Backup' }).click();
      await page.locator('#backup-output-dir').fill(full);
      await page.getByRole('button', { name: 'Create Backup' }).click();
      const result = page.locator('#backup-result', { hasText: 'Backup Failed' });
      await result.waitFor({ timeout: 30000 });
      assert.equal(await result.locator('.error-category-label').textContent(), 'Disk Full');
      assert.match(await result.locator('.error-suggestion').textContent(), /Free space/);
      assert.doesNotMatch(await result.textContent(), /File Too Large|metadata size/);
      assert.equal(await result.locator('.retry-button').count(), 0);
      assert.deepEqual(problems, { errors: [], failed: [] });
      await context.close();
    } finally {
      execFileSync('umount', [full], { stdio: 'ignore' });
    }
  });
});
