// The search page in Chromium against the real server and the stand-in backend, with a small
// folder of documents and code ingested: document and code searches with their marks, a hostile
// query, the recent searches kept in the browser, and the two exports.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import {
  connectClient,
  makeInstallation,
  rawRequest,
  sleep,
  standinLogLine,
  startServer,
  stopServer,
  toolText,
} from './installation.mjs';

const RECENT_KEY = 'velmoRecentSearches';
// A file name that needs quoting in CSV: a double quote and a comma.
const QUOTED_NAME = 'say "hi", tidewarden.md';

const FILES = {
  'harbour.md': '# Harbour\n\nThe tidewarden logs every ship & cargo at dawn. The Tidewarden never sleeps.\n',
  'tides.txt': 'Tide tables for the tidewarden: high water at six, low water at noon.\n',
  'pasted.md': 'Beware of <script>alert(1)</script> in pasted notes.\n',
  [QUOTED_NAME]: 'The tidewarden said "hello" to the harbour master.\n',
  'scanner.py': 'def scan(tidewarden):\n    return [s for s in tidewarden.ships if s.moored]\n',
  'beacon.go': 'package beacon\n\nfunc Tidewarden(x int) int {\n\treturn x * 2\n}\n',
};
// Names and a text that a spreadsheet would run as formulas (their own installation, so the
// ranking of the searches above stays as it is).
const FORMULA_FILES = {
  '=cmd.md': '=HYPERLINK("http://example.invalid") quayside ledger one.\n',
  '+sum.md': 'The quayside ledger two.\n',
  '-neg.md': 'The quayside ledger three.\n',
  '@at.md': 'The quayside ledger four.\n',
};
const FORMULA_NAMES = Object.keys(FORMULA_FILES);

// RFC 4180 fields, enough for the export: quoted cells with doubled quotes, rows by line feed.
function parseCSV(text) {
  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (ch === '"') {
        quoted = false;
      } else {
        cell += ch;
      }
    } else if (ch === '"') {
      quoted = true;
    } else if (ch === ',') {
      row.push(cell);
      cell = '';
    } else if (ch === '\n') {
      row.push(cell);
      rows.push(row);
      row = [];
      cell = '';
    } else {
      cell += ch;
    }
  }
  row.push(cell);
  rows.push(row);
  return rows;
}

// Opens the page and waits until Alpine.js has bound the form (its live hint is written by it).
async function openSearch(page, url) {
  await page.goto(url);
  await page.locator('.threshold-hint', { hasText: 'Balanced' }).waitFor();
}

// Searches and waits until the answer has replaced what the results region showed before
// (the old results are marked, so they cannot pass for the new ones).
async function search(page, query) {
  await page.fill('#query', query);
  await page.evaluate(() =>
    document.querySelectorAll('#search-results .search-results').forEach((e) => e.setAttribute('data-stale', '')),
  );
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.locator('#search-results .search-results:not([data-stale])').waitFor();
}

// What the result cards show: file name, path and score text.
async function cardsOnScreen(page) {
  return page.locator('.result-card').evaluateAll((cards) =>
    cards.map((c) => ({
      fileName: c.querySelector('.result-filename').textContent,
      filePath: c.querySelector('.result-filepath').textContent,
      score: c.querySelector('.result-score-value').textContent,
    })),
  );
}

