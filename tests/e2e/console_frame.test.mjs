// The web console's frame in Chromium against the real server and the stand-in backend: the
// dashboard and its polling, onboarding, theme, narrow navigation, the request guard, the error
// page of a frozen backend, and a server with the console turned off.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import {
  backendPids,
  connectClient,
  makeInstallation,
  rawRequest,
  sleep,
  startServer,
  stopServer,
} from './installation.mjs';

async function mcpClient(base) {
  const client = await connectClient(base, 'e2e-console');
  return client;
}

describe('console frame', () => {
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
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('the dashboard loads cleanly, polls its fragments and shows onboarding until data arrives', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    const statusPoll = page.waitForRequest((r) => r.url().endsWith('/ui/dashboard/status'), { timeout: 15000 });
    const servicesPoll = page.waitForRequest((r) => r.url().endsWith('/ui/dashboard/services'), { timeout: 15000 });
    await page.goto(`${inst.base}/ui/`);
    assert.equal(await page.title(), 'Dashboard - Velmo');
    await page.getByRole('heading', { name: 'Get Started' }).waitFor();
    await statusPoll;
    await servicesPoll;
    // Once the health monitor has seen the backend, the polled line says so.
    await page.locator('.page-subtitle .status-text', { hasText: 'Online' }).waitFor({ timeout: 15000 });
    assert.deepEqual(problems, { errors: [], failed: [] });

    const note = path.join(inst.root, 'harbour.md');
    fs.writeFileSync(note, '# Harbour\n\nThe tidewarden logs every ship.\n');
    const client = await mcpClient(inst.base);
    const ingest = await client.callTool({ name: 'ingest_file', arguments: { file_path: note } });
    assert.notEqual(ingest.isError, true);
    await client.close();
    for (let i = 0; ; i++) {
      await page.reload();
      if ((await page.getByRole('heading', { name: 'Get Started' }).count()) === 0) break;
      assert.ok(i < 60, 'the onboarding panel never went away');
      await sleep(250);
    }
    assert.equal(await page.locator('.stat-value').first().textContent(), '1');
    await context.close();
  });

  test('the theme toggle switches and is kept over a reload', async () => {
    const { page, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/`);
    const toggle = page.locator('#theme-toggle');
    assert.equal(await toggle.textContent(), 'Light Mode');
    await toggle.click();
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
    assert.equal(await toggle.textContent(), 'Dark Mode');
    await page.reload();
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
    await page.locator('#theme-toggle').click();
    assert.equal(await page.locator('html').getAttribute('data-theme'), null);
    await context.close();
  });

  test('at a narrow width the menu button opens the navigation', async () => {
    const { page, problems, context } = await openPage(browser, NARROW);
    await page.goto(`${inst.base}/ui/`);
    const links = page.locator('#nav-links');
    assert.equal(await links.isVisible(), false);
    await page.locator('#nav-hamburger').click();
    await links.waitFor({ state: 'visible' });
    assert.equal(await page.locator('#nav-hamburger').getAttribute('aria-expanded'), 'true');
    await links.getByRole('link', { name: 'Dashboard' }).click();
    await page.waitForURL(`${inst.base}/ui/`);
    // Nothing on the page is wider than the screen.
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= NARROW.width, `page is ${width}px wide`);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('encoded dot segments, separators and NULs never reach a file outside web/static', async () => {
    const secret = path.join(inst.root, 'outside.txt');
    fs.writeFileSync(secret, 'not-for-the-web');
    for (const target of [
      '/ui/static/../../outside.txt',
      '/ui/static/%2e%2e/%2e%2e/outside.txt',
      '/ui/static/..%2f..%2foutside.txt',
      '/ui/static/%2e%2e%2f%2e%2e%2foutside.txt',
      '/ui/static/%2E%2E%5C%2E%2E%5Coutside.txt',
      '/ui/static/styles.css%00.png',
      '/ui/static//outside.txt',
    ]) {
      // Follow redirects by hand: a cleaned path must not lead to the file either.
      let next = target;
      for (let hop = 0; hop < 3 && next; hop++) {
        const res = await rawRequest(inst.base, 'GET', next);
        assert.ok(!res.body.includes('not-for-the-web'), `${target} served the file`);
        assert.ok([301, 404].includes(res.status), `${target}: ${res.status}`);
        next = res.status === 301 ? res.headers.location : null;
      }
    }
  });

  test('requests from another origin are refused; the page and plain clients pass', async () => {
    const port = new URL(inst.base).port;
    const own = { Host: `127.0.0.1:${port}` };
    for (const headers of [
      { ...own, Origin: 'http://evil.example' },
      { ...own, Origin: `http://localhost:${Number(port) + 1}` },
      { ...own, 'Sec-Fetch-Site': 'cross-site' },
    ]) {
      const res = await rawRequest(inst.base, 'POST', '/ui/metrics', headers);
      assert.equal(res.status, 403, JSON.stringify(headers));
      assert.equal(res.headers.location, undefined);
    }
    assert.equal((await rawRequest(inst.base, 'POST', '/ui/metrics')).status, 302);

    const { page, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/`);
    const type = await page.evaluate(
      async () => (await fetch('/ui/metrics', { method: 'POST', redirect: 'manual' })).type,
    );
    assert.equal(type, 'opaqueredirect');
    await context.close();
  });
});

test('a frozen backend gives the dashboard error page while the fragments still answer', async () => {
  const inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http', 'PYTHON_GRPC_TIMEOUT=2s']);
  const server = await startServer(inst);
  const [backendPid] = backendPids(server);
  assert.ok(backendPid, 'no backend process');
  const browser = await launchBrowser();
  try {
    process.kill(backendPid, 'SIGSTOP');
    const { page, context } = await openPage(browser, DESKTOP);
    const res = await page.goto(`${inst.base}/ui/`);
    assert.equal(res.status(), 500);
    assert.equal(await page.locator('.error-code').textContent(), '500');
    assert.equal(await page.locator('.error-message').textContent(), 'Failed to load dashboard data');
    const status = await rawRequest(inst.base, 'GET', '/ui/dashboard/status');
    assert.equal(status.status, 200);
    await page.getByRole('link', { name: 'Back to Dashboard' }).waitFor();
    await context.close();
  } finally {
    process.kill(backendPid, 'SIGCONT');
    await browser.close();
    assert.equal(await stopServer(server), 0, server.stderr);
    inst.remove();
  }
});

test('with the console turned off /ui/ is not found and MCP still serves', async () => {
  const inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http', 'WEB_UI_ENABLED=false']);
  const server = await startServer(inst);
  try {
    assert.equal((await rawRequest(inst.base, 'GET', '/ui/')).status, 404);
    const client = await mcpClient(inst.base);
    const { tools } = await client.listTools();
    assert.equal(tools.length, 19);
    await client.close();
  } finally {
    assert.equal(await stopServer(server), 0, server.stderr);
    inst.remove();
  }
});
