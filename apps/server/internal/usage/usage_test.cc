/*
 * Drives the usage counter and its sender with fake askers, catching the resulting events either
 * in a post function or in a real HTTP server on the loopback interface. The in-memory route
 * checks what is tallied; the network route checks the bytes, headers and timing of the background
 * send. Endpoint and proxy are chosen through process-wide environment variables, so the scoped
 * setters must outlive the counters that depend on them. A held server answer is the means of
 * telling whether Ask, or the destruction of a counter, waits for the network.
 */
#include "usage/usage.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "version/version.h"

namespace ruvo::usage {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// An upper bound for waits that normally end at once. The hold tests rely on it too: code that
// waits for a held answer gets on only after this time, and by then the server has set its
// timed-out flag.
constexpr auto kLong = 60s;

// One request as the loopback server received it.
struct Received {
  std::string request_line;
  // Kept in the order received with the spelling and any duplicates intact, so a test can compare
  // the exact list of names.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Ignores case in the name and returns the first match; an absent header and an empty one both
  // give "".
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

// A minimal HTTP/1.1 server on 127.0.0.1 that records each request and answers it with
// `status`, optionally only once Release() was called.
class LoopbackServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back for
  // URL(). The socket is already listening when the constructor returns, so a client may connect
  // before the accept thread first runs.
  explicit LoopbackServer(int status = 204, bool hold = false) : status_(status), hold_(hold) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body rather than the initializer list, because the loop uses members declared
    // after accept_, which must be constructed first.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: held answers are released so their threads can finish, then shutdown wakes
  // the blocked accept4. The accept thread is joined before conns_ is walked, since it is the one
  // that appends to it.
  ~LoopbackServer() {
    release_.Notify();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The next request received, waiting for it with a generous limit.
  std::optional<Received> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLong);
    auto r = received_.Pop(ctx);
    // Takes the deadline out of the shared timer queue now, instead of leaving its entry there
    // until the minute is over.
    cancel();
    return r;
  }
  size_t Pending() const { return received_.Size(); }
  void Release() { release_.Notify(); }
  // True when a held answer gave up waiting for Release.
  bool HoldTimedOut() const { return hold_timed_out_.load(); }

 private:
  // Gives each connection its own thread, so a held answer does not keep later requests from being
  // accepted. Ends at the first accept4 failure, which the destructor brings about.
  void AcceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Handles one request per connection. The request is queued before any hold begins, so Next()
  // can return it while its client is still waiting for the answer.
  void Serve(int c) {
    std::string data;
    char buf[4096];
    // npos means that the blank line ending the headers has not arrived yet; until then `want` has
    // no meaning.
    size_t header_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      // The 4 is the length of the "\r\n\r\n" separator. With 150 header bytes and a
      // Content-Length of 90, reading stops once 150 + 4 + 90 = 244 bytes are in.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + want) break;
      ssize_t n = read(c, buf, sizeof buf);
      // A client that closes or fails before its request is complete leaves nothing in the queue.
      if (n <= 0) {
        close(c);
        return;
      }
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        // Searches all the data so far, not just the latest chunk, because the separator may be
        // split between two reads.
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          Received probe = Parse(data.substr(0, header_end));
          std::string length = probe.Header("Content-Length");
          want = length.empty() ? 0 : std::stoul(length);
        }
      }
    }
    Received r = Parse(data.substr(0, header_end));
    r.body = data.substr(header_end + 4, want);
    received_.Push(r);
    // The flag is set before the answer is written, so a caller that got on only thanks to an
    // expired hold finds it already true.
    if (hold_ && !release_.WaitFor(kLong)) hold_timed_out_ = true;
    // "Connection: close" tells the client not to reuse a connection that this thread closes after
    // one answer.
    std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                         " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  }
  static Received Parse(const std::string& head) {
    Received r;
    size_t pos = head.find("\r\n");
    r.request_line = head.substr(0, pos);
    while (pos != std::string::npos) {
      size_t start = pos + 2;
      size_t end = head.find("\r\n", start);
      // The last header has no line break after it: `end` is then npos, substr takes the rest, and
      // the loop stops.
      std::string line = head.substr(start, end == std::string::npos ? end : end - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Skips the spaces after the colon; a value that is empty or all spaces becomes "".
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = end;
    }
    return r;
  }

  const int status_;
  const bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched by the accept thread only until it has ended
  base::Queue<Received> received_;
  base::Signal release_;
  std::atomic<bool> hold_timed_out_{false};
};

