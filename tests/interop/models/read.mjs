// Reads one answer of a messages server with the official client and prints what it made of it
// as one JSON line: {"content", "usage", "stop_reason"}, or {"error", "status"}.
//   node read.mjs BASE_URL stream|whole
import Anthropic from "@anthropic-ai/sdk";

const [baseURL, mode] = process.argv.slice(2);
const client = new Anthropic({ apiKey: "sk-interop", baseURL, maxRetries: 0 });
const params = {
  model: "claude-test",
  max_tokens: 4096,
  messages: [{ role: "user", content: "go" }],
};
try {
  const message =
    mode === "stream"
      ? await client.messages.stream(params).finalMessage()
      : await client.messages.create(params);
  const { content, usage, stop_reason } = message;
  console.log(JSON.stringify({ content, usage, stop_reason }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e?.message ?? e), status: e?.status ?? 0 }));
}