describe('search page', () => {
  let inst;
  let server;
  let browser;

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    server = await startServer(inst);
    const folder = path.join(inst.root, 'harbour');
    fs.mkdirSync(folder);
    for (const [name, body] of Object.entries(FILES)) fs.writeFileSync(path.join(folder, name), body);
    const client = await connectClient(inst.base, 'e2e-search');
    const ingest = await client.callTool({ name: 'ingest_documents_directory', arguments: { directory_path: folder } });
    assert.notEqual(ingest.isError, true, toolText(ingest));
    // Ingestion runs in the background: wait until both collections answer with every file.
    for (let i = 0; ; i++) {
      const code = toolText(await client.callTool({ name: 'search_code', arguments: { query: 'tidewarden' } }));
      const docs = toolText(
        await client.callTool({ name: 'search_documents', arguments: { query: 'tidewarden', top_k: 10 } }),
      );
      const pasted = toolText(await client.callTool({ name: 'search_documents', arguments: { query: 'pasted' } }));
      if (/beacon\.go/.test(code) && /scanner\.py/.test(code) && docs.includes(QUOTED_NAME) && /pasted\.md/.test(pasted)) {
        break;
      }
      assert.ok(i < 150, `the folder was never fully indexed:\n${code}\n${docs}`);
      await sleep(200);
    }
    await client.close();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('a document search and a code search with a language filter mark the query word', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    // htmx reports a missing indicator element on the console, not as a script error.
    const consoleErrors = [];
    page.on('console', (m) => {
      // Failed loads (the cut web-font link) are counted in problems.failed already.
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) consoleErrors.push(m.text());
    });
    await openSearch(page, `${inst.base}/ui/search`);
    assert.equal(await page.title(), 'Search - Velmo');
    await page.getByRole('heading', { name: 'Enter a query to search' }).waitFor();

    // While the request runs the button is disabled and shows its second label.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/ui/search', async (route) => {
      await held;
      await route.continue();
    });
    await page.fill('#query', 'tidewarden');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    const submit = page.locator('button[type=submit]');
    await page.waitForFunction(() => document.querySelector('button[type=submit]').disabled);
    assert.equal(await submit.locator('.btn-spinner').isVisible(), true);
    assert.equal(await submit.locator('.btn-text').isVisible(), false);
    release();
    await page.locator('.result-card').first().waitFor();
    await page.unroute('**/ui/search');
    // htmx enables the button again once the swap has settled, a moment after the cards show.
    await page.waitForFunction(() => !document.querySelector('button[type=submit]').disabled);
    assert.equal(await submit.isDisabled(), false);
    const docs = (await cardsOnScreen(page)).map((c) => c.fileName).sort();
    assert.deepEqual(docs, [QUOTED_NAME, 'harbour.md', 'tides.txt'].sort());
    const marks = await page.locator('.snippet-text mark.highlight').allTextContents();
    assert.ok(marks.includes('tidewarden') && marks.includes('Tidewarden'), marks.join());
    assert.equal(await page.locator('.metadata-tag-type').first().textContent(), 'Document');

    // Code, only Python: the Go file drops out; Prism colours the block and keeps the marks.
    await page.getByRole('button', { name: 'Code', exact: true }).click();
    assert.match(await page.getByRole('button', { name: 'Code', exact: true }).getAttribute('class'), /toggle-active/);
    await page.selectOption('#language', 'python');
    await search(page, 'tidewarden');
    assert.deepEqual((await cardsOnScreen(page)).map((c) => c.fileName), ['scanner.py']);
    const code = page.locator('.result-snippet code.language-python');
    await code.locator('.token').first().waitFor();
    assert.deepEqual(await code.locator('mark.highlight').allTextContents(), ['tidewarden', 'tidewarden']);
    assert.equal(await page.locator('.metadata-tag-type').textContent(), 'Code');
    assert.equal(await page.locator('.query-text').textContent(), '"tidewarden"');

    // The filters fold away and come back.
    await page.getByRole('button', { name: 'Advanced Filters' }).click();
    await page.locator('#top_k').waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: 'Advanced Filters' }).click();
    await page.locator('#top_k').waitFor({ state: 'visible' });
    assert.deepEqual(consoleErrors, []);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('"Broad" (0.0) shows the loose matches the default hides; a top_k of 200 is asked as 100', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await openSearch(page, `${inst.base}/ui/search`);
    // At the page's default (0.40) only the passage holding both words is close enough.
    await search(page, 'tidewarden water');
    assert.deepEqual((await cardsOnScreen(page)).map((c) => c.fileName), ['tides.txt']);
    await page.locator('#score_threshold').evaluate((slider) => {
      slider.value = '0';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.locator('.threshold-hint', { hasText: 'Broad' }).waitFor();
    await search(page, 'tidewarden water');
    const broad = await cardsOnScreen(page);
    assert.deepEqual(broad.map((c) => c.fileName).sort(), [QUOTED_NAME, 'harbour.md', 'tides.txt'].sort());
    assert.ok(broad.some((c) => parseFloat(c.score) < 40), JSON.stringify(broad));
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();

    // An edited form asking for more than the backend gives gets as many as there are.
    const res = await rawRequest(inst.base, 'POST', '/ui/search', {
      Origin: inst.base,
      'Content-Type': 'application/x-www-form-urlencoded',
    }, 'type=documents&query=tidewarden&top_k=200&score_threshold=0');
    assert.equal(res.status, 200);
    assert.doesNotMatch(res.body, /Search error|top_k must be/);
    assert.match(res.body, /Found <strong>3<\/strong> results/);
  });

  test('a script as the query and in a snippet is shown as text and runs nothing', async () => {
    const { page, problems, context } = await openPage(browser, NARROW);
    const dialogs = [];
    page.on('dialog', async (d) => {
      dialogs.push(d.message());
      await d.dismiss();
    });
    const hostile = '<script>alert(1)</script>';
    await openSearch(page, `${inst.base}/ui/search?q=${encodeURIComponent(hostile)}`);
    assert.equal(await page.inputValue('#query'), hostile);
    await search(page, hostile);
    assert.equal(await page.locator('.query-text').textContent(), `"${hostile}"`);
    await page.locator('.result-card', { hasText: 'pasted.md' }).waitFor();
    assert.match(await page.locator('.result-card', { hasText: 'pasted.md' }).locator('.snippet-text').textContent(), /<script>alert\(1\)<\/script>/);
    assert.equal(await page.locator('#search-results script').count(), 0);
    assert.deepEqual(dialogs, []);

    // Blanks only: the server refuses it in the results region.
    await page.fill('#query', '   ');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    await page.locator('#search-results', { hasText: 'Search query is required' }).waitFor();

    // Nothing on the narrow page is wider than the screen.
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= NARROW.width, `page is ${width}px wide`);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('recent searches are kept over a reload, re-run from their pill and stay cleared', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await openSearch(page, `${inst.base}/ui/search`);
    assert.equal(await page.locator('.recent-searches').isVisible(), false);
    await page.fill('#source', 'harbour');
    await search(page, 'tidewarden cargo');
    assert.deepEqual((await cardsOnScreen(page)).map((c) => c.fileName), ['harbour.md']);

    await page.reload();
    const pill = page.locator('.recent-pill');
    await pill.first().waitFor();
    assert.equal(await pill.count(), 1);
    assert.equal(await pill.locator('.recent-query').textContent(), 'tidewarden cargo');
    assert.equal(await pill.locator('.recent-type').textContent(), 'Docs');
    assert.equal(await pill.locator('.recent-age').textContent(), 'just now');

    // The pill opens the page pre-filled, searching nothing until asked.
    await pill.click();
    await page.waitForURL(/\/ui\/search\?q=tidewarden%20cargo&type=documents&source=harbour$/);
    await page.locator('.threshold-hint', { hasText: 'Balanced' }).waitFor();
    assert.equal(await page.inputValue('#query'), 'tidewarden cargo');
    assert.equal(await page.inputValue('#source'), 'harbour');
    await page.getByRole('heading', { name: 'Enter a query to search' }).waitFor();
    await search(page, await page.inputValue('#query'));
    assert.deepEqual((await cardsOnScreen(page)).map((c) => c.fileName), ['harbour.md']);

    // Cleared stays cleared: the next search on the same page stores only itself.
    await page.getByRole('button', { name: 'Clear History' }).click();
    await page.locator('.recent-searches').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), RECENT_KEY), null);
    await search(page, 'water');
    const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), RECENT_KEY));
    assert.deepEqual(stored.map((s) => [s.query, s.type, s.resultCount]), [['water', 'documents', 0]]);
    assert.deepEqual(stored[0].filters, { language: '', source: 'harbour', topK: 10, scoreThreshold: 0.4 });

    // At most ten, newest first; a record older than a week is neither shown nor kept.
    const old = { query: 'ancient', type: 'code', filters: {}, resultCount: 3, timestamp: Date.now() - 8 * 86400000 };
    await page.evaluate(([k, v]) => localStorage.setItem(k, JSON.stringify([v])), [RECENT_KEY, old]);
    await page.reload();
    await page.locator('.threshold-hint', { hasText: 'Balanced' }).waitFor();
    assert.equal(await page.locator('.recent-searches').isVisible(), false);
    const kept = await page.evaluate((k) => {
      const form = window.Alpine.$data(document.querySelector('.search-form-container'));
      for (let i = 1; i <= 11; i++) form.saveSearch(`q${i}`, 'code', { language: 'go' });
      return JSON.parse(localStorage.getItem(k)).map((s) => s.query);
    }, RECENT_KEY);
    assert.deepEqual(kept, ['q11', 'q10', 'q9', 'q8', 'q7', 'q6', 'q5', 'q4', 'q3', 'q2']);
    await page.reload();
    await page.locator('.recent-pill').first().waitFor();
    assert.equal(await page.locator('.recent-pill').count(), 10);
    assert.equal(await page.locator('.recent-pill .recent-type').first().textContent(), 'Code');
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('the JSON and CSV exports hold the results on screen', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP, { acceptDownloads: true });
    await openSearch(page, `${inst.base}/ui/search`);
    await search(page, 'tidewarden');
    const cards = await cardsOnScreen(page);
    assert.equal(cards.length, 3);

    const jsonDownload = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Export JSON' }).click();
    const json = await jsonDownload;
    assert.match(json.suggestedFilename(), /^velmo-search-\d+\.json$/);
    const data = JSON.parse(fs.readFileSync(await json.path(), 'utf8'));
    assert.equal(data.query, 'tidewarden');
    assert.equal(data.type, 'documents');
    assert.deepEqual(data.filters, { topK: 10, scoreThreshold: 0.4, language: '', source: '' });
    assert.ok(!Number.isNaN(Date.parse(data.timestamp)));
    assert.deepEqual(
      data.results.map((r) => ({ fileName: r.fileName, filePath: r.filePath, score: `${(r.score * 100).toFixed(1)}%` })),
      cards,
    );
    // The snippet as shown: escaped text with the marks ("&" makes the escaping visible).
    const harbour = data.results.find((r) => r.fileName === 'harbour.md');
    const shown = await page.locator('.result-card', { hasText: 'harbour.md' }).locator('.snippet-text').innerHTML();
    assert.equal(harbour.snippet, shown);
    assert.match(harbour.snippet, /&amp; cargo/);
    assert.match(harbour.snippet, /<mark class="highlight">Tidewarden<\/mark>/);
    await page.locator('.toast', { hasText: 'Exported to JSON' }).waitFor();

    const csvDownload = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Export CSV' }).click();
    const csv = await csvDownload;
    assert.match(csv.suggestedFilename(), /^velmo-search-\d+\.csv$/);
    const text = fs.readFileSync(await csv.path(), 'utf8');
    // Every cell quoted; the quote in the file name doubled.
    assert.ok(text.startsWith('"File Name","File Path","Score","Type","Language","Source","Snippet"\n'), text);
    assert.ok(text.includes('"say ""hi"", tidewarden.md"'), text);
    const rows = parseCSV(text);
    assert.equal(rows.length, cards.length + 1);
    assert.deepEqual(
      rows.slice(1).map((r) => ({ fileName: r[0], filePath: r[1], score: r[2] })),
      cards,
    );
    for (const r of rows.slice(1)) {
      assert.equal(r.length, 7);
      assert.equal(r[3], 'Document');
      assert.equal(r[5], 'harbour');
      assert.ok([...r[6]].length <= 200);
    }
    await page.locator('.toast', { hasText: 'Exported to CSV' }).waitFor();
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });
});