// Sets RUVO_USAGE_URL for one test.
class ScopedUsageURL {
 public:
  // Replaces a value already set. Tests that use a counter declare this object first, so the
  // variable stays set until that counter is destroyed.
  explicit ScopedUsageURL(const std::string& url) { setenv("RUVO_USAGE_URL", url.c_str(), 1); }
  // Removes the variable rather than restoring an earlier value, so these objects do not nest.
  ~ScopedUsageURL() { unsetenv("RUVO_USAGE_URL"); }
};

// An asker that emits a fixed list of events and returns a fixed result.
class ScriptedAsker : public core::Asker {
 public:
  ScriptedAsker(std::vector<core::Event> events, base::Result<void> result = {})
      : events_(std::move(events)), result_(std::move(result)) {}
  // Emits everything on the calling thread before returning the result, so a failing result
  // arrives after its events. `emit` is called without a check: with events to play, the counter
  // must pass a callable one even when its own caller gave nullptr.
  base::Result<void> Ask(const base::Context&, const core::Query& q, const ctxsnap::SnapshotPtr&,
                         const core::Emit& emit) override {
    seen_text = q.Text;
    for (const core::Event& e : events_) emit(e);
    return result_;
  }
  std::string seen_text;

 private:
  std::vector<core::Event> events_;
  base::Result<void> result_;
};

// Runs one question through a counter whose usage events are caught by the post function.
struct QuestionRun {
  base::Result<void> result;
  std::vector<std::string> relayed;  // the events the caller saw, as JSON
  std::vector<Event> posted;
};

// Events are relayed as marshalled text so that whole events can be compared with ==, in order.
QuestionRun AskThrough(std::vector<core::Event> events, base::Result<void> result = {},
                       bool on = true) {
  QuestionRun run;
  auto next = std::make_shared<ScriptedAsker>(std::move(events), std::move(result));
  Counter counter(next, [&run](const Event& e) { run.posted.push_back(e); });
  // Set in both cases, so no test depends on the counter's default.
  counter.On = on;
  run.result =
      counter.Ask(base::Context::Background(), {.Text = "q", .Mode = "ask"}, nullptr,
                  [&run](const core::Event& e) { run.relayed.push_back(core::Marshal(e)); });
  return run;
}

// The body the counter sends for `e`, with its measured time replaced by 0.
std::string WithoutTime(std::string body) {
  // Parsing only validates the time; the replacement works on the raw text so that key order and
  // spacing stay under test. For example, "ms":37,"ok":true becomes "ms":0,"ok":true. It needs
  // another key after "ms", since it cuts up to the next comma.
  auto j = nlohmann::json::parse(body);
  EXPECT_TRUE(j["ms"].is_number_integer()) << body;
  EXPECT_GE(j["ms"].get<int64_t>(), 0) << body;
  size_t at = body.find("\"ms\":");
  size_t end = body.find(',', at);
  return body.substr(0, at) + "\"ms\":0" + body.substr(end);
}

// Pins the exact wire format: keys in alphabetical order, no spaces, and unset tools written as
// null rather than left out. "event" and "t" are not assigned here, so their defaults are checked
// as well.
TEST(EventTest, Bytes) {
  Event e;
  e.mode = "agent";
  e.ms = 950;
  e.ok = true;
  e.os = "darwin";
  e.v = "dev";
  EXPECT_EQ(Marshal(e),
            R"({"event":"ask","mode":"agent","ms":950,"ok":true,"os":"darwin","t":"app",)"
            R"("tools":null,"v":"dev"})");
  e.tools = std::vector<std::string>{"act", "machine"};
  e.ok = false;
  EXPECT_EQ(Marshal(e),
            R"({"event":"ask","mode":"agent","ms":950,"ok":false,"os":"darwin","t":"app",)"
            R"("tools":["act","machine"],"v":"dev"})");
}

