#include "kestrix/jsonrpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/sync.h"

namespace kestrix::jsonrpc {
namespace {

using namespace std::chrono_literals;

Json J(std::string_view text) { return Json::parse(text); }

TEST(JsonRpcDecode, ReadsEveryKindOfMessage) {
  auto req = Decode(J(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"a":1}})"));
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_TRUE(req->is_request());
  EXPECT_EQ(req->id, ID(7));
  EXPECT_EQ(req->method, "tools/list");
  EXPECT_EQ(req->params->dump(), R"({"a":1})");

  auto note = Decode(J(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->is_notification());
  EXPECT_FALSE(note->params.has_value());

  auto result = Decode(J(R"({"jsonrpc":"2.0","id":"a-1","result":{"ok":true}})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, Message::kResponse);
  EXPECT_EQ(result->id, ID("a-1"));

  auto error = Decode(
      J(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad","data":{"x":1}}})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Message::kError);
  EXPECT_EQ(error->error.code, kInvalidParams);
  EXPECT_EQ(error->error.message, "bad");
  EXPECT_EQ(error->error.data->dump(), R"({"x":1})");
}

TEST(JsonRpcDecode, RefusesWhatIsNotAMessage) {
  const char* cases[] = {
      R"([1])",
      R"("text")",
      R"({"id":1,"method":"m"})",
      R"({"jsonrpc":"1.0","id":1,"method":"m"})",
      R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})",
      R"({"jsonrpc":"2.0","id":1,"method":5})",
      R"({"jsonrpc":"2.0","id":1,"method":"m","params":"x"})",
      R"({"jsonrpc":"2.0","id":1})",
      R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})",
      R"({"jsonrpc":"2.0","result":1})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})",
  };
  for (const char* c : cases) {
    auto m = Decode(J(c));
    ASSERT_FALSE(m) << c;
    EXPECT_EQ(ToErrorObject(m.error()).code, kInvalidRequest) << c;
  }
}

TEST(JsonRpcEncode, EchoesIdsExactlyAndKeepsMessagesOnOneLine) {
  // 1 and "1" are different ids; a fractional id comes back as it was sent.
  EXPECT_NE(ID(1), ID("1"));
  auto frac = ID::FromJSON(J("1.5"));
  ASSERT_TRUE(frac);
  EXPECT_EQ(Encode(MakeResult(*frac, Json::object())),
            R"({"jsonrpc":"2.0","id":1.5,"result":{}})");
  EXPECT_EQ(Encode(MakeResult(ID("1"), Json("a<b\nc"))),
            R"({"jsonrpc":"2.0","id":"1","result":"a<b\nc"})");
  EXPECT_EQ(Encode(MakeError(ID(), ErrorObject{kParseError, "parse error", std::nullopt})),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  EXPECT_EQ(Encode(MakeNotification("n", Json{{"p", "\u2028"}})),
            R"({"jsonrpc":"2.0","method":"n","params":{"p":"\u2028"}})");
}

TEST(JsonRpcParse, BatchesAndBadBytes) {
  auto bad = Parse("{not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ToErrorObject(bad.error()).code, kParseError);

  auto empty = Parse("[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(ToErrorObject(empty.error()).code, kInvalidRequest);

  auto batch = Parse(R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"1","id":2,"method":"b"},
                        {"jsonrpc":"2.0","method":"c"}])");
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->is_batch);
  ASSERT_EQ(batch->messages.size(), 2u);
  ASSERT_EQ(batch->errors.size(), 1u);
  EXPECT_EQ(batch->errors[0].id, ID(2));  // the bad element's id is answered
  EXPECT_EQ(batch->errors[0].error.code, kInvalidRequest);
}

TEST(JsonRpcError, CarriesItsErrorObjectAlongTheChain) {
  base::Error e = Errorf(kMethodNotFound, "method not found: x", Json{{"m", "x"}});
  EXPECT_EQ(e.message(), "method not found: x");
  base::Error wrapped = base::Prefix("mcp", e);
  ErrorObject o = ToErrorObject(wrapped);
  EXPECT_EQ(o.code, kMethodNotFound);
  EXPECT_EQ(o.data->dump(), R"({"m":"x"})");
  EXPECT_EQ(ToErrorObject(base::Error("plain")).code, kInternalError);
}

// Two pipes: what one side writes the other reads.
struct Pipes {
  int a_to_b[2];
  int b_to_a[2];
  Pipes() {
    EXPECT_EQ(::pipe2(a_to_b, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b_to_a, O_CLOEXEC), 0);
  }
  ~Pipes() {
    for (int fd : {a_to_b[0], a_to_b[1], b_to_a[0], b_to_a[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseWriter(int& fd) {
    ::close(fd);
    fd = -1;
  }
};

void WriteAll(int fd, std::string_view s) { ASSERT_EQ(::write(fd, s.data(), s.size()), (ssize_t)s.size()); }

// This process's threads and its resident memory now and at its peak, from /proc/self/status.
struct ProcStatus {
  int threads = 0;
  long rss_kib = 0;
  long peak_kib = 0;
};
ProcStatus ReadProcStatus() {
  std::ifstream in("/proc/self/status");
  ProcStatus s;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) s.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) s.peak_kib = std::stol(line.substr(6));
  }
  return s;
}

TEST(LineTransport, SplitsLinesWhateverTheReadsAndSkipsBlankOnes) {
  Pipes p;
  LineTransport t(p.a_to_b[0], p.b_to_a[1], 16);
  auto ctx = base::Context::Background();
  std::thread writer([&] {
    WriteAll(p.a_to_b[1], "{\"a\"");
    WriteAll(p.a_to_b[1], ":1}\r\n\n  \n[2]\n");
    WriteAll(p.a_to_b[1], "last");
    p.CloseWriter(p.a_to_b[1]);
  });
  EXPECT_EQ(t.Read(ctx).value_or("?"), "{\"a\":1}");
  EXPECT_EQ(t.Read(ctx).value_or("?"), "[2]");
  EXPECT_EQ(t.Read(ctx).value_or("?"), "last");
  auto end = t.Read(ctx);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kEOF));
  writer.join();

