// How the pages lay out at 1280 and 390 px, in Chromium against the real server and stand-in: the
// dashboard's figures stand level and its grid has no holes; same-named files (five
// __init__.py) are told apart by the folder under each name; on a phone the files tab's Delete
// and the ingest history's Completed column stay on screen.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import { connectClient, makeInstallation, startServer, stopServer } from './installation.mjs';

const PACKAGES = ['alpha', 'beta', 'gamma', 'delta', 'epsilon'];
const LONG_NAME = 'a-rather-long-release-notes-file-name-for-the-history.md';

// The element's box lies wholly inside the viewport as the page stands (no scrolling).
async function onScreen(locator, viewport) {
  const box = await locator.boundingBox();
  return box !== null && box.x >= 0 && box.x + box.width <= viewport.width + 0.5 && box.width > 0;
}

describe('page looks', () => {
  let inst;
  let server;
  let browser;

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    server = await startServer(inst);
    const root = path.join(inst.root, 'site-packages', 'velmo_fixture');
    for (const name of PACKAGES) {
      fs.mkdirSync(path.join(root, name), { recursive: true });
      fs.writeFileSync(path.join(root, name, '__init__.py'), `"""The ${name} package."""\n${name.toUpperCase()} = 1\n`);
    }
    const client = await connectClient(inst.base, 'e2e-looks');
    const res = await client.callTool({
      name: 'ingest_documents_directory',
      arguments: { directory_path: root, source: 'fixture', sync: true },
    });
    assert.notEqual(res.isError, true, res.content.map((c) => c.text).join(''));
    await client.close();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('the dashboard figures stand level at 1280 and the grid has no holes at 390', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    for (const viewport of [DESKTOP, NARROW]) {
      await page.setViewportSize(viewport);
      await page.goto(`${inst.base}/ui/`);
      await page.locator('.stats-grid').waitFor();
      const cards = await page.locator('.stats-grid .stat-card').evaluateAll((list) =>
        list.map((c) => {
          const r = c.getBoundingClientRect();
          const v = c.querySelector('.stat-value');
          return { top: r.top, left: r.left, right: r.right, valueTop: v ? v.getBoundingClientRect().top : null };
        }),
      );
      const grid = await page.locator('.stats-grid').evaluate((g) => {
        const r = g.getBoundingClientRect();
        return { left: r.left, right: r.right, gap: parseFloat(getComputedStyle(g).columnGap) };
      });
      const rows = new Map();
      for (const c of cards) rows.set(Math.round(c.top), [...(rows.get(Math.round(c.top)) || []), c]);
      for (const [top, row] of rows) {
        // Figures of one row level with each other, however their labels wrap.
        const figures = row.filter((c) => c.valueTop !== null).map((c) => Math.round(c.valueTop));
        assert.ok(new Set(figures).size <= 1, `${viewport.width}px, row at ${top}: figures at ${figures}`);
        // Each row runs from the grid's left edge to its right edge: no hole.
        const spans = row.sort((a, b) => a.left - b.left);
        assert.ok(Math.abs(spans[0].left - grid.left) < 1, `${viewport.width}px, row at ${top} starts late`);
        assert.ok(Math.abs(spans.at(-1).right - grid.right) < 1, `${viewport.width}px, row at ${top} has a hole`);
      }
      if (viewport === DESKTOP) assert.equal(rows.size, 1, 'the five cards share one row at 1280');
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `page is ${width}px wide`);
    }
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('same-named files show their folders; Delete stays on screen at 390', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    for (const viewport of [DESKTOP, NARROW]) {
      await page.setViewportSize(viewport);
      await page.goto(`${inst.base}/ui/documents?source=fixture`);
      await page.locator('.doc-row').first().waitFor();
      const rows = page.locator('.doc-row', { hasText: '__init__.py' });
      assert.equal(await rows.count(), PACKAGES.length);
      const folders = await rows.locator('.doc-folder').allTextContents();
      assert.deepEqual(
        folders.map((f) => path.basename(f)).sort(),
        [...PACKAGES].sort(),
        `folders shown: ${folders.join(' | ')}`,
      );
      for (const f of folders) assert.ok(f.endsWith(path.join('site-packages', 'velmo_fixture', path.basename(f))), f);

      // Delete is on screen without scrolling the table, and opens its dialog.
      const remove = rows.first().locator('.doc-delete-btn');
      assert.ok(await onScreen(remove, viewport), `${viewport.width}px: Delete is off-screen`);
      await remove.click();
      const dialog = page.getByRole('dialog', { name: 'Delete Document', exact: true });
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden' });
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `page is ${width}px wide`);
    }
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('the ingest history keeps its Completed column on screen at 390', async () => {
    const { page, problems, context } = await openPage(browser, NARROW);
    const file = path.join(inst.root, LONG_NAME);
    fs.writeFileSync(file, '# Release notes\n\nThe history row of a long file name.\n');
    await page.goto(`${inst.base}/ui/ingest`);
    await page.locator('#file').setInputFiles([file]);
    await page.locator('form.ingest-form').first().locator('button[type="submit"]').click();
    const row = page.locator('.history-table tbody tr', { hasText: LONG_NAME });
    await row.waitFor({ timeout: 30000 });
    const completed = row.locator('td').last();
    assert.match(await completed.textContent(), /ago|just now/);
    assert.ok(await onScreen(completed, NARROW), 'Completed is off-screen');
    assert.ok(
      await onScreen(page.locator('.history-table th', { hasText: 'Completed' }), NARROW),
      'the Completed head is off-screen',
    );
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= NARROW.width, `page is ${width}px wide`);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });
});
