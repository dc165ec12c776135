// The launcher page in Chromium against velmo-launcher with the fake server of the launcher's
// process tests: a start that becomes ready and moves on to the console, one that is still
// starting (the colour-code conversion, the narrow layout, the Stop button), a Stop once ready,
// and one that times out.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import { alive, cleanEnv, freePorts, repo, sleep } from './installation.mjs';

const buildDir = process.env.VELMO_BUILD_DIR || path.join(repo, 'build');
const fakeServer = path.join(buildDir, 'tests', 'integration', 'fake_velmo');

// The launcher in bin/ beside the fake server, what its installation check looks for, the web
// assets (the page's icon), a .env with free ports, and a fake `xdg-open` that only records.
async function makeLauncherInstallation() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-e2e-launcher-'));
  fs.mkdirSync(path.join(root, 'bin'));
  fs.copyFileSync(path.join(repo, 'bin', 'velmo-launcher'), path.join(root, 'bin', 'velmo-launcher'));
  fs.copyFileSync(fakeServer, path.join(root, 'bin', 'velmo'));
  fs.chmodSync(path.join(root, 'bin', 'velmo-launcher'), 0o755);
  fs.chmodSync(path.join(root, 'bin', 'velmo'), 0o755);
  fs.symlinkSync(path.join(repo, 'python_service'), path.join(root, 'python_service'));
  fs.symlinkSync(path.join(repo, '.venv'), path.join(root, '.venv'));
  fs.mkdirSync(path.join(root, 'web'));
  fs.symlinkSync(path.join(repo, 'web', 'static'), path.join(root, 'web', 'static'));
  fs.mkdirSync(path.join(root, 'home'));
  fs.mkdirSync(path.join(root, 'fakebin'));
  fs.writeFileSync(
    path.join(root, 'fakebin', 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$@" >> "${path.join(root, 'browser.log')}"\n`,
    { mode: 0o755 },
  );
  const [httpPort, grpcPort, pagePort] = await freePorts(3);
  fs.writeFileSync(path.join(root, '.env'), `MCP_SERVER_PORT=${httpPort}\nPYTHON_GRPC_PORT=${grpcPort}\n`);
  return {
    root,
    pagePort,
    pageUrl: `http://127.0.0.1:${pagePort}/launcher`,
    consoleUrl: `http://127.0.0.1:${httpPort}/ui/`,
    remove: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

// Starts the launcher and waits until its page answers. knobs: the fake server's and the
// launcher's settings for this run.
async function startLauncher(inst, knobs = {}) {
  const proc = spawn(path.join(inst.root, 'bin', 'velmo-launcher'), [], {
    cwd: inst.root,
    env: cleanEnv({
      HOME: path.join(inst.root, 'home'),
      XDG_DATA_HOME: '',
      PATH: `${path.join(inst.root, 'fakebin')}:${process.env.PATH}`,
      LAUNCHER_WEB_PORT: String(inst.pagePort),
      ...knobs,
    }),
    stdio: 'ignore',
  });
  const exited = once(proc, 'exit').then(([code]) => code);
  for (let i = 0; ; i++) {
    try {
      const res = await fetch(inst.pageUrl);
      await res.text();
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (i > 200 || proc.exitCode !== null) throw new Error('the launcher page never answered');
    await sleep(50);
  }
  return { proc, exited };
}

// Per describe block: a fresh installation and a browser before its tests; afterwards the
// launcher (when one was started into `suite.launcher` and still runs) is stopped and all of
// it removed.
function launcherSuite() {
  const suite = { inst: null, browser: null, launcher: null };
  before(async () => {
    suite.inst = await makeLauncherInstallation();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    if (suite.launcher && suite.launcher.proc.exitCode === null) {
      suite.launcher.proc.kill('SIGTERM');
      await suite.launcher.exited;
    }
    suite.inst?.remove();
  });
  return suite;
}

describe('launcher page: a start that becomes ready', () => {
  const suite = launcherSuite();

  test('progress runs to 100 and "ready", the log shows once and clean, then the console opens', async () => {
    // Ready only once the test has seen the page starting (the gate file), however slow the
    // machine is.
    const { inst, browser } = suite;
    const gate = path.join(inst.root, 'ready-gate');
    suite.launcher = await startLauncher(inst, { FAKE_VELMO_READY_FILE: gate });
    const { page, problems } = await openPage(browser, DESKTOP);
    await page.goto(inst.pageUrl);
    assert.equal(await page.title(), 'Velmo Launcher');
    assert.equal(await page.locator('#badge-label').textContent(), 'Starting');
    await page.locator('#prog-phase', { hasText: 'Velmo started, connecting...' }).or(
      page.locator('#prog-phase', { hasText: 'Waiting for services...' }),
    ).waitFor();

    // The log arrives while the panel is closed; opened, it shows the run so far.
    await page.locator('#log', { hasText: 'Waiting for services to be ready...' }).waitFor({ state: 'attached' });
    await page.getByRole('button', { name: 'Launcher Logs' }).click();
    assert.equal(await page.locator('#log-toggle').getAttribute('aria-expanded'), 'true');
    await page.locator('#log').waitFor();
    assert.equal(await page.locator('#conn-label').textContent(), 'Connected');

    // Each percentage shown, with how full the bar is at that very moment.
    await page.evaluate(() => {
      window.shownProgress = [];
      const pct = document.getElementById('prog-pct');
      const bar = document.getElementById('prog-bar');
      const fill = document.getElementById('prog-fill');
      new MutationObserver(() => {
        const full = (100 * fill.getBoundingClientRect().width) / bar.clientWidth;
        window.shownProgress.push({ text: pct.textContent, full });
      }).observe(pct, { childList: true, characterData: true, subtree: true });
    });
    fs.writeFileSync(gate, '');
    await page.locator('#badge-label', { hasText: 'Ready' }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator('#prog-pct').textContent(), '100%');
    // The number never runs ahead of the bar beside it.
    const shownProgress = await page.evaluate(() => window.shownProgress);
    assert.ok(shownProgress.some((p) => p.text === '100%'), JSON.stringify(shownProgress));
    for (const p of shownProgress) {
      assert.ok(Math.abs(parseFloat(p.text) - p.full) < 1, JSON.stringify(shownProgress));
    }
    assert.equal(await page.locator('#prog-phase').textContent(), 'Velmo is ready!');
    assert.match(await page.locator('#prog-fill').getAttribute('class'), /\bdone\b/);
    assert.equal(await page.locator('#prog-note').textContent(), 'Velmo is ready! Redirecting to dashboard...');
    assert.doesNotMatch(await page.locator('#open-ui-btn').getAttribute('class'), /btn-off/);
    assert.equal(await page.locator('#open-ui-btn').getAttribute('href'), inst.consoleUrl);

    const shown = await page.locator('#log').textContent();
    assert.ok(!shown.includes('\x1b') && !/\[\d+(;\d+)*m/.test(shown), 'no colour codes left in the log pane');
    assert.ok(!shown.includes('Starting launcher...'));
    for (const line of ['LAUNCHER SESSION STARTED', 'Environment validation PASSED', 'Waiting for services to be ready...']) {
      assert.equal(shown.split(line).length - 1, 1, `"${line}" shown once`);
    }
    // The log file holds no colour codes: every line is plain text.
    assert.equal(await page.locator('#log span').count(), 0);
    assert.ok(shown.includes('All checks passed'));

    await page.waitForURL(inst.consoleUrl, { timeout: 5000 });
    assert.equal(await page.locator('body').textContent(), 'console');
    assert.deepEqual(problems.errors, []);
    assert.deepEqual(fs.readFileSync(path.join(inst.root, 'browser.log'), 'utf8').trim().split('\n'), [inst.pageUrl]);
  });
});

describe('launcher page: a start still under way', () => {
  const suite = launcherSuite();
  const grandchildFile = () => path.join(suite.inst.root, 'grandchild.pid');

  before(async () => {
    suite.launcher = await startLauncher(suite.inst, {
      FAKE_VELMO_READY_AFTER_MS: '-1',
      FAKE_VELMO_GRANDCHILD_PIDFILE: grandchildFile(),
    });
  });

  test('colour codes become escaped markup', async () => {
    const { inst, browser } = suite;
    const { page } = await openPage(browser, DESKTOP);
    await page.goto(inst.pageUrl);
    const green = 'color:#3fb950;';
    const red = 'color:#ff7b72;';
    const cases = [
      ['plain <b>&"\'', 'plain &lt;b&gt;&amp;&quot;&#39;'],
      ['\x1b[32mINFO\x1b[0m done', `<span style="${green}">INFO</span> done`],
      ['\x1b[1;31mFAIL\x1b[22m still red\x1b[39m plain',
        `<span style="${red}font-weight:600">FAIL</span><span style="${red}"> still red</span> plain`],
      ['\x1b[1mbold\x1b[m after', '<span style="font-weight:600">bold</span> after'],
      ['\x1b[90mgrey\x1b[38;5;200m kept', '<span style="color:#8b949e;">grey</span><span style="color:#8b949e;"> kept</span>'],
      ['\x1b[97;34mlast wins', '<span style="color:#58a6ff;">last wins</span>'],
      ['\x1b[31m<img src=x onerror=alert(1)>', `<span style="${red}">&lt;img src=x onerror=alert(1)&gt;</span>`],
      ['open http://127.0.0.1:3235/ui/?a=1&b=<2> now',
        'open <a href="http://127.0.0.1:3235/ui/?a=1&amp;b=" target="_blank" rel="noreferrer noopener" style="color:#4caf7d">' +
          'http://127.0.0.1:3235/ui/?a=1&amp;b=</a>&lt;2&gt; now'],
      ['https://x.example/"onmouseover=alert(1)',
        '<a href="https://x.example/" target="_blank" rel="noreferrer noopener" style="color:#4caf7d">https://x.example/</a>' +
          '&quot;onmouseover=alert(1)'],
      ['javascript:alert(1) ftp://x.example', 'javascript:alert(1) ftp://x.example'],
      // A sequence split between two answers stays text and colours nothing.
      ['line \x1b[3', 'line \x1b[3'],
      ['2mnext', '2mnext'],
      ['', ''],
    ];
    const got = await page.evaluate((inputs) => inputs.map((text) => window.ansiToHtml(text)), cases.map((c) => c[0]));
    cases.forEach(([input, want], i) => assert.equal(got[i], want, JSON.stringify(input)));
  });

  test('at 390 px nothing runs off the side, and the log controls work', async () => {
    const { inst, browser } = suite;
    const { page, problems } = await openPage(browser, NARROW, { permissions: ['clipboard-read', 'clipboard-write'] });
    await page.goto(inst.pageUrl);
    await page.getByRole('button', { name: 'Launcher Logs' }).click();
    await page.locator('#log', { hasText: 'LAUNCHER SESSION STARTED' }).waitFor();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    for (const id of ['#open-ui-btn', '#stop-btn', '#as-btn', '#copy-btn']) {
      const box = await page.locator(id).boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 390, `${id} inside the screen`);
    }
    // The link stays off until the server is ready.
    assert.match(await page.locator('#open-ui-btn').getAttribute('class'), /btn-off/);

    await page.getByRole('button', { name: 'Auto-scroll' }).click();
    assert.doesNotMatch(await page.locator('#as-btn').getAttribute('class'), /active/);
    await page.getByRole('button', { name: 'Copy' }).click();
    await page.locator('#copy-btn', { hasText: 'Copied!' }).waitFor();
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /LAUNCHER SESSION STARTED/);
    await page.locator('#copy-btn', { hasText: 'Copy' }).waitFor();
    // Closed by keyboard as well.
    await page.locator('#log-toggle').focus();
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#log-body').isVisible(), false);
    assert.deepEqual(problems.errors, []);
    assert.deepEqual(problems.failed, []);
  });

  test('the page asks only its own host, its fonts included', async () => {
    const { inst, browser } = suite;
    const { page, context } = await openPage(browser, DESKTOP);
    const asked = [];
    const fonts = [];
    context.on('request', (req) => asked.push(req.url()));
    page.on('response', (res) => {
      if (/\/launcher\/fonts\/files\/.*\.woff2$/.test(res.url())) fonts.push(res.status());
    });
    await page.goto(inst.pageUrl);
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check('15px "Archivo Variable"')));
    const own = `http://127.0.0.1:${inst.pagePort}/`;
    assert.deepEqual(asked.filter((url) => !url.startsWith(own) && !/^(data|blob):/.test(url)), []);
    assert.ok(fonts.length > 0 && fonts.every((s) => s === 200), JSON.stringify(fonts));
    await context.close();
  });

  test('Stop Velmo ends the launcher and the whole server tree', async () => {
    const { inst, browser, launcher } = suite;
    const { page } = await openPage(browser, DESKTOP);
    await page.goto(inst.pageUrl);
    await page.locator('#prog-phase', { hasText: 'Waiting for services...' }).waitFor({ timeout: 15000 });
    const grandchild = Number(fs.readFileSync(grandchildFile(), 'utf8'));
    assert.ok(alive(grandchild));

    // A quick machine may finish the stop before the next read, so the page records every
    // label the button shows.
    await page.evaluate(() => {
      const btn = document.getElementById('stop-btn');
      window.stopLabels = [];
      new MutationObserver(() => window.stopLabels.push([btn.textContent, btn.disabled]))
        .observe(btn, { childList: true, characterData: true, subtree: true });
    });
    await page.getByRole('button', { name: 'Stop Velmo' }).click();
    const stop = page.locator('#stop-btn');
    assert.ok(await stop.isDisabled());
    assert.equal(await launcher.exited, 0);
    await stop.filter({ hasText: 'Stopped' }).waitFor();
    const labels = await page.evaluate(() => window.stopLabels);
    assert.deepEqual(labels[0], ['Stopping...', true]);
    assert.ok(!alive(grandchild), 'the server left nothing running');
    const log = fs.readFileSync(path.join(inst.root, 'logs', 'velmo-launcher.log'), 'utf8');
    assert.match(log, /Shutdown requested from UI\n/);
    // The page stays and says so; it never goes to the console, which is gone too.
    await page.locator('#prog-phase', { hasText: 'Velmo has stopped' }).waitFor();
    assert.equal(await page.locator('#badge-label').textContent(), 'Stopped');
    assert.equal(page.url(), inst.pageUrl);
    await page.getByRole('button', { name: 'Launcher Logs' }).click();
    await page.locator('#conn-label', { hasText: 'Disconnected' }).waitFor();
    assert.equal(page.url(), inst.pageUrl);
  });
});

