// Reads one answer of a chat-completions server with the official client and prints what it made
// of it as one JSON line: {"message", "usage", "finish_reason"}, or {"error", "status"}.
//   node read-chat.mjs BASE_URL stream|whole
import OpenAI from "openai";

const [baseURL, mode] = process.argv.slice(2);
const client = new OpenAI({ apiKey: "sk-interop", baseURL, maxRetries: 0 });
const params = { model: "test-model", messages: [{ role: "user", content: "go" }] };
try {
  const completion =
    mode === "stream"
      ? await client.chat.completions
          .stream({ ...params, stream: true, stream_options: { include_usage: true } })
          .finalChatCompletion()
      : await client.chat.completions.create(params);
  const [choice] = completion.choices;
  console.log(
    JSON.stringify({
      message: choice.message,
      usage: completion.usage,
      finish_reason: choice.finish_reason,
    }),
  );
} catch (e) {
  console.log(JSON.stringify({ error: String(e?.message ?? e), status: e?.status ?? 0 }));
}
