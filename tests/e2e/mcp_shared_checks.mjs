// What every transport must give an MCP client, checked through the official SDK client.
import assert from 'node:assert/strict';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

export async function checkInitialize(client) {
  assert.deepEqual(client.getServerVersion(), { name: 'velmo-sample', version: 'v0.0.1' });
  const caps = client.getServerCapabilities();
  assert.ok(caps.tools, 'tools capability');
  assert.ok(caps.resources, 'resources capability');
  assert.equal(client.getInstructions(), 'A server for client tests.');
}

export async function checkToolsList(client) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['echo', 'add', 'sleep', 'fail']);
  const echo = tools[0];
  assert.equal(echo.description, 'Repeats a text.');
  assert.deepEqual(echo.inputSchema, {
    type: 'object',
    properties: {
      text: { type: 'string', description: 'Text to repeat' },
      times: { type: 'integer', description: 'How many times (default 1)' },
    },
    required: ['text'],
  });
}

export async function checkCalls(client) {
  const echo = await client.callTool({ name: 'echo', arguments: { text: 'ab', times: 3 } });
  assert.deepEqual(echo.content, [{ type: 'text', text: 'ababab' }]);
  assert.equal(echo.isError, false);

  const add = await client.callTool({ name: 'add', arguments: { a: 2, b: 0.5 } });
  assert.deepEqual(add.structuredContent, { sum: 2.5 });
  assert.equal(add.content[0].text, '2.5');

  const fail = await client.callTool({ name: 'fail', arguments: { reason: 'backend down' } });
  assert.equal(fail.isError, true);
  assert.equal(fail.content[0].text, 'Error: backend down');
}

// Arguments that do not fit the schema are refused as a protocol error naming the property.
export async function checkRefusedCalls(client) {
  const cases = [
    [{ name: 'echo', arguments: {} }, 'text'],
    [{ name: 'echo', arguments: { text: 'x', times: 'many' } }, 'times'],
    [{ name: 'add', arguments: { a: 1, b: true } }, 'b'],
    [{ name: 'echo', arguments: { text: 'x', times: 1.5 } }, 'times'],
    [{ name: 'no_such_tool', arguments: {} }, 'no_such_tool'],
  ];
  for (const [params, property] of cases) {
    await assert.rejects(client.callTool(params), (err) => {
      assert.ok(err instanceof McpError, `${JSON.stringify(params)}: ${err}`);
      assert.equal(err.code, -32602);
      assert.match(err.message, new RegExp(property));
      return true;
    });
  }
}

export async function checkResources(client) {
  const { resources } = await client.listResources();
  assert.deepEqual(resources, []);
  const { resourceTemplates } = await client.listResourceTemplates();
  assert.deepEqual(resourceTemplates, [
    {
      uriTemplate: 'resource://resources/{path}',
      name: 'resources',
      description: 'Markdown resources from the resources directory.',
      mimeType: 'text/markdown',
    },
  ]);
  const read = await client.readResource({ uri: 'resource://resources/guides/setup.md' });
  assert.deepEqual(read.contents, [
    { uri: 'resource://resources/guides/setup.md', mimeType: 'text/markdown', text: '# Setup\n\nRun it.\n' },
  ]);
  const missing = 'resource://resources/../secret.md';
  await assert.rejects(client.readResource({ uri: missing }), (err) => {
    assert.ok(err instanceof McpError);
    assert.equal(err.code, -32002);
    assert.deepEqual(err.data, { uri: missing });
    return true;
  });
}

// A call aborted by the client is cancelled on the server, and the session goes on.
export async function checkCancellation(client) {
  const controller = new AbortController();
  const slow = client.callTool({ name: 'sleep', arguments: { ms: 60000 } }, undefined, {
    signal: controller.signal,
  });
  setTimeout(() => controller.abort('test'), 100);
  await assert.rejects(slow);
  const echo = await client.callTool({ name: 'echo', arguments: { text: 'after' } });
  assert.equal(echo.content[0].text, 'after');
}

// Every check above, in order, on one connected client.
export async function checkAll(client) {
  await checkInitialize(client);
  await checkToolsList(client);
  await checkCalls(client);
  await checkRefusedCalls(client);
  await checkResources(client);
  await checkCancellation(client);
}
