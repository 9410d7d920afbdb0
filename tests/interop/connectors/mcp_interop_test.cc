// The MCP bridge against the reference MCP servers from npm: server-everything over stdio,
// streamable HTTP and the legacy SSE transport, and server-filesystem over stdio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "interop.h"
#include "kestrix/mcp/mcp_bridge.h"
#include "kestrix/toolkit.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestrix::Json;

// Runs kestrix's MCP bridge against reference servers installed in node_modules and started with
// Node.js. For stdio the bridge launches the servers itself from the commands in a JSON config;
// for the HTTP transports HTTPEverything must have a server answering before a config with its
// address is loaded. The tests put their servers under different config keys ("mcpServers",
// "servers" and "mcp"), then look tools up by their prefixed names and call them. Find and Call
// serve the direct lookups and calls, while the toolkit test also goes through executeCall.
std::string Everything() {
  return interop::Folder() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
std::string Filesystem() {
  return interop::Folder() + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}

// Compares the full name, server prefix included. A missing tool gives nullopt, which the filter
// checks below rely on, and a match is returned as a copy.
std::optional<kestrix::Tool> Find(const std::vector<kestrix::Tool>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.Name == name) return t;
  }
  return std::nullopt;
}

// Runs a tool with its own context, which is how timeoutMs reaches the call. A tool that reports
// failure comes back with IsError set for the caller to judge; only a Result without a value fails
// the test here, and an empty ToolResult then lets the test go on.
kestrix::ToolResult Call(const kestrix::Tool& tool, const Json& args, int64_t timeoutMs = 0) {
  kestrix::ToolContext tc;
  tc.Ctx = base::Context::Background();
  tc.Timeout = timeoutMs;
  auto r = tool.Execute(args, &tc);
  EXPECT_TRUE(r.has_value());
  return r ? *r : kestrix::ToolResult{};
}

// A free loopback port for a server that picks no port of its own.
int FreePort() {
  auto l = base::http::ListenTCP("127.0.0.1:0");
  if (!l) return 0;
  std::string addr = (*l)->addr();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// server-everything serving HTTP (`mode` "streamableHttp" or "sse") for the length of a test.
class HTTPEverything {
 public:
  // The port is chosen in the initializer, before the body runs, so the PORT variable given to the
  // server and the address from Base() agree. A constructor cannot return an error, so a failed
  // start is recorded as a test failure and the test continues.
  explicit HTTPEverything(const std::string& mode) : port_(FreePort()) {
    auto p = base::Process::Start(base::Command{
        .path = interop::Node(),
        .args = {Everything(), mode},
        .env = {"PORT=" + std::to_string(port_)},
        .dir = interop::Folder(),
        .stdout_sink = base::Sink::Discard(),
        .stderr_sink = base::Sink::Discard()});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process_ = std::make_unique<base::Process>(std::move(*p));
    // Ready once it answers HTTP at all.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Any HTTP response counts as ready, whatever its status; until then the request is repeated
    // every 50 ms. Each try has its own five-second limit, so one request left hanging cannot use
    // up the whole minute.
    while (std::chrono::steady_clock::now() < until) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      auto resp = base::http::DefaultClient().Do(
          ctx, base::http::Request{.method = "GET", .url = Base() + "/", .headers = {}, .body = ""});
      cancel();
      if (resp) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "server-everything " << mode << " did not start";
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<base::Process> process_;
};

class MCPInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // PackagesInstalled has already recorded a failure when it returns false, so the test is
    // reported as failed and the skip only keeps its body from running.
    if (!interop::PackagesInstalled()) GTEST_SKIP();
  }
};