describe('search export of cells that look like formulas', () => {
  let inst;
  let server;
  let browser;

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    server = await startServer(inst);
    const folder = path.join(inst.root, 'ledger');
    fs.mkdirSync(folder);
    for (const [name, body] of Object.entries(FORMULA_FILES)) fs.writeFileSync(path.join(folder, name), body);
    const client = await connectClient(inst.base, 'e2e-search-csv');
    const ingest = await client.callTool({
      name: 'ingest_documents_directory',
      arguments: { directory_path: folder, sync: true },
    });
    assert.notEqual(ingest.isError, true, toolText(ingest));
    await client.close();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('a CSV cell that a spreadsheet would run as a formula starts with a single quote', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP, { acceptDownloads: true });
    await openSearch(page, `${inst.base}/ui/search`);
    await search(page, 'quayside');
    assert.deepEqual((await cardsOnScreen(page)).map((c) => c.fileName).sort(), [...FORMULA_NAMES].sort());

    const exported = async () => {
      const download = page.waitForEvent('download');
      await page.getByRole('button', { name: 'Export CSV' }).click();
      return parseCSV(fs.readFileSync(await (await download).path(), 'utf8'));
    };
    const rows = await exported();
    const byName = new Map(rows.slice(1).map((r) => [r[0], r]));
    for (const name of FORMULA_NAMES) {
      const row = byName.get(`'${name}`);
      assert.ok(row, `no row for '${name}: ${rows.map((r) => r[0]).join(' | ')}`);
      // The path starts with "/": left as it is.
      assert.match(row[1], new RegExp(`^/.*/${name.replace(/[+]/g, '\\+')}$`));
      assert.equal(row[3], 'Document');
    }
    assert.match(byName.get("'=cmd.md")[6], /^'=HYPERLINK\(/);
    assert.match(byName.get("'+sum.md")[6], /^The /);

    // A tab or a carriage return at the start, in any column, is guarded the same way.
    await page.evaluate(() => {
      const state = window.Alpine.$data(document.querySelector('#search-results .search-results'));
      state.results = [
        { fileName: '\tx.md', filePath: '\r/y.md', score: 0.5, language: '-lang', source: '@src', snippet: '+1', isCode: false },
      ];
    });
    const [, guarded] = await exported();
    assert.deepEqual(guarded, ["'\tx.md", "'\r/y.md", '50.0%', 'Document', "'-lang", "'@src", "'+1"]);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });
});

describe('a search whose tab is closed', () => {
  // The stand-in waits this long before it searches, unless its caller goes first.
  const DELAY_MS = 20000;
  let inst;
  let server;
  let browser;

  before(async () => {
    inst = await makeInstallation([`VELMO_STANDIN_SEARCH_DELAY_MS=${DELAY_MS}`]);
    server = await startServer(inst);
    await standinLogLine(inst, 'Velmo backend listening on');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('cancels its backend call at once instead of letting it run to the end', async () => {
    const { page, context } = await openPage(browser, DESKTOP);
    await openSearch(page, `${inst.base}/ui/search`);
    await page.fill('#query', 'anything');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    await standinLogLine(inst, 'Search in documents waits');
    const closed = Date.now();
    await context.close();
    const line = await standinLogLine(inst, 'Search in documents cancelled by its caller after');
    assert.ok(Date.now() - closed < DELAY_MS / 2, line);
    assert.ok(Number(/after (\d+) ms/.exec(line)[1]) < DELAY_MS / 2, line);
  });
});
