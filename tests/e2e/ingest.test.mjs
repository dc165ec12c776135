// The ingest page in Chromium against the real server and the stand-in backend: a batch upload
// followed to its end and found by the MCP search tools, a folder from the folder picker, drag
// and drop, a failing upload and its retry, an MCP ingestion on the page, the folder route and
// its request guard, and the upload cap.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import {
  connectClient,
  makeInstallation,
  rawRequest,
  startServer,
  stopServer,
  toolText,
  toolUntil,
} from './installation.mjs';

describe('ingest page', () => {
  let inst;
  let server;
  let browser;
  let client;
  let files;

  const uploads = () => {
    const dir = path.join(inst.root, 'data', 'temp');
    return fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.startsWith('upload-')) : [];
  };

  before(async () => {
    // A small cap, so that the refusal of a larger upload can be seen.
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http', 'WEB_UI_MAX_UPLOAD_MB=1']);
    server = await startServer(inst);
    browser = await launchBrowser();
    client = await connectClient(inst.base, 'e2e-ingest');
    files = path.join(inst.root, 'picked');
    fs.mkdirSync(path.join(files, 'proj', 'a'), { recursive: true });
    fs.mkdirSync(path.join(files, 'proj', 'b'), { recursive: true });
    fs.writeFileSync(path.join(files, 'alpha.md'), '# Alpha\n\nThe quillfern grows by the harbour.\n');
    fs.writeFileSync(path.join(files, 'beta.txt'), 'The brambleduck swims past the pier.\n');
    fs.writeFileSync(path.join(files, 'shot.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a]));
    fs.writeFileSync(path.join(files, 'proj', 'a', 'README.md'), '# A\n\nThe lanternmoss of folder alpha.\n');
    fs.writeFileSync(path.join(files, 'proj', 'b', 'README.md'), '# B\n\nThe lanternmoss of folder beta.\n');
  });

  after(async () => {
    await client?.close();
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('two files uploaded together make one batch that completes, shows in the history and is found', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/ingest`);
    assert.equal(await page.title(), 'Ingest Files - Velmo');
    const upload = page.locator('form.ingest-form').first();
    assert.equal(await upload.locator('button[type="submit"]').isDisabled(), true);
    await page.locator('#file').setInputFiles([path.join(files, 'alpha.md'), path.join(files, 'beta.txt')]);
    await upload.locator('.file-queue-label', { hasText: '2 files queued' }).waitFor();
    await upload.getByRole('button', { name: 'Upload and Ingest (2 files)' }).click();

    await page.locator('#file-ingest-result', { hasText: 'Ingestion started for 2 files' }).waitFor();
    // The queue is emptied once the upload went through.
    await upload.locator('.file-input-text', { hasText: 'Click to select one or more files' }).waitFor();
    const batch = page.locator('#active-jobs-container .progress-container', { hasText: 'Batch' });
    await batch.locator('.completion-text', { hasText: 'Successfully processed 2 files' }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator('#active-jobs-container .job-filename', { hasText: 'alpha.md' }).count(), 0);

    // The history lists the batch; its files open in the modal.
    const row = page.locator('.history-table tr', { hasText: '2 files' });
    await row.waitFor({ timeout: 15000 });
    await row.locator('.batch-history-btn').click();
    const modal = page.locator('.batch-modal-card');
    await modal.locator('.batch-modal-title', { hasText: '2 files in batch' }).waitFor();
    assert.deepEqual(await modal.locator('.batch-modal-item').allTextContents(), ['alpha.md', 'beta.txt']);
    await page.keyboard.press('Escape');
    await modal.waitFor({ state: 'hidden' });

    for (const word of ['quillfern', 'brambleduck']) {
      await toolUntil(client, 'search_documents', { query: word }, (out) => out.includes(word));
    }
    assert.deepEqual(uploads(), []);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('a folder from the folder picker keeps same-named files of its subfolders apart', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/ingest`);
    const folder = page.locator('form.ingest-form').nth(1);
    await folder.locator('input[webkitdirectory]').setInputFiles(path.join(files, 'proj'));
    await folder.locator('.file-input-text', { hasText: 'proj/ (2 files found)' }).waitFor();
    await folder.getByRole('button', { name: 'Upload and Ingest (2 files)' }).click();
    await page.locator('#directory-ingest-result', { hasText: 'Ingestion started for 2 files' }).waitFor();
    // The newest batch comes first; its files load when its list is opened.
    const batch = page.locator('#active-jobs-container .progress-container')
      .filter({ has: page.locator('.batch-file-summary', { hasText: '2 files in batch' }) }).first();
    await batch.locator('.batch-file-summary').click();
    const names = batch.locator('.batch-file-item');
    await names.first().waitFor();
    assert.deepEqual(await names.allTextContents(), ['proj/a/README.md', 'proj/b/README.md']);
    await batch.locator('.completion-text', { hasText: 'Successfully processed 2 files' }).waitFor({ timeout: 20000 });

    const found = await toolUntil(client, 'search_documents', { query: 'lanternmoss', top_k: 10 }, (out) =>
      out.includes('proj/a/README.md') && out.includes('proj/b/README.md'));
    assert.match(found, /alpha/);
    assert.match(found, /beta/);
    assert.deepEqual(uploads(), []);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('files dropped on the zone are queued; the page-wide hint only shows while dragging', async () => {
    const { page, problems, context } = await openPage(browser, NARROW);
    await page.goto(`${inst.base}/ui/ingest`);
    const overlay = page.locator('.drop-overlay-fullpage');
    const transfer = await page.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['The driftlark sings.'], 'dropped.md', { type: 'text/markdown' }));
      return dt;
    });
    await page.dispatchEvent('body', 'dragenter', { dataTransfer: transfer });
    await overlay.waitFor({ state: 'visible' });
    await page.dispatchEvent('.file-input-display >> nth=0', 'drop', { dataTransfer: transfer });
    await overlay.waitFor({ state: 'hidden' });
    await page.locator('.fq-name', { hasText: 'dropped.md' }).waitFor();
    // The same file again is not queued twice.
    await page.dispatchEvent('.file-input-display >> nth=0', 'drop', { dataTransfer: transfer });
    assert.equal(await page.locator('.file-queue-label').first().textContent(), '1 file queued');
    await page.getByRole('button', { name: 'Upload and Ingest', exact: true }).click();
    await page.locator('#file-ingest-result', { hasText: 'Ingestion started for dropped.md' }).waitFor();
    await toolUntil(client, 'search_documents', { query: 'driftlark' }, (out) => out.includes('driftlark'));
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= NARROW.width, `page is ${width}px wide`);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('an unsupported file fails with its label, and its retry fails for the same reason', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/ingest`);
    await page.locator('#file').setInputFiles(path.join(files, 'shot.png'));
    await page.getByRole('button', { name: 'Upload and Ingest', exact: true }).click();
    const card = page.locator('#active-jobs-container .progress-container', { hasText: 'shot.png' });
    await card.locator('.error-category-label', { hasText: 'Unsupported Format' }).waitFor({ timeout: 20000 });
    const vals = JSON.parse(await card.locator('.retry-button').getAttribute('hx-vals'));
    const first = toolText(await client.callTool({ name: 'get_job_status', arguments: { job_id: vals.job_id } }));
    // The backend's answer and its log line race to fail the job; either names the reason.
    assert.match(first, /\nError: .*Unsupported file type '\.png': shot\.png \(binary content, not a text file\)\n/);

    const retried = page.waitForResponse((r) => r.url().endsWith('/ui/ingest/retry'));
    await card.locator('.retry-button').click();
    assert.equal((await retried).status(), 200);
    const again = await toolUntil(client, 'get_job_status', { job_id: vals.job_id }, (out) => /\nStatus: failed\n/.test(out));
    assert.match(again, /\nError: .*Unsupported file type '\.png': shot\.png \(binary content, not a text file\)\n/);
    assert.doesNotMatch(again, /not found/i);
    // The page shows the same failure again.
    await page.locator('text=Unsupported file type').first().waitFor({ timeout: 15000 });
    // A failed upload keeps its file for another retry.
    assert.equal(uploads().length, 1);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('an ingestion started by an MCP client shows as a card', async () => {
    const { page, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/ingest`);
    const note = path.join(inst.root, 'mcp-note.md');
    fs.writeFileSync(note, '# MCP\n\nThe saltgrebe answers the tide.\n');
    const ingest = await client.callTool({ name: 'ingest_file', arguments: { file_path: note } });
    assert.notEqual(ingest.isError, true, toolText(ingest));
    await page.locator(`#active-jobs-container .job-filename[title="${note}"]`).waitFor({ timeout: 15000 });
    await context.close();
  });

  test('a folder posted to the folder route completes with its file count', async () => {
    const folder = path.join(inst.root, 'manuals');
    fs.mkdirSync(path.join(folder, 'sub'), { recursive: true });
    fs.writeFileSync(path.join(folder, 'one.md'), '# One\n\nThe copperwhelk dives.\n');
    fs.writeFileSync(path.join(folder, 'two.txt'), 'The copperwhelk surfaces.\n');
    fs.writeFileSync(path.join(folder, 'sub', 'three.md'), '# Three\n\nThe copperwhelk rests.\n');
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/ingest`);
    await page.evaluate((dir) => htmx.ajax('POST', '/ui/ingest/directory', {
      target: '#directory-ingest-result', values: { directory_path: dir },
    }), folder);
    const result = page.locator('#directory-ingest-result');
    await result.locator('text=Ingestion Started').waitFor();
    assert.match(await result.textContent(), new RegExp(`Processing directory: ${folder} \\(3 files\\)`));
    await result.locator('text=Ingestion Complete').waitFor({ timeout: 20000 });
    assert.match(await result.textContent(), new RegExp(`Successfully ingested directory ${folder} in \\d+s`));
    await toolUntil(client, 'search_documents', { query: 'copperwhelk', top_k: 10 }, (out) => (out.match(/copperwhelk/g) || []).length >= 3);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('a cross-site POST to the folder route is refused and starts no job', async () => {
    const folder = path.join(inst.root, 'crosssite-folder');
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, 'x.md'), '# X\n\nnothing\n');
    const port = new URL(inst.base).port;
    const res = await rawRequest(inst.base, 'POST', '/ui/ingest/directory', {
      Host: `127.0.0.1:${port}`,
      Origin: 'http://evil.example',
      'Content-Type': 'application/x-www-form-urlencoded',
    }, `directory_path=${encodeURIComponent(folder)}`);
    assert.equal(res.status, 403);
    for (const fragment of ['/ui/ingest/active', '/ui/ingest/history']) {
      const list = await rawRequest(inst.base, 'GET', fragment);
      assert.doesNotMatch(list.body, /crosssite-folder/);
    }
  });

  test('an upload above the cap is refused by the page and by the server', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/ingest`);
    await page.locator('#file').setInputFiles({
      name: 'big.txt', mimeType: 'text/plain', buffer: Buffer.alloc(2 * 1024 * 1024, 'a'),
    });
    await page.getByRole('button', { name: 'Upload and Ingest', exact: true }).click();
    await page.locator('#file-ingest-result .ingest-refused', {
      hasText: 'The upload is larger than the server accepts (1.00 MB per upload)',
    }).waitFor();
    // The queue stays, so the user can take files out.
    assert.equal(await page.locator('.fq-name').textContent(), 'big.txt');

    // Straight to the server: refused on its announced length, before any of it is sent.
    const boundary = 'velmo-e2e';
    const body = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.txt"\r\n\r\n`),
      Buffer.alloc(2 * 1024 * 1024, 'b'),
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]);
    const status = await new Promise((resolve, reject) => {
      const req = http.request(new URL('/ui/ingest/file', inst.base), {
        method: 'POST',
        headers: {
          'Content-Type': `multipart/form-data; boundary=${boundary}`,
          'Content-Length': body.length,
          Expect: '100-continue',
        },
      }, (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on('continue', () => req.end(body));
      req.on('error', reject);
    });
    assert.equal(status, 413);
    assert.ok(!uploads().some((n) => n.endsWith('.txt')));
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });
});
