// What the server and its console say, checked against what is so, in Chromium against the real
// server and the stand-in backend (a keyword index, no embedding model, no vector store): the
// start banner's pages, the search and ingest pages' account of a query and a file (taken from
// what the backend reports, as the dashboard's card is), the stand-in's own log, the upload
// notice once its job has ended, and the documents page's Files tab address and source filter.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import { connectClient, makeInstallation, startServer, stopServer, toolUntil } from './installation.mjs';

// Words that describe a vector search, which this backend does not do.
const VECTOR_WORDS = /embed|cosine|vector|Qdrant/i;

describe('console texts', () => {
  let inst;
  let server;
  let browser;
  let files;

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    server = await startServer(inst, [], { stdout: true });
    files = path.join(inst.root, 'fixtures');
    for (const [source, names] of [['kept', ['kept-1.md', 'kept-2.md']], ['doomed', ['doomed-1.md']]]) {
      fs.mkdirSync(path.join(files, source), { recursive: true });
      for (const name of names) {
        fs.writeFileSync(path.join(files, source, name), `# ${name}\n\nThe ${name.replace(/\W/g, '')} note.\n`);
      }
    }
    fs.writeFileSync(path.join(files, 'upload.md'), '# Upload\n\nThe wrenfallow paragraph.\n');
    const client = await connectClient(inst.base, 'e2e-texts');
    try {
      for (const source of ['kept', 'doomed']) {
        const res = await client.callTool({
          name: 'ingest_documents_directory',
          arguments: { directory_path: path.join(files, source), source, sync: true },
        });
        assert.notEqual(res.isError, true, JSON.stringify(res.content));
      }
    } finally {
      await client.close();
    }
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  test('the start banner lists pages that answer themselves, and nothing about other systems', async () => {
    const listed = [...server.stdout.matchAll(/^ {2}([A-Za-z ]+):\s+(http:\/\/\S+)$/gm)].map((m) => [m[1], m[2]]);
    assert.deepEqual(
      listed.map(([label]) => label),
      ['Dashboard', 'Search', 'Ingest', 'Documents', 'MCP setup', 'Status'],
      server.stdout,
    );
    for (const [label, address] of listed) {
      const res = await fetch(address, { redirect: 'manual' });
      await res.text();
      assert.equal(res.status, 200, `${label}: ${address}`);
    }
    assert.doesNotMatch(server.stdout, /Windows|\.exe|cross-platform/);
  });

  test('search and ingest pages say what the running backend does with a query and a file', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/`);
    const model = (await page.locator('.stat-value-model').textContent()).trim();
    assert.match(model, /BM25/);

    await page.goto(`${inst.base}/ui/search`);
    const texts = {
      subtitle: await page.locator('.page-subtitle').textContent(),
      notice: await page.locator('.rag-notice').textContent(),
      hint: await page.locator('#query + .form-hint').textContent(),
      empty: await page.locator('.search-empty-state .empty-state-message').textContent(),
    };
    assert.equal(texts.subtitle, 'Raw keyword retrieval — no LLM or NLP in the loop');
    assert.ok(texts.notice.includes(`ranked by the backend's ${model}.`), texts.notice);
    assert.ok(texts.empty.includes(`ranked by ${model}.`), texts.empty);
    for (const [where, text] of Object.entries(texts)) {
      // The backend's own words name the embedding model it does not have; ours claim nothing.
      assert.doesNotMatch(text.replace(model, ''), VECTOR_WORDS, `${where}: ${text}`);
    }

    await page.goto(`${inst.base}/ui/ingest`);
    const help = page.locator('.help-part', { hasText: 'What happens during ingestion?' });
    const steps = await help.locator('li').allTextContents();
    assert.equal(steps[1], `Each chunk's words go into the backend's full-text index (${model})`);
    assert.equal(steps[2], 'Nothing is embedded: search matches the words of your query');
    assert.doesNotMatch((await help.textContent()).replace(model, ''), /Qdrant|embedded using|vector database/);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('the upload notice points at Active Jobs only while its job runs; the backend logs what it did', async () => {
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/ingest`);
    const upload = page.locator('form.ingest-form').first();
    await page.locator('#file').setInputFiles(path.join(files, 'upload.md'));
    await upload.getByRole('button', { name: /Upload and Ingest/ }).click();
    const notice = page.locator('#file-ingest-result .ingest-started-notice');
    await notice.getByText('Ingestion started for upload.md — see Active Jobs above for progress.').waitFor();

    // Once a refresh of the list has no running job, the notice says the job has ended.
    await notice
      .getByText('Ingestion of upload.md has ended — see its outcome above.')
      .waitFor({ timeout: 20000 });
    assert.equal(await notice.getByText(/see Active Jobs above/).isVisible(), false);
    assert.equal(await page.locator('#active-jobs-container .active-jobs-running').count(), 0);
    await page.locator('#active-jobs-container .progress-container', { hasText: 'upload.md' }).waitFor();

    const log = fs.readFileSync(path.join(inst.root, 'logs', 'velmo-python.log'), 'utf8');
    assert.match(log, /Indexing chunks: chunks=\d+/);
    assert.match(log, /Index insert complete: chunks=\d+/);
    assert.doesNotMatch(log, /Generating embeddings|Embeddings complete|Qdrant insert/);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('no page or tool promises a vector store this backend lacks; the server card is Velmo\'s', async () => {
    // The pages as served (Alpine's texts included), the ingest page with the upload's card.
    const pages = {};
    for (const address of ['/ui/', '/ui/search', '/ui/ingest', '/ui/documents?tab=files', '/ui/status']) {
      const res = await fetch(`${inst.base}${address}`);
      pages[address] = (await res.text()).replace(/SQLite FTS5 BM25 full-text ranking \(no embedding model\)/g, '');
    }
    const promises = /Qdrant|GraphRAG|vector database|semantic|Go Server|>Embed</i;
    for (const [address, html] of Object.entries(pages)) {
      assert.doesNotMatch(html, promises, `${address}: ${html.match(promises)?.[0]}`);
    }
    assert.match(pages['/ui/status'], /<h3>Velmo Server<\/h3>/);
    assert.match(pages['/ui/status'], /<h3>Search index<\/h3>/);
    assert.match(pages['/ui/ingest'], />Index</);
    assert.match(pages['/ui/documents?tab=files'], /chunks<\/span> from the search index\./);
    assert.match(pages['/ui/search'], /'Strict — passages that hold nearly all of the query\\&#39;s words'/);

    const client = await connectClient(inst.base, 'e2e-texts-tools');
    try {
      const { tools } = await client.listTools();
      const said = tools
        .flatMap((t) => [t.description, ...Object.values(t.inputSchema.properties ?? {}).map((p) => p.description)])
        .join('\n');
      assert.doesNotMatch(said, /semantic|Qdrant|GraphRAG|by meaning/i, said);
      const search = tools.find((t) => t.name === 'search_documents').description;
      assert.match(search, /ranked by the backend's SQLite FTS5 BM25/);
    } finally {
      await client.close();
    }
  });

  test('the Files tab opens from its address; its source filter drops a source whose last file went', async () => {
    for (const viewport of [DESKTOP, NARROW]) {
      const { page, context } = await openPage(browser, viewport);
      await page.goto(`${inst.base}/ui/documents?tab=files`);
      await page.locator('#documents-results .doc-summary-text').waitFor();
      assert.equal(await page.getByRole('tab', { name: 'Files' }).getAttribute('aria-selected'), 'true');
      assert.equal(await page.locator('.source-card').first().isVisible(), false);
      await context.close();
    }

    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/documents?tab=files`);
    const offered = () => page.locator('#doc-source-filter option').allTextContents();
    const before = await offered();
    assert.ok(before.includes('doomed') && before.includes('kept'), JSON.stringify(before));

    const row = page.locator('.doc-row', { hasText: 'doomed-1.md' });
    await row.locator('.doc-delete-btn').click();
    const confirm = page.locator('.confirm-dialog[aria-labelledby=doc-confirm-title]');
    await confirm.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.locator('.toast-message', { hasText: 'Document deleted' }).waitFor();
    await page.waitForFunction(
      () => ![...document.querySelectorAll('#doc-source-filter option')].some((o) => o.value === 'doomed'),
    );
    assert.ok((await offered()).includes('kept'));
    // The refreshed filter still filters.
    await page.locator('#doc-source-filter').selectOption('kept');
    await page.locator('#documents-results .doc-summary-text', { hasText: 'of 2 documents' }).waitFor();
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });
});
