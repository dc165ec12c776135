// The documents page in Chromium against the real server and the stand-in backend, with 55
// files in three sources: totals, source cards and their filter, the files tab's filters, sort,
// pager and selection across pages, preview, single, bulk and source deletes, a file name full
// of markup characters, the old sources address, a cross-site delete that is refused, a pasted
// name followed at once by a delete with the totals following, and the narrow files table.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import { connectClient, makeInstallation, rawRequest, startServer, stopServer } from './installation.mjs';

const ODD = `<b>bold & "q" 'x' 100%.md`;

// Distinct texts (the backend skips a file whose content it already holds), of growing length
// so the chunk counts differ.
function writeFixtures(root) {
  const folders = {
    'alpha-docs': path.join(root, 'fixtures', 'alpha'),
    'zeta-code': path.join(root, 'fixtures', 'beta'),
    'gamma notes': path.join(root, 'fixtures', 'gamma'),
  };
  for (const dir of Object.values(folders)) fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < 30; i++) {
    const n = String(i).padStart(2, '0');
    const body = `The alphaword${n} paragraph explains part ${n} of the handbook. `.repeat(12 * (1 + (i % 4)));
    fs.writeFileSync(path.join(folders['alpha-docs'], `doc-${n}.md`), `# Alpha ${n}\n\n${body}\n`);
  }
  for (let i = 0; i < 10; i++) {
    const n = String(i).padStart(2, '0');
    fs.writeFileSync(
      path.join(folders['zeta-code'], `tool_${n}.py`),
      `def beta_tool_${n}(value):\n    """Scale by ${n}."""\n    return value * ${i + 2}\n`,
    );
    fs.writeFileSync(
      path.join(folders['zeta-code'], `util_${n}.js`),
      `export function betaUtil${n}(x) {\n  return x + ${i + 7};\n}\n`,
    );
  }
  for (let i = 1; i <= 4; i++) {
    fs.writeFileSync(path.join(folders['gamma notes'], `note-${i}.md`), `# Note ${i}\n\nGamma note number ${i}.\n`);
  }
  fs.writeFileSync(path.join(folders['gamma notes'], ODD), '# Odd\n\nThe oddname file keeps <tags> & such as text.\n');
  return folders;
}

async function ingestAll(base, folders) {
  const client = await connectClient(base, 'e2e-documents');
  try {
    for (const [source, dir] of Object.entries(folders)) {
      // sync: the call returns once the backend has finished the folder.
      const res = await client.callTool({
        name: 'ingest_documents_directory',
        arguments: { directory_path: dir, source, sync: true },
      });
      assert.notEqual(res.isError, true, res.content.map((c) => c.text).join(''));
    }
    const info = await client.callTool({ name: 'get_document_collection_info', arguments: {} });
    return info.structuredContent;
  } finally {
    await client.close();
  }
}

