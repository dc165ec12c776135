// The MCP set-up page in Chromium against the real server: tabs, copy buttons, applying the
// entry to VS Code's settings (checked on disk, in the file's own order), a file with comments
// left alone, a failing apply, and a cross-site apply. The
// server's settings folders all point into the test's installation, never at the user's own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DESKTOP, NARROW, launchBrowser, openPage } from './browser.mjs';
import { makeInstallation, startServer, stopServer } from './installation.mjs';

describe('MCP set-up page', () => {
  let inst;
  let server;
  let browser;
  let appData;
  let program;

  before(async () => {
    inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
    appData = path.join(inst.root, 'appdata');
    const home = path.join(inst.root, 'home');
    server = await startServer(inst, [], {
      env: { APPDATA: appData, XDG_CONFIG_HOME: path.join(home, '.config'), HOME: home },
    });
    program = path.join(fs.realpathSync(inst.root), 'bin', 'velmo');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, server.stderr);
    inst?.remove();
  });

  const stdioPane = (page) => page.locator('.mcp-pane').filter({ hasText: 'Stdio transport launches' });
  const httpPane = (page) => page.locator('.mcp-pane').filter({ hasText: 'HTTP/SSE transport connects' });

  test('opens on the Stdio pane and the tabs switch, at both widths', async () => {
    for (const viewport of [DESKTOP, NARROW]) {
      const { page, problems, context } = await openPage(browser, viewport);
      await page.goto(`${inst.base}/ui/mcp`);
      assert.equal(await page.title(), 'MCP Connect - Velmo');
      await stdioPane(page).waitFor();
      assert.equal(await httpPane(page).isVisible(), false);
      assert.equal(await page.locator('.mcp-transport-badge').textContent(), 'http');

      await page.getByRole('button', { name: 'HTTP / SSE' }).click();
      await httpPane(page).waitFor();
      assert.equal(await stdioPane(page).isVisible(), false);
      assert.match(await page.getByRole('button', { name: 'HTTP / SSE' }).getAttribute('class'), /mcp-tab-active/);
      assert.doesNotMatch(await page.getByRole('button', { name: 'Stdio', exact: true }).getAttribute('class'), /mcp-tab-active/);
      await page.getByRole('button', { name: 'Stdio', exact: true }).click();
      await stdioPane(page).waitFor();
      assert.equal(await httpPane(page).isVisible(), false);

      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `page is ${width}px wide at ${viewport.width}px`);
      assert.deepEqual(problems, { errors: [], failed: [] });
      await context.close();
    }
  });

  test('the copy buttons put the exact text on the clipboard', async () => {
    const { page, context } = await openPage(browser, DESKTOP);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: inst.base });
    await page.goto(`${inst.base}/ui/mcp`);
    for (const [target, want] of [
      ['#mcp-http-url', `${inst.base}/mcp`],
      ['#mcp-stdio-cmd', `${program} --transport stdio`],
    ]) {
      await page.evaluate(() => navigator.clipboard.writeText('before'));
      await page.locator(`.copy-trigger[data-copy-target="${target}"]`).click();
      await page.waitForFunction(async () => (await navigator.clipboard.readText()) !== 'before');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), want);
    }
    await context.close();
  });

  test('"Add to VS Code" for stdio writes the settings, folds its card and shows a toast', async () => {
    const file = path.join(appData, 'Code', 'User', 'settings.json');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    // Members in no sorted order: the file keeps its own.
    fs.writeFileSync(
      file,
      '{"workbench.colorTheme": "Dark", "mcp": {"servers": {"other": {"url": "http://x"}}, "inputs": []}, "editor.tabSize": 2}',
    );
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/mcp`);
    const pane = stdioPane(page);
    const card = pane.locator('.mcp-client-card').filter({ hasText: 'VS Code' });
    await card.locator('pre.mcp-code').waitFor();

    await card.getByRole('button', { name: 'Add to VS Code' }).click();
    const result = page.locator('#apply-vscode-stdio-result .apply-result.apply-ok');
    await result.waitFor();
    assert.equal(await result.textContent(), 'Done! Reload VS Code window to activate.');
    await page.locator('.toast-success', { hasText: 'Configuration applied' }).waitFor();
    await card.locator('pre.mcp-code').waitFor({ state: 'hidden' });
    // The other cards keep their snippets.
    assert.equal(await pane.locator('.mcp-client-card').filter({ hasText: 'Claude Desktop' }).locator('pre.mcp-code').isVisible(), true);

    // Compared as text, so the order of every object's members counts.
    assert.equal(
      JSON.stringify(JSON.parse(fs.readFileSync(file, 'utf8'))),
      JSON.stringify({
        'workbench.colorTheme': 'Dark',
        mcp: {
          servers: {
            other: { url: 'http://x' },
            velmo: { type: 'stdio', command: program, args: ['--transport', 'stdio'] },
          },
          inputs: [],
        },
        'editor.tabSize': 2,
      }),
    );
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
  });

  test('"Add to Claude Desktop" leaves a file with comments alone and shows the entry to paste', async () => {
    const file = path.join(appData, 'Claude', 'claude_desktop_config.json');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const before = '{\n  // my servers\n  "mcpServers": {\n    "other": { "url": "http://x" }, /* keep */\n  },\n}\n';
    fs.writeFileSync(file, before);
    const { page, problems, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/mcp`);
    await page.getByRole('button', { name: 'HTTP / SSE' }).click();
    const card = httpPane(page).locator('.mcp-client-card').filter({ hasText: 'Claude Desktop' });
    await card.getByRole('button', { name: 'Add to Claude Desktop' }).click();
    const place = page.locator('#apply-claude-http-result');
    const said = place.locator('.apply-result');
    await said.waitFor();
    assert.equal(
      await said.textContent(),
      `${file} has comments, which Velmo does not rewrite: the file is left as it was. Add this entry to it by hand:`,
    );
    assert.deepEqual(JSON.parse(await place.locator('pre code').textContent()), {
      mcpServers: { velmo: { url: `${inst.base}/mcp` } },
    });
    await page.locator('.toast-warning', { hasText: 'has comments' }).waitFor();
    assert.doesNotMatch(await place.textContent(), /corrupted/);
    // Not applied: the card keeps its snippet too.
    assert.equal(await card.locator('pre.mcp-code').first().isVisible(), true);
    assert.equal(fs.readFileSync(file, 'utf8'), before);
    assert.deepEqual(problems, { errors: [], failed: [] });
    await context.close();
    fs.rmSync(path.dirname(file), { recursive: true });
  });

  test('a failing apply shows the error and leaves its card open', async () => {
    // A file stands where Claude Desktop's folder belongs.
    fs.mkdirSync(appData, { recursive: true });
    fs.writeFileSync(path.join(appData, 'Claude'), 'in the way');
    const { page, context } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/mcp`);
    const card = stdioPane(page).locator('.mcp-client-card').filter({ hasText: 'Claude Desktop' });
    await card.getByRole('button', { name: 'Add to Claude Desktop' }).click();
    const error = page.locator('#apply-claude-stdio-result .apply-result.apply-err');
    await error.waitFor();
    assert.match(await error.textContent(), /^could not create config directory: mkdir .*Claude: Not a directory$/);
    await page.locator('.toast-error', { hasText: 'could not create config directory' }).waitFor();
    assert.equal(await card.locator('pre.mcp-code').isVisible(), true);
    assert.equal(fs.readFileSync(path.join(appData, 'Claude'), 'utf8'), 'in the way');
    fs.rmSync(path.join(appData, 'Claude'));
    await context.close();
  });

  test('an apply from another site is refused and the file kept', async () => {
    const file = path.join(appData, 'Code', 'User', 'settings.json');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '{"mine": true}');
    const res = await fetch(`${inst.base}/ui/mcp/apply-vscode?transport=stdio`, {
      method: 'POST',
      headers: { Origin: 'http://evil.example' },
    });
    assert.equal(res.status, 403);
    await res.text();
    assert.equal(fs.readFileSync(file, 'utf8'), '{"mine": true}');
  });
});

// On Linux the buttons write below XDG_CONFIG_HOME (or ~/.config): each card names that very
// file first, and the file the button writes is the one shown.
test('the Claude Desktop and VS Code cards name the files their buttons write on this machine', async () => {
  const inst = await makeInstallation(['MCP_SERVER_TRANSPORT=http']);
  const xdg = path.join(inst.root, 'xdg config');
  const server = await startServer(inst, [], {
    env: { APPDATA: '', XDG_CONFIG_HOME: xdg, HOME: path.join(inst.root, 'home') },
  });
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, DESKTOP);
    await page.goto(`${inst.base}/ui/mcp`);
    const pane = page.locator('.mcp-pane').filter({ hasText: 'Stdio transport launches' });
    const claude = pane.locator('.mcp-client-card').filter({ hasText: 'Claude Desktop' });
    const vscode = pane.locator('.mcp-client-card').filter({ hasText: 'VS Code' });
    const claudeFile = path.join(xdg, 'Claude', 'claude_desktop_config.json');
    const vscodeFile = path.join(xdg, 'Code', 'User', 'settings.json');

    const places = (await claude.locator('.mcp-file-place').allInnerTexts()).join('\n');
    assert.deepEqual(places.split('\n'), [
      `This machine: ${claudeFile}`,
      'macOS: ~/Library/Application Support/Claude/claude_desktop_config.json',
      'Windows: %APPDATA%\\Claude\\claude_desktop_config.json',
    ]);
    assert.equal(await vscode.locator('.mcp-this-machine').textContent(), vscodeFile);

    // Folded after a success, each card still names the file it wrote.
    await claude.getByRole('button', { name: 'Add to Claude Desktop' }).click();
    await page.locator('#apply-claude-stdio-result .apply-ok').waitFor();
    await claude.locator('pre.mcp-code').waitFor({ state: 'hidden' });
    assert.equal(await claude.locator('.mcp-this-machine').isVisible(), true);
    assert.equal(await claude.locator('.mcp-this-machine').textContent(), claudeFile);
    await vscode.getByRole('button', { name: 'Add to VS Code' }).click();
    await page.locator('#apply-vscode-stdio-result .apply-ok').waitFor();
    await vscode.locator('pre.mcp-code').waitFor({ state: 'hidden' });
    assert.equal(await vscode.locator('.mcp-this-machine').isVisible(), true);
    assert.equal(await vscode.locator('.mcp-this-machine').textContent(), vscodeFile);
    assert.ok(JSON.parse(fs.readFileSync(claudeFile, 'utf8')).mcpServers.velmo);
    assert.ok(JSON.parse(fs.readFileSync(vscodeFile, 'utf8')).mcp.servers.velmo);
    assert.deepEqual(problems, { errors: [], failed: [] });
  } finally {
    await browser.close();
    assert.equal(await stopServer(server), 0, server.stderr);
    inst.remove();
  }
});