  ASSERT_TRUE(t.Write(R"({"b":2})"));
  char buf[32] = {};
  ASSERT_EQ(::read(p.b_to_a[0], buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "{\"b\":2}\n");
}

TEST(LineTransport, RefusesOverlongLines) {
  Pipes p;
  LineTransport t(p.a_to_b[0], p.b_to_a[1], 8);
  WriteAll(p.a_to_b[1], "0123456789abcdef\n");
  auto r = t.Read(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kTooLong));
}

TEST(LineTransport, LineLimitLeavesTheLineEndOut) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    bool too_long;  // else the input ends with kEOF
  };
  const Case cases[] = {
      {"12345678\n", {"12345678"}, false},
      {"12345678\r\n", {"12345678"}, false},
      {"12345678", {"12345678"}, false},
      {"[1]\n123456789\n", {"[1]"}, true},
      {"          \n", {}, true},  // a blank line too
      {"123456789", {}, true},    // a last line without a line feed too
  };
  for (const Case& c : cases) {
    Pipes p;
    LineTransport t(p.a_to_b[0], p.b_to_a[1], 8);
    WriteAll(p.a_to_b[1], c.input);
    p.CloseWriter(p.a_to_b[1]);
    std::vector<std::string> got;
    base::Result<std::string> r;
    while ((r = t.Read(base::Context::Background()))) got.push_back(*r);
    EXPECT_EQ(got, c.lines) << c.input;
    EXPECT_TRUE(base::Is(r.error(), c.too_long ? kTooLong : kEOF)) << c.input;
  }
}

TEST(LineTransport, AReadEndedMidLineKeepsTheLineForTheNext) {
  Pipes p;
  LineTransport t(p.a_to_b[0], p.b_to_a[1]);
  WriteAll(p.a_to_b[1], "{\"a\":");
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
    auto r = t.Read(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));
    cancel();
  }
  WriteAll(p.a_to_b[1], "1}\n");
  EXPECT_EQ(t.Read(base::Context::Background()).value_or("?"), "{\"a\":1}");
}

TEST(LineTransport, AWaitingReadEndsWithTheContextOrClose) {
  Pipes p;
  LineTransport t(p.a_to_b[0], p.b_to_a[1]);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  auto r = t.Read(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));

  std::thread closer([&] { t.Close(); });
  auto c = t.Read(base::Context::Background());
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), kClosed));
}

