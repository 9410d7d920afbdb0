// A small ACP agent on the official SDK's agent side, for the service's ACP backend tests.
// It answers every prompt with two message chunks naming its process and turn; a prompt that
// mentions "need-permission" first asks the client for permission to write a file and reports
// the outcome; a prompt that mentions "please-crash" ends the process in the middle of the turn.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

let turns = 0;

const app = acp
  .agent({ name: "ruvo-interop-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: {},
  }))
  .onRequest(acp.methods.agent.session.new, () => ({ sessionId: `interop-${process.pid}` }))
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const text = params.prompt.map((block) => block.text ?? "").join("");
    turns += 1;
    const say = (chunk) =>
      client.notify(acp.methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: chunk } },
      });
    if (text.includes("please-crash")) process.exit(3);
    if (text.includes("need-permission")) {
      const answer = await client.request(acp.methods.client.session.requestPermission, {
        sessionId: params.sessionId,
        toolCall: { toolCallId: "call-1", title: "Write notes.txt", kind: "edit" },
        options: [
          { optionId: "allow-1", name: "Allow once", kind: "allow_once" },
          { optionId: "reject-1", name: "Reject", kind: "reject_once" },
        ],
      });
      const outcome = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
      await say(`permission outcome: ${outcome}`);
      return { stopReason: "end_turn" };
    }
    await say("Hello ");
    await say(`from agent ${process.pid}, turn ${turns}`);
    return { stopReason: "end_turn" };
  });

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
