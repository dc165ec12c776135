// Debian's Chromium driven by playwright-core, headless and offline. Every page records its
// script errors and the failed requests to the server under test, for the tests to assert on.
import { chromium } from 'playwright-core';

// How every test starts Chromium: chromium.launch(CHROMIUM), or with a kept profile
// chromium.launchPersistentContext(folder, { ...CHROMIUM, ... }).
export const CHROMIUM = {
  executablePath: process.env.VELMO_CHROMIUM || '/usr/bin/chromium',
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
};

export async function launchBrowser() {
  return chromium.launch(CHROMIUM);
}

export const DESKTOP = { width: 1280, height: 900 };
export const NARROW = { width: 390, height: 844 };

// A fresh context (its own storage) and page. Requests that leave this machine (the web-font
// link) are cut at once instead of waiting on a network that is not there.
export async function openPage(browser, viewport = DESKTOP, contextOptions = {}) {
  const context = await browser.newContext({ viewport, ...contextOptions });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1|localhost|\[::1\])/, (route) => route.abort());
  const page = await context.newPage();
  const problems = { errors: [], failed: [] };
  page.on('pageerror', (err) => problems.errors.push(String(err)));
  page.on('requestfailed', (req) => {
    const url = req.url();
    // ERR_ABORTED is the browser dropping its own request (the favicon of a page left before it
    // came); a server that fails a request shows as a reset, an empty answer or a 4xx/5xx.
    if (req.failure()?.errorText === 'net::ERR_ABORTED') return;
    if (/^https?:\/\/(127\.0\.0\.1|localhost)/.test(url)) problems.failed.push(url);
  });
  page.on('response', (res) => {
    if (res.status() >= 400 && /\/ui\/static\//.test(res.url())) problems.failed.push(res.url());
  });
  return { context, page, problems };
}