// A peer that stops reading holds a write only until the write's context ends or the transport
// is closed; a write given up in the middle of its line is followed by one that arrives whole.
TEST(LineTransport, AWriteToAPeerThatStopsReadingEndsWithItsContextOrClose) {
  const std::string big = "{\"text\":\"" + std::string(size_t{4} << 20, 'q') + "\"}";
  auto bg = base::Context::Background();
  Pipes p;
  LineTransport t(p.a_to_b[0], p.b_to_a[1]);
  {
    auto [ctx, cancel] = base::WithTimeout(bg, 100ms);
    auto cut = t.WriteWithin(ctx, big);
    cancel();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(base::Is(cut.error(), base::kDeadlineExceeded)) << cut.error().message();
  }
  // With the pipe full, a write without a context of its own waits until the transport closes.
  const int flags = ::fcntl(p.b_to_a[1], F_GETFL);
  ASSERT_EQ(::fcntl(p.b_to_a[1], F_SETFL, flags | O_NONBLOCK), 0);
  while (::write(p.b_to_a[1], "x", 1) == 1) {
  }
  ASSERT_EQ(::fcntl(p.b_to_a[1], F_SETFL, flags), 0);
  base::Signal entered;
  base::Result<void> stuck;
  std::thread writer([&] {
    entered.Notify();
    stuck = t.Write(R"({"a":1})");
  });
  entered.Wait();
  t.Close();
  writer.join();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(base::Is(stuck.error(), kClosed));

  // The torn line is ended before the next message, which the peer then reads whole.
  Pipes q;
  LineTransport u(q.a_to_b[0], q.b_to_a[1]);
  {
    auto [ctx, cancel] = base::WithTimeout(bg, 100ms);
    ASSERT_FALSE(u.WriteWithin(ctx, big));
    cancel();
  }
  LineTransport peer(q.b_to_a[0], -1, size_t{8} << 20);
  std::thread after([&] { EXPECT_TRUE(u.Write(R"({"after":1})")); });
  auto [limit, cancel] = base::WithTimeout(bg, 60s);
  auto line = peer.Read(limit);
  ASSERT_TRUE(line) << line.error().message();
  if (line->starts_with("{\"text\":")) {
    EXPECT_LT(line->size(), big.size());
    line = peer.Read(limit);
  }
  EXPECT_EQ(line.value_or(""), R"({"after":1})");
  cancel();
  after.join();
}

// A client Conn and a server Conn joined by pipes, each running on a thread of its own.
class ConnPair {
 public:
  explicit ConnPair(Conn::Options server_options, Conn::Options client_options = {}) {
    server_t_ = std::make_shared<LineTransport>(p_.a_to_b[0], p_.b_to_a[1]);
    client_t_ = std::make_shared<LineTransport>(p_.b_to_a[0], p_.a_to_b[1]);
    server = std::make_unique<Conn>(server_t_, std::move(server_options));
    client = std::make_unique<Conn>(client_t_, std::move(client_options));
    server_run_ = std::thread([this] { server_result = server->Run(base::Context::Background()); });
    client_run_ = std::thread([this] { (void)client->Run(base::Context::Background()); });
  }
  ~ConnPair() {
    client->Close();
    server->Close();
    client_run_.join();
    server_run_.join();
  }
  // Ends the server's input, as a client closing the stdio pipe does.
  void EndServerInput() { p_.CloseWriter(p_.a_to_b[1]); }
  void JoinServer() { server_run_.join(); server_run_ = std::thread([] {}); }
  int ClientWriteFd() const { return p_.a_to_b[1]; }
  int ClientReadFd() const { return p_.b_to_a[0]; }

  std::unique_ptr<Conn> server;
  std::unique_ptr<Conn> client;
  base::Result<void> server_result;

 private:
  Pipes p_;
  std::shared_ptr<LineTransport> server_t_, client_t_;
  std::thread server_run_, client_run_;
};