TEST(EndpointTest, EnvironmentElseThePlaceholder) {
  unsetenv("RUVO_USAGE_URL");
  std::string builtin = Endpoint();
  EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
  EXPECT_TRUE(builtin.ends_with(".invalid/api/e")) << builtin;
  {
    // A variable that is set but empty counts as not set.
    ScopedUsageURL url("");
    EXPECT_EQ(Endpoint(), builtin);
  }
  ScopedUsageURL url("http://127.0.0.1:9/x");
  EXPECT_EQ(Endpoint(), "http://127.0.0.1:9/x");
}

// Sets the proxy variables for one test, so every request of the HTTP client goes to `proxy`.
class ScopedProxy {
 public:
  explicit ScopedProxy(const std::string& proxy) {
    for (const char* name : kNames) setenv(name, proxy.c_str(), 1);
    // An exception list inherited from the environment could let a host bypass the proxy and
    // escape the test's notice.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
  }
  ~ScopedProxy() {
    for (const char* name : kNames) unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"};
};

// Only the last label of the host decides, whatever its case, a trailing dot or a port.
// "notinvalid" and "invalid.example.com" therefore do not match, and text that is no URL is not
// reported as unreachable.
TEST(EndpointTest, InvalidHostsAreUnreachable) {
  for (const char* url : {"https://usage.ruvo.invalid/api/e", "http://USAGE.Ruvo.INVALID./x",
                          "https://invalid/api/e", "http://a.invalid:8080/e"}) {
    EXPECT_TRUE(Unreachable(url)) << url;
  }
  for (const char* url : {"https://usage.example.com/api/e", "http://127.0.0.1:9/x",
                          "https://invalid.example.com/e", "https://notinvalid/e", "::not a url"}) {
    EXPECT_FALSE(Unreachable(url)) << url;
  }
}

// Nothing goes out for a host under ".invalid", the built-in placeholder included: no look-up,
// no connection. Every request of the client goes to a proxy here, so any socket opened for such
// a host would reach it before the request sent afterwards to an ordinary host.
TEST(CounterTest, NothingIsSentOrLookedUpForAnInvalidHost) {
  LoopbackServer proxy;
  ScopedProxy through(proxy.URL(""));
  unsetenv("RUVO_USAGE_URL");
  // Guards the first part of the test, which means something only while the built-in endpoint lies
  // under ".invalid".
  ASSERT_TRUE(Unreachable(Endpoint()));
  {
    auto next =
        std::make_shared<ScriptedAsker>(std::vector<core::Event>{{.Type = "answer", .Text = "x"}});
    Counter counter(next);  // its destruction waits for every send it started
    counter.On = true;
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(counter.Ask(base::Context::Background(), {.Text = "q"}, nullptr, nullptr));
    }
  }
  {
    ScopedUsageURL url("http://usage.example.invalid/api/e");
    Send(Event{});
  }
  ScopedUsageURL url("http://usage.example.com/api/e");
  // The control request: it proves that the proxy route works, so the absence of earlier requests
  // is meaningful.
  Send(Event{});
  auto first = proxy.Next();
  ASSERT_TRUE(first.has_value());
  // A client talking to a proxy puts the whole URL on the request line.
  EXPECT_EQ(first->request_line, "POST http://usage.example.com/api/e HTTP/1.1");
  EXPECT_EQ(proxy.Pending(), 0u);
}

