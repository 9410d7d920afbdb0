#include "agents/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agents/agents_fakes.h"
#include "base/http_client.h"
#include "base/http_router.h"

namespace ruvo::agents {
namespace {

using ::testing::ElementsAre;

// An asker that records the snapshot it was given.
class SnapAsker final : public core::Asker {
 public:
  base::Result<void> Ask(const base::Context&, const core::Query& q,
                         const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) override {
    std::lock_guard lock(mu);
    texts.push_back(q.Text);
    apps.push_back(snap ? snap->Foreground.App : "<none>");
    core::Event answer;
    answer.Type = "answer";
    answer.Text = "ok";
    emit(answer);
    if (!fail.empty()) return base::Fail(base::Error(fail));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> texts, apps;
  std::string fail;
};

class HandlersTest : public ::testing::Test {
 protected:
  void Serve(std::vector<AgentPtr> agents) {
    auto reg = NewRegistry(agents);
    auto snap = std::make_shared<ctxsnap::Snapshot>();
    snap->Foreground.App = "Mail";
    ASSERT_TRUE(mux_.Handle("GET /agents", ListHandler(reg)));
    ASSERT_TRUE(mux_.Handle("POST /agents/{name}/run",
                            RunHandler(reg, [snap] { return snap; },
                                       NewRunner(asker_, nullptr, nullptr))));
    auto l = base::http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    server_ = std::make_unique<base::http::Server>(mux_.AsHandler());
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  void TearDown() override {
    if (server_) {
      server_->Close();
      serving_.join();
    }
  }
  base::http::Response Send(std::string method, std::string path, std::string body = "") {
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://" + listener_->addr() + path;
    req.body = std::move(body);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
    return resp.value_or(base::http::Response{});
  }

  std::shared_ptr<SnapAsker> asker_ = std::make_shared<SnapAsker>();
  base::http::ServeMux mux_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  base::http::Client client_;
};

AgentPtr Define(const std::string& name, const std::string& body = "Go.") {
  auto a = std::make_shared<Agent>();
  a->Name = name;
  a->Body = body;
  a->Path = "/home/agents/" + name + "/AGENT.md";
  return a;
}

TEST_F(HandlersTest, ListsTheAgents) {
  Serve({});
  auto empty = Send("GET", "/agents");
  EXPECT_EQ(empty.status_code, 200);
  EXPECT_EQ(empty.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, "{\"agents\":[]}\n");
}

TEST_F(HandlersTest, ListsTheAgentsInOrderWithoutTheirBodies) {
  Serve({Define("b", "secret"), Define("a")});
  auto list = Send("GET", "/agents");
  EXPECT_EQ(list.body,
            "{\"agents\":[{\"name\":\"b\",\"huddle\":{},\"approvals\":{},\"gather\":{},"
            "\"path\":\"/home/agents/b/AGENT.md\"},{\"name\":\"a\",\"huddle\":{},"
            "\"approvals\":{},\"gather\":{},\"path\":\"/home/agents/a/AGENT.md\"}]}\n");
  auto head = Send("HEAD", "/agents");
  EXPECT_EQ(head.status_code, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(HandlersTest, RunStreamsTheRunAndEndsWithDone) {
  Serve({Define("daily", "Say hi.")});
  struct Case {
    std::string body;
    std::string input;
  } cases[] = {
      {"", ""},
      {"{\"Text\":\"now please\",\"other\":1}", "now please"},
      {"null", ""},
      {"{\"text\":\"first\"} {\"text\":\"second\"}", "first"},
  };
  for (const Case& c : cases) {
    auto resp = Send("POST", "/agents/daily/run", c.body);
    EXPECT_EQ(resp.status_code, 200);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(resp.body,
              "event: answer\ndata: {\"type\":\"answer\",\"text\":\"ok\"}\n\n"
              "event: done\ndata: {\"type\":\"done\"}\n\n");
  }
  EXPECT_THAT(asker_->texts, ElementsAre("Say hi.", "Say hi.\n\n## Input\nnow please", "Say hi.",
                                         "Say hi.\n\n## Input\nfirst"));
  EXPECT_THAT(asker_->apps, ElementsAre("Mail", "Mail", "Mail", "Mail"));
}

TEST_F(HandlersTest, AFailedRunEndsWithErrorThenDone) {
  Serve({Define("daily")});
  asker_->fail = "agent: model unreachable";
  auto resp = Send("POST", "/agents/daily/run");
  EXPECT_EQ(resp.body,
            "event: answer\ndata: {\"type\":\"answer\",\"text\":\"ok\"}\n\n"
            "event: error\ndata: {\"type\":\"error\",\"reason\":\"agent: model unreachable\"}\n\n"
            "event: done\ndata: {\"type\":\"done\"}\n\n");
}

TEST_F(HandlersTest, RunRefusals) {
  Serve({Define("daily")});
  struct Case {
    std::string path, body;
    int status;
    std::string text;
  } cases[] = {
      {"/agents/nobody/run", "", 404, "unknown agent\n"},
      {"/agents/Daily/run", "", 404, "unknown agent\n"},
      {"/agents/daily/run", "not json", 400, "bad json\n"},
      {"/agents/daily/run", "[1]", 400, "bad json\n"},
      {"/agents/daily/run", "{\"text\":5}", 400, "bad json\n"},
  };
  for (const Case& c : cases) {
    auto resp = Send("POST", c.path, c.body);
    EXPECT_EQ(resp.status_code, c.status) << c.path << " " << c.body;
    EXPECT_EQ(resp.body, c.text);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(asker_->texts.empty());
}

TEST_F(HandlersTest, AnOversizedBodyIsRefused) {
  Serve({Define("daily")});
  std::string body = "{\"text\":\"" + std::string((16 << 20) + 10, 'x') + "\"}";
  auto resp = Send("POST", "/agents/daily/run", body);
  EXPECT_EQ(resp.status_code, 413);
  EXPECT_EQ(resp.body, "request body too large\n");
  EXPECT_TRUE(asker_->texts.empty());
}

}  // namespace
}  // namespace ruvo::agents
