#include "kestrix/mcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/http_client.h"
#include "base/json.h"
#include "base/sync.h"

namespace kestrix::mcp {
namespace {

using namespace std::chrono_literals;


// A server with two tools: "echo" answers its "text" argument, "wait" waits until its call is
// cancelled and says so.
std::shared_ptr<Server> TestServer(base::Signal* wait_started = nullptr) {
  auto s = std::make_shared<Server>(Implementation{"ruvo", "0.1.0", ""});
  Tool echo;
  echo.name = "echo";
  echo.description = "Echo.";
  echo.inputSchema = StringParamsSchema({{"text", "What to echo.", true}});
  s->AddTool(echo, [](const base::Context&, const CallToolParams& call) {
    auto text = RequireString(call.arguments, "text");
    if (!text) return TextResult("text is required", true);
    return TextResult(*text);
  });
  Tool wait;
  wait.name = "wait";
  wait.inputSchema = StringParamsSchema({});
  s->AddTool(wait, [wait_started](const base::Context& ctx, const CallToolParams&) {
    if (wait_started != nullptr) wait_started->Notify();
    ctx.Wait();
    return TextResult("cancelled", true);
  });
  return s;
}

jsonrpc::Message Req(std::string method, Json params) {
  return jsonrpc::MakeRequest(jsonrpc::ID(1), std::move(method), std::move(params));
}

TEST(McpServer, AnswersTheProtocolsRequests) {
  auto s = TestServer();
  auto ctx = base::Context::Background();

  struct Case {
    const char* requested;
    const char* answered;
  } versions[] = {{"2024-11-05", "2024-11-05"}, {"2025-11-25", "2025-11-25"},
                  {"1999-01-01", "2025-11-25"}};
  for (const auto& c : versions) {
    auto init = s->HandleRequest(ctx, Req("initialize", Json{{"protocolVersion", c.requested},
                                                            {"capabilities", Json::object()},
                                                            {"clientInfo", {{"name", "t"}}}}));
    ASSERT_TRUE(init) << init.error().message();
    EXPECT_EQ(base::json::Marshal(*init),
              std::string(R"({"protocolVersion":")") + c.answered +
                  R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"ruvo","version":"0.1.0"}})");
  }

  auto list = s->HandleRequest(ctx, Req("tools/list", Json::object()));
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["tools"].size(), 2u);
  EXPECT_EQ((*list)["tools"][0]["name"], "echo");
  EXPECT_EQ((*list)["tools"][1]["inputSchema"].dump(), R"({"type":"object","properties":{}})");

  auto call = s->HandleRequest(
      ctx, Req("tools/call", Json{{"name", "echo"}, {"arguments", {{"text", "hi"}}}}));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->dump(), R"({"content":[{"type":"text","text":"hi"}]})");

  // A call without arguments reaches the tool, which answers with its own error result.
  auto bare = s->HandleRequest(ctx, Req("tools/call", Json{{"name", "echo"}}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->dump(), R"({"content":[{"type":"text","text":"text is required"}],"isError":true})");

  struct Bad {
    const char* method;
    Json params;
    int code;
  } bad[] = {
      {"tools/call", Json{{"name", "nope"}}, jsonrpc::kInvalidParams},
      {"tools/call", Json{{"name", 5}}, jsonrpc::kInvalidParams},
      {"resources/list", Json::object(), jsonrpc::kMethodNotFound},
  };
  for (const auto& b : bad) {
    auto r = s->HandleRequest(ctx, Req(b.method, b.params));
    ASSERT_FALSE(r) << b.method;
    EXPECT_EQ(jsonrpc::ToErrorObject(r.error()).code, b.code) << b.method;
  }
  EXPECT_EQ(s->HandleRequest(ctx, Req("ping", Json::object()))->dump(), "{}");
}

