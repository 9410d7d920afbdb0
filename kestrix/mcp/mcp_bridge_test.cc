/*
 * Tests the MCP bridge from its pure conversions up to whole loads. The conversion tests call the
 * functions directly. The tool tests run a real client against FakeServer, an in-memory transport
 * whose script answers each request on its own thread, with Bridge tying server, client and
 * progress router together. The load tests use a shell script as local server and fake HTTP
 * servers as remote ones, and check status, tools, reports and log text. Several tests depend on
 * order: a thread is joined before its results are read, and a refused thread start is armed just
 * before the step it should hit.
 */
#include "kestrix/mcp/mcp_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>
#include <thread>

#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "kestrix/client/testdata/fake_model.h"

namespace kestrix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

Json Text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
Json Image(const std::string& data) {
  return Json{{"type", "image"}, {"data", data}, {"mimeType", "image/png"}};
}

TEST(McpResults, ContentToPartsAndText) {
  // Mixes every handled kind with an empty text, a blank text and an unknown type, so that order,
  // skipping and blank handling all show in the expected values.
  std::vector<Json> content = {
      Text("a"),
      Image("AAAA"),
      Text(""),
      Json{{"type", "audio"}, {"data", "AAA="}, {"mimeType", "audio/wav"}},
      Json{{"type", "resource_link"}, {"uri", "file:///r.pdf"}, {"name", "r.pdf"},
           {"description", "dropped"}},
      Json{{"type", "resource"},
           {"resource", Json{{"uri", "mem://blob"}, {"mimeType", "application/zip"}, {"blob", "UEs="}}}},
      Json{{"type", "resource"},
           {"resource", Json{{"uri", "mem://t"}, {"mimeType", "text/plain"}, {"text", "embedded"}}}},
      Text("  "),
      Text("b"),
      Json{{"type", "something-new"}},
  };
  // Four of the ten items become parts: image, audio, link and blob. Texts, the embedded text
  // resource and the unknown type add none.
  auto parts = mcpContentParts(content);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].Type, "image");
  EXPECT_EQ(parts[0].Data, "AAAA");
  EXPECT_EQ(parts[1].Type, "audio");
  EXPECT_EQ(parts[2].Type, "file");
  EXPECT_EQ(parts[2].URL, "file:///r.pdf");
  EXPECT_EQ(parts[2].Name, "r.pdf");
  // A resource link without a mimeType leaves the field empty rather than getting a guessed type;
  // its description is not carried over.
  EXPECT_EQ(parts[2].MimeType, "");
  EXPECT_EQ(parts[3].Type, "file");
  // An embedded resource has no name of its own, so its URI becomes the Name while URL stays
  // empty, as the bytes are already in Data.
  EXPECT_EQ(parts[3].Name, "mem://blob");
  EXPECT_EQ(parts[3].URL, "");
  EXPECT_EQ(parts[3].Data, "UEs=");

  // Successful output keeps blank texts: "a", "", "embedded", "  " and "b" joined with one newline
  // give the empty line and the line of two spaces.
  EXPECT_EQ(joinTextContent(content), "a\n\nembedded\n  \nb");
  // Error output drops blank texts and embedded resources, leaving "a" and "b" joined by an empty
  // line. With nothing left, the fixed message stands in.
  EXPECT_EQ(formatToolErrorContent(content), "a\n\nb");
  EXPECT_EQ(formatToolErrorContent({Text(" "), Image("AA==")}), "MCP tool returned an error");
  EXPECT_EQ(formatToolErrorContent({}), "MCP tool returned an error");
  // Sizes are those of the decoded base64: "AAAA" is 3 bytes, while "AAA=" and "UEs=" have one
  // padding character and are 2. The link has neither type nor data, hence "(, 0 bytes)".
  EXPECT_EQ(describeParts(parts),
            "image (image/png, 3 bytes)\naudio (audio/wav, 2 bytes)\nfile (, 0 bytes)\n"
            "file (application/zip, 2 bytes)");
}