describe('documents page', () => {
  let inst;
  let server;
  let browser;
  let info;
  let folders;

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    server = await startServer(inst);
    folders = writeFixtures(inst.root);
    info = await ingestAll(inst.base, folders);
    assert.equal(info.total_documents, 55);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  async function filesTab(viewport = DESKTOP, query = '') {
    const opened = await openPage(browser, viewport);
    await opened.page.goto(`${inst.base}/ui/documents${query}`);
    if (!query) await opened.page.getByRole('tab', { name: 'Files' }).click();
    await opened.page.locator('.doc-summary-text').first().waitFor();
    return opened;
  }

  // Runs an action and waits until htmx has swapped the answer it caused into the page.
  async function swap(page, action) {
    await page.evaluate(() => {
      if (window.swaps === undefined) {
        window.swaps = 0;
        document.body.addEventListener('htmx:afterSwap', () => window.swaps++);
      }
    });
    const before = await page.evaluate(() => window.swaps);
    await action();
    await page.waitForFunction((n) => window.swaps > n, before);
  }

  const summary = (page) => page.locator('#documents-results .doc-summary-text');
  const chunkColumn = async (page) =>
    (await page.locator('.doc-row .doc-col-chunks').allTextContents()).map(Number);

  test('totals, source cards and their filter', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/documents`);
    assert.equal(await page.title(), 'Documents - Velmo');
    const values = await page.locator('.sources-stats-grid .stat-value').allTextContents();
    assert.deepEqual(values, ['3', '55', String(info.total_chunks)]);
    const cards = page.locator('.source-card');
    assert.equal(await cards.count(), 3);
    assert.match(await cards.filter({ hasText: 'alpha-docs' }).textContent(), /30 docs/);

    await page.locator('.filter-input').fill('GAM');
    await cards.filter({ hasText: 'alpha-docs' }).waitFor({ state: 'hidden' });
    assert.equal(await cards.filter({ hasText: 'gamma notes' }).isVisible(), true);
    await page.locator('.filter-input').fill('');

    await page.locator('#sort-select').selectOption('docs');
    assert.deepEqual(await page.locator('.source-name').allTextContents(), ['alpha-docs', 'zeta-code', 'gamma notes']);
    await page.locator('#sort-select').selectOption('chunks');
    assert.equal(await page.locator('.source-name').first().textContent(), 'alpha-docs');

    // A card leads to the files tab filtered to its source.
    await cards.filter({ hasText: 'gamma notes' }).locator('.source-card-body-link').click();
    await summary(page).filter({ hasText: 'Showing 1-5 of 5 documents' }).waitFor();
    assert.equal(await page.locator('select[name=source]').inputValue(), 'gamma notes');
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('the old sources address keeps its filter', async () => {
    const { page, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/sources?filter=zeta`);
    assert.equal(new URL(page.url()).search, '?filter=zeta');
    assert.equal(await page.locator('.filter-input').inputValue(), 'zeta');
    await page.locator('.source-card', { hasText: 'alpha-docs' }).waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.source-card', { hasText: 'zeta-code' }).isVisible(), true);
    await context.close();
  });

  test('filters by name, source and type, sorts by chunks both ways and pages to the end', async () => {
    const { page, problems, context } = await filesTab();
    await summary(page).filter({ hasText: 'Showing 1-50 of 55 documents' }).waitFor();

    await swap(page, () => page.locator('.doc-pagination').getByRole('link', { name: '2', exact: true }).click());
    await summary(page).filter({ hasText: 'Showing 51-55 of 55 documents' }).waitFor();
    assert.equal(await page.locator('.doc-row').count(), 5);
    assert.equal(await page.locator('.doc-page-active').textContent(), '2');
    assert.equal(await page.locator('.doc-page-disabled').textContent(), 'Next \u00bb');

    await swap(page, () => page.locator('select[name=type]').selectOption('code'));
    await summary(page).filter({ hasText: 'Showing 1-20 of 20 documents (filtered from 55)' }).waitFor();
    assert.deepEqual(new Set(await page.locator('.doc-type-badge').allTextContents()), new Set(['python', 'javascript']));

    await swap(page, () => page.locator('select[name=type]').selectOption(''));
    await swap(page, () => page.locator('select[name=source]').selectOption('gamma notes'));
    await summary(page).filter({ hasText: 'Showing 1-5 of 5 documents' }).waitFor();

    await swap(page, () => page.locator('select[name=source]').selectOption(''));
    await swap(page, () => page.locator('select[name=sort]').selectOption('chunks'));
    await summary(page).filter({ hasText: 'of 55 documents' }).waitFor();
    const ascending = await chunkColumn(page);
    assert.deepEqual(ascending, [...ascending].sort((a, b) => a - b));
    await swap(page, () => page.locator('.doc-filter-dir-btn').click());
    assert.equal(await page.locator('input[name=dir]').inputValue(), 'desc');
    const descending = await chunkColumn(page);
    assert.deepEqual(descending, [...descending].sort((a, b) => b - a));
    assert.ok(descending[0] > ascending[0]);
    // A second click flips it back.
    await swap(page, () => page.locator('.doc-filter-dir-btn').click());
    assert.deepEqual(await chunkColumn(page), ascending);

    await page.locator('input[name=q]').pressSequentially('doc-1');
    await summary(page).filter({ hasText: 'Showing 1-10 of 10 documents' }).waitFor();
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('a name full of markup characters is text everywhere and filters exactly', async () => {
    const { page, problems, context } = await filesTab();
    await page.locator('input[name=q]').pressSequentially('100%');
    await summary(page).filter({ hasText: 'Showing 1-1 of 1 documents' }).waitFor();
    const name = page.locator('.doc-row .doc-filename');
    assert.equal(await name.textContent(), ODD);
    assert.equal(await page.locator('.doc-row b').count(), 0);
    await name.click();
    await page.locator('.preview-title', { hasText: ODD }).waitFor();
    await page.locator('.preview-content', { hasText: 'The oddname file keeps <tags> & such as text.' }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.preview-overlay').waitFor({ state: 'hidden' });
    await page.locator('.doc-row .doc-delete-btn').click();
    const confirm = page.locator('.confirm-dialog[aria-labelledby=doc-confirm-title]');
    assert.equal(await confirm.locator('strong').first().textContent(), ODD);
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'hidden' });

    for (const query of ['<b>', '& "q"', "'x'"]) {
      await page.locator('input[name=q]').fill('');
      await page.locator('input[name=q]').pressSequentially(query);
      await page.locator('.doc-row .doc-filename', { hasText: ODD }).waitFor();
      await summary(page).filter({ hasText: 'of 1 documents' }).waitFor();
    }
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('the preview shows the text and the chunk count of a Markdown and of a Python file', async () => {
    const { page, context } = await filesTab();
    for (const [query, file, words, type] of [
      ['doc-07', 'doc-07.md', 'alphaword07 paragraph', 'document'],
      ['tool_03', 'tool_03.py', 'def beta_tool_03(value):', 'code'],
    ]) {
      await page.locator('input[name=q]').fill('');
      await page.locator('input[name=q]').pressSequentially(query);
      await summary(page).filter({ hasText: 'of 1 documents' }).waitFor();
      // The row of this file (the summary alone reads the same for both filters).
      const listed = Number(await page.locator('.doc-row', { hasText: file }).locator('.doc-col-chunks').textContent());
      // The Markdown file runs to several chunks, so a count stuck at 1 shows; the Python file
      // is one chunk, said in the singular.
      if (file === 'doc-07.md') assert.ok(listed > 1, `doc-07.md has ${listed} chunks`);
      if (file === 'tool_03.py') assert.equal(listed, 1);
      await page.locator('.doc-filename', { hasText: file }).click();
      const content = page.locator('.preview-content');
      await content.filter({ hasText: words }).waitFor();
      // The document's own count, as the listing and its delete dialog give it.
      assert.equal(await page.locator('.preview-chunks').textContent(), `${listed} ${listed === 1 ? 'chunk' : 'chunks'}`);
      assert.equal(await page.locator('.preview-meta-item', { hasText: 'Chunks' }).locator('dd').textContent(), String(listed));
      assert.equal(await page.locator('.preview-title').textContent(), file);
      assert.equal(await page.locator('.preview-meta dd').nth(1).textContent(), type);
      assert.match(await page.locator('.preview-meta-path dd').textContent(), new RegExp(`${file}$`));
      await page.getByRole('button', { name: 'Close' }).click();
      await content.waitFor({ state: 'hidden' });
    }
    await context.close();
  });

  test('a page from another site cannot delete', async () => {
    const target = path.join(folders['alpha-docs'], 'doc-29.md');
    const port = new URL(inst.base).port;
    const res = await rawRequest(
      inst.base,
      'POST',
      '/ui/documents/delete',
      { Host: `127.0.0.1:${port}`, Origin: 'http://evil.example', 'Content-Type': 'application/x-www-form-urlencoded' },
      `file_path=${encodeURIComponent(target)}`,
    );
    assert.equal(res.status, 403);
    const plain = await rawRequest(
      inst.base,
      'POST',
      '/ui/documents/bulk-delete',
      { Host: `127.0.0.1:${port}`, 'Content-Type': 'text/plain' },
      JSON.stringify({ file_paths: [target] }),
    );
    assert.equal(plain.status, 415);
    const { page, context } = await filesTab(DESKTOP, '?q=doc-29');
    await page.locator('.doc-filename', { hasText: 'doc-29.md' }).waitFor();
    await context.close();
  });

  test('selection survives paging; a bulk delete of two and a single delete', async () => {
    const { page, problems, context } = await filesTab();
    await summary(page).filter({ hasText: 'of 55 documents' }).waitFor();
    // Not the first row: that is the odd name, which the source delete below counts on.
    const firstPath = await page.locator('.doc-row .doc-checkbox').nth(1).getAttribute('value');
    await page.locator('.doc-row .doc-checkbox').nth(1).check();
    await swap(page, () => page.locator('.doc-pagination').getByRole('link', { name: '2', exact: true }).click());
    await summary(page).filter({ hasText: 'Showing 51-55' }).waitFor();
    const secondPath = await page.locator('.doc-row .doc-checkbox').last().getAttribute('value');
    await page.locator('.doc-row .doc-checkbox').last().check();
    await page.locator('.bulk-action-bar', { hasText: '2 selected' }).waitFor();
    // Back on page 1 the first row is still checked.
    await swap(page, () => page.locator('.doc-pagination').getByRole('link', { name: '1', exact: true }).click());
    await summary(page).filter({ hasText: 'Showing 1-50' }).waitFor();
    assert.equal(await page.locator('.doc-row .doc-checkbox').nth(1).isChecked(), true);
    assert.equal(await page.locator('.doc-row .doc-checkbox').first().isChecked(), false);

    await page.getByRole('button', { name: 'Delete Selected' }).click();
    await page.locator('.confirm-dialog', { hasText: 'Delete 2 documents?' }).waitFor();
    await page.getByRole('button', { name: 'Delete All' }).click();
    await page.locator('.toast-message', { hasText: 'Deleted 2 documents' }).waitFor();
    await summary(page).filter({ hasText: 'of 53 documents' }).waitFor();
    await page.locator('.bulk-action-bar').waitFor({ state: 'hidden' });
    for (const gone of [firstPath, secondPath]) {
      assert.equal(await page.locator(`.doc-checkbox[value="${gone.replaceAll('"', '\\"')}"]`).count(), 0);
    }

    const row = page.locator('.doc-row').nth(1);
    const name = await row.locator('.doc-filename').textContent();
    await row.locator('.doc-delete-btn').click();
    const confirm = page.locator('.confirm-dialog[aria-labelledby=doc-confirm-title]');
    await confirm.locator('strong', { hasText: name }).waitFor();
    await confirm.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.locator('.toast-message', { hasText: 'Document deleted' }).waitFor();
    await summary(page).filter({ hasText: 'of 52 documents' }).waitFor();
    assert.equal(await page.locator('.doc-filename', { hasText: name }).count(), 0);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('a source delete removes its card', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/documents`);
    const card = page.locator('.source-card', { hasText: 'gamma notes' });
    await card.getByRole('button', { name: 'Delete' }).click();
    const dialog = page.locator('.source-confirm-overlay');
    await dialog.locator('strong', { hasText: 'gamma notes' }).waitFor();
    assert.equal(await dialog.locator('strong').nth(1).textContent(), '5');
    await dialog.getByRole('button', { name: 'Delete Source' }).click();
    await page.locator('.toast-message', { hasText: 'Source deleted' }).waitFor();
    assert.equal(await card.count(), 0);
    assert.equal(await page.locator('.source-card').count(), 2);
    assert.equal(await page.locator('.sources-stats-grid .stat-value').first().textContent(), '2');
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  // A paste gives the field its value in one input event, with no key pressed: the table
  // follows it, and a delete clicked at once waits for the pasted name's rows.
  test('a pasted name filters; a delete right after it removes that file and the totals follow', async () => {
    const { page, problems, context } = await filesTab();
    await summary(page).filter({ hasText: /of \d+ documents/ }).waitFor();
    const totals = async () =>
      (await page.locator('#documents-stats .stat-value').allTextContents()).map((v) => Number(v.replaceAll(',', '')));
    const [sources, docs, chunks] = await totals();
    const firstName = await page.locator('.doc-row .doc-filename').first().textContent();
    assert.notEqual(firstName, 'doc-17.md');

    await page.locator('input[name=q]').fill('doc-17.md');
    const row = page.locator('.doc-row').first();
    await row.locator('.doc-delete-btn').click();
    const confirm = page.locator('.confirm-dialog[aria-labelledby=doc-confirm-title]');
    assert.equal(await confirm.locator('strong').first().textContent(), 'doc-17.md');
    const rowChunks = Number(await row.locator('.doc-col-chunks').textContent());
    assert.equal(await summary(page).textContent(), `Showing 1-1 of 1 documents (filtered from ${docs})`);
    await confirm.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.locator('.toast-message', { hasText: 'Document deleted' }).waitFor();
    await summary(page).filter({ hasText: 'No documents found' }).waitFor();

    // The totals at the top follow without a reload.
    await page.waitForFunction(
      (want) => document.querySelectorAll('#documents-stats .stat-value')[1]?.textContent === want,
      String(docs - 1),
    );
    assert.deepEqual(await totals(), [sources, docs - 1, chunks - rowChunks]);
    await page.locator('input[name=q]').fill('');
    await summary(page).filter({ hasText: `of ${docs - 1} documents` }).waitFor();
    assert.equal(await page.locator('.doc-row .doc-filename').first().textContent(), firstName);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('at a narrow width nothing is wider than the screen; the files table scrolls with every column and whole badges', async () => {
    const { page, context } = await filesTab(NARROW, '?type=code');
    await summary(page).filter({ hasText: /of \d+ documents/ }).waitFor();
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= NARROW.width, `page is ${width}px wide`);
    for (const head of ['Name', 'Source', 'Type', 'Chunks', 'Actions']) {
      assert.equal(await page.locator('.doc-table th', { hasText: head }).isVisible(), true, head);
    }
    const table = await page.evaluate(() => {
      const wrap = document.querySelector('.doc-table-wrap');
      const badges = Array.from(document.querySelectorAll('.doc-type-badge')).map((b) => {
        const cell = b.closest('td').getBoundingClientRect();
        const box = b.getBoundingClientRect();
        return { text: b.textContent, cut: b.scrollWidth > b.clientWidth, inside: box.left >= cell.left && box.right <= cell.right };
      });
      return { scrolls: wrap.scrollWidth > wrap.clientWidth, badges };
    });
    assert.ok(table.scrolls, 'the table frame does not scroll sideways');
    assert.ok(table.badges.some((b) => b.text === 'javascript'), JSON.stringify(table.badges));
    for (const b of table.badges) {
      assert.equal(b.cut, false, `badge ${b.text} is cut`);
      assert.equal(b.inside, true, `badge ${b.text} leaves its cell`);
    }
    // The document badge too.
    await page.locator('select[name=type]').selectOption('document');
    await page.locator('.doc-type-badge', { hasText: 'Document' }).first().waitFor();
    const docBadge = page.locator('.doc-type-badge').first();
    assert.ok(await docBadge.evaluate((b) => b.scrollWidth <= b.clientWidth));
    await page.getByRole('tab', { name: 'Sources' }).click();
    await page.locator('.source-card').first().waitFor();
    const cardsWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(cardsWidth <= NARROW.width, `sources tab is ${cardsWidth}px wide`);
    await context.close();
  });
});
