// The console with its backend frozen (SIGSTOP: its ports still take connections, nothing
// answers), in Chromium against the real server: the Status and Documents pages answer within
// their own short deadline and say that the backend is not responding, and both recover once it
// runs again; searches and MCP reads are cut short in the same words, and the dashboard's status
// is not "Online". The time each took is printed, not asserted.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import {
  backendPids,
  connectClient,
  makeInstallation,
  rawRequest,
  startServer,
  stopServer,
  toolText,
} from './installation.mjs';

const backendCard = (page) => page.locator('.service-status-card', { hasText: 'Python Service' });

describe('pages with the backend frozen', () => {
  let inst;
  let server;
  let browser;
  let backendPid;
  let frozen = false;

  before(async () => {
    // Frequent checks, so the card is "Running" soon; no automatic restart of the frozen backend.
    inst = await makeInstallation([
      'MCP_SERVER_TRANSPORT=http',
      'PYTHON_HEALTH_CHECK_INTERVAL=2s',
      'PYTHON_HEALTH_FAIL_THRESHOLD=1000',
    ]);
    server = await startServer(inst);
    [backendPid] = backendPids(server);
    assert.ok(backendPid, 'no backend process');
    browser = await launchBrowser();
    const { page, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/status`);
    await backendCard(page).locator('.status-badge', { hasText: 'Running' }).waitFor({ timeout: 40000 });
    await context.close();
  });

  after(async () => {
    if (frozen) process.kill(backendPid, 'SIGCONT');
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  // Loads the page and gives the reply's status with the time it took.
  async function timedVisit(page, address) {
    const started = Date.now();
    const res = await page.goto(address);
    return { status: res.status(), ms: Date.now() - started };
  }

  test('Status and Documents answer in their own time and say the backend is not responding; both recover', async () => {
    process.kill(backendPid, 'SIGSTOP');
    frozen = true;

    for (const viewport of [DESKTOP, NARROW]) {
      const { page, problems, context } = await openPage(browser, viewport);
      const status = await timedVisit(page, `${inst.base}/ui/status`);
      console.log(`# status page with a frozen backend (${viewport.width}px): ${status.status} in ${status.ms} ms`);
      assert.equal(status.status, 200);
      const card = backendCard(page);
      assert.equal(await card.locator('.status-badge').textContent(), 'Not responding');
      assert.match(await card.locator('.error-text').textContent(), /^No answer to its health check within 3s/);
      // It runs: stopping or restarting it is what helps.
      assert.equal(await card.getByRole('button', { name: 'Restart' }).count(), 1);
      assert.equal(
        await page.locator('#backup-table').textContent(),
        'The backup list is not available: the backend service does not answer.',
      );

      const docs = await timedVisit(page, `${inst.base}/ui/documents`);
      console.log(`# documents page with a frozen backend (${viewport.width}px): ${docs.status} in ${docs.ms} ms`);
      assert.equal(docs.status, 200);
      assert.equal(
        await page.locator('.backend-down-title').textContent(),
        'The backend service is not responding — see Status',
      );
      assert.match(await page.locator('.backend-down-detail').textContent(), /code = DeadlineExceeded/);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
      assert.deepEqual(problems.errors, []);
      await context.close();
    }

    // The files table on its own (a filter change) says the same.
    const { page, context } = await openPage(browser, DESKTOP);
    const table = await page.request.get(`${inst.base}/ui/documents?type=code`, { headers: { 'HX-Request': 'true' } });
    assert.equal(table.status(), 200);
    assert.match(await table.text(), /The backend service is not responding/);

    process.kill(backendPid, 'SIGCONT');
    frozen = false;
    await page.goto(`${inst.base}/ui/status`);
    await backendCard(page).locator('.status-badge', { hasText: 'Running' }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator('#backup-table').textContent(), 'No backups found');
    await page.goto(`${inst.base}/ui/documents`);
    await page.locator('.documents-tabs').waitFor();
    assert.equal(await page.locator('.backend-down').count(), 0);
    await context.close();
  });

  test('searches and MCP reads answer in words, and the dashboard is not Online', async () => {
    const client = await connectClient(inst.base, 'frozen-reads');
    const form = { Origin: inst.base, 'Content-Type': 'application/x-www-form-urlencoded' };
    process.kill(backendPid, 'SIGSTOP');
    frozen = true;
    try {
      let started = Date.now();
      const result = await client.callTool({ name: 'search_documents', arguments: { query: 'tides' } });
      console.log(`# search_documents with a frozen backend answered in ${Date.now() - started} ms`);
      assert.equal(result.isError, true);
      assert.match(toolText(result), /^Error: rpc error: code = DeadlineExceeded desc = The backend service is not responding: /);

      started = Date.now();
      const search = await rawRequest(inst.base, 'POST', '/ui/search', form, 'type=documents&query=tides');
      console.log(`# console search with a frozen backend answered in ${Date.now() - started} ms`);
      assert.equal(search.status, 200);
      assert.match(search.body, /The backend service is not responding — see/);

      const status = await rawRequest(inst.base, 'GET', '/ui/dashboard/status');
      assert.equal(status.status, 200);
      assert.match(status.body, /System Status:/);
      assert.doesNotMatch(status.body, />Online</);
    } finally {
      process.kill(backendPid, 'SIGCONT');
      frozen = false;
      await client.close();
    }
  });
});