TEST(McpServer, ServesOverStdioAndCancelsACall) {
  int to_server[2], from_server[2];
  ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
  base::Signal wait_started;
  auto s = TestServer(&wait_started);
  base::Result<void> served;
  std::thread server([&] {
    served = s->ServeStdio(base::Context::Background(), to_server[0], from_server[1],
                           base::Logger());
  });

  {
    auto transport = std::make_shared<jsonrpc::LineTransport>(from_server[0], to_server[1]);
    jsonrpc::Conn client(transport, {});
    std::thread reader([&] { (void)client.Run(base::Context::Background()); });
    auto ctx = base::Context::Background();

    auto init = client.Call(ctx, "initialize",
                            Json{{"protocolVersion", "2025-06-18"},
                                 {"capabilities", Json::object()},
                                 {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    ASSERT_TRUE(init) << init.error().message();
    EXPECT_EQ((*init)["protocolVersion"], "2025-06-18");
    ASSERT_TRUE(client.Notify("notifications/initialized"));

    jsonrpc::ID wait_id = client.NextID();
    base::Result<Json> waited;
    std::thread waiter([&] {
      waited = client.CallWithID(ctx, wait_id, "tools/call", Json{{"name", "wait"}});
    });
    ASSERT_TRUE(wait_started.WaitFor(60s));
    // Another call is answered while the first one waits.
    auto echo = client.Call(ctx, "tools/call",
                            Json{{"name", "echo"}, {"arguments", {{"text", "a\nb"}}}});
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["content"][0]["text"], "a\nb");
    ASSERT_TRUE(client.Notify("notifications/cancelled",
                              Json{{"requestId", wait_id.json()}, {"reason", "test"}}));
    waiter.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ((*waited)["content"][0]["text"], "cancelled");

    client.Close();
    reader.join();
  }
  // The client closing its end of the pipe ends the server without an error.
  ::close(to_server[1]);
  server.join();
  EXPECT_TRUE(served) << served.error().message();
  for (int fd : {to_server[0], from_server[0], from_server[1]}) ::close(fd);
}

TEST(McpServer, AnswersCallsStillRunningWhenTheInputEnds) {
  int to_server[2], from_server[2];
  ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
  base::Signal release;
  auto s = std::make_shared<Server>(Implementation{"t", "1", ""});
  Tool slow;
  slow.name = "slow";
  s->AddTool(slow, [&](const base::Context& ctx, const CallToolParams&) {
    release.Wait(ctx);
    return TextResult(ctx.Done() ? "cancelled" : "finished");
  });
  std::string request =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow"}})" "\n";
  ASSERT_EQ(::write(to_server[1], request.data(), request.size()), (ssize_t)request.size());
  ::close(to_server[1]);  // a client that wrote its request and closed the pipe
  std::thread server([&] {
    (void)s->ServeStdio(base::Context::Background(), to_server[0], from_server[1], base::Logger());
    ::close(from_server[1]);
  });
  release.Notify();
  server.join();
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(from_server[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"finished"}]}})"
                 "\n");
  ::close(to_server[0]);
  ::close(from_server[0]);
}

// The HTTP handler behind a real server on a loopback port.
class McpHttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = base::http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    url_ = "http://" + listener_->addr() + "/mcp";
    server_ = std::make_unique<base::http::Server>(NewStreamableHTTPHandler(TestServer()));
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  void TearDown() override {
    server_->Close();
    serving_.join();
  }

  base::http::Response Post(const std::string& body,
                            std::string accept = "application/json, text/event-stream",
                            std::string content_type = "application/json",
                            std::string version = "") {
    base::http::Request req;
    req.method = "POST";
    req.url = url_;
    req.body = body;
    if (!accept.empty()) req.headers.Set("Accept", accept);
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    if (!version.empty()) req.headers.Set("MCP-Protocol-Version", version);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : base::http::Response{};
  }

  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  std::string url_;
  base::http::Client client_;
};

TEST_F(McpHttpServer, StatelessPostsAnswerEachRequestOnItsOwn) {
  // A tools/call with no initialize before it is answered: nothing is kept between requests.
  auto call = Post(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call",)"
                   R"("params":{"name":"echo","arguments":{"text":"hi"}}})",
                   "application/json, text/event-stream", "application/json", "2025-06-18");
  EXPECT_EQ(call.status_code, 200);
  EXPECT_EQ(call.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(call.headers.Get("Mcp-Session-Id"), "");
  EXPECT_EQ(call.body,
            R"({"jsonrpc":"2.0","id":"c1","result":{"content":[{"type":"text","text":"hi"}]}})");

  auto init = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                   R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  EXPECT_EQ(init.status_code, 200);
  EXPECT_EQ(init.headers.Get("Mcp-Session-Id"), "");
  EXPECT_NE(init.body.find(R"("protocolVersion":"2025-03-26")"), std::string::npos) << init.body;

  auto note = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status_code, 202);
  EXPECT_EQ(note.body, "");

  auto batch = Post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"},)"
                    R"({"jsonrpc":"2.0","id":2,"method":"nope"}])");
  EXPECT_EQ(batch.status_code, 200);
  EXPECT_EQ(batch.body, R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"error":)"
                        R"({"code":-32601,"message":"method not found: nope"}}])");

  // A client that takes only event streams gets the answer as one "message" event.
  auto sse = Post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", "text/event-stream");
  EXPECT_EQ(sse.status_code, 200);
  EXPECT_EQ(sse.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(sse.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n");
}

TEST_F(McpHttpServer, RefusesWhatTheTransportDoesNotTake) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string body, accept, content_type, version;
    int status;
  } cases[] = {
      {ping, "text/html", "application/json", "", 406},
      {ping, "application/json", "text/plain", "", 415},
      {ping, "application/json", "", "", 415},
      {ping, "application/json", "application/json", "2023-01-01", 400},
      {"{nope", "application/json", "application/json", "", 400},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", "application/json", "application/json", "", 400},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body, c.accept, c.content_type, c.version);
    EXPECT_EQ(r.status_code, c.status) << c.body << " " << c.accept << " " << c.content_type;
    auto body = base::json::Parse(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_TRUE((*body)["id"].is_null());
    EXPECT_TRUE((*body)["error"]["code"].is_number_integer());
  }
  auto parse = Post("{nope");
  EXPECT_NE(parse.body.find("-32700"), std::string::npos);

  for (const char* method : {"GET", "DELETE"}) {
    base::http::Request req;
    req.method = method;
    req.url = url_;
    auto r = client_.Do(base::Context::Background(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 405) << method;
    EXPECT_EQ(r->headers.Get("Allow"), "POST");
  }
}

}  // namespace
}  // namespace kestrix::mcp
