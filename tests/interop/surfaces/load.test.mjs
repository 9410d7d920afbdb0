// 200 streamed questions at once across the TCP surfaces (150 OpenAI-style streams and 50 MCP
// tool calls), alone and beside stalled clients that hold their connections without reading or
// without finishing their request. The model holds every question until all 200 have reached
// it, so they are shown to be in flight at the same time. Prints the figures; asserts only that
// everything completes.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import OpenAI from 'openai';

import { FakeModel, Service, waitFor } from './harness.mjs';

const CHAT = 150;
const MCP = 50;
const HALF_REQUESTS = 30;  // clients that send half a request and stop
const NON_READERS = 10;    // clients that ask for an endless answer and never read it
const LIMIT_MS = 120000;

const model = new FakeModel();
const service = new Service(model);
let openai;
let mcp;

before(async () => {
  await model.start();
  await service.start();
  openai = new OpenAI({ baseURL: `${service.base}/v1`, apiKey: service.token, maxRetries: 0,
                        timeout: LIMIT_MS });
  mcp = new Client({ name: 'load', version: '1.0.0' });
  await mcp.connect(new StreamableHTTPClientTransport(new URL(`${service.base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${service.token}` } },
  }));
});

after(async () => {
  await mcp?.close();
  await service.stop();
  await model.stop();
});

async function streamed(question) {
  const stream = await openai.chat.completions.create({
    model: 'ruvo', stream: true, messages: [{ role: 'user', content: question }],
  });
  let answer = '';
  for await (const chunk of stream) answer += chunk.choices[0]?.delta?.content ?? '';
  return answer;
}

async function asked(question) {
  const r = await mcp.callTool({ name: 'ruvo_ask', arguments: { question } }, undefined,
                               { timeout: LIMIT_MS });
  assert.equal(r.isError, undefined, r.content[0].text);
  return r.content[0].text;
}

// Fires all 200 at once and returns how long they took to complete.
async function burst(tag) {
  const met = model.holdUntil(CHAT + MCP, LIMIT_MS);
  const start = performance.now();
  const answers = await Promise.all([
    ...Array.from({ length: CHAT }, (_, i) => streamed(`load-${tag}-chat-${i}`)),
    ...Array.from({ length: MCP }, (_, i) => asked(`load-${tag}-mcp-${i}`)),
  ]);
  const ms = performance.now() - start;
  assert.equal(await met, true, 'not all questions were in flight at once');
  for (const a of answers) assert.equal(a, 'Hello from the model.');
  return ms;
}

// Clients that hold a connection and hold up their own answer: some send half a request and
// stop; others ask for an endless streamed answer and never read it.
async function stallers() {
  const halves = [];
  const nonReaders = [];
  const connect = () => new Promise((resolve, reject) => {
    const s = net.connect(service.port, '127.0.0.1', () => resolve(s));
    s.on('error', reject);
  });
  for (let i = 0; i < HALF_REQUESTS; i++) {
    const s = await connect();
    s.write('POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-');
    halves.push(s);
  }
  for (let i = 0; i < NON_READERS; i++) {
    const s = await connect();
    const body = JSON.stringify({ stream: true, messages: [{ role: 'user', content: `stall-${i}` }] });
    s.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
            `Authorization: Bearer ${service.token}\r\nContent-Type: application/json\r\n` +
            `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    s.pause();  // never read: the server's writes to it block once the buffers are full
    nonReaders.push(s);
  }
  await waitFor('the stalled questions to reach the model', () =>
    model.stallsInFlight >= NON_READERS || undefined, LIMIT_MS);
  return { halves, nonReaders };
}

test('200 concurrent streams, alone and beside stalled clients', { timeout: 4 * LIMIT_MS }, async () => {
  // One question at a time, for comparison.
  const single = [];
  for (let i = 0; i < 20; i++) {
    const start = performance.now();
    assert.equal(await streamed(`one-${i}`), 'Hello from the model.');
    single.push(performance.now() - start);
  }
  single.sort((a, b) => a - b);

  const alone = await burst('alone');
  const { halves, nonReaders } = await stallers();
  const stalled = await burst('stalled');
  // The clients that never read are still connected and their endless answers still held up
  // (the service stops reading from the model while it cannot write to them): nobody waited for
  // them. The half requests may be gone already: the server drops a request whose head does not
  // arrive within its time limit, which a burst on a busy machine can outlast.
  assert.ok(nonReaders.every((s) => !s.destroyed));
  assert.equal(model.stallsInFlight, NON_READERS);
  for (const s of [...halves, ...nonReaders]) s.destroy();
  // Once they hang up, the service lets go of their questions.
  await waitFor('the stalled questions to end', () => model.stallsInFlight === 0 || undefined,
                LIMIT_MS);

  assert.ok(model.maxInFlight >= CHAT + MCP);
  console.log(`figures: one streamed question ${single[10].toFixed(1)} ms (median of 20); ` +
              `${CHAT + MCP} at once (${CHAT} chat streams + ${MCP} MCP calls) ${alone.toFixed(0)} ms; ` +
              `the same beside ${HALF_REQUESTS + NON_READERS} stalled clients ${stalled.toFixed(0)} ms; ` +
              `model requests in flight at most ${model.maxInFlight}`);
});