TEST(McpElicitation, RequestsAndAnswers) {
  Request url = ElicitationToRequest(
      Json{{"mode", "url"}, {"message", "Sign in"}, {"url", "https://auth.test/x"}});
  EXPECT_EQ(url.Kind, "authorization");
  EXPECT_EQ(url.URL, "https://auth.test/x");
  EXPECT_EQ(url.Prompt, "Sign in");
  // Either null or an empty value is accepted, since the URL already travels in its own field.
  EXPECT_TRUE(url.Data.is_null() || url.Data.empty());
  EXPECT_THAT(url.ID, MatchesRegex("elc-[0-9a-z]+-[0-9]+"));

  Json schema{{"type", "object"}, {"properties", Json{{"name", Json{{"type", "string"}}}}}};
  Request form = ElicitationToRequest(Json{{"message", "Name?"}, {"requestedSchema", schema}});
  EXPECT_EQ(form.Kind, "input");
  EXPECT_EQ(form.Data, Json({{"schema", schema}}));
  // Both requests may be made within the same millisecond, so the time part of the ID cannot tell
  // them apart; the trailing number has to.
  EXPECT_NE(form.ID, url.ID);
  // Without a requestedSchema Data stays null instead of becoming {"schema": null}.
  EXPECT_TRUE(ElicitationToRequest(Json{{"message", "m"}}).Data.is_null());
  EXPECT_EQ(ElicitationToRequest(Json{{"mode", "form"}}).Kind, "input");

  EXPECT_EQ(AnswerToElicitResult(Answer{.ID = "", .Ok = true, .Data = Json{{"name", "Ada"}}, .Reason = ""}),
            Json({{"action", "accept"}, {"content", Json{{"name", "Ada"}}}}));
  // An accepted answer without data still sends a content object, {}, not null.
  EXPECT_EQ(AnswerToElicitResult(Answer{.ID = "", .Ok = true, .Data = Json(), .Reason = ""}),
            Json({{"action", "accept"}, {"content", Json::object()}}));
  EXPECT_EQ(AnswerToElicitResult(Answer{.ID = "", .Ok = false, .Data = Json(), .Reason = "declined"}),
            Json({{"action", "decline"}}));
  // Only the exact reason "declined" means decline. Any other refusal, such as "expired" or the
  // empty reason of a default Answer, comes out as cancel.
  EXPECT_EQ(AnswerToElicitResult(Answer{.ID = "", .Ok = false, .Data = Json(), .Reason = "expired"}),
            Json({{"action", "cancel"}}));
  EXPECT_EQ(AnswerToElicitResult(Answer{}), Json({{"action", "cancel"}}));
}

// ---------------------------------------------------------------------------------------------
// A scripted server behind an in-memory transport: each request is handed to the script on a
// thread of its own, which answers through Send.

class FakeServer : public mcp::ClientTransport {
 public:
  using Script = std::function<void(const Json& request, FakeServer& server)>;
  explicit FakeServer(Script script) : script_(std::move(script)) {}
  // Close comes first because it wakes scripts waiting in Sleep; the joins could otherwise wait
  // for their full delays. Joining here is required, as the script threads use this object's
  // members.
  ~FakeServer() override {
    Close();
    for (auto& t : threads_) t.join();
  }
  base::Result<void> Start(const base::Context&) override { return {}; }
  base::Result<std::string> Read(const base::Context& ctx) override {
    // An empty Pop means that either the context ended or the inbox was closed. The context is
    // asked first, so a cancelled read reports its own error and not a closed transport.
    auto m = inbox_.Pop(ctx);
    if (m) return *m;
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return base::Fail(jsonrpc::kClosed);
  }
  base::Result<void> Write(std::string_view message) override {
    if (closed_.Notified()) return base::Fail(jsonrpc::kClosed);
    auto j = base::json::Parse(message);
    if (!j) return base::Fail(j.error());
    {
      // The message is recorded before its script starts, so a test that has seen the answer will
      // also find the request in received().
      std::lock_guard lock(mu_);
      received_.push_back(*j);
    }
    // Only messages with both a method and an id reach the script. Notifications, such as the
    // notice of a cancelled call, are recorded and get no answer.
    if (j->contains("method") && j->contains("id")) {
      std::lock_guard lock(mu_);
      // The script runs on its own thread so that Write returns at once and several calls can be
      // open together. The request is copied because j ends with this function; the lock guards
      // threads_ against parallel writes.
      threads_.emplace_back([this, j = *j] { script_(j, *this); });
    }
    return {};
  }
  // Makes later writes fail, wakes Sleep and ends a waiting Read. It has to bear repeated calls,
  // since the destructor calls it again after any earlier close.
  void Close() override {
    closed_.Notify();
    inbox_.Close();
  }

