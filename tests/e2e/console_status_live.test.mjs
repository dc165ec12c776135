// The status page keeps telling the truth while things change under it, in Chromium against the
// real server and stand-in: a damaged knowledge base shown as failed (dashboard and status
// page), a backend shown Running from its first answer, a Stop and an automatic
// restart, log panes that open on the newest lines with the backend's time and level shown
// once, the backup list that reloads when a backup ends, and a page that says "Velmo has
// stopped" once its server has gone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, launchBrowser, openPage } from './browser.mjs';
import { backendPids, makeInstallation, portOpen, startServer, stopServer } from './installation.mjs';

const backendCard = (page) => page.locator('.service-status-card', { hasText: 'Python Service' });
const storeCard = (page) => page.locator('.service-status-card', { hasText: 'Search index' });

// Pages from the third on overwritten, as a failing disk leaves them; the header survives, so
// the file still opens as a database.
function damageDatabase(root) {
  const db = path.join(root, 'data', 'velmo.db');
  const size = fs.statSync(db).size;
  const fd = fs.openSync(db, 'r+');
  fs.writeSync(fd, Buffer.alloc(size - 8192, 0xa5), 0, size - 8192, 8192);
  fs.closeSync(fd);
  for (const extra of ['-wal', '-shm']) fs.rmSync(db + extra, { force: true });
}

