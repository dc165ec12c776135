// The console with its backend stopped from the status page, in Chromium against the real server:
// the dashboard, the documents page and a search say that the backend service is not running,
// link to the status page and keep the RPC's own text in a muted line below.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import { backendPids, makeInstallation, startServer, stopServer } from './installation.mjs';

const NOTICE = 'The backend service is not running — see Status';

// The notice on the page: its words, the raw text below in a smaller, muted line.
async function assertNotice(page, where) {
  const notice = page.locator('.backend-down');
  await notice.waitFor();
  assert.equal(await notice.locator('.backend-down-title').textContent(), NOTICE, where);
  const detail = notice.locator('.backend-down-detail');
  assert.match(await detail.textContent(), /^rpc error: code = Unavailable desc = /, where);
  const [titleLook, detailLook] = await Promise.all(
    [notice.locator('.backend-down-title'), detail].map((l) =>
      l.evaluate((e) => ({ size: parseFloat(getComputedStyle(e).fontSize), color: getComputedStyle(e).color })),
    ),
  );
  assert.ok(detailLook.size < titleLook.size, `${where}: the raw text is not smaller`);
  assert.notEqual(detailLook.color, titleLook.color, `${where}: the raw text is not muted`);
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  const viewport = page.viewportSize().width;
  assert.ok(width <= viewport, `${where}: page is ${width}px wide`);
}

describe('pages with the backend stopped', () => {
  let inst;
  let server;
  let browser;

  before(async () => {
    // No automatic restart of the backend stopped during the test.
    inst = await makeInstallation([
      'MCP_SERVER_TRANSPORT=http',
      'PYTHON_HEALTH_CHECK_INTERVAL=1s',
      'PYTHON_HEALTH_FAIL_THRESHOLD=1000',
    ]);
    server = await startServer(inst);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('dashboard, documents and search say the backend is not running and link to Status', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/`);
    await page.locator('.stats-grid').waitFor();
    const stop = await page.evaluate(async () => {
      const res = await fetch('/ui/services/python/stop', { method: 'POST' });
      await res.text();
      return res.status;
    });
    assert.equal(stop, 200);
    assert.deepEqual(backendPids(server), []);

    for (const viewport of [DESKTOP, NARROW]) {
      await page.setViewportSize(viewport);
      for (const [url, title] of [
        ['/ui/', 'Dashboard - Velmo'],
        ['/ui/documents', 'Documents - Velmo'],
      ]) {
        const res = await page.goto(`${inst.base}${url}`);
        assert.equal(res.status(), 200, url);
        assert.equal(await page.title(), title);
        await assertNotice(page, `${url} at ${viewport.width}`);
        // No figures made up from a backend that did not answer.
        assert.equal(await page.locator('.stat-value').count(), 0, url);
      }

      await page.goto(`${inst.base}/ui/search`);
      await page.locator('.threshold-hint', { hasText: 'Balanced' }).waitFor();
      await page.fill('#query', 'tides');
      await page.getByRole('button', { name: 'Search', exact: true }).click();
      await page.locator('#search-results .backend-down').waitFor();
      await assertNotice(page, `search at ${viewport.width}`);
      assert.equal(await page.locator('#search-results', { hasText: 'Search failed' }).count(), 0);
    }

    // "Status" leads to the page where the backend can be started.
    await page.locator('.backend-down a', { hasText: 'Status' }).click();
    await page.waitForURL(`${inst.base}/ui/status`);
    assert.equal(await page.title(), 'Status - Velmo');
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });
});