// A token or tool event makes the mode "agent"; otherwise it is "quick". Abstain, an error event
// or a failed result clears ok, while a question without any events still counts as ok.
TEST(CounterTest, TalliesHowTheQuestionWasAnswered) {
  const core::Event answer{.Type = "answer", .Text = "done"};
  const core::Event token{.Type = "token", .Text = "a"};
  auto tool = [](std::string name, std::string status) {
    return core::Event{.Type = "tool", .Title = "step", .Name = name, .Status = status};
  };
  struct Case {
    const char* name;
    std::vector<core::Event> events;
    base::Result<void> result;
    std::string mode;
    std::optional<std::vector<std::string>> tools;
    bool ok;
  };
  // In "agent with tools", six tool events reduce to two names: repeats collapse and the empty
  // name is dropped. The "error" status of one step leaves ok true, and a question whose only tool
  // has no name gets no list at all instead of an empty one.
  const Case cases[] = {
      {"quick command", {answer}, {}, "quick", std::nullopt, true},
      {"agent without tools", {token, token, answer}, {}, "agent", std::nullopt, true},
      {"agent with tools",
       {tool("act", "running"), tool("act", "done"), tool("machine", "running"),
        tool("", "running"), tool("machine", "error"), tool("act", "running"), token, answer},
       {},
       "agent",
       std::vector<std::string>{"act", "machine"},
       true},
      {"tool without a name", {tool("", "running")}, {}, "agent", std::nullopt, true},
      {"abstain",
       {core::Event{.Type = "abstain", .Reason = "no"}},
       {},
       "quick",
       std::nullopt,
       false},
      {"error event",
       {token, core::Event{.Type = "error", .Reason = "x"}},
       {},
       "agent",
       std::nullopt,
       false},
      {"chain error",
       {token},
       base::Fail(base::Error("agent: boom")),
       "agent",
       std::nullopt,
       false},
      {"nothing at all", {}, {}, "quick", std::nullopt, true},
  };
  for (const Case& c : cases) {
    QuestionRun run = AskThrough(c.events, c.result);
    // Asserted rather than expected, because posted[0] is read next.
    ASSERT_EQ(run.posted.size(), 1u) << c.name;
    const Event& e = run.posted[0];
    EXPECT_EQ(e.event, "ask") << c.name;
    EXPECT_EQ(e.mode, c.mode) << c.name;
    EXPECT_EQ(e.tools, c.tools) << c.name;
    EXPECT_EQ(e.ok, c.ok) << c.name;
    EXPECT_EQ(e.os, "linux") << c.name;
    EXPECT_EQ(e.t, "app") << c.name;
    EXPECT_EQ(e.v, version::Version) << c.name;
    EXPECT_GE(e.ms, 0) << c.name;
    // The caller sees exactly the events and the result of the next layer.
    std::vector<std::string> want;
    for (const core::Event& ev : c.events) want.push_back(core::Marshal(ev));
    EXPECT_EQ(run.relayed, want) << c.name;
    EXPECT_EQ(run.result.has_value(), c.result.has_value()) << c.name;
  }
}

// Compares the error's identity and its status, so the counter may not put an error of its own in
// its place.
TEST(CounterTest, ChainErrorReachesTheCallerUnchanged) {
  const base::Error sentinel = base::Error::Sentinel("agent: boom", 502);
  QuestionRun run = AskThrough({}, base::Fail(sentinel));
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(base::Is(run.result.error(), sentinel));
  EXPECT_EQ(run.result.error().status(), 502);
}

TEST(CounterTest, OffSendsNothingAndChangesNothing) {
  const std::vector<core::Event> events = {{.Type = "token", .Text = "a"},
                                           {.Type = "answer", .Text = "a"}};
  QuestionRun off = AskThrough(events, {}, /*on=*/false);
  QuestionRun on = AskThrough(events, {}, /*on=*/true);
  EXPECT_TRUE(off.posted.empty());
  EXPECT_EQ(off.relayed, on.relayed);
  EXPECT_TRUE(off.result);
}

// The spaces around the text show that nothing trims it. The null emit is never called here, as
// the asker has no events.
TEST(CounterTest, QueryAndContextPassUnchanged) {
  auto next = std::make_shared<ScriptedAsker>(std::vector<core::Event>{});
  Counter counter(next);
  EXPECT_TRUE(
      counter.Ask(base::Context::Background(), {.Text = "  exact text "}, nullptr, nullptr));
  EXPECT_EQ(next->seen_text, "  exact text ");
}

