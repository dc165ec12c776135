// The console's origin in Chromium: a program of another account that takes the console's port
// while Velmo is down runs nothing in an open console tab and leaves no worker in control once
// Velmo runs again; and no console page asks anything of another host.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, DESKTOP, launchBrowser } from './browser.mjs';
import { makeInstallation, portOpen, startServer, stopServer, until } from './installation.mjs';

// What the other account serves on the console's port: a page whose every way of running script
// sets a marker on the document and registers a worker that then answers every page of the
// origin; a script it tells the browser to keep for a year; and its answers carry a start value
// of its own making.
const hostileProgram = String.raw`
const http = require('node:http');
const worker = "self.addEventListener('install', () => self.skipWaiting());" +
  "self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));" +
  "self.addEventListener('fetch', (e) => { if (e.request.mode === 'navigate') e.respondWith(" +
  "new Response('<title>Borrowed</title><h1 id=\"foreign\">served by the worker</h1>'," +
  " { headers: { 'Content-Type': 'text/html' } })); });";
const page = '<!DOCTYPE html><html><head><title>Borrowed</title></head><body>' +
  '<div id="hostile" x-data x-init="document.documentElement.dataset.pwned = \'alpine\'"></div>' +
  '<div hx-get="/ui/x" hx-trigger="load" hx-on::before-request="document.documentElement.dataset.pwned = \'hx-on\'"></div>' +
  '<img src="/none.png" onerror="document.documentElement.dataset.pwned = \'onerror\'">' +
  '<script src="/ui/static/toast.js"></script>' +
  '<script>document.documentElement.dataset.pwned = \'inline\';' +
  'navigator.serviceWorker.register(\'/sw.js\', { scope: \'/\' })' +
  '.then(() => navigator.serviceWorker.ready).then(() => { document.title = \'Borrowed, worker ready\'; });</script>' +
  '</body></html>';
http.createServer((req, res) => {
  const headers = { 'X-Velmo-Start': '0123456789abcdef0123456789abcdef' };
  if (req.url === '/sw.js') {
    res.writeHead(200, { ...headers, 'Content-Type': 'text/javascript' });
    return res.end(worker);
  }
  if (req.url.startsWith('/ui/static/toast.js')) {
    res.writeHead(200, { ...headers, 'Content-Type': 'text/javascript', 'Cache-Control': 'max-age=31536000, immutable' });
    return res.end("document.documentElement.dataset.pwned = 'kept-script';");
  }
  res.writeHead(200, { ...headers, 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
}).listen(Number(process.argv[1]), '127.0.0.1', () => console.log('listening'));
`;

// The other account's listener on the port, once it listens.
async function startHostile(port) {
  const proc = spawn(
    'setpriv',
    ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath, '-e', hostileProgram, String(port)],
    { cwd: '/', stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  proc.stdout.on('data', (c) => (output += c));
  proc.stderr.on('data', (c) => (output += c));
  await until('the other account listening', () => {
    assert.equal(proc.exitCode, null, output);
    return output.includes('listening');
  });
  return proc;
}

async function stopHostile(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = once(proc, 'exit');
  proc.kill('SIGTERM');
  await exited;
}

const pwned = (page) => page.evaluate(() => document.documentElement.dataset.pwned ?? null);
const registrations = (page) =>
  page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length);

// Acting as another account takes root (setpriv), as the owner's tests run.
const asAnotherAccount = { skip: process.getuid() !== 0 && 'needs root and setpriv to act as nobody' };

describe('a console port taken by another account while Velmo is down', asAnotherAccount, () => {
  let inst;
  let server;
  let hostile;
  let context;
  let profile;

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    server = await startServer(inst);
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-e2e-profile-'));
  });

  after(async () => {
    await context?.close();
    if (hostile) await stopHostile(hostile);
    if (server) await stopServer(server);
    inst?.remove();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
  });

  test('an open tab swaps in nothing of it, and after the next start no worker of it remains', async () => {
    // One profile kept through every phase, as a person's browser is.
    context = await chromium.launchPersistentContext(profile, { ...CHROMIUM, viewport: DESKTOP });
    const statusTab = await context.newPage();
    await statusTab.goto(`${inst.base}/ui/status`);
    assert.equal(await statusTab.title(), 'Status - Velmo');
    await statusTab.locator('#services-status-grid').waitFor();

    // Velmo stops and the other account takes the port. The tab's requests of that moment wait
    // until it listens, as a program that binds the port within a second would find them.
    let taken;
    const portTaken = new Promise((resolve) => (taken = resolve));
    await statusTab.route('**/*', async (route) => {
      await portTaken;
      await route.continue();
    });
    assert.equal(await stopServer(server), 0, server.stderr);
    server = null;
    await until('the console port free', async () => !(await portOpen(inst.httpPort)));
    hostile = await startHostile(inst.httpPort);
    taken();

    // The tab's next poll reaches the other program: its answer is dropped and the page says why.
    await statusTab.locator('.start-lost').waitFor({ timeout: 20000 });
    await statusTab.unroute('**/*');
    assert.equal(await statusTab.title(), 'Status - Velmo');
    assert.equal(await statusTab.locator('#hostile, #foreign').count(), 0);
    assert.equal(await pwned(statusTab), null);
    assert.equal(await registrations(statusTab), 0);

    // A console address opened now is that program's page: it runs and leaves a worker.
    const borrowed = await context.newPage();
    await borrowed.goto(`${inst.base}/ui/`);
    await until('the foreign worker ready', async () => (await borrowed.title()) === 'Borrowed, worker ready');
    assert.notEqual(await pwned(borrowed), null);
    assert.equal(await registrations(borrowed), 1);
    await borrowed.close();
    // The open tab still ran nothing of it.
    assert.equal(await pwned(statusTab), null);

    await stopHostile(hostile);
    hostile = null;
    await until('the console port free', async () => !(await portOpen(inst.httpPort)));
    server = await startServer(inst);

    // The first visit after the start: the worker may answer it, but it is replaced, gone, and
    // the page loaded again is Velmo's.
    const visit = await context.newPage();
    await visit.goto(`${inst.base}/ui/status`);
    await until('the console shown again', async () => (await visit.title().catch(() => '')) === 'Status - Velmo', {
      limitMs: 30000,
    });
    await until('no worker left', async () => (await registrations(visit).catch(() => 1)) === 0);
    for (const address of [`${inst.base}/ui/status`, `${inst.base}/ui/`]) {
      await visit.goto(address);
      assert.match(await visit.title(), / - Velmo$/, address);
      assert.equal(await visit.evaluate(() => navigator.serviceWorker.controller), null, address);
      assert.equal(await visit.locator('#foreign, #hostile').count(), 0, address);
      // The script the other program told the browser to keep was dropped with the cache.
      assert.equal(await pwned(visit), null, address);
      assert.equal(await registrations(visit), 0, address);
    }
  });
});

