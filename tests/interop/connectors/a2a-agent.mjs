// An A2A agent on the SDK's own server, for the kestrix A2A client's interop test.
// Usage: node a2a-agent.mjs PORTFILE
// Listens on an ephemeral loopback port, writes the port to PORTFILE, serves the agent card at
// /.well-known/agent-card.json (without a "url", so the client talks JSON-RPC to the card's
// origin) and JSON-RPC at /. The task text picks the behaviour:
//   "fail ..."      the task ends failed with a status message
//   "slow N ..."    the task stays working for N milliseconds, then completes
//   anything else   the task completes with the artifact text "echo: <text>"
// A request whose Authorization header is not "Bearer s3cret" is refused with 401.
import { renameSync, writeFileSync } from 'node:fs';
import express from 'express';
import { AgentEvent, DefaultRequestHandler, InMemoryTaskStore } from '@a2a-js/sdk/server';
import { agentCardHandler, jsonRpcHandler, UserBuilder } from '@a2a-js/sdk/server/express';
import { Role, TaskState, AGENT_CARD_PATH } from '@a2a-js/sdk';

const portFile = process.argv[2];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const card = {
  name: 'Echo Agent',
  description: 'Answers tasks for the interop test',
  version: '1.0.0',
  supportedInterfaces: [],  // filled in once the port is known
  capabilities: { streaming: false, pushNotifications: false, extensions: [] },
  securitySchemes: {},
  securityRequirements: [],
  defaultInputModes: ['text/plain'],
  defaultOutputModes: ['text/plain'],
  skills: [
    { id: 'echo', name: 'Echo', description: 'Repeats the task', tags: [], examples: [],
      inputModes: [], outputModes: [], securityRequirements: [] },
    { id: 'long.job', name: 'Long job', description: 'Works on a task for a while', tags: [],
      examples: [], inputModes: [], outputModes: [], securityRequirements: [] },
  ],
  signatures: [],
};

const textPart = (text) => ({ content: { $case: 'text', value: text }, metadata: undefined,
                              filename: '', mediaType: '' });
const agentMessage = (taskId, contextId, text) => ({
  messageId: `m-${Math.random().toString(36).slice(2)}`, contextId, taskId, role: Role.ROLE_AGENT,
  parts: [textPart(text)], metadata: undefined, extensions: [], referenceTaskIds: [] });
const status = (state, message) => ({ state, message, timestamp: new Date().toISOString() });

const executor = {
  async execute(ctx, bus) {
    const { taskId, contextId } = ctx;
    const text = ctx.userMessage.parts.map((p) => (p.content?.$case === 'text' ? p.content.value : ''))
      .join('');
    bus.publish(AgentEvent.task({ id: taskId, contextId, status: status(TaskState.TASK_STATE_SUBMITTED),
                                  artifacts: [], history: [ctx.userMessage], metadata: undefined }));
    bus.publish(AgentEvent.statusUpdate({ taskId, contextId,
                                          status: status(TaskState.TASK_STATE_WORKING), metadata: undefined }));
    const slow = /^slow (\d+)/.exec(text);
    if (slow) await sleep(Number(slow[1]));
    if (text.startsWith('fail')) {
      bus.publish(AgentEvent.statusUpdate({ taskId, contextId, metadata: undefined,
        status: status(TaskState.TASK_STATE_FAILED, agentMessage(taskId, contextId, 'the job broke')) }));
      bus.finished();
      return;
    }
    bus.publish(AgentEvent.artifactUpdate({ taskId, contextId, append: false, lastChunk: true, metadata: undefined,
      artifact: { artifactId: 'a1', name: 'answer', description: '', parts: [textPart(`echo: ${text}`)],
                  metadata: undefined, extensions: [] } }));
    bus.publish(AgentEvent.statusUpdate({ taskId, contextId, metadata: undefined,
                                          status: status(TaskState.TASK_STATE_COMPLETED) }));
    bus.finished();
  },
  async cancelTask() {},
};

const app = express();
app.use((req, res, next) => {
  if (req.get('authorization') !== 'Bearer s3cret') {
    res.status(401).type('text/plain').send('unauthorized');
    return;
  }
  next();
});
const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), executor);
app.use(`/${AGENT_CARD_PATH}`, agentCardHandler({ agentCardProvider: handler }));
app.use('/', jsonRpcHandler({ requestHandler: handler, userBuilder: UserBuilder.noAuthentication }));

const server = app.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  card.supportedInterfaces.push({ url: `http://127.0.0.1:${port}/`, protocolBinding: 'JSONRPC',
                                  tenant: '', protocolVersion: '1.0' });
  writeFileSync(portFile + '.tmp', String(port));
  renameSync(portFile + '.tmp', portFile);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