TEST(CounterTest, SendsTheEventInTheBackgroundWithoutDelayingTheAnswer) {
  LoopbackServer server(204, /*hold=*/true);
  ScopedUsageURL url(server.URL("/api/e"));
  auto next = std::make_shared<ScriptedAsker>(
      std::vector<core::Event>{{.Type = "tool", .Name = "act", .Status = "running"},
                               {.Type = "tool", .Name = "act", .Status = "done"},
                               {.Type = "answer", .Text = "ok"}});
  {
    Counter counter(next);
    counter.On = true;
    // The server holds its answer until released, so an Ask that waited for the send could
    // only return after the hold gave up.
    ASSERT_TRUE(counter.Ask(base::Context::Background(), {.Text = "secret question"}, nullptr,
                            [](const core::Event&) {}));
    std::optional<Received> r = server.Next();
    ASSERT_TRUE(r.has_value());
    // Released as soon as the request is in, so that the send can finish before the counter is
    // destroyed at the end of the block.
    server.Release();

    EXPECT_EQ(r->request_line, "POST /api/e HTTP/1.1");
    // The headers of a plain client request and nothing else.
    std::vector<std::string> names;
    for (const auto& [k, v] : r->headers) names.push_back(k);
    // The match is exact in both directions: a header added by the client fails the test just as a
    // dropped one does.
    EXPECT_THAT(names, UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding", "Content-Type",
                                            "Content-Length"));
    EXPECT_EQ(r->Header("Host"), server.URL("").substr(7));
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(WithoutTime(r->body),
              R"({"event":"ask","mode":"agent","ms":0,"ok":true,"os":"linux","t":"app",)"
              R"("tools":["act"],"v":")" +
                  std::string(version::Version) + R"("})");
    // Nothing of the question travels.
    for (const auto& [k, v] : r->headers) EXPECT_EQ(v.find("secret"), std::string::npos);
    EXPECT_EQ(r->body.find("secret"), std::string::npos);
  }
  EXPECT_FALSE(server.HoldTimedOut());
}

// Background sends may arrive in any order, so the loop checks their number and what they have in
// common, not which question each belongs to.
TEST(CounterTest, EveryQuestionSendsItsOwnEvent) {
  LoopbackServer server(200);
  ScopedUsageURL url(server.URL("/api/e"));
  auto next =
      std::make_shared<ScriptedAsker>(std::vector<core::Event>{{.Type = "answer", .Text = "x"}});
  Counter counter(next);
  counter.On = true;
  constexpr int kQuestions = 5;
  for (int i = 0; i < kQuestions; ++i) {
    ASSERT_TRUE(counter.Ask(base::Context::Background(), {.Text = "q"}, nullptr, nullptr));
  }
  for (int i = 0; i < kQuestions; ++i) {
    std::optional<Received> r = server.Next();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_NE(r->body.find(R"("mode":"quick")"), std::string::npos);
  }
}

TEST(CounterTest, SendFailuresNeverSurface) {
  LoopbackServer failing(500);
  // Nothing listens on the port of a closed socket.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/e";
  close(probe);

  base::ScopedLogCapture log;
  // Four kinds of failure: an HTTP error status, a refused connection, text that does not parse as
  // a URL, and a scheme other than HTTP.
  for (const std::string& endpoint : {failing.URL("/api/e"), refused, std::string("::not a url"),
                                      std::string("ftp://127.0.0.1/x")}) {
    ScopedUsageURL url(endpoint);
    auto next =
        std::make_shared<ScriptedAsker>(std::vector<core::Event>{{.Type = "answer", .Text = "x"}});
    Counter counter(next);
    counter.On = true;
    std::vector<std::string> relayed;
    auto result = counter.Ask(base::Context::Background(), {.Text = "q"}, nullptr,
                              [&](const core::Event& e) { relayed.push_back(e.Type); });
    EXPECT_TRUE(result) << endpoint;
    EXPECT_THAT(relayed, ElementsAre("answer")) << endpoint;
    // The failing server does get the event; the others never can.
    if (endpoint == failing.URL("/api/e")) {
      // Waits while the counter still exists, because destroying it can cut a send short before
      // the request has arrived.
      ASSERT_TRUE(failing.Next().has_value());
    }
  }
  // Read after every counter in the loop is gone, so failures reported during destruction would
  // show up too.
  EXPECT_EQ(log.Text(), "");
}

