/*
 * Checks the extra routes at two levels. The fixture runs the whole local API on a socket in a
 * temporary home, so requests pass through the client, the bearer check, the router and the recall
 * handler, over either a real memory or one that fails. The plain tests call ExtraRoutes directly
 * and look at the returned map, or run one handler against a recorder without any server. In the
 * fixture, records are stored before Serve starts the server thread, and TearDown stops it.
 */
#include "daemon/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_recorder.h"
#include "base/json.h"
#include "memory/memory.h"

namespace ruvo::daemon {
namespace {

// A memory whose recall fails, and which remembers what it was asked.
class BrokenMemory final : public core::Memory {
 public:
  base::Result<core::Recall> Recall(const base::Context&, const std::string& question,
                                    const ctxsnap::SnapshotPtr& snap) override {
    asked = question;
    app = snap ? snap->Foreground.App : "<none>";
    return base::Fail(base::Errorf("recall broke"));
  }
  base::Result<void> Record(const base::Context&, const core::QARecord&) override { return {}; }
  std::string asked;
  std::string app;
};

// The local API on a real socket, with the extra routes over `mem`.
class RoutesTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this helper only, and both come before server_ is set, so
  // TearDown then finds it null and skips the join.
  void Serve(std::shared_ptr<core::Memory> mem) {
    auto token = api::EnsureToken(home_.path());
    ASSERT_TRUE(token.has_value());
    token_ = *token;
    auto listener = api::Listen(home_.path());
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    listener_ = std::move(*listener);
    api::Deps d;
    d.Token = token_;
    // Sets the first member alone; the others stay null, so recall is the one extra route here.
    d.Extra = ExtraRoutes(RouteDeps{mem});
    server_ = std::make_unique<base::http::Server>(api::NewHandler(d));
    serving_ = std::thread([this] { server_->Serve(*listener_); });
    client_ = api::Client(home_.path());
  }
  // The thread has to be joined before the members go: destroying a joinable std::thread ends the
  // process. Close comes first because join waits for the thread's Serve call to return.
  void TearDown() override {
    if (server_) {
      server_->Close();
      serving_.join();
    }
  }

  // A transport error is recorded as a non-fatal failure and gives an empty Response, so the
  // caller's own checks still run.
  base::http::Response Send(std::string method, std::string target, bool auth = true) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://ruvod" + target;
    if (auth) req.headers.Set("Authorization", "Bearer " + token_);
    auto resp = client_->Do(base::Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
    return resp.value_or(base::http::Response{});
  }

  void ExpectPlain(const base::http::Response& resp, int status, std::string_view body) {
    EXPECT_EQ(resp.status_code, status);
    EXPECT_EQ(resp.body, body);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
  }

