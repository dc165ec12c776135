// The status page in Chromium against the real server and the stand-in backend: the backend's
// card and its stop, start and restart; the live log panes, their filters and the download;
// and the Full Stop of a server whose backend the console started itself.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import {
  alive,
  backendPids,
  cleanEnv,
  freePorts,
  makeInstallation,
  portOpen,
  repo,
  startServer,
  stopServer,
  until,
} from './installation.mjs';

const backendCard = (page) => page.locator('.service-status-card', { hasText: 'Python Service' });

// The cards are drawn once per page load, so a state change shows after a reload.
async function reloadUntilBackend(page, label) {
  await until(`the backend card to show ${label}`, async () => {
    await page.goto(page.url());
    return (await backendCard(page).locator('.status-badge').textContent()) === label;
  });
}

// Clicks a control whose success reloads the page (HX-Redirect) and waits for that reload; a
// refusal shows its text in a toast, which then fails the test with that text.
async function clickAndReload(page, button) {
  const reloaded = page.waitForEvent('load', { timeout: 30000 }).then(() => null);
  const refused = page.locator('.toast-message').first().waitFor({ timeout: 30000 }).then(
    () => page.locator('.toast-message').first().textContent(),
    () => null,
  );
  await button.click();
  const message = await Promise.race([reloaded, refused]);
  assert.equal(message, null, `the control was refused: ${message}`);
}

