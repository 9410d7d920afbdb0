#include "kestrix/mcp/mcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/http_server.h"
#include "base/sync.h"
#include "kestrix/client/testdata/fake_model.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;

// One log notification, as a flooding server sends it over and over.
const std::string kFloodNote =
    R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":")" +
    std::string(1000, 'x') + R"("}})";

// An HTTP step that answers with an event stream of notifications without end, after `first`.
fake::Step FloodStep(std::string first = "") {
  return [first](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    if (r.method() == "DELETE") return w.WriteHeader(405);
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    if (!first.empty() && (!w.Write(first) || !w.Flush())) return;
    const std::string event = "data: " + kFloodNote + "\n\n";
    while (!r.context().Done() && w.Write(event) && w.Flush()) {
    }
  };
}

// A test's server that floods its client with notifications, over each transport.
struct FloodingServer {
  std::string name;
  std::function<std::shared_ptr<mcp::ClientTransport>(fake::FakeModel&)> transport;
};

std::vector<FloodingServer> FloodingServers() {
  return {
      {"stdio", [](fake::FakeModel&) -> std::shared_ptr<mcp::ClientTransport> {
         return mcp::NewStdioTransport({.program = "yes", .args = {kFloodNote}, .env = {}, .dir = ""});
       }},
      {"sse", [](fake::FakeModel& server) -> std::shared_ptr<mcp::ClientTransport> {
         server.SetDefault([stream = FloodStep("event: endpoint\ndata: /messages\n\n")](
                               base::http::ResponseWriter& w, base::http::ServerRequest& r) {
           if (r.method() == "POST") return w.WriteHeader(202);
           stream(w, r);
         });
         return std::move(*mcp::NewSSETransport("http://" + server.addr() + "/sse", {}, 60s));
       }},
      {"streamable", [](fake::FakeModel& server) -> std::shared_ptr<mcp::ClientTransport> {
         server.SetDefault(FloodStep());
         return std::move(*mcp::NewStreamableTransport("http://" + server.addr() + "/mcp", {}));
       }},
  };
}

TEST(McpClientSSE, ARelativeEndpointIsResolvedAgainstTheStreamsURL) {
  // The stream's URL carries user information and a folder: a relative endpoint lands in that
  // folder on the same server, with the same user information.
  fake::FakeModel server;
  std::mutex mu;
  std::string posted, auth;
  server.SetDefault([&](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    if (r.method() == "POST") {
      std::lock_guard lock(mu);
      posted = r.path() + "?" + r.raw_query();
      auth = r.header().Get("Authorization");
      return w.WriteHeader(202);
    }
    FloodStep("event: endpoint\ndata: messages?session=1\n\n")(w, r);
  });
  auto transport = std::shared_ptr<mcp::ClientTransport>(
      std::move(*mcp::NewSSETransport("http://user:pw@" + server.addr() + "/a/sse", {}, 60s)));
  mcp::Client client(transport, {});
  ASSERT_TRUE(client.Start(base::Context::Background()));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  (void)client.Initialize(ctx);
  cancel();
  client.Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(posted, "/a/messages?session=1");
  EXPECT_EQ(auth, "Basic dXNlcjpwdw==");
}

TEST(McpClientTransports, ClosingDropsTheBacklogOfAFloodingServer) {
  // The client's handler holds the reading at the first notification while the server goes on
  // sending. Whatever arrived meanwhile waits in a bounded queue, and closing drops it: no
  // notification is handled after the close.
  for (const FloodingServer& flood : FloodingServers()) {
    fake::FakeModel server;
    auto transport = flood.transport(server);
    mcp::Client client(transport, {});
    base::Signal entered, release;
    std::atomic<int> handled = 0;
    client.AddNotificationHandler([&](const std::string&, const Json&) {
      if (++handled == 1) {
        entered.Notify();
        release.Wait();
      }
    });
    ASSERT_TRUE(client.Start(base::Context::Background())) << flood.name;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The handshake makes the streamable server answer; it never completes.
    std::thread init([&, ctx = ctx] { (void)client.Initialize(ctx); });
    const bool arrived = entered.WaitFor(60s);
    transport->Close();
    release.Notify();
    cancel();
    init.join();
    client.Close();
    EXPECT_TRUE(arrived) << flood.name;
    EXPECT_EQ(handled.load(), 1) << flood.name;
  }
}

