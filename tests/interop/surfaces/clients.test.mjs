// The official MCP SDK client (over `ruvo serve --stdio` and over streamable HTTP) and the
// official OpenAI client library, against the running service.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import OpenAI from 'openai';

import { FakeModel, RUVO, Service, waitFor } from './harness.mjs';

const model = new FakeModel();
const service = new Service(model);

before(async () => {
  await model.start();
  await service.start();
});

after(async () => {
  const exit = await service.stop();
  await model.stop();
  assert.ok(exit, 'the service did not stop within 60 s of SIGTERM');
  assert.equal(exit.code, 0, service.log);
});

const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

// Lists and calls the three tools through a connected MCP client.
async function exercise(client) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['ruvo_context', 'ruvo_ask', 'ruvo_recall']);
  assert.deepEqual(tools[1].inputSchema.required, ['question']);
  assert.equal(client.getServerVersion().name, 'ruvo');

  const asked = await client.callTool({ name: 'ruvo_ask', arguments: { question: 'Who is there?' } });
  assert.equal(asked.isError, undefined);
  assert.equal(text(asked), 'Hello from the model.');

  const blank = await client.callTool({ name: 'ruvo_ask', arguments: { question: '   ' } });
  assert.equal(blank.isError, true);
  assert.equal(text(blank), 'question is required');

  const recalled = await client.callTool({ name: 'ruvo_recall', arguments: { query: 'who is there' } });
  assert.equal(recalled.isError, undefined, text(recalled));
  assert.ok('hits' in JSON.parse(text(recalled)), text(recalled));

  // The context store publishes its first snapshot shortly after start (with its errors, as no
  // jux program is there).
  const snapshot = await waitFor('a context snapshot', async () => {
    const r = await client.callTool({ name: 'ruvo_context', arguments: {} });
    return r.isError ? undefined : JSON.parse(text(r));
  });
  assert.ok('foreground' in snapshot);
}

describe('MCP SDK client', () => {
  test('over stdio through ruvo serve --stdio', async () => {
    const transport = new StdioClientTransport({
      command: RUVO, args: ['serve', '--stdio'], env: service.env(), stderr: 'pipe',
    });
    const client = new Client({ name: 'interop', version: '1.0.0' });
    await client.connect(transport);
    try {
      await exercise(client);
    } finally {
      await client.close();
    }
  });

  test('over streamable HTTP with the bearer token', async () => {
    const transport = new StreamableHTTPClientTransport(new URL(`${service.base}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${service.token}` } },
    });
    const client = new Client({ name: 'interop', version: '1.0.0' });
    await client.connect(transport);
    try {
      assert.equal(transport.sessionId, undefined);  // stateless: no session
      await exercise(client);
    } finally {
      await client.close();
    }
  });

  test('over streamable HTTP with a wrong token is refused', async () => {
    const transport = new StreamableHTTPClientTransport(new URL(`${service.base}/mcp`), {
      requestInit: { headers: { Authorization: 'Bearer wrong' } },
    });
    const client = new Client({ name: 'interop', version: '1.0.0' });
    await assert.rejects(client.connect(transport), /401|invalid or missing bearer token/);
  });
});

describe('OpenAI client library', () => {
  const openai = () => new OpenAI({
    baseURL: `${service.base}/v1`, apiKey: service.token, maxRetries: 0,
  });

  test('lists the models', async () => {
    const ids = [];
    for await (const m of openai().models.list()) ids.push(m.id);
    assert.deepEqual(ids, ['ruvo']);
  });

  test('gets a whole completion', async () => {
    const c = await openai().chat.completions.create({
      model: 'ruvo',
      messages: [{ role: 'system', content: 'ignored' }, { role: 'user', content: 'Say hello' }],
    });
    assert.equal(c.object, 'chat.completion');
    assert.match(c.id, /^chatcmpl-\d+$/);
    assert.equal(c.model, 'ruvo');
    assert.equal(c.choices[0].message.content, 'Hello from the model.');
    assert.equal(c.choices[0].finish_reason, 'stop');
  });

  test('gets a streamed completion', async () => {
    const stream = await openai().chat.completions.create({
      model: 'ruvo', stream: true, messages: [{ role: 'user', content: 'Say hello' }],
    });
    const pieces = [];
    let finish = null;
    for await (const chunk of stream) {
      const choice = chunk.choices[0];
      if (choice.delta.content) pieces.push(choice.delta.content);
      if (choice.finish_reason) finish = choice.finish_reason;
    }
    assert.ok(pieces.length > 1, 'the answer arrives in pieces');
    assert.equal(pieces.join(''), 'Hello from the model.');
    assert.equal(finish, 'stop');
  });

  test('an unknown model and a wrong key get their errors', async () => {
    await assert.rejects(
      openai().chat.completions.create({ model: 'gpt-4o', messages: [{ role: 'user', content: 'x' }] }),
      (err) => err instanceof OpenAI.BadRequestError &&
        err.error?.message === 'unknown model or no user message');
    const wrong = new OpenAI({ baseURL: `${service.base}/v1`, apiKey: 'wrong', maxRetries: 0 });
    await assert.rejects(wrong.models.list(), (err) => err instanceof OpenAI.AuthenticationError &&
      err.status === 401 && err.error?.type === 'authentication_error' &&
      err.error?.message === 'invalid or missing bearer token');
  });
});

describe('bearer check', () => {
  test('missing or wrong tokens get the 401 body on both surfaces', async () => {
    for (const p of ['/mcp', '/v1/models', '/v1/chat/completions', '/elsewhere']) {
      for (const auth of [undefined, 'Bearer wrong', `bearer ${service.token}`, service.token]) {
        const r = await fetch(`${service.base}${p}`, {
          method: p === '/v1/models' ? 'GET' : 'POST',
          headers: auth ? { Authorization: auth } : {},
        });
        assert.equal(r.status, 401, `${p} ${auth}`);
        assert.equal(r.headers.get('www-authenticate'), 'Bearer');
        assert.equal(await r.text(),
          '{"error":{"message":"invalid or missing bearer token","type":"authentication_error"}}\n');
      }
    }
  });
});
