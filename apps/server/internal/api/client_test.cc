/*
 * Runs LocalClient against a real HTTP server on a unix socket in a temporary data home and checks
 * both directions of the traffic. Start installs a handler that records the request and then lets
 * the test's own reply answer it, on a serving thread that TearDown stops. The records show what
 * the client sent; the replies show how it treats statuses, refusals and event streams. Server and
 * test share the records, so mu_ guards them.
 */
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/datahome.h"
#include "base/files.h"
#include "base/http_server.h"

namespace ruvo::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a server on the data home's socket saw of each request.
struct Seen {
  std::string method, target, authorization, body;
};

// A server on <home>/ruvod.sock that records each request and answers with `reply`.
class SocketService : public ::testing::Test {
 protected:
  // Listens before the thread starts, so a client can connect as soon as Start returns. A failed
  // assertion leaves only Start, with server_ still null, which TearDown allows for.
  void Start(base::http::Handler reply) {
    auto listener = base::http::ListenUnix(SocketPath(home_.path()));
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    listener_ = std::move(*listener);
    server_ = std::make_unique<base::http::Server>(
        [this, reply](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
          // Read before the lock is taken, so waiting for a body holds up no other request's
          // record.
          auto body = r.ReadBody();
          {
            std::lock_guard lock(mu_);
            seen_.push_back({r.method(), r.target(), r.header().Get("Authorization"),
                             body.value_or("")});
          }
          // The reply comes after the record, so a request whose answer has arrived is already in
          // seen_.
          reply(w, r);
        });
    serving_ = std::thread([this] { server_->Serve(*listener_); });
  }
  void TearDown() override {
    if (server_) {
      // Close has to come before join: the thread stays inside Serve until the server is closed.
      server_->Close();
      serving_.join();
    }
  }

  base::TempDir home_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(SocketService, ForHomeReadsTheTokenAndPresentsItOnEveryRequest) {
  auto missing = LocalClient::ForHome(home_.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(),
              HasSubstr("no token (is ruvod running?): open " + TokenPath(home_.path())));
  // The hint added in front of the read error does not hide its kind.
  EXPECT_TRUE(base::Is(missing.error(), base::kErrNotExist));

  // The token as the service reads it: without white space on either side.
  ASSERT_TRUE(base::WriteFile(TokenPath(home_.path()), " \tabc\r\n\n").has_value());
  Start([](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    if (r.path() == "/approvals/x") {
      w.WriteHeader(204);
      return;
    }
    (void)w.Write("{}");
  });
  auto client = LocalClient::ForHome(home_.path());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->token(), "abc");

  auto ctx = base::Context::Background();
  // The handler sets no status for this path, so its body goes out with 200.
  auto context = client->Do(ctx, client->NewRequest("GET", "/context"));
  ASSERT_TRUE(context.has_value()) << context.error().message();
  EXPECT_EQ(context->status_code, 200);
  auto asked = client->Do(ctx, client->QueryRequest(core::Query{.Text = "a & b", .Mode = "ask"}));
  ASSERT_TRUE(asked.has_value());
  auto resolved = client->Do(ctx, client->ResolveRequest("x", "Allow", "ada"));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->status_code, 204);

  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 3u);
  for (const Seen& s : seen_) EXPECT_EQ(s.authorization, "Bearer abc") << s.target;
  EXPECT_EQ(seen_[0].method, "GET");
  EXPECT_EQ(seen_[0].target, "/context");
  EXPECT_EQ(seen_[1].method, "POST");
  EXPECT_EQ(seen_[1].target, "/query");
  // The ampersand is sent as a JSON escape, which decodes to the same character.
  EXPECT_EQ(seen_[1].body, R"({"text":"a \u0026 b","mode":"ask"})");
  EXPECT_EQ(seen_[2].target, "/approvals/x");
  // The id "x" travels in the path; only actor and option are in the body.
  EXPECT_EQ(seen_[2].body, R"({"actor":"ada","option":"Allow"})");
}

TEST_F(SocketService, EventsAndRefusals) {
  Start([](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    if (r.path() == "/refused") {
      w.WriteHeader(401);
      (void)w.Write("  unauthorized\n");
      return;
    }
    // Only "data: " lines count, each one whole event; others and undecodable ones are skipped.
    (void)w.Write(
        "event: token\ndata: {\"type\":\"token\",\"text\":\"a\"}\n\n"
        ": comment\ndata:{\"type\":\"token\",\"text\":\"no blank\"}\ndata: {bad\n"
        "data: {\"type\":\"token\",\"text\":\"b\"}\r\n"
        "data: {\"type\":\"done\"}\n"
        "data: {\"type\":\"token\",\"text\":\"after the stop\"}\n");
  });
  LocalClient client = LocalClient::ForSocket(SocketPath(home_.path()), "t");
  auto ctx = base::Context::Background();

  // A 401 is still an answer, so Open succeeds and the caller has to look at the status.
  auto refused = client.Open(ctx, client.NewRequest("GET", "/refused"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(Refused(*refused, "ruvod /refused:").message(),
            "ruvod /refused: 401 Unauthorized unauthorized");

  auto stream = client.Open(ctx, client.NewRequest("GET", "/events"));
  ASSERT_TRUE(stream.has_value());
  std::vector<std::string> got;
  // Returning false at "done" ends the reading, so the event after it never arrives, and a stop of
  // this kind still counts as success.
  auto read = ReadEvents(*stream, [&](const core::Event& e) {
    got.push_back(e.Type + ":" + e.Text);
    return e.Type != "done";
  });
  EXPECT_TRUE(read.has_value());
  EXPECT_THAT(got, ElementsAre("token:a", "token:b", "done:"));
}

}  // namespace
}  // namespace ruvo::api