// A stdio server that answers the handshake, sends 3,000 pings and then reads nothing more: its
// pings cost the client a bounded few threads, and a call with a 1 MiB argument ends with its
// deadline instead of waiting on the full pipe for good.
TEST(McpClientStdio, AServerThatStopsReadingHoldsACallOnlyUntilItsDeadline) {
  const std::string script =
      R"(read -r init; )"
      R"(echo '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"serverInfo":{"name":"deaf","version":"1"}}}'; )"
      R"(read -r initialized; n=0; )"
      R"(while [ $n -lt 3000 ]; do n=$((n + 1)); )"
      R"(echo '{"jsonrpc":"2.0","id":"p-'$n'","method":"ping"}'; done; exec sleep 300)";
  auto transport = std::shared_ptr<mcp::ClientTransport>(
      mcp::NewStdioTransport({.program = "/bin/sh", .args = {"-c", script}, .env = {}, .dir = {}}));
  mcp::Client client(transport, {});
  auto bg = base::Context::Background();
  ASSERT_TRUE(client.Start(bg));
  auto init = client.Initialize(bg);
  ASSERT_TRUE(init) << init.error().message();

  auto [ctx, cancel] = base::WithTimeout(bg, 3s);
  auto result = client.CallTool(ctx, "store", Json{{"data", std::string(size_t{1} << 20, 'x')}});
  cancel();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::kDeadlineExceeded)) << result.error().message();
  std::ifstream status("/proc/self/status");
  std::string line;
  int threads = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
  }
  EXPECT_LT(threads, 64);
  client.Close();
}

// A streamable server that sends the headers of a tool call's reply and then nothing: the call
// ends with its deadline or its cancellation, and so does the reading of the reply, which
// holds neither a thread nor the connection to the server past the call.
TEST(McpClientStreamable, AStalledReplyIsReadNoLongerThanItsCall) {
  for (bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    fake::FakeModel server;
    server.Add(fake::JSONStep(Json{{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"result",
                                    {{"protocolVersion", "2025-06-18"},
                                     {"capabilities", Json::object()},
                                     {"serverInfo", {{"name", "stall"}, {"version", "1"}}}}}}));
    server.Add(fake::StatusStep(202, ""));  // the initialized notification
    base::Signal received, gone;
    server.Add([&](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
      w.header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Flush();
      received.Notify();
      if (r.context().WaitFor(std::chrono::seconds(120))) gone.Notify();
    });
    server.SetDefault(fake::StatusStep(202, ""));  // the cancellation notice; the session's end
    auto transport = std::shared_ptr<mcp::ClientTransport>(
        std::move(*mcp::NewStreamableTransport("http://" + server.addr() + "/mcp", {})));
    mcp::Client client(transport, {});
    auto bg = base::Context::Background();
    ASSERT_TRUE(client.Start(bg));
    auto init = client.Initialize(bg);
    ASSERT_TRUE(init) << init.error().message();

    auto [ctx, cancel] = by_deadline ? base::WithTimeout(bg, 1s) : base::WithCancel(bg);
    std::thread canceller([&, cancel = cancel] {
      if (!by_deadline) received.WaitFor(std::chrono::seconds(60));
      if (!by_deadline) cancel();
    });
    auto result = client.CallTool(ctx, "slow", Json::object());
    canceller.join();
    cancel();
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), by_deadline ? base::kDeadlineExceeded : base::kCanceled))
        << result.error().message();
    // The client stops reading the reply without closing: the server sees it go away. (On a
    // machine too busy to send the call within its deadline there is no reply to give up.)
    if (by_deadline && !received.Notified()) continue;
    EXPECT_TRUE(gone.WaitFor(std::chrono::seconds(60)));
    client.Close();
  }
}

}  // namespace
}  // namespace kestrix