test('a damaged knowledge base is failed on the dashboard and the status page; the backend shows Running from its first answer; Full Stop ends the polling', async () => {
  // Health checks far apart: the backend is "Running" from its first answer (the start-up's own
  // check), not from the monitor's first check.
  const inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http', 'PYTHON_HEALTH_CHECK_INTERVAL=15s']);
  const browser = await launchBrowser();
  let server;
  try {
    server = await startServer(inst);
    assert.equal(await stopServer(server), 0, server.stderr);
    damageDatabase(inst.root);
    server = await startServer(inst);

    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/status`);
    assert.equal(await backendCard(page).locator('.status-badge').textContent(), 'Running');
    // Settled: the grid asks for itself at the calmer pace.
    assert.equal(await page.locator('#services-status-grid').getAttribute('hx-trigger'), 'every 5s');

    assert.equal(await storeCard(page).locator('.status-badge').textContent(), 'Failed');
    assert.match(await storeCard(page).locator('.error-text').textContent(), /velmo\.db is damaged: database disk image is malformed/);
    await storeCard(page).getByRole('button', { name: 'Backup tab' }).click();
    await page.locator('#restore-path').waitFor();

    const dash = await context.newPage();
    await dash.goto(`${inst.base}/ui/`);
    const notice = dash.locator('.store-failed');
    await notice.waitFor();
    assert.match(await notice.textContent(), /The knowledge base has failed/);
    assert.match(await notice.textContent(), /database disk image is malformed/);
    assert.match(await notice.textContent(), /Restore a backup/);
    await dash.close();

    // Full Stop: the notice, then "Velmo has stopped" once the server is gone, and no poll left.
    page.on('dialog', (dialog) => dialog.accept());
    await page.getByRole('tab', { name: 'Services' }).click();
    const exited = new Promise((resolve) => server.proc.once('exit', resolve));
    await page.getByRole('button', { name: 'Full Stop' }).click();
    await page.locator('.stop-all-message').waitFor();
    await exited;
    const stopped = page.locator('#velmo-stopped');
    await stopped.waitFor({ state: 'visible', timeout: 15000 });
    assert.match(await stopped.textContent(), /Velmo has stopped/);
    assert.equal(await page.locator('[hx-trigger]').count(), 0);
    assert.deepEqual(problems.errors, []);
    await context.close();
  } finally {
    await browser.close();
    if (server) await stopServer(server);
    inst.remove();
  }
});

test('the service cards follow a Stop and then the automatic restart on the open page', async () => {
  // Checks every second; the backend stopped from the page is restarted by the monitor after two
  // failed checks and the first back-off (5 s), with nobody touching the page.
  const inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http', 'PYTHON_HEALTH_CHECK_INTERVAL=1s']);
  const browser = await launchBrowser();
  let server;
  try {
    server = await startServer(inst);
    const { page, problems, context } = await openPage(browser, DESKTOP);
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(`${inst.base}/ui/status`);
    await backendCard(page).locator('.status-badge', { hasText: 'Running' }).waitFor({ timeout: 40000 });
    await storeCard(page).locator('.status-badge', { hasText: 'Running' }).waitFor({ timeout: 20000 });
    assert.equal(await portOpen(inst.storePort), true);

    // Stop: the reloaded page shows the store as it now is, not a probe taken before the stop.
    const reloaded = page.waitForEvent('load');
    await backendCard(page).getByRole('button', { name: 'Stop' }).click();
    await reloaded;
    // A card poll in flight when the reload came was cut by the page itself, not by the server.
    problems.failed = problems.failed.filter((url) => !url.endsWith('/ui/status/services'));
    assert.equal(await backendCard(page).locator('.status-badge').textContent(), 'Stopped');
    assert.equal(await portOpen(inst.storePort), false);
    assert.equal(await storeCard(page).locator('.status-badge').textContent(), 'Stopped');
    assert.match(await storeCard(page).locator('.error-text').textContent(), /Not reachable/);

    // The monitor starts it again; the same page, never reloaded, follows.
    let loads = 0;
    page.on('load', () => loads++);
    await backendCard(page).locator('.status-badge', { hasText: 'Running' }).waitFor({ timeout: 60000 });
    await storeCard(page).locator('.status-badge', { hasText: 'Running' }).waitFor({ timeout: 20000 });
    assert.equal(await storeCard(page).locator('.error-text').count(), 0);
    assert.equal(loads, 0);
    assert.ok(backendPids(server).length > 0);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  } finally {
    await browser.close();
    if (server) await stopServer(server);
    inst.remove();
  }
});

describe('status page over time', () => {
  let inst;
  let server;
  let browser;

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http', 'PYTHON_HEALTH_CHECK_INTERVAL=1s']);
    server = await startServer(inst);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) await stopServer(server);
    inst?.remove();
  });

  test('the log panes open on the newest lines and show the backend time and level once', async () => {
    // Each dashboard request logs two lines: 400 lines after the start-up's own.
    for (let i = 0; i < 200; i++) await (await fetch(`${inst.base}/ui/`)).text();
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/status`);
    await page.getByRole('tab', { name: 'Logs' }).click();
    const goPane = page.locator('#go-logs-container');
    await goPane.locator('.log-line').nth(199).waitFor();
    const shown = await goPane.locator('.log-line').allTextContents();
    // The start-up's lines are far older than the newest 200; the page's own request is new.
    assert.equal(shown.filter((t) => t.includes('Web UI routes registered')).length, 0);
    assert.ok(shown.some((t) => t.includes('Status page request')), 'the newest line is missing');
    assert.ok(shown.length < 260, `${shown.length} lines: more than the newest 200 and what followed`);
    // The pane follows from there: a new line arrives without a reload.
    await fetch(`${inst.base}/ui/?marker`);
    await goPane.locator('.log-line', { hasText: 'Dashboard request' }).last().waitFor();

    const pyPane = page.locator('#python-logs-container');
    await pyPane.locator('.log-line').first().waitFor();
    const lines = await pyPane.locator('.log-line').evaluateAll((all) =>
      all.map((l) => ({
        time: l.querySelector('.log-timestamp').textContent,
        level: l.querySelector('.log-level').textContent,
        message: l.querySelector('.log-message').textContent,
      })),
    );
    const started = lines.find((l) => /velmo/.test(l.message));
    assert.ok(started, JSON.stringify(lines.slice(0, 5)));
    for (const l of lines) {
      assert.match(l.time, /^\d{2}:\d{2}:\d{2}$/);
      assert.doesNotMatch(l.message, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/, l.message);
      assert.doesNotMatch(l.message, /^\[(INFO|WARNING|ERROR|DEBUG)\]/, l.message);
    }
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('a finished backup appears in the list without pressing Refresh', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/status`);
    await page.getByRole('tab', { name: 'Backup' }).click();
    assert.equal(await page.locator('#backup-table').textContent(), 'No backups found');
    await page.locator('#backup-label').fill('listed-by-itself');
    await page.getByRole('button', { name: 'Create Backup' }).click();
    await page.locator('#backup-table tr', { hasText: 'listed-by-itself' }).waitFor({ timeout: 30000 });
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('a page whose server went away says so and stops polling', async () => {
    const { page, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/status`);
    await page.locator('#go-logs-container .log-line').first().waitFor({ state: 'attached' });
    assert.equal(await page.locator('#velmo-stopped').isVisible(), false);
    assert.equal(await stopServer(server), 0, server.stderr);
    server = null;
    await page.locator('#velmo-stopped').waitFor({ state: 'visible', timeout: 20000 });
    assert.equal(await page.locator('[hx-trigger]').count(), 0);
    await context.close();
  });
});