  void Send(const Json& m) { inbox_.Push(base::json::Marshal(m)); }
  // Echoes the request's id, by which JSON-RPC matches an answer to its call; scripts may
  // therefore answer in any order.
  void Reply(const Json& request, const Json& result) {
    Send(Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}});
  }
  // Sent without an id, which makes it a notification. The token is the only link to the call it
  // belongs to.
  void Progress(const Json& token) {
    Send(Json{{"jsonrpc", "2.0"},
              {"method", "notifications/progress"},
              {"params", Json{{"progressToken", token}, {"progress", 1}}}});
  }
  // Waits until the transport closes or `d` passes; true when closed.
  bool Sleep(base::Duration d) { return closed_.WaitFor(d); }
  // Returns a copy taken under the lock, so tests can walk it while script and client threads go
  // on.
  std::vector<Json> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  Script script_;
  base::Queue<std::string> inbox_;
  base::Signal closed_;
  std::mutex mu_;
  std::vector<Json> received_;
  // Finished threads stay here until the destructor joins them; a script that never returns would
  // hang the test.
  std::list<std::thread> threads_;
};

// Only for tools/call requests sent by a converted tool: the params, _meta and progressToken keys
// must all be present, as a const request cannot have them added.
Json Token(const Json& request) { return request["params"]["_meta"]["progressToken"]; }

// A client that is started but never initialized, so received() holds only what the tool calls
// themselves send. The tests that count messages rely on this.
struct Bridge {
  explicit Bridge(FakeServer::Script script) {
    auto t = std::make_shared<FakeServer>(std::move(script));
    // A plain pointer for looking into the server; it does not keep the transport alive and is
    // meant for use only while client exists.
    server = t.get();
    client = std::make_shared<mcp::Client>(t, mcp::Client::Options{});
    EXPECT_TRUE(client->Start(base::Context::Background()).has_value());
    router = progressRouter::New(*client);
  }
  Tool Convert(const mcp::Tool& def, std::chrono::milliseconds timeout = 30s) {
    return convertTool("srv", client, timeout, router, def);
  }
  // A timeoutMs of 0 leaves the limit to the timeout given at conversion. Failed calls are
  // expected as a ToolResult with IsError set, never as a failed Result, so a missing value is
  // itself a test failure.
  ToolResult Call(const Tool& tool, const Json& args, int64_t timeoutMs = 0,
                  std::optional<base::Context> ctx = std::nullopt) {
    ToolContext tc;
    tc.Ctx = ctx;
    tc.Timeout = timeoutMs;
    auto r = tool.Execute(args, &tc);
    EXPECT_TRUE(r.has_value());
    return r ? *r : ToolResult{};
  }
  FakeServer* server;
  std::shared_ptr<mcp::Client> client;
  std::shared_ptr<progressRouter> router;
};

mcp::Tool Def(const std::string& name, Json schema = Json{{"type", "object"}},
              std::optional<Json> annotations = std::nullopt) {
  mcp::Tool t;
  t.name = name;
  t.description = "does " + name;
  t.inputSchema = std::move(schema);
  t.annotations = std::move(annotations);
  return t;
}

