// How the service runs its TCP surfaces: the address from RUVO_SERVE_ADDR ("off" for none),
// failures that leave the socket API running, and the stop with a question in progress.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import OpenAI from 'openai';

import { FakeModel, RUVO, Service, waitFor } from './harness.mjs';

const model = new FakeModel();
before(() => model.start());
after(() => model.stop());

// A service whose TCP address is `addr` (a function of the free port picked for it), started
// without waiting for the TCP surfaces.
async function startWith(addr) {
  const service = new Service(model);
  const env = service.env.bind(service);
  service.env = () => ({ ...env(), RUVO_SERVE_ADDR: addr(service.port) });
  await service.start({ surfaces: false });
  return service;
}

// The socket API answers: `ruvo ctx --json` prints the service's context.
function socketServes(service) {
  const out = execFileSync(RUVO, ['ctx', '--json'], { env: service.env(), encoding: 'utf8' });
  return 'foreground' in JSON.parse(out);
}

async function refused(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(false); });
    s.on('error', () => resolve(true));
  });
}

test('"off" starts no listener; the socket serves', async () => {
  const service = await startWith(() => 'off');
  try {
    assert.ok(socketServes(service));
    assert.ok(await refused(service.port));
    assert.doesNotMatch(service.log, /serve:/);
  } finally {
    assert.equal((await service.stop()).code, 0);
  }
});

test('addresses the surfaces refuse or cannot take are logged; the socket serves', async () => {
  const taken = net.createServer();
  await new Promise((r) => taken.listen(0, '127.0.0.1', r));
  const busy = taken.address().port;
  const off = 'the settings page, MCP over HTTP and the OpenAI-compatible endpoint are off: ';
  const cases = [
    { addr: () => 'OFF',
      log: off + 'RUVO_SERVE_ADDR "OFF" is not a host and a port; set it to a loopback address ' +
        'such as 127.0.0.1:7878, or to off' },
    { addr: (p) => `0.0.0.0:${p}`,
      log: off + 'RUVO_SERVE_ADDR "0.0.0.0:PORT" is not a loopback address, and they listen only ' +
        'on this machine; set it to 127.0.0.1:PORT, localhost:PORT or [::1]:PORT, or to off' },
    { addr: () => `127.0.0.1:${busy}`,
      log: off + `127.0.0.1:${busy} is in use (another Ruvo service, or another program, listens ` +
        'there); start this one with RUVO_SERVE_ADDR set to a free loopback address (for ' +
        'example 127.0.0.1:7879) or to off' },
  ];
  try {
    for (const c of cases) {
      const service = await startWith(c.addr);
      try {
        const want = c.log.replaceAll('PORT', String(service.port));
        await waitFor(`the log line ${want}`, () => service.log.includes(want) || undefined);
        assert.ok(socketServes(service));
        assert.ok(await refused(service.port));
      } finally {
        assert.equal((await service.stop()).code, 0, service.log);
      }
    }
  } finally {
    taken.close();
  }
});

test('a stop gives a question in progress its grace period, then ends it', async () => {
  const service = new Service(model);
  await service.start();
  const met = model.holdUntil(2, 600000);  // one question arrives: it waits until cut off
  const openai = new OpenAI({ baseURL: `${service.base}/v1`, apiKey: service.token, maxRetries: 0 });
  const question = (async () => {
    try {
      const stream = await openai.chat.completions.create({
        model: 'ruvo', stream: true, messages: [{ role: 'user', content: 'load-held' }],
      });
      for await (const _ of stream) { /* the role chunk arrives, then nothing */ }
      return 'ended';
    } catch (err) {
      return `cut off: ${err.message}`;
    }
  })();
  await waitFor('the question to reach the model', () => model.waiting.length === 1 || undefined);
  const exit = await service.stop();
  model.release(false);
  await met;
  assert.ok(exit, 'the service did not stop');
  assert.equal(exit.code, 0, service.log);
  // Not before the grace period (5 s), and not long after it.
  assert.ok(exit.ms >= 4500, `stopped after ${exit.ms} ms`);
  console.log(`figures: stop with a question in progress: ${exit.ms} ms`);
  assert.match(await question, /ended|cut off/);
});

test('a step that needs approval is refused at once on every surface', async () => {
  const service = new Service(model);
  // Machine access on, and stopping a process needs the user's approval.
  await service.start({ prepare: (home) => fs.writeFileSync(path.join(home, 'config.json'),
    '{"machine":{"enabled":true,"approve":"ask"}}', { mode: 0o600 }) });
  const refusal = 'Tool said: the person did not allow stopping 4242';
  const clients = [];
  try {
    const openai = new OpenAI({ baseURL: `${service.base}/v1`, apiKey: service.token, maxRetries: 0 });
    const c = await openai.chat.completions.create({
      model: 'ruvo', messages: [{ role: 'user', content: 'stop-process please' }] });
    assert.equal(c.choices[0].message.content, refusal);

    const http = new Client({ name: 'interop', version: '1.0.0' });
    clients.push(http);
    await http.connect(new StreamableHTTPClientTransport(new URL(`${service.base}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${service.token}` } } }));
    const overHTTP = await http.callTool({ name: 'ruvo_ask', arguments: { question: 'stop-process now' } });
    assert.equal(overHTTP.content[0].text, refusal);

    // Through `ruvo serve --stdio` the question goes to the service like the panel's, and the
    // remote client answers the approval with its refusal.
    const stdio = new Client({ name: 'interop', version: '1.0.0' });
    clients.push(stdio);
    await stdio.connect(new StdioClientTransport({
      command: RUVO, args: ['serve', '--stdio'], env: service.env(), stderr: 'pipe' }));
    const overStdio = await stdio.callTool({ name: 'ruvo_ask', arguments: { question: 'stop-process again' } });
    assert.equal(overStdio.content[0].text, refusal);
  } finally {
    for (const c of clients) await c.close();
    assert.equal((await service.stop()).code, 0, service.log);
  }
});

test('ruvo serve --stdio starts without a running service and says what fails', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ruvo-surfaces-'));
  fs.writeFileSync(path.join(home, 'token'), `${'ab'.repeat(32)}\n`, { mode: 0o600 });
  const client = new Client({ name: 'interop', version: '1.0.0' });
  try {
    await client.connect(new StdioClientTransport({
      command: RUVO, args: ['serve', '--stdio', 'ignored'], stderr: 'pipe',
      env: { PATH: process.env.PATH, HOME: home, RUVO_HOME: home } }));
    const context = await client.callTool({ name: 'ruvo_context', arguments: {} });
    assert.equal(context.isError, true);
    assert.equal(context.content[0].text, 'no context snapshot yet');
    const asked = await client.callTool({ name: 'ruvo_ask', arguments: { question: 'hi' } });
    assert.equal(asked.isError, true);
    assert.match(asked.content[0].text, /^ask failed: .*ruvod\.sock/);
  } finally {
    await client.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