TEST(JsonRpcConn, CallsAreAnsweredByIdEvenOutOfOrder) {
  base::Signal release_slow;
  Conn::Options server;
  server.on_request = [&](const base::Context&, const Message& m) -> base::Result<Json> {
    if (m.method == "slow") {
      release_slow.Wait();
      return Json("slow done");
    }
    if (m.method == "fail") return base::Fail(Errorf(kInvalidParams, "no", Json{{"why", 1}}));
    if (m.method == "echo") return *m.params;
    return base::Fail(Errorf(kMethodNotFound, "method not found: " + m.method));
  };
  ConnPair pair(std::move(server));
  auto ctx = base::Context::Background();

  base::Result<Json> slow;
  std::thread slow_caller([&] { slow = pair.client->Call(ctx, "slow"); });
  // The fast call is answered while the slow one still runs.
  auto echo = pair.client->Call(ctx, "echo", Json{{"x", 1}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->dump(), R"({"x":1})");
  release_slow.Notify();
  slow_caller.join();
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, "slow done");

  auto failed = pair.client->Call(ctx, "fail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no");
  EXPECT_EQ(ToErrorObject(failed.error()).code, kInvalidParams);
  EXPECT_EQ(ToErrorObject(failed.error()).data->dump(), R"({"why":1})");

  auto unknown = pair.client->Call(ctx, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ToErrorObject(unknown.error()).code, kMethodNotFound);
}

TEST(JsonRpcConn, NotificationsCancelAndTheEndOfInput) {
  base::Signal started;
  base::Queue<std::string> notes;
  std::atomic<bool> saw_cancel{false};
  Conn* server_conn = nullptr;
  Conn::Options server;
  server.on_request = [&](const base::Context& ctx, const Message&) -> base::Result<Json> {
    started.Notify();
    ctx.Wait();  // until cancelled
    saw_cancel.store(true);
    return base::Fail(Errorf(kInternalError, "cancelled"));
  };
  server.on_notification = [&](const Message& m) {
    notes.Push(m.method);
    if (m.method == "cancel") server_conn->CancelIncoming(ID(m.params->at("id").get<int64_t>()));
  };
  ConnPair pair(std::move(server));
  server_conn = pair.server.get();
  auto ctx = base::Context::Background();

  ID id = pair.client->NextID();
  base::Result<Json> waited;
  std::thread caller([&] { waited = pair.client->CallWithID(ctx, id, "wait"); });
  ASSERT_TRUE(started.WaitFor(60s));
  ASSERT_TRUE(pair.client->Notify("cancel", Json{{"id", id.json()}}));
  caller.join();
  EXPECT_TRUE(saw_cancel.load());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "cancelled");
  EXPECT_EQ(notes.Pop().value_or(""), "cancel");

  // A line that is not JSON gets a parse error with a null id; the connection goes on.
  WriteAll(pair.ClientWriteFd(), "garbage\n");
  // The end of the server's input ends its Run without an error.
  pair.EndServerInput();
  pair.JoinServer();
  EXPECT_TRUE(pair.server_result);
}

TEST(JsonRpcConn, ACallFailsWhenTheConnectionStopsOrItsContextEnds) {
  Conn::Options server;
  server.on_request = [&](const base::Context& ctx, const Message&) -> base::Result<Json> {
    ctx.Wait();
    return Json();
  };
  ConnPair pair(std::move(server));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Whether the cancel comes before or after the request is written, the call ends with it.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto r = pair.client->Call(ctx, "hang");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));

  base::Result<Json> pending;
  std::thread caller([&] { pending = pair.client->Call(base::Context::Background(), "hang"); });
  pair.client->Close();
  caller.join();
  ASSERT_FALSE(pending);
  EXPECT_TRUE(base::Is(pending.error(), kClosed));
}

