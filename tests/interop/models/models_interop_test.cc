// The kestrix client and the official clients (Node.js) of the Anthropic messages and the OpenAI
// chat-completions wires read the same scripted answers from one server; they must agree on the
// assistant's turn, the token usage and whether the answer is a failure, and send the same
// request body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "kestrix/client.h"
#include "kestrix/client/testdata/fake_model.h"

namespace {

using kestrix::Json;
using kestrix::fake::FakeModel;
using kestrix::fake::JSONStep;
using kestrix::fake::SSEStep;
using ::testing::HasSubstr;

// Scripts one fake model server and lets two clients read the same answer from it: an official
// Node.js client, run as a child process, and then the kestrix client in this process. The
// official client's reading is the expected value, so a test states no results of its own but
// compares turn, usage and failure with what that client printed as JSON. The steps must be queued
// in the order in which the requests arrive: one copy for each client, then the answer for the
// loop's next turn. Small builders write the wire events for both protocols, and Kept and ChatKept
// bring the answers into comparable forms.
bool PackagesInstalled() {
  // This is the lock file npm itself keeps inside node_modules, so a bare folder does not count as
  // installed.
  if (std::filesystem::exists(std::string(RUVO_SOURCE_DIR) + "/node_modules/.package-lock.json")) {
    return true;
  }
  ADD_FAILURE() << "npm packages missing in " << RUVO_SOURCE_DIR << ": run scripts/setup-interop";
  return false;
}

// What the official client run by `script` made of the server's next answer.
Json RunReader(const std::string& script, const std::string& baseURL, bool stream) {
  auto node = base::LookPath("node");
  EXPECT_TRUE(node) << "node not found";
  if (!node) return Json();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  base::RunResult run =
      base::Run(ctx, base::Command{.path = *node,
                                   .args = {std::string(RUVO_SOURCE_DIR) + "/" + script, baseURL,
                                            stream ? "stream" : "whole"},
                                   .dir = RUVO_SOURCE_DIR});
  cancel();
  EXPECT_TRUE(run.ok()) << run.stderr_data;
  auto parsed = base::json::Parse(base::TrimSpace(run.stdout_data));
  EXPECT_TRUE(parsed) << run.stdout_data;
  return parsed ? *parsed : Json();
}

// What the official messages client made of the server's next answer.
Json ReadWithSDK(const std::string& baseURL, bool stream) {
  return RunReader("read.mjs", baseURL, stream);
}

// The blocks the loop keeps of an answer: text and tool uses, with the members it reads.
Json Kept(const Json& content) {
  // Leaves out other block types and extra members the official client may add, which would
  // otherwise make equal answers look different. Only the official side is filtered: the turn
  // stored by kestrix must already have exactly this form.
  Json out = Json::array();
  for (const Json& b : content) {
    if (b["type"] == "text") out.push_back(Json{{"type", "text"}, {"text", b["text"]}});
    if (b["type"] == "tool_use") {
      out.push_back(
          Json{{"type", "tool_use"}, {"id", b["id"]}, {"name", b["name"]}, {"input", b["input"]}});
    }
  }
  return out;
}

// A missing or null member counts as 0. The tool-use answers, for example, carry no cache figures,
// so the kestrix counters have to be 0 there.
int Count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  return it != usage.end() && it->is_number() ? it->get<int>() : 0;
}