  // Declared first and so destroyed last: the listener and the client were made from its path.
  base::TempDir home_;
  std::string token_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  std::shared_ptr<base::http::Client> client_;
};

TEST_F(RoutesTest, MemoryRecall) {
  auto mem = memory::New(home_.path());
  ASSERT_TRUE(mem.has_value());
  auto rec = [&](std::string id, std::string q, std::string a, std::string app) {
    core::QARecord r;
    r.ID = std::move(id);
    r.Question = std::move(q);
    r.Answer = std::move(a);
    auto snap = std::make_shared<ctxsnap::Snapshot>();
    snap->Foreground.App = std::move(app);
    r.Context = snap;
    ASSERT_TRUE((*mem)->Record(base::Context::Background(), r).has_value());
  };
  // Both records have the same question and answer and so the same score; only the app differs.
  // The tie goes to the earlier entry, which puts qa-1 first below.
  rec("qa-1", "train to Lyon", "The 9:15 <fast> train", "Mail");
  rec("qa-2", "train to Lyon", "The 9:15 <fast> train", "Safari");
  Serve(*mem);

  auto resp = Send("GET", "/memory/recall?q=train+to+Lyon%3F");
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
  auto body = base::json::Parse(resp.body);
  ASSERT_TRUE(body.has_value()) << resp.body;
  ASSERT_EQ((*body)["hits"].size(), 2u);
  EXPECT_EQ((*body)["hits"][0]["source"], "wiki/apps/mail.md#qa-1");
  EXPECT_EQ((*body)["hits"][0]["quote"], "The 9:15 <fast> train");
  EXPECT_FALSE(body->contains("abstain"));
  EXPECT_TRUE(resp.body.ends_with("}\n"));
  EXPECT_THAT(resp.body, ::testing::HasSubstr("\\u003cfast\\u003e"));

  // "context" names the app in front, whose earlier answers count 1.5 times.
  resp = Send("GET", "/memory/recall?q=train+to+Lyon&context=Safari");
  body = base::json::Parse(resp.body);
  ASSERT_TRUE(body.has_value()) << resp.body;
  // The boost lifts qa-2 over qa-1 although it was recorded later.
  EXPECT_EQ((*body)["hits"][0]["source"], "wiki/apps/safari.md#qa-2");
  EXPECT_DOUBLE_EQ((*body)["hits"][0]["score"].get<double>(),
                   (*body)["hits"][1]["score"].get<double>() * 1.5);

  resp = Send("GET", "/memory/recall?q=weather");
  // Finding nothing is no error: the status stays 200, with an empty array for "hits" and the
  // reason in "abstain".
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(resp.body,
            "{\"hits\":[],\"abstain\":\"no remembered Q\\u0026A shares a content term with the "
            "question\"}\n");
}

TEST_F(RoutesTest, MemoryRecallRefusals) {
  auto mem = std::make_shared<BrokenMemory>();
  Serve(mem);
  ExpectPlain(Send("GET", "/memory/recall"), 400, "missing q\n");
  ExpectPlain(Send("GET", "/memory/recall?q="), 400, "missing q\n");
  ExpectPlain(Send("GET", "/memory/recall?context=Safari"), 400, "missing q\n");
  // The router passes HEAD on to a GET route, so this 405 comes from the recall handler itself.
  auto head = Send("HEAD", "/memory/recall?q=x");
  EXPECT_EQ(head.status_code, 405);
  EXPECT_EQ(Send("POST", "/memory/recall?q=x").status_code, 405);  // the router's own 405
  ExpectPlain(Send("GET", "/memory/recall?q=x", /*auth=*/false), 401, "unauthorized\n");
  EXPECT_EQ(mem->asked, "");  // none of these reached the memory

  // The first of two q values counts, and %20 is decoded: the memory is asked "a b".
  ExpectPlain(Send("GET", "/memory/recall?q=a%20b&q=second"), 500, "recall broke\n");
  EXPECT_EQ(mem->asked, "a b");
  // Without "context" the handler passes a null snapshot, not one with an empty app.
  EXPECT_EQ(mem->app, "<none>");
  (void)Send("GET", "/memory/recall?q=x&context=Google+Chrome");
  EXPECT_EQ(mem->app, "Google Chrome");
}

TEST(ExtraRoutesTest, WithoutMemoryNoRoute) {
  EXPECT_TRUE(ExtraRoutes(RouteDeps{}).empty());
  auto routes = ExtraRoutes(RouteDeps{std::make_shared<BrokenMemory>()});
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes.begin()->first, "GET /memory/recall");
}

// GET /status says where the TCP surfaces serve, or why they are off; null before they were tried.
TEST(ExtraRoutesTest, StatusSaysWhereTheSurfacesServeOrWhyNot) {
  struct Case {
    std::optional<serve::Surfaces> surfaces;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {serve::Surfaces{.On = true, .Addr = "127.0.0.1:7878"},
            R"({"serve":{"on":true,"addr":"127.0.0.1:7878"}})"},
           {serve::Surfaces{.On = false, .Addr = "127.0.0.1:7878", .Why = "in use"},
            R"({"serve":{"on":false,"addr":"127.0.0.1:7878","why":"in use"}})"},
           {std::nullopt, R"({"serve":null})"},
       }) {
    // The values follow the member order of RouteDeps, with Surfaces last. The lambda holds c by
    // reference, which is enough as the handler runs within the same iteration.
    auto routes = ExtraRoutes(RouteDeps{nullptr, nullptr, {}, nullptr, [&] { return c.surfaces; }});
    // Checked before the lookup below, since operator[] would insert an empty handler for a
    // missing pattern.
    ASSERT_EQ(routes.count("GET /status"), 1u);
    base::http::Recorder w;
    auto r = base::http::ServerRequest::New("GET", "/status");
    ASSERT_TRUE(r);
    routes["GET /status"](w, *r);
    EXPECT_EQ(w.code, 200);
    // Compared as text, not as parsed JSON, so the key order and the closing line feed are checked
    // too.
    EXPECT_EQ(w.body, c.body + "\n");
  }
}

}  // namespace
}  // namespace ruvo::daemon
