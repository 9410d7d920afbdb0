// The real service (`ruvo daemon`) in a temporary data home, answering through a scripted
// OpenAI-compatible model server on 127.0.0.1, with its TCP surfaces on a free loopback port.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const RUVO = process.env.RUVO_EXE;
if (!RUVO) throw new Error('RUVO_EXE is not set (run through ctest)');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` (async, returns a value or undefined) until it yields, for at most `limitMs`.
export async function waitFor(what, check, limitMs = 60000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const v = await check();
    if (v !== undefined && v !== false) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

export async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// A chat-completions model that streams its answer in small pieces. Questions whose prompt holds
// "load-" wait at a barrier until `barrier` of them have arrived (or its limit passes), so a test
// can show they were all in flight at once; questions holding "stall-" get an answer that never
// ends (until the service hangs up).
export class FakeModel {
  constructor() {
    this.tokens = ['Hello', ' from', ' the', ' model.'];
    this.requests = 0;
    this.inFlight = 0;
    this.stallsInFlight = 0;
    this.maxInFlight = 0;
    this.barrier = 0;
    this.waiting = [];
  }

  async start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.keepAliveTimeout = 0;
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    this.url = `http://127.0.0.1:${this.server.address().port}/v1`;
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(r));
  }

  // Holds the next `n` "load-" questions until all n have arrived; the promise settles with
  // true when they all met, false when `limitMs` passed first (they are let go either way).
  holdUntil(n, limitMs) {
    this.barrier = n;
    this.waiting = [];
    return new Promise((resolve) => {
      this.onBarrier = resolve;
      this.barrierTimer = setTimeout(() => this.release(false), limitMs);
    });
  }

  release(met) {
    clearTimeout(this.barrierTimer);
    const waiting = this.waiting;
    this.barrier = 0;
    this.waiting = [];
    for (const go of waiting) go();
    if (this.onBarrier) this.onBarrier(met);
    this.onBarrier = null;
  }

  async handle(req, res) {
    let body = '';
    for await (const chunk of req) body += chunk;
    const request = JSON.parse(body);
    this.requests++;
    this.inFlight++;
    this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
    res.on('close', () => this.inFlight--);
    const prompt = JSON.stringify(request.messages ?? []);
    if (this.barrier > 0 && prompt.includes('load-')) {
      await new Promise((go) => {
        this.waiting.push(go);
        if (this.waiting.length >= this.barrier) this.release(true);
      });
    }
    const chunk = (delta, finish) => `data: ${JSON.stringify({
      id: 'c1', object: 'chat.completion.chunk',
      choices: [{ index: 0, delta, finish_reason: finish }],
    })}\n\n`;
    if (prompt.includes('stall-')) {
      this.stallsInFlight++;
      let closed = false;
      const hungUp = new Promise((r) => res.on('close', () => {
        closed = true;
        this.stallsInFlight--;
        r();
      }));
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const piece = chunk({ content: 'x'.repeat(16384) }, null);
      while (!closed) {
        if (!res.write(piece)) await Promise.race([new Promise((r) => res.once('drain', r)), hungUp]);
      }
      return;
    }
    // A question asking for "stop-process" gets a call of the act tool that needs the user's
    // approval; the turn after it repeats what the tool answered.
    const messages = request.messages ?? [];
    const toolResult = messages.findLast((m) => m.role === 'tool');
    if (prompt.includes('stop-process') && !toolResult) {
      const call = { id: 't1', type: 'function',
                     function: { name: 'act', arguments: '{"action":"kill_process","value":"4242"}' } };
      if (!request.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ id: 'r1', object: 'chat.completion', choices: [{
          index: 0, message: { role: 'assistant', content: null, tool_calls: [call] },
          finish_reason: 'tool_calls' }] }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(chunk({ role: 'assistant', tool_calls: [{ index: 0, ...call }] }, null));
      res.write(chunk({}, 'tool_calls'));
      res.end('data: [DONE]\n\n');
      return;
    }
    const tokens = toolResult ? ['Tool said: ', String(toolResult.content)] : this.tokens;
    if (!request.stream) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        id: 'r1', object: 'chat.completion',
        choices: [{ index: 0, message: { role: 'assistant', content: tokens.join('') },
                    finish_reason: 'stop' }],
      }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    for (const t of tokens) {
      if (!res.write(chunk({ content: t }, null))) await new Promise((r) => res.once('drain', r));
    }
    res.write(chunk({}, 'stop'));
    res.end('data: [DONE]\n\n');
  }
}

// The service with its surfaces on `port`.
export class Service {
  constructor(model) {
    this.model = model;
    this.log = '';
  }

  env() {
    return {
      PATH: process.env.PATH,
      HOME: this.home,
      RUVO_HOME: this.home,
      RUVO_SERVE_ADDR: `127.0.0.1:${this.port}`,
      RUVO_AGENT: 'llm',
      RUVO_LLM_BASE_URL: this.model.url,
      OPENROUTER_API_KEY: 'test-key',
      RUVO_USAGE_URL: 'http://127.0.0.1:9/usage',
      RUVO_JUX: '/nonexistent/jux',
    };
  }

  // Starts the service and waits for its token and, unless `surfaces` is false, its TCP
  // surfaces. `prepare(home)` may write into the data home first.
  async start({ prepare, surfaces = true } = {}) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'ruvo-surfaces-'));
    this.port = await freePort();
    if (prepare) prepare(this.home);
    this.base = `http://127.0.0.1:${this.port}`;
    this.proc = spawn(RUVO, ['daemon'], { env: this.env(), stdio: ['ignore', 'ignore', 'pipe'] });
    this.proc.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((r) => this.proc.on('exit', (code, signal) => r({ code, signal })));
    this.token = await waitFor('the token file', () => {
      try {
        const t = fs.readFileSync(path.join(this.home, 'token'), 'utf8');
        return t.endsWith('\n') ? t.trim() : undefined;
      } catch { return undefined; }
    });
    await waitFor('the socket', () => fs.existsSync(path.join(this.home, 'ruvod.sock')) || undefined);
    if (!surfaces) return;
    await waitFor('the TCP surfaces', async () => {
      try {
        const r = await fetch(`${this.base}/v1/models`, {
          headers: { Authorization: `Bearer ${this.token}` },
        });
        return r.status === 200;
      } catch { return undefined; }
    });
  }

  // Stops the service with SIGTERM and returns how it exited.
  async stop() {
    if (!this.proc) return null;
    const started = Date.now();
    this.proc.kill('SIGTERM');
    let timer;
    const limit = new Promise((r) => { timer = setTimeout(() => r(null), 60000); });
    const exit = await Promise.race([this.exited, limit]);
    clearTimeout(timer);
    if (!exit) this.proc.kill('SIGKILL');
    else exit.ms = Date.now() - started;
    fs.rmSync(this.home, { recursive: true, force: true });
    this.proc = null;
    return exit;
  }
}