describe('launcher page: Stop once Velmo is ready', () => {
  const suite = launcherSuite();

  test('the page follows the stop to "Velmo has stopped", a refused poll included, and offers nothing that needs Velmo', async () => {
    const { inst, browser } = suite;
    const launcher = (suite.launcher = await startLauncher(inst, { FAKE_VELMO_READY_AFTER_MS: '3000' }));
    const { page } = await openPage(browser, DESKTOP);
    // Stop is pressed the moment the page says "Ready", inside the second before it would move
    // on to the console.
    await page.addInitScript(() => {
      new MutationObserver((changes, observer) => {
        if (document.getElementById('badge-label')?.textContent === 'Ready') {
          observer.disconnect();
          document.getElementById('stop-btn').click();
        }
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    // Once the stop is asked for, status polls are held until the launcher is gone, so the page
    // meets a refused connection, as it does when the launcher ends before its next poll.
    let stopAsked = false;
    const refused = [];
    await page.route('**/launcher/shutdown', (route) => {
      stopAsked = true;
      route.continue();
    });
    await page.route('**/launcher/status', async (route) => {
      if (stopAsked) await launcher.exited;
      await route.continue().catch(() => {});
    });
    page.on('requestfailed', (req) => {
      if (req.url().endsWith('/launcher/status')) refused.push(req.failure()?.errorText);
    });
    await page.goto(inst.pageUrl);

    assert.equal(await launcher.exited, 0);
    await page.locator('#prog-phase', { hasText: 'Velmo has stopped' }).waitFor({ timeout: 15000 });
    assert.ok(refused.length > 0, 'a status poll met the ended launcher');
    assert.equal(await page.locator('#badge-label').textContent(), 'Stopped');
    assert.equal(page.url(), inst.pageUrl);
    assert.equal(await page.locator('#prog-note').isVisible(), false);
    const stop = page.locator('#stop-btn');
    assert.ok(await stop.isDisabled());
    assert.equal(await stop.textContent(), 'Stopped');
    const open = page.locator('#open-ui-btn');
    assert.match(await open.getAttribute('class'), /btn-off/);
    assert.equal(await open.getAttribute('aria-disabled'), 'true');
    const log = fs.readFileSync(path.join(inst.root, 'logs', 'velmo-launcher.log'), 'utf8');
    const ready = log.indexOf('Launcher now monitoring velmo process...');
    assert.ok(ready >= 0 && log.indexOf('Shutdown requested from UI', ready) > ready, 'stopped after it was ready');
  });
});

describe('launcher page: a start that times out', () => {
  const suite = launcherSuite();

  test('the page shows the error and opens the log with the report', async () => {
    const { inst, browser } = suite;
    const launcher = (suite.launcher = await startLauncher(inst, { FAKE_VELMO_READY_AFTER_MS: '-1', LAUNCHER_READY_TIMEOUT: '10s' }));
    // The time-out leaves a loaded machine room to open the page while the start still runs.
    const { page, problems } = await openPage(browser, DESKTOP);
    await page.goto(inst.pageUrl);
    // On a loaded machine the time-out may already have passed when the page first shows; the log
    // stays folded only while the start is still running.
    const first = await page.evaluate(() => ({
      badge: document.getElementById('badge-label').textContent,
      logShown: document.getElementById('log-body').checkVisibility(),
    }));
    if (first.badge !== 'Error') assert.equal(first.logShown, false);

    await page.locator('#badge-label', { hasText: 'Error' }).waitFor({ timeout: 40000 });
    assert.equal(await page.locator('#prog-phase').textContent(), 'Service startup timed out');
    assert.equal(await page.locator('#prog-pct').textContent(), '95%');
    assert.equal(await page.locator('#prog-phase').evaluate((e) => getComputedStyle(e).color), 'rgb(255, 107, 107)');
    assert.match(await page.locator('#prog-fill').getAttribute('class'), /\berror\b/);
    await page.getByText('Startup failed').waitFor();
    assert.equal(await page.locator('#log-toggle').getAttribute('aria-expanded'), 'true');
    await page.locator('#log', { hasText: 'TIMEOUT: Services did not become ready' }).waitFor();
    assert.equal(await launcher.exited, 1);
    assert.deepEqual(problems.errors, []);
  });
});
