// The dashboard tells the truth from the first second: as soon as a search answers, the backend
// is "Online" there and "Running" on the Status page, without waiting for a health check (they
// are set ten minutes apart here, so none comes during the test).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { DESKTOP, launchBrowser, openPage } from './browser.mjs';
import { connectClient, makeInstallation, startServer, stopServer, toolText } from './installation.mjs';

test('the dashboard shows Online as soon as the first search answers', async () => {
  const inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http', 'PYTHON_HEALTH_CHECK_INTERVAL=10m']);
  const browser = await launchBrowser();
  let server;
  try {
    server = await startServer(inst);
    const client = await connectClient(inst.base, 'online-check');
    const result = await client.callTool({ name: 'search_documents', arguments: { query: 'anything' } });
    assert.ok(!result.isError, toolText(result));
    await client.close();

    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/`);
    // The store's own health port may take a moment more than the search; the backend does not.
    await page.locator('.status-text', { hasText: 'Online' }).waitFor({ timeout: 10000 });
    await page.getByText('Services running').waitFor({ timeout: 10000 });
    assert.doesNotMatch(await page.locator('body').textContent(), /Services offline/);

    await page.goto(`${inst.base}/ui/status`);
    const backend = page.locator('.service-status-card', { hasText: 'Python Service' });
    assert.equal(await backend.locator('.status-badge').textContent(), 'Running');
    assert.deepEqual(problems.errors, []);
    await context.close();
  } finally {
    await browser.close();
    if (server) await stopServer(server);
    inst.remove();
  }
});