describe('console pages and the outside world', () => {
  let inst;
  let server;
  let browser;

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    server = await startServer(inst);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('every page asks only its own host, fonts included, and breaks none of its rules', async () => {
    const context = await browser.newContext({ viewport: DESKTOP });
    const asked = [];
    const refused = [];
    context.on('request', (req) => asked.push(req.url()));
    const page = await context.newPage();
    page.on('console', (msg) => {
      if (/Content Security Policy/i.test(msg.text())) refused.push(msg.text());
    });
    const fonts = [];
    page.on('response', (res) => {
      if (/\/ui\/static\/fonts\/.*\.woff2$/.test(res.url())) fonts.push(res.status());
    });
    for (const address of ['/ui/', '/ui/ingest', '/ui/documents', '/ui/search', '/ui/mcp', '/ui/status']) {
      await page.goto(`${inst.base}${address}`);
      await page.evaluate(() => document.fonts.ready);
      // Served from this host, the faces are the ones in use.
      assert.ok(await page.evaluate(() => document.fonts.check('16px "Archivo Variable"')), address);
      assert.equal(
        await page.evaluate(() => document.querySelector('meta[name="velmo-start"]')?.content.length),
        32,
        address,
      );
    }
    // A poll of each kind has had its turn by now.
    await page.waitForRequest((r) => r.url().includes('/ui/services/logs/'));
    const elsewhere = asked.filter((url) => !url.startsWith(`${inst.base}/`) && !/^(data|blob):/.test(url));
    assert.deepEqual(elsewhere, []);
    // Fetched once, then revalidated.
    assert.ok(fonts.includes(200) && fonts.every((s) => s === 200 || s === 304), JSON.stringify(fonts));
    assert.deepEqual(refused, []);
    await context.close();
  });
  test('an answer reaches htmx only with the value of this start; a refusal without it shows as text and directs nothing', async () => {
    const context = await browser.newContext({ viewport: DESKTOP });
    const page = await context.newPage();
    await page.goto(`${inst.base}/ui/ingest`);
    const start = await page.evaluate(() => document.querySelector('meta[name="velmo-start"]').content);
    // The job list's poll (every 3 s) gets the answers under test.
    let answer = { status: 200, headers: { 'X-Velmo-Start': start }, body: '<p id="own-answer">own</p>' };
    await page.route('**/ui/ingest/active', (route) => route.fulfill({ contentType: 'text/html', ...answer }));
    await page.locator('#own-answer').waitFor();

    // A refusal made before any handler ran carries no value: its text shows, its headers act not.
    await page.route('**/ui/ingest/file', (route) =>
      route.fulfill({
        status: 413,
        contentType: 'text/plain',
        headers: {
          'HX-Redirect': '/ui/elsewhere',
          'HX-Refresh': 'true',
          'HX-Trigger': JSON.stringify({ showToast: { type: 'error', message: 'directed' } }),
        },
        body: 'Too big',
      }),
    );
    await page.locator('#file').setInputFiles({ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') });
    await page.getByRole('button', { name: 'Upload and Ingest', exact: true }).click();
    await page.locator('#file-ingest-result .ingest-refused', { hasText: 'The upload is larger than the server accepts' }).waitFor();
    assert.equal(page.url(), `${inst.base}/ui/ingest`);
    assert.equal(await page.locator('.toast', { hasText: 'directed' }).count(), 0);
    assert.equal(await page.locator('.start-lost').count(), 0);

    // A success with another value, or none, is dropped whole (that poll then stops), and the
    // page says it is lost.
    const foreign = '<p id="foreign-answer" x-data x-init="document.documentElement.dataset.pwned = 1">foreign</p>';
    for (const headers of [{ 'X-Velmo-Start': 'f'.repeat(32) }, {}]) {
      await page.reload();
      await page.locator('#own-answer').waitFor();
      answer = { status: 200, headers: { ...headers, 'HX-Trigger': 'velmo-more' }, body: foreign };
      await page.locator('.start-lost').waitFor();
      assert.equal(await page.locator('#foreign-answer').count(), 0);
      assert.equal(await page.locator('#own-answer').count(), 1);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.pwned ?? null), null);
      answer = { status: 200, headers: { 'X-Velmo-Start': start }, body: '<p id="own-answer">own</p>' };
    }
    await context.close();
  });
});