TEST(JsonRpcConn, ALenientPeerDropsWhatItCannotReadAndAnswersOnlyWhatItShould) {
  Pipes p;
  auto ctx = base::Context::Background();
  Conn::Options options;
  options.lenient = true;
  options.on_request = [](const base::Context&, const Message& m) -> base::Result<Json> {
    if (m.method == "fs/read") return base::Fail(kNoReply);
    return Json{{"method", m.method}};
  };
  auto transport = std::make_shared<LineTransport>(p.a_to_b[0], p.b_to_a[1]);
  Conn conn(transport, std::move(options));
  std::thread run([&] { (void)conn.Run(ctx); });
  // The peer's side: what the connection writes, line by line.
  LineTransport peer(p.b_to_a[0], p.a_to_b[1]);

  // Junk, a response to nobody and a request left unanswered get nothing back; a request
  // without "jsonrpc" is answered.
  WriteAll(p.a_to_b[1], "not json\n[1,2]\n{\"id\":\"zz\",\"result\":1}\n");
  WriteAll(p.a_to_b[1], "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"fs/read\"}\n");
  WriteAll(p.a_to_b[1], "{\"id\":2,\"method\":\"ask\"}\n");
  auto answer = peer.Read(ctx);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"jsonrpc":"2.0","id":2,"result":{"method":"ask"}})");

  // Responses are read the lenient way too: neither result nor error is a null result, an
  // error without code or message has 0 and "".
  auto first = conn.Start(ID("c-1"), "one");
  auto second = conn.Start(ID("c-2"), "two");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(peer.Read(ctx).value_or(""), R"({"jsonrpc":"2.0","id":"c-1","method":"one"})");
  EXPECT_EQ(peer.Read(ctx).value_or(""), R"({"jsonrpc":"2.0","id":"c-2","method":"two"})");
  WriteAll(p.a_to_b[1], "{\"id\":\"c-1\"}\n{\"id\":\"c-2\",\"error\":{}}\n");
  auto got = conn.Await(*first, ctx);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->is_null());
  auto failed = conn.Await(*second, ctx);
  ASSERT_TRUE(failed && !*failed);
  const auto* object = failed->error().Detail<ErrorObject>();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->code, 0);
  EXPECT_EQ(object->message, "");

  // A call given up on drops its late response.
  auto forgotten = conn.Start(ID("c-3"), "three");
  ASSERT_TRUE(forgotten);
  conn.Forget(*forgotten);
  WriteAll(p.a_to_b[1], "{\"id\":\"c-3\",\"result\":3}\n");
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 50ms);
  EXPECT_FALSE(conn.Await(*forgotten, short_ctx));
  cancel();

  conn.Close();
  run.join();
}

// Requests answered on the reading thread: each response is written before anything read after
// its request is routed.
TEST(JsonRpcConn, RequestsOnTheReaderAreAnsweredBeforeTheNextMessageIsRouted) {
  Pipes p;
  auto ctx = base::Context::Background();
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread::id handler_thread;
  Conn::Options options;
  options.requests_on_reader = true;
  options.on_request = [&](const base::Context&, const Message& m) -> base::Result<Json> {
    std::lock_guard lock(mu);
    handler_thread = std::this_thread::get_id();
    seen.push_back(m.method);
    return base::Fail(Errorf(kMethodNotFound, "not here"));
  };
  base::Signal noted;
  options.on_notification = [&](const Message& m) {
    {
      std::lock_guard lock(mu);
      seen.push_back(m.method);
    }
    noted.Notify();
  };
  Conn conn(std::make_shared<LineTransport>(p.a_to_b[0], p.b_to_a[1]), std::move(options));
  std::thread run([&] { (void)conn.Run(ctx); });
  LineTransport peer(p.b_to_a[0], p.a_to_b[1]);

  WriteAll(p.a_to_b[1], "{\"jsonrpc\":\"2.0\",\"id\":\"r\",\"method\":\"ask\"}\n"
                        "{\"jsonrpc\":\"2.0\",\"method\":\"after\"}\n");
  ASSERT_TRUE(noted.WaitFor(60s));
  EXPECT_EQ(peer.Read(ctx).value_or(""),
            R"({"jsonrpc":"2.0","id":"r","error":{"code":-32601,"message":"not here"}})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"ask", "after"}));
    EXPECT_EQ(handler_thread, run.get_id());
  }
  conn.Close();
  run.join();
}