TEST(CounterTest, DestroyingTheCounterCutsAStalledSendShort) {
  LoopbackServer stalled(204, /*hold=*/true);
  ScopedUsageURL url(stalled.URL("/api/e"));
  auto next = std::make_shared<ScriptedAsker>(std::vector<core::Event>{});
  {
    Counter counter(next);
    counter.On = true;
    ASSERT_TRUE(counter.Ask(base::Context::Background(), {.Text = "q"}, nullptr, nullptr));
    // Makes sure the send is under way and waiting for its answer when the counter is destroyed,
    // rather than not yet started.
    ASSERT_TRUE(stalled.Next().has_value());
  }
  // The counter is gone while the server still holds its answer.
  EXPECT_FALSE(stalled.HoldTimedOut());
  stalled.Release();
}

// An asker whose tool steps run on several threads, and one of whose threads still emits after
// the answer has returned.
class ThreadedAsker : public core::Asker {
 public:
  // Once Ask has run, this blocks until EmitLate has been called, since the late thread waits for
  // that signal.
  ~ThreadedAsker() override {
    if (late_.joinable()) late_.join();
  }
  base::Result<void> Ask(const base::Context&, const core::Query&, const ctxsnap::SnapshotPtr&,
                         const core::Emit& emit) override {
    std::vector<std::thread> steps;
    for (int i = 0; i < 8; ++i) {
      // Capturing `emit` by reference is fine here, as the threads are joined before Ask returns.
      steps.emplace_back([&emit, i] {
        for (int k = 0; k < 50; ++k) {
          // Each thread cycles through all four names: i = 7 and k = 2 give 9 % 4 = 1, so "tool1".
          // In all, 8 * 50 = 400 events carry 4 distinct names.
          emit(core::Event{
              .Type = "tool", .Name = "tool" + std::to_string((i + k) % 4), .Status = "running"});
        }
      });
    }
    for (auto& t : steps) t.join();
    // The late thread outlives this call, so it needs its own copy rather than the caller's
    // reference.
    core::Emit keep = emit;
    late_ = std::thread([keep, this] {
      go_.Wait();
      keep(core::Event{.Type = "token", .Text = "late"});
    });
    return {};
  }
  void EmitLate() { go_.Notify(); }

 private:
  base::Signal go_;
  std::thread late_;
};

// Tallying must withstand concurrent emits without losing an event, and the function handed to the
// next layer must stay usable after the counter is destroyed.
TEST(CounterTest, EmitFromManyThreadsAndAfterTheAnswer) {
  auto next = std::make_shared<ThreadedAsker>();
  std::vector<Event> posted;
  // Atomic because the caller's function runs on all the step threads at once.
  std::atomic<int> relayed{0};
  {
    Counter counter(next, [&](const Event& e) { posted.push_back(e); });
    counter.On = true;
    ASSERT_TRUE(counter.Ask(base::Context::Background(), {.Text = "q"}, nullptr,
                            [&](const core::Event&) { relayed++; }));
  }
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_TRUE(posted[0].tools.has_value());
  EXPECT_EQ(posted[0].tools->size(), 4u);
  EXPECT_EQ(relayed.load(), 8 * 50);
  // The counter is gone; its wrapper still hands the late event to the caller's function.
  next->EmitLate();
  // With the counter gone, this drops the last owner of the asker, whose destructor joins the late
  // thread. The count is therefore final, 401, when it is read below.
  next.reset();
  EXPECT_EQ(relayed.load(), 8 * 50 + 1);
}

}  // namespace
}  // namespace ruvo::usage