// The event line repeats the type found in the data, so the two cannot disagree.
std::string Ev(const Json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + base::json::Marshal(data) +
         "\n\n";
}
// Opens a message with empty content and no stop reason; the blocks and the final delta that
// follow supply them. The usage given here holds the input count and a first output count.
std::string Start(const Json& usage) {
  return Ev(Json{{"type", "message_start"},
                 {"message", Json{{"id", "msg_1"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"content", Json::array()},
                                  {"model", "claude-test"},
                                  {"stop_reason", nullptr},
                                  {"stop_sequence", nullptr},
                                  {"usage", usage}}}});
}
std::string BlockStart(int index, const Json& block) {
  return Ev(Json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}
std::string Delta(int index, const Json& delta) {
  return Ev(Json{{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
}
std::string TextDelta(int index, const std::string& text) {
  return Delta(index, Json{{"type", "text_delta"}, {"text", text}});
}
// The piece is a fragment of JSON text and need not be valid by itself; only the joined pieces of
// a block are parsed.
std::string JSONDelta(int index, const std::string& piece) {
  return Delta(index, Json{{"type", "input_json_delta"}, {"partial_json", piece}});
}
std::string BlockStop(int index) {
  return Ev(Json{{"type", "content_block_stop"}, {"index", index}});
}
// Carries the stop reason and the last usage, which may name fewer members than the one in
// message_start.
std::string MessageDelta(const std::string& stop, const Json& usage) {
  return Ev(Json{{"type", "message_delta"},
                 {"delta", Json{{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                 {"usage", usage}});
}
const std::string kStop = Ev(Json{{"type", "message_stop"}});
// Holds no content, so a client has to pass over it, even between two deltas of the same block.
const std::string kPing = "event: ping\ndata: {\"type\": \"ping\"}\n\n";

// An argument that is missing counts as 0, so calls with just one number work: {"a": 40} gives
// "40" and {"b": 2} gives "2".
kestrix::Tool AddTool() {
  kestrix::Tool t;
  t.Name = "add";
  t.Description = "Adds two numbers.";
  t.InputSchema = Json{{"type", "object"}};
  t.Source = "native";
  t.Execute = [](const Json& args,
                 const kestrix::ToolContext*) -> base::Result<kestrix::ToolResult> {
    return kestrix::ToolResult{
        std::to_string(args.value("a", 0) + args.value("b", 0)), false, {}, nullptr};
  };
  return t;
}

// One scripted answer, used by both tests. With stream set, pieces are sent as events and whole
// stays null; otherwise whole is the body and pieces is empty.
struct Case {
  std::string name;
  bool stream;
  std::vector<std::string> pieces;  // a streamed answer
  Json whole;                       // a whole answer
};

// Sends each case through both clients of the messages protocol, and compares the request bodies
// even for answers that end in failure.
TEST(ModelsInterop, MessagesClientsAgree) {
  if (!PackagesInstalled()) GTEST_SKIP();
  const Json textBlock{{"type", "text"}, {"text", ""}};
  // The first case repeats the input count in its final delta: adding the two usages would give 50
  // and 16 where the message used 25 and 15, and the cache counts 7 and 3 appear only at the
  // start. Its text also carries a non-ASCII letter, U+2028 and angle brackets, to show that these
  // survive encoding and line splitting. In the second case the pieces join to {"a": 40, "b": 2},
  // with a number split between two of them and an empty piece in front.
  const Case cases[] = {
      {"text with pings, usage repeated by the final delta",
       true,
       {Start(Json{{"input_tokens", 25},
                   {"output_tokens", 1},
                   {"cache_read_input_tokens", 7},
                   {"cache_creation_input_tokens", 3}}),
        kPing, BlockStart(0, textBlock), TextDelta(0, "Hello, "), kPing, TextDelta(0, "wörld"),
        TextDelta(0, " \u2028<ok>"), BlockStop(0),
        MessageDelta("end_turn", Json{{"input_tokens", 25}, {"output_tokens", 15}}), kStop},
       nullptr},
      {"tool use with its input in pieces",
       true,
       {Start(Json{{"input_tokens", 40}, {"output_tokens", 1}}), BlockStart(0, textBlock),
        TextDelta(0, "Adding."), BlockStop(0),
        BlockStart(1, Json{{"type", "tool_use"},
                           {"id", "toolu_01"},
                           {"name", "add"},
                           {"input", Json::object()}}),
        JSONDelta(1, ""), JSONDelta(1, "{\"a\": 4"), JSONDelta(1, "0, \"b\":"), JSONDelta(1, " 2}"),
        BlockStop(1), MessageDelta("tool_use", Json{{"output_tokens", 31}}), kStop},
       nullptr},
      {"an error event inside the stream",
       true,
       {Start(Json{{"input_tokens", 2}, {"output_tokens", 1}}), BlockStart(0, textBlock),
        TextDelta(0, "par"),
        Ev(Json{{"type", "error"},
                {"error", Json{{"type", "overloaded_error"}, {"message", "Overloaded"}}}})},
       nullptr},
      {"a stream cut before message_stop",
       true,
       {Start(Json{{"input_tokens", 2}, {"output_tokens", 1}}), BlockStart(0, textBlock),
        TextDelta(0, "par"), BlockStop(0)},
       nullptr},
      {"a whole answer with text and a tool use",
       false,
       {},
       Json{{"id", "msg_2"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-test"},
            {"content", Json::array({Json{{"type", "text"}, {"text", "Let me add."}},
                                     Json{{"type", "tool_use"},
                                          {"id", "toolu_02"},
                                          {"name", "add"},
                                          {"input", Json{{"a", 1}, {"b", 2}}}}})},
            {"stop_reason", "tool_use"},
            {"stop_sequence", nullptr},
            {"usage", Json{{"input_tokens", 12}, {"output_tokens", 9}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel m;
    // One copy is for the official client and one for kestrix. The step added after them is used
    // only when the loop asks again after running a tool.
    for (int i = 0; i < 2; ++i) m.Add(c.stream ? SSEStep(c.pieces) : JSONStep(c.whole));
    // The answer after a tool ran, without usage of its own.
    Json after{{"id", "msg_3"},
               {"type", "message"},
               {"role", "assistant"},
               {"model", "claude-test"},
               {"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})},
               {"stop_reason", "end_turn"},
               {"usage", Json{{"input_tokens", 0}, {"output_tokens", 0}}}};
    // The follow-up comes in the same form as the case, because the loop keeps streaming, or not,
    // for its later turns. Its zero usage leaves the first answer's figures unchanged even if the
    // turns are added up.
    if (c.stream) {
      m.Add(SSEStep({Start(Json{{"input_tokens", 0}, {"output_tokens", 0}}),
                     BlockStart(0, textBlock), TextDelta(0, "done"), BlockStop(0),
                     MessageDelta("end_turn", Json{{"output_tokens", 0}}), kStop}));
    } else {
      m.Add(JSONStep(after));
    }

    // The two clients get different forms of the base address here; the comparison of targets
    // below makes sure that both end at the same path.
    Json sdk = ReadWithSDK("http://" + m.addr(), c.stream);
    ASSERT_TRUE(sdk.is_object());

    kestrix::ClientOptions o;
    o.BaseURL = m.url();
    o.Style = "anthropic";
    o.Model = "claude-test";
    o.APIKey = "sk-interop";
    auto tk =
        kestrix::CreateToolkit(base::Context::Background(),
                               kestrix::ToolkitOptions{.Tools = {AddTool()}, .Builtins = false});
    ASSERT_TRUE(tk);
    auto client = kestrix::CreateClient(o);
    std::string streamed;
    // Both calls ask the same question, "go", so the bodies can be compared. Only AskStream passes
    // text on as it arrives, so streamed stays empty for a whole answer.
    kestrix::RunOutcome out = c.stream
                                  ? client->AskStream(base::Context::Background(), "go", *tk, "",
                                                      [&](std::string_view d) { streamed += d; })
                                  : client->Run(base::Context::Background(), "go", *tk);

    // Agreement is required in both directions: kestrix must fail where the official client fails,
    // and succeed where it succeeds.
    if (sdk.contains("error")) {
      ASSERT_FALSE(out.ok()) << "the official client failed: " << sdk["error"];
    } else {
      ASSERT_TRUE(out.ok()) << out.err->message();
      const kestrix::RunResult& r = out.result;
      // Index 1 is the assistant's first turn, read below, so there must be at least two messages.
      ASSERT_GE(r.Messages.size(), 2u);
      EXPECT_EQ(r.Messages[1]["content"], Kept(sdk["content"]));
      const Json& usage = sdk["usage"];
      EXPECT_EQ(r.Usage.PromptTokens, Count(usage, "input_tokens"));
      EXPECT_EQ(r.Usage.CompletionTokens, Count(usage, "output_tokens"));
      EXPECT_EQ(r.Usage.CacheReadTokens, Count(usage, "cache_read_input_tokens"));
      EXPECT_EQ(r.Usage.CacheWriteTokens, Count(usage, "cache_creation_input_tokens"));
      // The tools ran exactly when the answer stopped to use them.
      EXPECT_EQ(!r.ToolCalls.empty(), sdk["stop_reason"] == "tool_use");
      if (c.stream) {
        std::string text;
        for (const Json& b : sdk["content"]) {
          if (b["type"] == "text") text += b["text"].get<std::string>();
        }
        // Only the start is compared, because after a tool use the text of the next turn follows:
        // "Adding." comes first and "done" after it.
        EXPECT_THAT(streamed, ::testing::StartsWith(text));
      }
    }

    // Both asked the same endpoint with the same body. (The key and version headers are the
    // loop's own: the client library of this age sends its key as a bearer token.)
    auto reqs = m.requests();
    // Request 0 is the official client's and request 1 the first from kestrix. A further one, sent
    // after a tool ran, is not compared.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, reqs[0].target);
    EXPECT_EQ(reqs[1].header.Get("Content-Type"), reqs[0].header.Get("Content-Type"));
    EXPECT_EQ(reqs[1].header.Get("x-api-key"), "sk-interop");
    for (const char* k : {"model", "max_tokens", "messages"}) {
      EXPECT_EQ(reqs[1].body[k], reqs[0].body[k]) << k;
    }
    // A body that leaves out "stream" is taken to mean false, so omitting it and sending false
    // count as the same.
    EXPECT_EQ(reqs[1].body.value("stream", false), reqs[0].body.value("stream", false));
  }
}

// What the official chat-completions client made of the server's next answer.
Json ReadChatWithSDK(const std::string& baseURL, bool stream) {
  return RunReader("read-chat.mjs", baseURL, stream);
}

// The text and tool calls of an assistant message, in a form both sides share.
Json ChatKept(const Json& message) {
  Json calls = Json::array();
  if (auto tc = message.find("tool_calls"); tc != message.end() && tc->is_array()) {
    for (const Json& c : *tc) {
      calls.push_back(Json{{"id", c["id"]},
                           {"name", c["function"]["name"]},
                           {"arguments", c["function"]["arguments"]}});
    }
  }
  const Json& content = message.contains("content") ? message["content"] : Json();
  return Json{{"text", content.is_string() ? content : Json("")}, {"calls", calls}};
}

// The finish reason is null on every chunk but the one that ends the choice, hence the default.
std::string Chunk(const Json& delta, const Json& finish = nullptr) {
  return "data: " +
         base::json::Marshal(Json{
             {"id", "chatcmpl-1"},
             {"object", "chat.completion.chunk"},
             {"created", 1},
             {"model", "test-model"},
             {"choices",
              Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}) +
         "\n\n";
}
// Its choices array is empty, so a client must not expect a first choice in every chunk. The total
// is derived: 21 and 8 give 29.
std::string UsageChunk(int prompt, int completion) {
  return "data: " +
         base::json::Marshal(Json{{"id", "chatcmpl-1"},
                                  {"object", "chat.completion.chunk"},
                                  {"created", 1},
                                  {"model", "test-model"},
                                  {"choices", Json::array()},
                                  {"usage", Json{{"prompt_tokens", prompt},
                                                 {"completion_tokens", completion},
                                                 {"total_tokens", prompt + completion}}}}) +
         "\n\n";
}
// Only the first fragment of a call carries id, type and name; the later ones pass empty strings,
// and those members are then left out altogether. The index is what ties such a fragment to its
// call.
Json CallFragment(int index, const std::string& id, const std::string& name,
                  const std::string& args) {
  Json fn{{"arguments", args}};
  if (!name.empty()) fn["name"] = name;
  Json call{{"index", index}, {"function", fn}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  return Json{{"tool_calls", Json::array({call})}};
}
// Ends a stream in this protocol; it is plain text and not JSON, so it has to be recognised before
// parsing.
const std::string kDone = "data: [DONE]\n\n";

TEST(ModelsInterop, ChatCompletionsClientsAgree) {
  if (!PackagesInstalled()) GTEST_SKIP();
  // The first case has an SSE comment line between its chunks, which must add nothing to the text.
  // In the second, two calls overlap: index 0 gets {"a": 4, then index 1 gets {"b", then index 0
  // gets its closing 0}. Sorted by index they become {"a": 40} and {"b": 2}; joined in order of
  // arrival they would be neither. The error case has no finish reason and no end marker, so the
  // error object alone has to make the answer a failure.
  const Case cases[] = {
      {"text in pieces and a usage chunk",
       true,
       {Chunk(Json{{"role", "assistant"}, {"content", ""}}), Chunk(Json{{"content", "Hello, "}}),
        ": keep-alive\n\n", Chunk(Json{{"content", "wörld \u2028<ok>"}}),
        Chunk(Json::object(), "stop"), UsageChunk(21, 8), kDone},
       nullptr},
      {"two tool calls in fragments",
       true,
       {Chunk(Json{{"role", "assistant"}, {"content", nullptr}}),
        Chunk(CallFragment(0, "call_a", "add", "")), Chunk(CallFragment(0, "", "", "{\"a\": 4")),
        Chunk(CallFragment(1, "call_b", "add", "{\"b\"")), Chunk(CallFragment(0, "", "", "0}")),
        Chunk(CallFragment(1, "", "", ": 2}")), Chunk(Json::object(), "tool_calls"),
        UsageChunk(30, 12), kDone},
       nullptr},
      {"an error inside the stream",
       true,
       {Chunk(Json{{"content", "par"}}),
        "data: " + base::json::Marshal(Json{{"error", Json{{"message", "overloaded"}}}}) + "\n\n"},
       nullptr},
      {"a whole answer with a tool call",
       false,
       {},
       Json{{"id", "chatcmpl-2"},
            {"object", "chat.completion"},
            {"created", 1},
            {"model", "test-model"},
            {"choices",
             Json::array({Json{
                 {"index", 0},
                 {"message", Json{{"role", "assistant"},
                                  {"content", "Adding."},
                                  {"tool_calls",
                                   Json::array({Json{
                                       {"id", "call_c"},
                                       {"type", "function"},
                                       {"function", Json{{"name", "add"},
                                                         {"arguments", "{\"a\":1,\"b\":2}"}}}}})}}},
                 {"finish_reason", "tool_calls"}}})},
            {"usage", Json{{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel m;
    for (int i = 0; i < 2; ++i) m.Add(c.stream ? SSEStep(c.pieces) : JSONStep(c.whole));
    // The answer after the tools ran, without usage of its own.
    if (c.stream) {
      // No usage chunk is sent here, so the figures compared below can come only from the first
      // answer.
      m.Add(SSEStep({Chunk(Json{{"content", "done"}}), Chunk(Json::object(), "stop"), kDone}));
    } else {
      m.Add(JSONStep(kestrix::fake::Reply("done")));
    }

    Json sdk = ReadChatWithSDK(m.url(), c.stream);
    ASSERT_TRUE(sdk.is_object());

    // Style is left unset, unlike in the messages test; the comparison of targets below shows that
    // this selects the chat-completions endpoint.
    kestrix::ClientOptions o;
    o.BaseURL = m.url();
    o.Model = "test-model";
    o.APIKey = "sk-interop";
    auto tk =
        kestrix::CreateToolkit(base::Context::Background(),
                               kestrix::ToolkitOptions{.Tools = {AddTool()}, .Builtins = false});
    ASSERT_TRUE(tk);
    auto client = kestrix::CreateClient(o);
    std::string streamed;
    kestrix::RunOutcome out = c.stream
                                  ? client->AskStream(base::Context::Background(), "go", *tk, "",
                                                      [&](std::string_view d) { streamed += d; })
                                  : client->Run(base::Context::Background(), "go", *tk);

    // When both fail there is no turn or usage to compare, and this test leaves out the request
    // comparison as well.
    if (sdk.contains("error")) {
      ASSERT_FALSE(out.ok()) << "the official client failed: " << sdk["error"];
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.err->message() << " (official client: " << sdk << ")";
    const kestrix::RunResult& r = out.result;
    ASSERT_GE(r.Messages.size(), 2u);
    EXPECT_EQ(ChatKept(r.Messages[1]), ChatKept(sdk["message"]));
    EXPECT_EQ(r.Usage.PromptTokens, Count(sdk["usage"], "prompt_tokens"));
    EXPECT_EQ(r.Usage.CompletionTokens, Count(sdk["usage"], "completion_tokens"));
    // Tools must have run exactly when the official client saw the answer stop for tool calls.
    EXPECT_EQ(!r.ToolCalls.empty(), sdk["finish_reason"] == "tool_calls");
    if (c.stream) {
      const Json& content = sdk["message"]["content"];
      // Content is null for an answer made of tool calls alone; the prefix is then empty and any
      // streamed text matches.
      EXPECT_THAT(streamed,
                  ::testing::StartsWith(content.is_string() ? content.get<std::string>() : ""));
    }
    auto reqs = m.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, reqs[0].target);
    EXPECT_EQ(reqs[1].authorization, reqs[0].authorization);
    // A member that is missing reads as null on either side. Both clients may leave out
    // "stream_options", for instance, but one omitting "stream" while the other sends false would
    // be a difference here, unlike in the messages test.
    for (const char* k : {"model", "messages", "stream", "stream_options"}) {
      EXPECT_EQ(reqs[1].body.value(k, Json()), reqs[0].body.value(k, Json())) << k;
    }
  }
}

}  // namespace