describe('status page', () => {
  let inst;
  let server;
  let browser;

  before(async () => {
    // Checks every second, so a started backend turns "Running" quickly; no automatic restart
    // of a backend stopped from the page during the test.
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

  test('the backend card stops, starts and restarts the backend', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(`${inst.base}/ui/status`);
    assert.equal(await page.title(), 'Status - Velmo');
    await reloadUntilBackend(page, 'Running');
    assert.match(await backendCard(page).locator('.service-stat').first().textContent(), /^Uptime: \d+s$/);
    const [firstPid] = backendPids(server);
    assert.ok(firstPid, 'no backend process');

    await clickAndReload(page, backendCard(page).getByRole('button', { name: 'Stop' }));
    assert.equal(await backendCard(page).locator('.status-badge').textContent(), 'Stopped');
    assert.equal(await backendCard(page).locator('.service-stat').count(), 0);
    assert.deepEqual(backendPids(server), []);
    assert.equal(alive(firstPid), false);
    assert.equal(await portOpen(inst.grpcPort), false);

    await clickAndReload(page, backendCard(page).getByRole('button', { name: 'Start' }));
    await reloadUntilBackend(page, 'Running');
    const [startedPid] = backendPids(server);
    assert.ok(startedPid && startedPid !== firstPid);

    await clickAndReload(page, backendCard(page).getByRole('button', { name: 'Restart' }));
    await reloadUntilBackend(page, 'Running');
    const [restartedPid] = backendPids(server);
    assert.ok(restartedPid && restartedPid !== startedPid, 'restart kept the old process');
    assert.equal(alive(startedPid), false);

    // A refused request says why instead of doing nothing visible.
    const refused = await page.evaluate(async () => {
      const res = await fetch('/ui/services/python/start', { method: 'POST' });
      return { status: res.status, text: await res.text() };
    });
    assert.deepEqual(refused, {
      status: 500,
      text: 'Failed to start service: Python service is already running\n',
    });
    // Reloads abort the requests still in flight, so only script errors count here.
    assert.deepEqual(problems.errors, []);
    await context.close();
  });

  test('the log panes follow both buffers once, filter by level and text, and download', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/status`);
    await page.getByRole('tab', { name: 'Logs' }).click();
    const goPane = page.locator('#go-logs-container');
    const pyPane = page.locator('#python-logs-container');
    await goPane.locator('.log-line').first().waitFor();
    await pyPane.locator('.log-line').first().waitFor();

    // Polls keep coming for ten seconds with nothing new to show; no line appears twice.
    let polls = 0;
    page.on('response', (res) => {
      if (res.url().includes('/ui/services/logs/go?')) polls++;
    });
    await until('five polls of the server pane', () => polls >= 5, { limitMs: 20000 });
    const lineTexts = (pane) => pane.locator('.log-line').allTextContents();
    // Every line the buffer keeps from where the pane opened, read the way the pane reads them.
    const start = await goPane.evaluate((el) =>
      new URL(el.getAttribute('hx-get'), location.href).searchParams.get('offset'),
    );
    const kept = () =>
      page.evaluate(async (from) => {
        const box = document.createElement('div');
        box.innerHTML = await (await fetch(`/ui/services/logs/go?offset=${from}&limit=1000`)).text();
        return Array.from(box.querySelectorAll('.log-line'), (l) => l.textContent);
      }, start);
    const before = await kept();
    const lastPoll = polls;
    await until('one more poll', () => polls > lastPoll, { limitMs: 10000 });
    const shown = await lineTexts(goPane);
    const after = await kept();
    assert.ok(shown.length >= before.length, `${shown.length} lines shown of ${before.length}`);
    assert.deepEqual(shown, after.slice(0, shown.length));

    // Level filter: a progress request without a job id logs a warning.
    await page.evaluate(() => fetch('/ui/progress/'));
    await goPane.locator('.log-line', { hasText: 'Progress request with empty job ID' }).waitFor();
    const visible = (pane) => pane.locator('.log-line:visible');
    const levels = async (pane) =>
      visible(pane).evaluateAll((lines) => lines.map((l) => l.getAttribute('data-level')));
    const goLevel = page.locator('.log-terminal', { hasText: 'Velmo Server Logs' }).locator('.log-filter-select');
    await goLevel.selectOption('WARNING');
    const warnings = await levels(goPane);
    assert.ok(warnings.length > 0, 'no warning line to show');
    assert.ok(warnings.every((l) => l === 'WARN'), warnings.join());
    await goLevel.selectOption('ERROR');
    // A refused start logs an error and an info line; the filter holds for lines that arrive.
    const errorsBefore = (await levels(goPane)).length;
    await page.evaluate(() => fetch('/ui/services/python/start', { method: 'POST' }));
    await until('the new error line', async () => (await levels(goPane)).length > errorsBefore);
    assert.ok((await levels(goPane)).every((l) => l === 'ERROR'));
    const requestLine = goPane.locator('.log-line', { hasText: 'Service control request' }).last();
    assert.equal(await requestLine.isVisible(), false);
    await goLevel.selectOption('ALL');
    assert.equal(await requestLine.isVisible(), true);

    const goSearch = page.locator('.log-terminal', { hasText: 'Velmo Server Logs' }).locator('.log-filter-input');
    await goSearch.fill('SERVICE CONTROL');
    const found = await visible(goPane).allTextContents();
    assert.ok(found.length >= 2);
    assert.ok(found.every((t) => t.toLowerCase().includes('service control')), found.join('\n'));
    // The backend pane filters on its own.
    assert.ok((await visible(pyPane).count()) > 0);

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('.log-terminal', { hasText: 'Velmo Server Logs' }).getByRole('link', { name: 'Download' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'go.log');
    const saved = fs.readFileSync(await download.path(), 'utf8');
    assert.match(saved, /Status page request/);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('a backup made from the page completes, is listed and restores; a bad folder fails', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(`${inst.base}/ui/status`);
    await page.getByRole('tab', { name: 'Backup' }).click();
    assert.equal(await page.locator('#backup-table').textContent(), 'No backups found');

    await page.locator('#backup-label').fill('e2e-first');
    await page.getByRole('button', { name: 'Create Backup' }).click();
    // A backup is told in its own words: no search link, no ingestion retry.
    await page.locator('#backup-result', { hasText: 'Backup Complete' }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator('#backup-result a[href="/ui/search"]').count(), 0);
    assert.doesNotMatch(await page.locator('#backup-result').textContent(), /Ingestion/);
    await page.getByRole('button', { name: 'Refresh' }).click();
    const row = page.locator('#backup-table tr', { hasText: 'e2e-first' });
    await row.waitFor();
    assert.match(await row.locator('.backup-name').textContent(), /^velmo-backup-\d{8}-\d{6}-e2e-first$/);
    assert.equal(await row.locator('.backup-origin').textContent(), 'written by this installation');

    await row.getByRole('button', { name: 'Restore' }).click();
    await page.locator('#restore-result', { hasText: 'Restore Complete' }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator('#restore-result a[href="/ui/search"]').count(), 0);

    // A folder below a plain file cannot be made, whoever runs the server.
    const started = Date.now();
    await page.locator('#backup-output-dir').fill(path.join(inst.root, '.env', 'backups'));
    await page.getByRole('button', { name: 'Create Backup' }).click();
    const failed = page.locator('#backup-result', { hasText: 'Backup failed: ' });
    await failed.waitFor({ timeout: 15000 });
    assert.ok(Date.now() - started < 15000);
    assert.match(await failed.textContent(), /Cannot create backup folder/);
    assert.match(await failed.textContent(), /Backup Failed/);
    assert.doesNotMatch(await failed.textContent(), /Ingestion/);
    assert.equal(await page.locator('#backup-result .retry-button, #backup-result [hx-post="/ui/ingest/retry"]').count(), 0);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('at a narrow width every tab fits the screen', async () => {
    const { page, problems, context } = await openPage(browser, NARROW);
    await page.goto(`${inst.base}/ui/status`);
    for (const tab of ['Services', 'Performance', 'Backup', 'Logs']) {
      await page.getByRole('tab', { name: tab }).click();
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= NARROW.width, `${tab}: page is ${width}px wide`);
    }
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });
});

test('Full Stop ends the server and the backend its console started with automatic start off', async () => {
  const inst = await makeInstallation([
    'MCP_SERVER_TRANSPORT=http',
    'PYTHON_AUTO_START=false',
    'PYTHON_HEALTH_CHECK_INTERVAL=1s',
    'PYTHON_HEALTH_FAIL_THRESHOLD=1000',
  ]);
  // The server waits for an outside backend; this one runs from a folder of its own and is
  // gone before the console starts the server's own.
  const [outsideStore] = await freePorts(1);
  const outsideRoot = path.join(inst.root, 'outside');
  fs.mkdirSync(outsideRoot);
  const outside = spawn(
    path.join(repo, '.venv', 'bin', 'python'),
    ['-u', path.join(repo, 'python_service', 'velmo_service.py')],
    {
      cwd: outsideRoot,
      env: cleanEnv({ PYTHON_GRPC_PORT: String(inst.grpcPort), QDRANT_HTTP_PORT: String(outsideStore) }),
      stdio: 'ignore',
    },
  );
  let server;
  const browser = await launchBrowser();
  try {
    server = await startServer(inst);
    const outsideExit = once(outside, 'exit');
    outside.kill('SIGTERM');
    await outsideExit;
    await until('the backend port to close', async () => !(await portOpen(inst.grpcPort)));

    const { page, problems } = await openPage(browser, DESKTOP);
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(`${inst.base}/ui/status`);
    assert.equal(await backendCard(page).locator('.status-badge').textContent(), 'Stopped');
    await clickAndReload(page, backendCard(page).getByRole('button', { name: 'Start' }));
    await reloadUntilBackend(page, 'Running');
    const [pid] = backendPids(server);
    assert.ok(pid, 'the console started no backend');

    const exited = once(server.proc, 'exit');
    const stopAll = page.getByRole('button', { name: 'Full Stop' });
    await stopAll.click();
    await page.locator('.stop-all-message').waitFor();
    // The button hides on the request's end, a tick after the notice is swapped in.
    await stopAll.waitFor({ state: 'hidden' });
    assert.equal(await stopAll.isVisible(), false);
    assert.match(await page.locator('.stop-all-result').textContent(), /Velmo is shutting down/);
    const [code] = await exited;
    assert.equal(code, 0, server.stderr);
    assert.equal(alive(pid), false);
    assert.equal(await portOpen(inst.grpcPort), false);
    assert.equal(fs.existsSync(path.join(inst.root, 'velmo.lock')), false);
    assert.deepEqual(problems.errors, []);
  } finally {
    await browser.close();
    if (outside.exitCode === null && outside.signalCode === null) outside.kill('SIGKILL');
    if (server) await stopServer(server);
    inst.remove();
  }
});