TEST(McpBridge, ConvertedToolShape) {
  Bridge b([](const Json&, FakeServer&) {});
  // Space and dot both turn into underscores: "my server" and "read.file" join as
  // "my_server_read_file".
  Tool t = convertTool("my server", b.client, 30s, b.router, Def("read.file"));
  EXPECT_EQ(t.Name, "my_server_read_file");
  EXPECT_EQ(t.Description, "does read.file");
  EXPECT_EQ(t.Source, "mcp");
  // The bare {"type": "object"} gains empty properties and the ban on additional ones, so a
  // converted schema has these keys even if the server sent none.
  EXPECT_EQ(t.InputSchema,
            Json({{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}));
  EXPECT_FALSE(t.Hints.has_value());

  // Type and additionalProperties are overridden whatever the server says, properties, required
  // and $defs are kept, and other keys such as title are dropped.
  Json schema{{"type", "whatever"},
              {"properties", Json{{"p", Json{{"type", "string"}}}}},
              {"required", Json::array({"p"})},
              {"additionalProperties", true},
              {"$defs", Json{{"D", Json::object()}}},
              {"title", "dropped"}};
  EXPECT_EQ(b.Convert(Def("t", schema)).InputSchema,
            Json({{"type", "object"},
                  {"properties", schema["properties"]},
                  {"additionalProperties", false},
                  {"required", Json::array({"p"})},
                  {"$defs", schema["$defs"]}}));

  struct HintCase {
    Json annotations;
    std::optional<ToolHints> want;
  };
  // The expected values are read-only, destructive, open-world. A read-only tool is never
  // destructive, even if it claims both; a hint left out counts as destructive and open-world once
  // any of the three is given. Title and idempotentHint alone give no hints at all.
  const HintCase hints[] = {
      {Json{{"readOnlyHint", true}, {"destructiveHint", true}}, ToolHints{true, false, true}},
      {Json{{"openWorldHint", false}}, ToolHints{false, true, false}},
      {Json{{"destructiveHint", false}}, ToolHints{false, false, true}},
      {Json{{"title", "T"}, {"idempotentHint", true}}, std::nullopt},
  };
  for (const auto& h : hints) {
    auto got = b.Convert(Def("t", Json::object(), h.annotations)).Hints;
    ASSERT_EQ(got.has_value(), h.want.has_value()) << h.annotations.dump();
    if (!got) continue;
    EXPECT_EQ(got->ReadOnly, h.want->ReadOnly) << h.annotations.dump();
    EXPECT_EQ(got->Destructive, h.want->Destructive) << h.annotations.dump();
    EXPECT_EQ(got->OpenWorld, h.want->OpenWorld) << h.annotations.dump();
  }
}

TEST(McpBridge, ResultsOfCalls) {
  // The tool's name selects the kind of answer; names without a branch, like "plain", get two
  // texts.
  Bridge b([](const Json& req, FakeServer& s) {
    std::string tool = req["params"]["name"];
    if (tool == "structured") {
      s.Reply(req, Json{{"content", Json::array({Text("{}"), Image("AAAA")})},
                        {"structuredContent", Json{{"z", 1}, {"a", "<b>"}}}});
    } else if (tool == "failing") {
      s.Reply(req, Json{{"content", Json::array({Text("bad input"), Image("AAAA")})},
                        {"isError", true}});
    } else if (tool == "image") {
      s.Reply(req, Json{{"content", Json::array({Image("AAAA")})}});
    } else if (tool == "rpc-error") {
      s.Send(Json{{"jsonrpc", "2.0"}, {"id", req["id"]},
                  {"error", Json{{"code", -32602}, {"message", "unknown tool"}}}});
    } else {
      s.Reply(req, Json{{"content", Json::array({Text("one"), Text("two")})}});
    }
  });
  ToolResult plain = b.Call(b.Convert(Def("plain")), Json());
  EXPECT_EQ(plain.Output, "one\ntwo");
  EXPECT_FALSE(plain.IsError);
  EXPECT_EQ(plain.Metadata, Json({{"server", "srv"}}));

  ToolResult structured = b.Call(b.Convert(Def("structured")), Json{{"x", 1}});
  // Structured content takes precedence over the text "{}". It is written with sorted keys and
  // with < and > escaped, so {"z":1,"a":"<b>"} starts with "a". The image still arrives as a part.
  EXPECT_EQ(structured.Output, R"({"a":"\u003cb\u003e","z":1})");
  ASSERT_EQ(structured.Parts.size(), 1u);
  EXPECT_EQ(structured.Parts[0].Type, "image");

  ToolResult failing = b.Call(b.Convert(Def("failing")), Json());
  // An error result is a normal answer with isError set. Its text goes through the error format,
  // and its image is kept as a part.
  EXPECT_TRUE(failing.IsError);
  EXPECT_EQ(failing.Output, "bad input");
  EXPECT_EQ(failing.Parts.size(), 1u);

  // With no text to show, the output falls back to the description of the parts, so the result is
  // not empty.
  EXPECT_EQ(b.Call(b.Convert(Def("image")), Json()).Output, "image (image/png, 3 bytes)");

  // A JSON-RPC error, unlike isError, has no content; its message alone becomes the output of an
  // error result.
  ToolResult rpc = b.Call(b.Convert(Def("rpc-error")), Json());
  EXPECT_TRUE(rpc.IsError);
  EXPECT_EQ(rpc.Output, "unknown tool");

  // What went out: the listed name, the arguments ({} for none) and a fresh progress token.
  std::vector<Json> calls;
  for (const Json& m : b.server->received()) {
    if (m.value("method", "") == "tools/call") calls.push_back(m["params"]);
  }
  // One each for plain, structured, failing, image and rpc-error, in the order called, which is
  // why the indexes below are fixed.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0]["name"], "plain");
  EXPECT_EQ(calls[0]["arguments"], Json::object());
  EXPECT_EQ(calls[1]["arguments"], Json({{"x", 1}}));
  EXPECT_THAT(calls[0]["_meta"]["progressToken"].get<std::string>(), MatchesRegex("kestrix-[0-9]+"));
  // Tokens must differ between calls on one connection, because the router finds a call by its
  // token alone.
  EXPECT_NE(calls[0]["_meta"]["progressToken"], calls[1]["_meta"]["progressToken"]);

  // A closed connection fails every later call with its error.
  b.client->Close();
  // Converting still works on a closed client, since it only builds the Tool; the failure shows
  // when the tool is called.
  ToolResult closed = b.Call(b.Convert(Def("plain")), Json());
  EXPECT_TRUE(closed.IsError);
  EXPECT_EQ(closed.Output, "jsonrpc: transport closed");
}

TEST(McpBridge, ProgressRenewsTheIdleLimitOfItsOwnCallOnly) {
  Bridge b([](const Json& req, FakeServer& s) {
    if (req["method"] != "tools/call") return;
    if (req["params"]["name"] == "busy") {
      // Progress every 100 ms for 1.2 s: well past the 800 ms idle limit in total.
      for (int i = 0; i < 12; ++i) {
        // Sleep returns true once the transport closes, which lets the thread end early if the
        // test is torn down in the middle.
        if (s.Sleep(100ms)) return;
        s.Progress(Token(req));
      }
      s.Reply(req, Json{{"content", Json::array({Text("done")})}});
    }
    // "silent" never answers.
  });
  Tool busy = b.Convert(Def("busy"));
  Tool silent = b.Convert(Def("silent"));
  ToolResult busyResult, silentResult;
  // Both calls share one client and router, so their tokens have to keep them apart. Busy needs 12
  // x 100 ms = 1.2 s against a limit of 800 ms and can only succeed if progress renews that limit.
  std::thread a([&] { busyResult = b.Call(busy, Json(), 800); });
  std::thread c([&] { silentResult = b.Call(silent, Json(), 300); });
  // Both joins must come before the results are read, as the threads write them without a lock.
  a.join();
  c.join();
  EXPECT_FALSE(busyResult.IsError) << busyResult.Output;
  EXPECT_EQ(busyResult.Output, "done");
  EXPECT_TRUE(silentResult.IsError);
  EXPECT_EQ(silentResult.Output, "mcp tool call timed out after 300ms without progress");

  // The server's timeout applies when the call sets none; a parent that ends gives its own error.
  Tool quick = b.Convert(Def("silent"), 150ms);
  // Call passes 0 here, so the 150 ms from the conversion applies, and the message names that
  // value.
  EXPECT_EQ(b.Call(quick, Json()).Output, "mcp tool call timed out after 150ms without progress");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling only after the sixth message makes sure the call has gone out; a context that ended
  // earlier could stop it before there was anything to cancel on the server.
  std::thread canceller([&, cancel = cancel] {
    // Five messages went before: two calls with one notice, one call with one notice.
    while (b.server->received().size() < 6) std::this_thread::sleep_for(5ms);
    cancel();
  });
  // The 30 s limit from Convert is far away, so it is the parent context that ends this call and
  // its error that becomes the output.
  ToolResult cancelled = b.Call(b.Convert(Def("silent")), Json(), 0, ctx);
  canceller.join();
  EXPECT_EQ(cancelled.Output, "context canceled");
  // The server hears that the abandoned calls are cancelled.
  int notices = 0;
  for (const Json& m : b.server->received()) {
    if (m.value("method", "") == "notifications/cancelled") ++notices;
  }
  // Two calls that ran out of time (300 ms and 150 ms) and the cancelled one give three notices;
  // the busy call finished and sends none. The count is taken right after the last call returns,
  // so its notice must be out by then.
  EXPECT_EQ(notices, 3);
}

TEST(McpBridge, ProgressRouterIgnoresStrangers) {
  Bridge b([](const Json&, FakeServer&) {});
  int hits = 0;
  // Only the first Handle below may count. The others have another method, a number or null as
  // token, an unknown token, or come after off() removed the entry.
  auto off = b.router->Register("kestrix-x", [&] { ++hits; });
  b.router->Handle("notifications/progress", Json{{"progressToken", "kestrix-x"}});
  b.router->Handle("notifications/message", Json{{"progressToken", "kestrix-x"}});
  b.router->Handle("notifications/progress", Json{{"progressToken", 7}});
  b.router->Handle("notifications/progress", Json{{"progressToken", nullptr}});
  b.router->Handle("notifications/progress", Json{{"progressToken", "other"}});
  off();
  b.router->Handle("notifications/progress", Json{{"progressToken", "kestrix-x"}});
  EXPECT_EQ(hits, 1);
}

// ---------------------------------------------------------------------------------------------
// Loading

std::string FakeScript() { return std::string(RUVO_SOURCE_DIR) + "/mcp/testdata/mcp_fake_server.sh"; }

TEST(McpLoad, LocalServersAndTheirEnvironment) {
  // "fake" sets FAKE_MCP_TOOL in both environment and env to show that environment wins. "old"
  // uses a string command with separate args and reports a protocol version that is turned down.
  // "nocmd" has nothing to run.
  Json config{{"mcpServers",
               Json{{"fake", Json{{"command", Json::array({"/bin/sh", FakeScript()})},
                                  {"environment", Json{{"PATH", "/opt/x:/usr/bin:/bin"},
                                                       {"FAKE_MCP_TOOL", "second.page"}}},
                                  {"env", Json{{"FAKE_MCP_TOOL", "ignored"}}}}},
                    {"old", Json{{"command", "/bin/sh"},
                                 {"args", Json::array({FakeScript()})},
                                 {"env", Json{{"FAKE_MCP_VERSION", "1999-01-01"}}}}},
                    {"nocmd", Json{{"env", Json{{"A", "1"}}}}}}}};
  base::ScopedLogCapture log;
  std::vector<McpServerResult> results;
  // The callback appends without a lock: the loader never runs two reports at once, and the vector
  // is read only after the load has returned.
  auto source = LoadMcpWithOptions(
      base::Context::Background(), config,
      McpLoadOptions{.WaitFor = {}, .OnServer = [&](const McpServerResult& r) { results.push_back(r); }});
  ASSERT_TRUE(source.has_value()) << source.error().message();
  EXPECT_EQ((*source)->Status["fake"], "connected");
  std::vector<std::string> names;
  // The first tool is named after the child's PATH. In "/opt/x:/usr/bin:/bin" each slash and colon
  // becomes an underscore, so every ":/" gives two, and the prefix "fake_" adds one before
  // "_opt_x".
  for (const Tool& t : (*source)->Tools) names.push_back(t.Name);
  // Both pages, in order; the child saw the configured PATH.
  EXPECT_THAT(names, ElementsAre("fake__opt_x__usr_bin__bin", "fake_second_page"));

  EXPECT_EQ((*source)->Status["old"], "failed");
  EXPECT_EQ((*source)->Status["nocmd"], "failed");
  EXPECT_THAT(log.Text(), HasSubstr("MCP server \"old\" failed: unsupported protocol version \"1999-01-01\""));
  EXPECT_THAT(log.Text(), HasSubstr("MCP server \"nocmd\" failed: local server \"nocmd\" has no command"));
  EXPECT_EQ(results.size(), 3u);
  // An error goes with "failed" and only with it, and tools go with "connected" and only with it.
  for (const auto& r : results) {
    EXPECT_EQ(r.Err.has_value(), r.Status == "failed") << r.Name;
    EXPECT_EQ(r.Tools.empty(), r.Status != "connected") << r.Name;
  }
}

TEST(McpLoad, ServersConnectSideBySide) {
  // Each server answers its handshake only once the other has received its own: loading one
  // after the other would leave the first waiting until its time limit.
  base::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  // The arguments are crossed: "one" touches a and waits for b, "two" touches b and waits for a.
  // Loaded in sequence, the first would use up its 20 s and fail.
  auto server = [&](const std::string& touch, const std::string& waitFor) {
    return Json{{"command", Json::array({"/bin/sh", FakeScript()})},
                {"env", Json{{"FAKE_MCP_TOUCH", touch}, {"FAKE_MCP_WAIT_FOR", waitFor}, {"FAKE_MCP_TOOL", "t"}}},
                {"timeout", 20000}};
  };
  auto source = LoadMcpWithContext(base::Context::Background(),
                                   Json{{"mcpServers", Json{{"one", server(a, b)}, {"two", server(b, a)}}}});
  ASSERT_TRUE(source.has_value()) << source.error().message();
  EXPECT_EQ((*source)->Status["one"], "connected");
  EXPECT_EQ((*source)->Status["two"], "connected");
  // Two servers with two listed tools each; equal tool names do not collide, as the server name is
  // part of the converted name.
  EXPECT_EQ((*source)->Tools.size(), 4u);
}

TEST(McpLoad, RemoteFailuresStayWithTheirServer) {
  // 500 to the streamable handshake: the server's own answer, SSE is not tried.
  fake::FakeModel broken;
  broken.SetDefault(fake::StatusStep(500, "kaputt"));
  // 404 to everything: neither transport.
  fake::FakeModel nothing;
  nothing.SetDefault(fake::StatusStep(404, "no such page"));

  // One entry for each way to fail, plus a disabled one whose address is never contacted. The file
  // key here is "servers", where other tests use "mcpServers" or "mcp".
  Json config{{"servers",
               Json{{"broken", Json{{"url", "http://" + broken.addr() + "/mcp"}}},
                    {"nothing", Json{{"url", "http://" + nothing.addr() + "/mcp"}}},
                    {"badurl", Json{{"type", "remote"}, {"url", "::not a url"}}},
                    {"refused", Json{{"url", "http://127.0.0.1:1/mcp"}, {"timeout", 2000}}},
                    {"off", Json{{"url", "http://127.0.0.1:1/mcp"}, {"enabled", false}}}}}};
  base::ScopedLogCapture log;
  auto source = LoadMcpWithContext(base::Context::Background(), config);
  ASSERT_TRUE(source.has_value()) << source.error().message();
  auto& status = (*source)->Status;
  EXPECT_EQ(status["broken"], "failed");
  EXPECT_EQ(status["nothing"], "failed");
  EXPECT_EQ(status["badurl"], "failed");
  EXPECT_EQ(status["refused"], "failed");
  EXPECT_EQ(status["off"], "disabled");
  EXPECT_TRUE((*source)->Tools.empty());

  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("MCP server \"broken\" failed: HTTP 500: kaputt"));
  EXPECT_EQ(broken.requests().size(), 1u);  // the handshake's POST, and no event stream
  // A 404 is a 4xx, so SSE is tried as well, and the log must name both failures.
  EXPECT_THAT(text, HasSubstr("MCP server \"nothing\" failed: streamable-http failed (HTTP 404: "
                              "no such page) and sse start failed: "));
  // The address is rejected while the transports are being created, before any request, so the
  // second half reads "setup failed" and not "start failed".
  EXPECT_THAT(text, HasSubstr("MCP server \"badurl\" failed: streamable-http failed (invalid MCP "
                              "server URL \"::not a url\""));
  EXPECT_THAT(text, HasSubstr("and sse setup failed: invalid MCP server URL"));
  EXPECT_THAT(text, HasSubstr("MCP server \"refused\" failed: "));
  // A disabled server is reported through its status alone and leaves no line in the log.
  EXPECT_EQ(text.find("\"off\""), std::string::npos);
}