// A child that answers one request and then stops reading: a request or notification written
// within a context gives up when it ends instead of waiting on the full pipe for good.
TEST(JsonRpcConn, WritesWithinAContextGiveUpOnAPeerThatStopsReading) {
  base::Command cmd{.path = "/bin/sh",
                    .args = {"-c", "read -r line; echo '{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":7}';"
                                   " exec sleep 300"}};
  auto transport = ProcessTransport::Start(cmd, size_t{1} << 20, "the child");
  ASSERT_TRUE(transport) << transport.error().message();
  Conn conn(*transport, Conn::Options{});
  std::thread run([&] { (void)conn.Run(base::Context::Background()); });
  auto bg = base::Context::Background();

  auto answered = conn.Start(bg, ID("a"), "first");
  ASSERT_TRUE(answered) << answered.error().message();
  auto got = conn.Await(*answered, bg);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 7);

  // Far more than a pipe holds, to a child that no longer reads.
  const Json big{{"text", std::string(size_t{4} << 20, 'q')}};
  {
    auto [ctx, cancel] = base::WithTimeout(bg, 100ms);
    auto stuck = conn.Start(ctx, ID("b"), "second", big);
    cancel();
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(base::Is(stuck.error(), base::kDeadlineExceeded)) << stuck.error().message();
  }
  {
    auto [ctx, cancel] = base::WithTimeout(bg, 100ms);
    auto note = conn.Notify(ctx, "note", big);
    cancel();
    ASSERT_FALSE(note);
    EXPECT_TRUE(base::Is(note.error(), base::kDeadlineExceeded)) << note.error().message();
  }

  (void)(*transport)->process().Kill();
  conn.Close();
  run.join();
}

// A peer that sends 10,000 requests without waiting for answers while every request taken is
// held (as a permission request waits for a person): the pool takes what it holds, every other
// request is refused at once, and the process keeps few threads and little memory. Released,
// the requests taken are all answered.
TEST(JsonRpcConn, AFloodOfRequestsIsRefusedPastABoundedPool) {
  constexpr int kRequests = 10000;
  const Conn::Options defaults;
  const int taken = static_cast<int>(defaults.max_workers + defaults.max_queued);
  Pipes p;
  auto bg = base::Context::Background();
  base::Signal release;
  std::atomic<int> told{0};
  Conn::Options options;
  options.on_request = [&](const base::Context& ctx, const Message&) -> base::Result<Json> {
    release.Wait(ctx);
    return Json("done");
  };
  options.on_refused = [&](const Message&) { ++told; };
  const ProcStatus idle = ReadProcStatus();
  Conn conn(std::make_shared<LineTransport>(p.a_to_b[0], p.b_to_a[1]), std::move(options));
  std::thread run([&] { (void)conn.Run(bg); });
  std::thread flood([&] {
    for (int i = 0; i < kRequests; ++i) {
      WriteAll(p.a_to_b[1], R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                R"(,"method":"session/request_permission","params":{}})" "\n");
    }
  });

  LineTransport answers(p.b_to_a[0], -1);
  int refused = 0, done = 0, max_threads = 0;
  std::string refusal;
  for (int i = 0; i < kRequests; ++i) {
    auto line = answers.Read(bg);
    if (!line) {
      ADD_FAILURE() << line.error().message();
      break;
    }
    auto m = Decode(J(*line));
    if (m && m->kind == Message::kError && m->error.code == kServerBusy) {
      ++refused;
      refusal = m->error.message;
    } else if (m && m->kind == Message::kResponse && m->result == "done") {
      ++done;
    }
    if (i % 100 == 0) max_threads = std::max(max_threads, ReadProcStatus().threads);
    if (refused == kRequests - taken && !release.Notified()) {
      max_threads = std::max(max_threads, ReadProcStatus().threads);
      release.Notify();
    }
  }
  release.Notify();
  flood.join();
  const ProcStatus after = ReadProcStatus();
  conn.Close();
  run.join();

  EXPECT_EQ(refused, kRequests - taken);
  EXPECT_EQ(told.load(), refused);
  EXPECT_EQ(done, taken);
  EXPECT_EQ(refusal, "too many requests: at most 36 are taken at once");
  EXPECT_LT(max_threads, 64);
  EXPECT_LT(after.peak_kib - idle.rss_kib, 100 * 1024);
}

// When no thread can be started (here every new thread asks for more stack than the address
// space holds), the request is answered with an error and the connection goes on.
TEST(JsonRpcConn, ARequestForWhichNoThreadStartsIsAnsweredWithAnError) {
  Pipes p;
  auto bg = base::Context::Background();
  Conn::Options options;
  options.on_request = [](const base::Context&, const Message& m) -> base::Result<Json> {
    return Json(m.method);
  };
  Conn conn(std::make_shared<LineTransport>(p.a_to_b[0], p.b_to_a[1]), std::move(options));
  std::thread run([&] { (void)conn.Run(bg); });
  LineTransport peer(p.b_to_a[0], -1);

  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 47), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  WriteAll(p.a_to_b[1], "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"first\"}\n");
  auto refused = peer.Read(bg);
  EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_TRUE(refused) << refused.error().message();
  auto m = Decode(J(*refused));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Message::kError);
  EXPECT_EQ(m->error.code, kInternalError);
  EXPECT_TRUE(m->error.message.starts_with("cannot start a thread for the request: "))
      << m->error.message;

  WriteAll(p.a_to_b[1], "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"second\"}\n");
  EXPECT_EQ(peer.Read(bg).value_or(""), R"({"jsonrpc":"2.0","id":2,"result":"second"})");
  conn.Close();
  run.join();
}