// Loads four entries at once: two working servers, one disabled and one whose program does not
// exist. The last must end as "failed" without failing the load as a whole.
TEST_F(MCPInterop, StdioServersLoadInParallelWithFiltersAndPrefixes) {
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.path() + "/notes.txt", "first line\nsecond line\n").has_value());
  // The two forms of a command are both used: an array holding program and arguments, and a string
  // with separate "args". The tools maps differ as well: with true entries only the listed tools
  // are loaded, while with only false entries everything except the listed tools is.
  Json config{
      {"mcpServers",
       Json{{"everything",
             Json{{"command", Json::array({interop::Node(), Everything(), "stdio"})},
                  {"tools", Json{{"echo", true},
                                 {"get-tiny-image", true},
                                 {"get-structured-content", true},
                                 {"trigger-long-running-operation", true},
                                 {"trigger-elicitation-request", true},
                                 {"no-such-tool", true}}}}},
            {"fs", Json{{"command", interop::Node()},
                        {"args", Json::array({Filesystem(), dir.path()})},
                        {"tools", Json{{"write_file", false}, {"move_file", false}}}}},
            {"off", Json{{"command", "never-started"}, {"disabled", true}}},
            {"missing", Json{{"command", "/nonexistent/mcp-server"}}}}}};

  // The callback may run on another thread than the test, so both sides take this lock around the
  // list. These locals are declared before the source and so are destroyed after it, which keeps
  // the captured references valid for as long as the source exists.
  std::mutex mu;
  std::vector<Json> elicited;
  kestrix::McpLoadOptions options;
  options.WaitFor = [&](const kestrix::Request& req) -> base::Result<kestrix::Answer> {
    std::lock_guard lock(mu);
    elicited.push_back(Json{{"kind", req.Kind}, {"prompt", req.Prompt}, {"data", req.Data}});
    return kestrix::Answer{.ID = req.ID, .Ok = true, .Data = Json{{"name", "Ada Lovelace"}},
                           .Reason = ""};
  };
  std::vector<std::string> reported;
  options.OnServer = [&](const kestrix::McpServerResult& r) {
    reported.push_back(r.Name + ":" + r.Status);
  };
  // The capture has to be in place before loading, because the messages checked below are written
  // while the servers start.
  base::ScopedLogCapture log;
  auto source = kestrix::LoadMcpWithOptions(base::Context::Background(), config, options);
  ASSERT_TRUE(source.has_value()) << source.error().message();
  auto& src = **source;
  EXPECT_EQ(src.Status["everything"], "connected");
  EXPECT_EQ(src.Status["fs"], "connected");
  EXPECT_EQ(src.Status["off"], "disabled");
  EXPECT_EQ(src.Status["missing"], "failed");
  // Each of the four entries is reported, the disabled and the failed one included.
  EXPECT_EQ(reported.size(), 4u);
  EXPECT_THAT(log.Text(), HasSubstr("MCP server \"missing\" failed: failed to start stdio transport: "));
  EXPECT_THAT(log.Text(),
              HasSubstr("server \"everything\" tools filter name \"no-such-tool\" matched no tool"));

  std::vector<std::string> names;
  for (const auto& t : src.Tools) names.push_back(t.Name);
  EXPECT_TRUE(Find(src.Tools, "everything_echo"));
  EXPECT_FALSE(Find(src.Tools, "everything_get-sum"));  // not in the allow list
  EXPECT_TRUE(Find(src.Tools, "fs_read_text_file"));
  EXPECT_FALSE(Find(src.Tools, "fs_write_file"));  // denied
  EXPECT_EQ(Find(src.Tools, "everything_echo")->Source, "mcp");

  auto echo = Call(*Find(src.Tools, "everything_echo"), Json{{"message", "hi there"}});
  EXPECT_FALSE(echo.IsError);
  EXPECT_EQ(echo.Output, "Echo: hi there");
  EXPECT_EQ(echo.Metadata["server"], "everything");

  auto image = Call(*Find(src.Tools, "everything_get-tiny-image"), Json());
  // The image must be the only part, so any text the server sends along with it may not appear as
  // a part.
  ASSERT_EQ(image.Parts.size(), 1u);
  EXPECT_EQ(image.Parts[0].Type, "image");
  EXPECT_EQ(image.Parts[0].MimeType, "image/png");
  // More than 100 bytes shows that image data arrived, not just a typed but empty part.
  EXPECT_GT(image.Parts[0].Bytes(), 100);

  auto structured = Call(*Find(src.Tools, "everything_get-structured-content"),
                        Json{{"location", "New York"}});
  EXPECT_FALSE(structured.IsError) << structured.Output;
  // Structured content has to reach the output as a JSON object, which the parse below confirms.
  EXPECT_THAT(structured.Output, StartsWith("{\""));
  EXPECT_TRUE(base::json::Parse(structured.Output).has_value());

  // Progress every half second keeps a two-second idle limit from firing over four seconds.
  auto longRun = Call(*Find(src.Tools, "everything_trigger-long-running-operation"),
                     Json{{"duration", 4}, {"steps", 8}}, 2000);
  EXPECT_FALSE(longRun.IsError) << longRun.Output;
  EXPECT_THAT(longRun.Output, HasSubstr("Long running operation completed"));
  // One step of two seconds sends no progress in time.
  auto idle = Call(*Find(src.Tools, "everything_trigger-long-running-operation"),
                  Json{{"duration", 2}, {"steps", 1}}, 300);
  EXPECT_TRUE(idle.IsError);
  EXPECT_EQ(idle.Output, "mcp tool call timed out after 300ms without progress");

  auto asked = Call(*Find(src.Tools, "everything_trigger-elicitation-request"), Json());
  EXPECT_FALSE(asked.IsError) << asked.Output;
  // The name comes from the answer given in WaitFor, so finding it in the output shows that the
  // answer went back to the server and the tool went on with it.
  EXPECT_THAT(asked.Output, HasSubstr("Ada Lovelace"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(elicited.size(), 1u);
    EXPECT_EQ(elicited[0]["kind"], "input");
    // The server's schema must reach the callback, since whoever answers needs it to know which
    // members are expected.
    EXPECT_TRUE(elicited[0]["data"]["schema"]["properties"].contains("name"));
  }

  auto read = Call(*Find(src.Tools, "fs_read_text_file"), Json{{"path", dir.path() + "/notes.txt"}});
  EXPECT_FALSE(read.IsError) << read.Output;
  EXPECT_THAT(read.Output, HasSubstr("second line"));
  // The server was started with only the temporary folder, so a path outside it is refused, and
  // the refusal arrives as an error result.
  auto outside = Call(*Find(src.Tools, "fs_read_text_file"), Json{{"path", "/etc/hostname"}});
  EXPECT_TRUE(outside.IsError);

  src.Close();
  // The tool object outlives its connection: a call after Close must still return, with an error
  // result.
  auto closed = Call(*Find(src.Tools, "everything_echo"), Json{{"message", "x"}});
  EXPECT_TRUE(closed.IsError);
}

