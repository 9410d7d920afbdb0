/*
 * Checks the listener from its parts up to a running server: address and token checks and the
 * wording of failures first, then real requests over loopback. The fixture runs ListenAndServe on
 * its own thread with a scripted asker, waits until a request gets through, and stops it by
 * cancelling the context. `ended_` is notified after `result_` is written, so tests wait for the
 * signal before they read the result. The shutdown tests hold a question open inside the asker to
 * see what happens to a request in progress.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/http_recorder.h"
#include "base/json.h"
#include "base/sync.h"
#include "serve/fakes_test.h"
#include "serve/serve.h"

namespace ruvo::serve {
namespace {

using base::http::Recorder;
using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeAsker;

TEST(CheckAddr, AcceptsOnlyLoopbackUnlessToldOtherwise) {
  for (const char* ok : {"127.0.0.1:7878", "127.1.2.3:80", "[::1]:7878", "localhost:7878",
                         "127.0.0.1:0", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_TRUE(CheckAddr(ok, false)) << ok;
  }
  for (const char* remote :
       {":7878", "0.0.0.0:7878", "192.168.1.20:7878", "LOCALHOST:7878", "[::]:7878",
        "example.test:80", "127.0.0.1.example.test:80", "[::1%lo]:80"}) {
    auto err = CheckAddr(remote, false);
    ASSERT_FALSE(err) << remote;
    EXPECT_EQ(err.error().message(), std::string("serve: refusing non-loopback addr \"") + remote +
                                         "\" (set AllowRemote to expose)");
    // The same addresses pass with the flag set, which shows that they are well formed and were
    // refused for their host alone.
    EXPECT_TRUE(CheckAddr(remote, true)) << remote;
  }
  struct Bad {
    const char* addr;
    const char* why;
  } bad[] = {
      {"127.0.0.1", "missing port in address"},
      {"::1:80", "too many colons in address"},
      {"[::1", "missing ']' in address"},
      {"", "missing port in address"},
  };
  for (const auto& b : bad) {
    // Both values of the flag give the same error, because the address is split before the flag is
    // read.
    for (bool allow : {false, true}) {
      auto err = CheckAddr(b.addr, allow);
      ASSERT_FALSE(err) << b.addr;
      EXPECT_EQ(err.error().message(), std::string("serve: bad addr \"") + b.addr + "\": address " +
                                           b.addr + ": " + b.why);
      // The split error stays reachable as the cause, besides being part of the message.
      ASSERT_NE(err.error().cause(), nullptr);
    }
  }
}

// Port 0 could be bound at any time, so these two failures can come only from the checks. Empty
// Deps are enough: ListenAndServe returns before it builds a handler.
TEST(ListenAndServe, RefusesBeforeListening) {
  Options opts;
  opts.Addr = "0.0.0.0:0";
  opts.Token = "t";
  EXPECT_EQ(ListenAndServe(base::Context::Background(), opts, Deps{}).error().message(),
            "serve: refusing non-loopback addr \"0.0.0.0:0\" (set AllowRemote to expose)");
  opts.Addr = "127.0.0.1:0";
  opts.Token = "";
  EXPECT_EQ(ListenAndServe(base::Context::Background(), opts, Deps{}).error().message(),
            "serve: a bearer token is required");

  // A port that is taken fails with the listen error as it is.
  auto taken = base::http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  // The address actually bound, with its real port. `taken` stays in scope and so keeps that port
  // busy for the second attempt.
  opts.Addr = (*taken)->addr();
  opts.Token = "t";
  auto err = ListenAndServe(base::Context::Background(), opts, Deps{});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "listen tcp " + opts.Addr + ": bind: address already in use");
}

// Why the surfaces are off, from Listen's own errors, in words that say what to set.
TEST(Listen, OffReasonSaysWhatToSet) {
  auto taken = base::http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string addr = (*taken)->addr();
  const std::string off =
      "the settings page, MCP over HTTP and the OpenAI-compatible endpoint are off: ";
  struct Case {
    std::string addr;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{
           {addr, addr + " is in use (another Ruvo service, or another program, listens there); "
                         "start this one with RUVO_SERVE_ADDR set to a free loopback address (for "
                         "example 127.0.0.1:7879) or to off"},
           {"0.0.0.0:17894",
            "RUVO_SERVE_ADDR \"0.0.0.0:17894\" is not a loopback address, and they listen only on "
            "this machine; set it to 127.0.0.1:17894, localhost:17894 or [::1]:17894, or to off"},
           {"127.0.0.1",
            "RUVO_SERVE_ADDR \"127.0.0.1\" is not a host and a port; set it to a loopback address "
            "such as 127.0.0.1:7878, or to off"},
       }) {
    Options opts;
    opts.Addr = c.addr;
    opts.Token = "t";
    // Each case fails at a different step: the bind, the loopback check and the split.
    auto listened = Listen(opts);
    ASSERT_FALSE(listened) << c.addr;
    EXPECT_EQ(OffReason(c.addr, listened.error()), off + c.why);
  }
  // A free address listens, and the listener says where.
  Options free;
  free.Addr = "127.0.0.1:0";
  free.Token = "t";
  auto listened = Listen(free);
  ASSERT_TRUE(listened) << listened.error().message();
  // Port 0 asks the system for a free port, and addr() reports the one it picked.
  EXPECT_NE((*listened)->addr(), "127.0.0.1:0");
}

TEST(ListenAndServe, WithoutItsShutdownWatcherItDoesNotServe) {
  auto probe = base::http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(probe);
  Options opts;
  opts.Addr = (*probe)->addr();
  opts.Token = "t";
  // Frees the port but keeps its address, so that the last check can bind the very same one.
  probe->reset();
  // Makes the next thread start fail, which is the watcher's in Serve. By then the port is already
  // bound.
  base::FailThreadStartsForTest(1);
  auto err = ListenAndServe(base::Context::Background(), opts, Deps{});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "serve: start thread: Resource temporarily unavailable");
  // Binding again works only if ListenAndServe let go of its listener when it returned the error.
  EXPECT_TRUE(base::http::ListenTCP(opts.Addr)) << "the port was not given back";
}

// The listener on a free loopback port, served on a thread until the test ends.
class Listener : public ::testing::Test {
 protected:
  // Request compares against this value to decide whether to add the "Bearer " scheme.
  static constexpr char kToken[] = "0123456789abcdef";

  // Starts ListenAndServe; `settings` may be empty.
  void Start(base::http::Handler settings = nullptr) {
    // Set up before the serving thread starts. FakeAsker reads `events` and `before_return`
    // without a lock, so a test may change them only while no question is running.
    asker_ = std::make_shared<FakeAsker>();
    asker_->events = {Answer("hello")};
    Deps deps;
    deps.Asker = asker_;
    // A free port: taken and given back, then passed on (nothing else on this machine binds
    // ports at random in the loopback range in the meantime, and a collision fails loudly).
    auto probe = base::http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(probe);
    addr_ = (*probe)->addr();
    probe->reset();
    Options opts;
    opts.Addr = addr_;
    opts.Token = kToken;
    opts.Settings = std::move(settings);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // Context, options and deps are copied in, because the thread outlives this call.
    serving_ = std::thread([this, ctx = ctx, opts, deps] {
      // Written before the signal, so whoever has seen `ended_` can read the result without a
      // lock.
      result_ = ListenAndServe(ctx, opts, deps);
      ended_.Notify();
    });
    // Ready once a request gets through.
    for (int i = 0; i < 6000; ++i) {
      auto r = client_.Do(base::Context::Background(), Request("GET", "/v1/models", kToken));
      if (r) return;
      if (ended_.Notified()) FAIL() << result_.error().message();
      std::this_thread::sleep_for(10ms);  // polling for the listener, not timing anything
    }
    FAIL() << "listener never came up";
  }

  void TearDown() override {
    // Empty when Start failed before it made the context. The thread must be joined here, as
    // destroying one that is still joinable ends the whole program.
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
  }

  // Only kToken itself gets the "Bearer " prefix; other values go out as given, so a test can send
  // malformed headers. With nullopt there is no Authorization header.
  base::http::Request Request(std::string method, std::string path,
                              std::optional<std::string> auth) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://" + addr_ + path;
    if (auth) req.headers.Set("Authorization", *auth == kToken ? "Bearer " + *auth : *auth);
    return req;
  }

  base::http::Response Do(std::string method, std::string path, std::optional<std::string> auth,
                          std::string body = "") {
    auto req = Request(std::move(method), std::move(path), std::move(auth));
    req.body = std::move(body);
    auto r = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(r) << r.error().message();
    // A failed exchange is recorded and gives an empty response, so the caller's checks go on
    // instead of reading a missing value.
    return r ? *r : base::http::Response{};
  }

  std::shared_ptr<FakeAsker> asker_;
  std::string addr_;
  base::CancelFunc cancel_;
  std::thread serving_;
  base::Signal ended_;
  base::Result<void> result_;
  base::http::Client client_;
};

// An unknown agent is a failure of the tool, not of the transport: the reply is still HTTP 200,
// with isError set in the result.
TEST_F(Listener, RuvoAskOverHTTPRefusesAnUnknownAgent) {
  Start();
  auto call = [&](const std::string& arguments) {
    auto req = Request("POST", "/mcp", kToken);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ruvo_ask",)"
               R"("arguments":)" +
               arguments + "}}";
    auto r = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(r && r->status_code == 200) << (r ? r->body : r.error().message());
    auto reply = base::json::Parse(r ? r->body : "");
    EXPECT_TRUE(reply) << (r ? r->body : "");
    return reply ? (*reply)["result"] : nlohmann::ordered_json();
  };
  auto refused = call(R"({"question":"q","agent":"nobody"})");
  EXPECT_EQ(refused["content"][0]["text"], "ask failed: unknown agent \"nobody\"");
  EXPECT_EQ(refused["isError"], true);
  EXPECT_TRUE(asker_->queries().empty());  // nothing was asked
  auto answered = call(R"({"question":"q"})");
  EXPECT_EQ(answered["content"][0]["text"], "hello");
  // One query after both calls: the refused one did not reach the asker.
  ASSERT_EQ(asker_->queries().size(), 1u);
  EXPECT_EQ(asker_->queries()[0].Mode, "ask");
}

TEST_F(Listener, TheBearerCheckGuardsEverythingButTheSettings) {
  // Echoes the path, so the body proves that this handler answered and saw the path unchanged.
  auto settings = [](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    (void)w.Write("settings " + r.path());
  };
  Start(settings);
  const std::string unauthorized =
      R"({"error":{"message":"invalid or missing bearer token","type":"authentication_error"}})"
      "\n";
  // Near misses, each wrong in one way: no header, lower-case scheme, no blank, two blanks, a
  // different last character, no token, another scheme.
  std::optional<std::string> wrong[] = {std::nullopt,
                                        std::string("bearer ") + kToken,
                                        std::string("Bearer") + kToken,
                                        std::string("Bearer  ") + kToken,
                                        std::string("Bearer ") + "0123456789abcdeX",
                                        std::string("Bearer "),
                                        std::string("Basic dXNlcjpwYXNz")};
  // "/settingsx" shows that the settings routes do not match by bare prefix; it falls to "/" and
  // meets the bearer check.
  for (const char* path : {"/v1/models", "/mcp", "/nowhere", "/settingsx", "/"}) {
    for (const auto& auth : wrong) {
      auto r = Do("GET", path, auth);
      EXPECT_EQ(r.status_code, 401) << path << " " << auth.value_or("(none)");
      EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(r.body, unauthorized);
    }
  }
  EXPECT_EQ(Do("GET", "/v1/models", kToken).status_code, 200);
  // The path that gave 401 above gives 404 with the token, because the check runs before routing.
  EXPECT_EQ(Do("GET", "/nowhere", kToken).status_code, 404);
  EXPECT_EQ(Do("GET", "/mcp", kToken).status_code, 405);  // no server-to-client stream
  auto call = Do("POST", "/v1/chat/completions", kToken,
                 R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(call.status_code, 200);

  // No token is sent: the outer mux hands these paths straight to the settings handler.
  for (const char* path : {"/settings", "/settings/", "/settings/api/config"}) {
    auto r = Do("GET", path, std::nullopt);
    EXPECT_EQ(r.status_code, 200) << path;
    EXPECT_EQ(r.body, std::string("settings ") + path);
  }
}

// Calls the handler directly, without a server, so the header reaches the comparison exactly as
// written. One character too few ("Bearer to") or too many ("Bearer tokk") must both fail.
TEST(RequireBearer, ComparesTheWholeValue) {
  auto guarded = RequireBearer("tok", [](base::http::ResponseWriter& w,
                                         base::http::ServerRequest&) { (void)w.Write("in"); });
  // A trailing blank never arrives over the wire (header values are trimmed), but a value made
  // by hand must not pass either.
  struct Case {
    const char* value;
    int status;
  } cases[] = {{"Bearer tok", 200}, {"Bearer tok ", 401}, {"Bearer to", 401}, {"Bearer tokk", 401}};
  for (const auto& c : cases) {
    auto r = base::http::ServerRequest::New("GET", "/v1/models");
    ASSERT_TRUE(r);
    auto header = const_cast<base::http::Header*>(&r->header());
    header->Set("Authorization", c.value);
    Recorder w;
    guarded(w, *r);
    EXPECT_EQ(w.code, c.status) << c.value;
  }
  // An empty token lets nobody in.
  auto open = RequireBearer(
      "", [](base::http::ResponseWriter& w, base::http::ServerRequest&) { (void)w.Write("in"); });
  auto r = base::http::ServerRequest::New("GET", "/v1/models");
  // Here the value equals the scheme followed by the empty token, so a plain comparison would let
  // it through.
  const_cast<base::http::Header*>(&r->header())->Set("Authorization", "Bearer ");
  Recorder w;
  open(w, *r);
  EXPECT_EQ(w.code, 401);
}

// With no settings handler there is no outer mux, so the path meets the bearer check first and
// then finds no route.
TEST_F(Listener, WithoutSettingsTheirPathIsJustAnotherPath) {
  Start();
  EXPECT_EQ(Do("GET", "/settings", std::nullopt).status_code, 401);
  EXPECT_EQ(Do("GET", "/settings", kToken).status_code, 404);
}

TEST_F(Listener, ShutsDownGivingRequestsInProgressTheirGracePeriod) {
  Start();
  // The asker's hook uses both by reference from a server thread: `held` says that the question is
  // running, `release` lets it finish.
  base::Signal held, release;
  asker_->events = {testing::Ev("token", "one ")};
  asker_->before_return = [&](const base::Context&) {
    held.Notify();
    release.Wait();
  };
  base::Result<base::http::Response> streamed;
  std::thread question([&] {
    auto req = Request("POST", "/v1/chat/completions", kToken);
    req.body = R"({"stream":true,"messages":[{"role":"user","content":"q"}]})";
    streamed = client_.Do(base::Context::Background(), req);
  });
  // Cancelling before the question has reached the asker would test an idle server.
  ASSERT_TRUE(held.WaitFor(60s));
  cancel_();
  // New connections are refused at once while the question in progress goes on.
  for (int i = 0; i < 6000; ++i) {
    if (!client_.Do(base::Context::Background(), Request("GET", "/v1/models", kToken))) break;
    std::this_thread::sleep_for(10ms);  // polling for the listener to close
  }
  // Serve must still be waiting for the open question, although it takes no new connections.
  EXPECT_FALSE(ended_.Notified());
  release.Notify();
  // `streamed` is written by that thread, so it may be read only after the join.
  question.join();
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->status_code, 200);
  // The end marker of the stream: the client got the whole answer, not one broken off by the
  // shutdown.
  EXPECT_NE(streamed->body.find("data: [DONE]"), std::string::npos) << streamed->body;
  ASSERT_TRUE(ended_.WaitFor(60s));
  EXPECT_TRUE(result_) << result_.error().message();
}

TEST_F(Listener, AStuckRequestIsCutAfterTheGracePeriod) {
  Start();
  base::Signal held;
  asker_->before_return = [&](const base::Context& ctx) {
    held.Notify();
    ctx.Wait();  // a question that only ends when its request is cut off
  };
  std::thread question([&] {
    auto req = Request("POST", "/v1/chat/completions", kToken);
    req.body = R"({"messages":[{"role":"user","content":"q"}]})";
    (void)client_.Do(base::Context::Background(), req);
  });
  ASSERT_TRUE(held.WaitFor(60s));
  // Taken before the cancel, so the measured time includes the whole grace period. The check
  // allows 100 ms less than the 5 seconds of kGrace.
  auto start = std::chrono::steady_clock::now();
  cancel_();
  ASSERT_TRUE(ended_.WaitFor(60s));
  // Not before the grace period: the request was given its time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  // Cutting off a request still counts as a clean stop: Serve ignores what Shutdown returns and
  // sees only that the server was closed.
  EXPECT_TRUE(result_) << result_.error().message();
  question.join();
}

}  // namespace
}  // namespace ruvo::serve