// A thread that cannot be started (the process is at its limit) fails only what needed it,
// with the reason: one server's load, one connection's start, one tool call.
TEST(McpLoad, RefusedThreadStartsFailOnlyWhatNeededThem) {
  struct Case {
    std::string name;
    std::function<void()> run;  // runs while the next thread start is refused
  };
  // The system's text for a thread that cannot be created; each case expects it behind its own
  // prefix, or bare.
  const std::string refused = "start thread: Resource temporarily unavailable";
  const std::vector<Case> cases = {
      {"a server's loading task",
       [&] {
         base::ScopedLogCapture log;
         std::vector<McpServerResult> results;
         Json config{{"mcpServers",
                      Json{{"fake", Json{{"command", Json::array({"/bin/sh", FakeScript()})}}}}}};
         auto source = LoadMcpWithOptions(
             base::Context::Background(), config,
             McpLoadOptions{.WaitFor = {},
                            .OnServer = [&](const McpServerResult& r) { results.push_back(r); }});
         ASSERT_TRUE(source.has_value()) << source.error().message();
         EXPECT_EQ((*source)->Status["fake"], "failed");
         ASSERT_EQ(results.size(), 1u);
         // The reported error is the bare reason; the server name and "failed" are added only in
         // the log line.
         EXPECT_EQ(results[0].Err->message(), refused);
         EXPECT_THAT(log.Text(), HasSubstr("MCP server \"fake\" failed: " + refused));
       }},
      {"a connection's reading thread",
       [&] {
         auto transport = std::make_shared<FakeServer>([](const Json&, FakeServer&) {});
         // Uses a client directly because Bridge expects its Start to succeed, and here the start
         // is what must fail.
         mcp::Client client(transport, mcp::Client::Options{});
         auto started = client.Start(base::Context::Background());
         ASSERT_FALSE(started);
         EXPECT_EQ(started.error().message(), "mcp: cannot start the reading thread: " + refused);
       }},
      {"a tool call's idle limit",
       [&] {
         // The loop has already armed a refusal, which Bridge's own start would use up. It is
         // switched off while the bridge is built and armed again right before the call, so that
         // it hits the idle limit's thread.
         base::FailThreadStartsForTest(0);
         Bridge b([](const Json& req, FakeServer& s) {
           s.Reply(req, Json{{"content", Json::array()}});
         });
         Tool tool = b.Convert(Def("plain"));
         base::FailThreadStartsForTest(1);
         ToolResult r = b.Call(tool, Json());
         EXPECT_TRUE(r.IsError);
         EXPECT_EQ(r.Output, "mcp: " + refused);
         // The call must fail before its request is sent; otherwise the server would run a tool
         // whose result nobody waits for.
         for (const Json& m : b.server->received()) EXPECT_NE(m.value("method", ""), "tools/call");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed for one start and always reset afterwards. A failed ASSERT leaves only the case's
    // lambda, so the reset still runs and the next case begins clean.
    base::FailThreadStartsForTest(1);
    c.run();
    base::FailThreadStartsForTest(0);
  }
}

TEST(McpLoad, AnEndedContextFailsTheLoad) {
  fake::FakeModel stalled;
  base::Signal received;
  // The server takes the request, raises the signal and does not answer, which keeps the handshake
  // open until the cancel.
  stalled.SetDefault(fake::StallStep(&received));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waiting for the request makes the cancel fall within the handshake and not before the load has
  // begun.
  std::thread canceller([&, cancel = cancel] {
    received.Wait();
    cancel();
  });
  // "fake" could load by itself, but an ended context fails the load as a whole, however far this
  // server got.
  Json config{{"mcp", Json{{"slow", Json{{"url", "http://" + stalled.addr() + "/mcp"}}},
                           {"fake", Json{{"command", Json::array({"/bin/sh", FakeScript()})}}}}}};
  auto source = LoadMcpWithContext(ctx, config);
  // Joined before the first ASSERT, because a failing one returns at once and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().message(), "context canceled");

  // A configuration without servers is a success with nothing in it, whereas one that cannot be
  // parsed fails the load itself.
  auto empty = LoadMcpWithContext(base::Context::Background(), Json{{"mcpServers", Json::object()}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->Tools.empty());
  EXPECT_TRUE((*empty)->Status.empty());

  auto bad = LoadMcpWithContext(base::Context::Background(), ConfigBytes{"{"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("parse mcp config: "));
}

}  // namespace
}  // namespace kestrix