// A child that does not read until it is let go: a write given up in the middle of its line
// leaves a line that is not a message, and the next message still arrives whole.
TEST(ProcessTransport, AWriteCutShortDoesNotTearTheNextMessage) {
  base::Command cmd{.path = "/bin/sh", .args = {"-c", "kill -STOP $$; exec cat"}};
  auto transport = ProcessTransport::Start(cmd, size_t{8} << 20, "the child");
  ASSERT_TRUE(transport) << transport.error().message();
  ProcessTransport& t = **transport;
  auto bg = base::Context::Background();
  const std::string big = "{\"text\":\"" + std::string(size_t{4} << 20, 'q') + "\"}";
  {
    auto [ctx, cancel] = base::WithTimeout(bg, 100ms);
    auto cut = t.WriteWithin(ctx, big);
    cancel();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(base::Is(cut.error(), base::kDeadlineExceeded)) << cut.error().message();
  }
  // Let the child go once it has stopped itself.
  const std::string stat = "/proc/" + std::to_string(t.process().Pid()) + "/stat";
  bool stopped = false;
  for (int i = 0; i < 6000 && !stopped; ++i) {
    auto text = base::ReadFile(stat);
    stopped = text && text->find(") T ") != std::string::npos;
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(t.process().Signal(SIGCONT));
  ASSERT_TRUE(t.Write(R"({"after":1})"));

  // What the child got of the cut message (nothing, on a slow machine) is a line of its own.
  auto [limit, cancel] = base::WithTimeout(bg, 60s);
  auto line = t.Read(limit);
  ASSERT_TRUE(line) << line.error().message();
  if (line->starts_with("{\"text\":")) {
    EXPECT_LT(line->size(), big.size());
    EXPECT_EQ(line->find_first_not_of('q', 9), std::string::npos);
    line = t.Read(limit);
  }
  EXPECT_EQ(line.value_or(""), R"({"after":1})");
  cancel();
  (void)t.process().Kill();
}

TEST(JsonRpcMessageQueue, HoldsItsWriterWhenFullAndDropsItsBacklogOnClose) {
  auto bg = base::Context::Background();
  // Full at 8 bytes; an empty queue takes a message of any size.
  MessageQueue q("the peer", 8);
  ASSERT_TRUE(q.Push(std::string(20, 'a')));
  std::atomic<bool> pushed = false;
  std::thread writer([&] {
    pushed = q.Push("b");
  });
  auto first = q.Pop(bg);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 20u);
  writer.join();  // the pop made room
  EXPECT_TRUE(pushed);

  // A held writer lets go when its context ends, and the message is dropped.
  ASSERT_TRUE(q.Push(std::string(8, 'c')));
  auto [ctx, cancel] = base::WithCancel(bg);
  std::thread held([&, ctx = ctx] { pushed = q.Push("d", &ctx); });
  cancel();
  held.join();
  EXPECT_FALSE(pushed);

  // The end of the input still hands out what is queued.
  q.End();
  EXPECT_EQ(*q.Pop(bg), "b");
  EXPECT_EQ(*q.Pop(bg), std::string(8, 'c'));
  EXPECT_TRUE(base::Is(q.Pop(bg).error(), kEOF));

  // Close drops what is queued and releases a held writer.
  MessageQueue closing("the peer", 1);
  ASSERT_TRUE(closing.Push("x"));
  std::thread blocked([&] { pushed = closing.Push("y"); });
  closing.Close();
  blocked.join();
  EXPECT_FALSE(pushed);
  EXPECT_TRUE(base::Is(closing.Pop(bg).error(), kClosed));
}

}  // namespace
}  // namespace kestrix::jsonrpc