TEST_F(MCPInterop, StreamableHTTPWithProgressAndElicitation) {
  HTTPEverything server("streamableHttp");
  kestrix::ToolkitOptions opts;
  // Without the built-in tools the toolkit holds just what the server provides, which lets the
  // names be compared as a complete list.
  opts.Builtins = false;
  opts.Config = Json{{"servers", Json{{"web", Json{{"url", server.Base() + "/mcp"},
                                                   {"tools", Json{{"echo", true},
                                                                  {"trigger-long-running-operation", true},
                                                                  {"trigger-elicitation-request", true}}}}}}}};
  std::atomic<int> asked{0};
  // Declines each request, unlike the stdio test, which accepts. The counter is atomic because the
  // callback may run on another thread.
  opts.WaitFor = [&](const kestrix::Request& req) -> base::Result<kestrix::Answer> {
    ++asked;
    return kestrix::Answer{.ID = req.ID, .Ok = false, .Data = Json(), .Reason = "declined"};
  };
  auto tk = kestrix::CreateToolkit(base::Context::Background(), opts);
  ASSERT_TRUE(tk.has_value()) << tk.error().message();
  std::vector<std::string> names;
  for (const auto& t : (*tk)->Tools()) names.push_back(t.Name);
  // The order of the names is checked too, not only their presence.
  EXPECT_THAT(names, ElementsAre("web_echo", "web_trigger-long-running-operation",
                                 "web_trigger-elicitation-request"));

  auto echo = (*tk)->executeCall(base::Context::Background(), "web_echo",
                                 Json{{"message", "over http"}}, "c1", nullptr);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->Output, "Echo: over http");

  // Calls side by side on one session.
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  // Each thread sends its own text and accepts only that text back, so a reply handed to the wrong
  // call lowers the count below 4. All threads are joined before the locals they refer to go away.
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back([&, i] {
      auto r = (*tk)->executeCall(base::Context::Background(), "web_echo",
                                  Json{{"message", "n" + std::to_string(i)}}, "c", nullptr);
      if (r && r->Output == "Echo: n" + std::to_string(i)) ++ok;
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok.load(), 4);

  // The server's question arrives on the call's event stream; the answer goes back by POST.
  auto declined = (*tk)->executeCall(base::Context::Background(), "web_trigger-elicitation-request",
                                     Json(), "c2", nullptr);
  ASSERT_TRUE(declined.has_value());
  // A declined question does not break the call: the tool finishes and says so in its output.
  EXPECT_THAT(declined->Output, HasSubstr("User declined"));
  EXPECT_EQ(asked.load(), 1);

  // Taking the tool out of the toolkit lets Call set the idle limit on its context.
  auto tool = (*tk)->Get("web_trigger-long-running-operation");
  ASSERT_TRUE(tool.has_value());
  // Progress every half second keeps a two-second idle limit from firing over three seconds.
  auto longRun = Call(*tool, Json{{"duration", 3}, {"steps", 6}}, 2000);
  EXPECT_FALSE(longRun.IsError) << longRun.Output;
  EXPECT_THAT(longRun.Output, HasSubstr("completed"));
}

TEST_F(MCPInterop, LegacySSEServerIsReachedThroughTheFallback) {
  HTTPEverything server("sse");
  // The server's name in the config, "old", becomes the prefix of its tools, hence old_echo below.
  auto source = kestrix::LoadMcpWithContext(
      base::Context::Background(),
      Json{{"mcp", Json{{"old", Json{{"type", "sse"}, {"url", server.Base() + "/sse"}}}}}});
  ASSERT_TRUE(source.has_value()) << source.error().message();
  // Stops here when the connection failed, since no tool could then be found.
  ASSERT_EQ((*source)->Status["old"], "connected");
  auto echo = Find((*source)->Tools, "old_echo");
  ASSERT_TRUE(echo.has_value());
  auto r = Call(*echo, Json{{"message", "legacy"}});
  EXPECT_EQ(r.Output, "Echo: legacy");
}

}  // namespace
