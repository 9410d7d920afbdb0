/*
 * Runs the API's handler behind a real unix socket in a temporary data home and checks its
 * replies, often byte for byte. The ApiTest fixture claims token and socket and serves on a second
 * thread; a test sets asker_->script before it sends a question, and that script then plays the
 * answering chain on the server's side. What the handler records is read back from RecordingMemory
 * under its mutex. Requests go through the ordinary client, save where a test needs an endless
 * body, which RawConn writes by hand. The other tests need no running server and call the handler,
 * the frame encoder or the data home functions directly.
 */
#include "api/api.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "approvals/approvals.h"
#include "base/files.h"
#include "base/http_recorder.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"

namespace ruvo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Each instance builds an equal snapshot, so a test can marshal a fresh FixedStore's and compare
// it with what the server sent from another instance.
class FixedStore final : public Getter {
 public:
  FixedStore() {
    auto snap = std::make_shared<ctxsnap::Snapshot>();
    snap->Summary = "Looking at Notes.";
    snap->Foreground.App = "Notes";
    snap_ = snap;
  }
  ctxsnap::SnapshotPtr Get() const override { return snap_; }
  ctxsnap::SnapshotPtr snap_;
};

// An asker that runs a script given by the test.
class ScriptedAsker final : public core::Asker {
 public:
  using Script = std::function<base::Result<void>(const base::Context&, const core::Query&,
                                                  const core::Emit&)>;
  // Must be set before a question reaches the chain, since calling an empty std::function throws.
  // The server calls it while a request is open, so tests replace it only between requests.
  Script script;
  base::Result<void> Ask(const base::Context& ctx, const core::Query& q,
                         const ctxsnap::SnapshotPtr&, const core::Emit& emit) override {
    return script(ctx, q, emit);
  }
};

// Keeps what the handler records. Record runs on the server's side and the tests read from their
// own thread, so both hold `mu` around `records`.
class RecordingMemory final : public core::Memory {
 public:
  base::Result<core::Recall> Recall(const base::Context&, const std::string&,
                                    const ctxsnap::SnapshotPtr&) override {
    return core::Recall{};
  }
  base::Result<void> Record(const base::Context& ctx, const core::QARecord& rec) override {
    std::lock_guard lock(mu);
    // A store that honours its context could drop a record made under a cancelled one, so the
    // handler must pass a context that is still live.
    EXPECT_FALSE(ctx.Done());
    records.push_back(rec);
    return {};
  }
  std::mutex mu;
  std::vector<core::QARecord> records;
};

// A client over a plain unix socket, for what well-behaved HTTP clients never send.
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short of the array, so the path ends in a
    // NUL.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    // A failed connect leaves fd_ at -1, which is how ok() tells the test about it.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Close();
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the loop drops what was taken and goes on with the
      // rest. MSG_NOSIGNAL makes a closed peer an error return; without it SIGPIPE would end the
      // whole test program.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends chunks of white space on a thread of its own until the server stops taking them: a
  // body that never ends.
  void SendForever() {
    feeder_ = std::jthread([fd = fd_] {
      // A chunk's size line is hexadecimal: 10000 announces the 0x10000 (65536) spaces that
      // follow. The closing chunk of size 0 is never sent, so to the server the body has no end.
      const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
      while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
  }
  // Reads until what came holds `needle` (true) or the connection ends or 30 s pass (false).
  bool ReadUntil(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The search covers all that has come so far, so a needle split between two reads is found,
    // and so is one that an earlier call already took in.
    while (got_.find(needle) == std::string::npos) {
      if (Fill(deadline) <= 0) return false;
    }
    return true;
  }
  // True when the server closes the connection within 30 s.
  bool WaitClosed() {
    // One deadline covers the whole wait. It is not renewed by arriving bytes, so a server that
    // keeps sending without closing still fails after 30 s.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      int r = Fill(deadline);
      if (r == 0) return true;
      if (r < 0) return false;
    }
  }
  const std::string& got() const { return got_; }

 private:
  // 1: bytes arrived, 0: end of input or reset, -1: time-out.
  int Fill(std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; cut down to 0 it would count as a
    // time-out before the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A server that closes while input is still unread can show up here as a reset instead of an
    // end of input. Both mean that the connection is over, which is what WaitClosed asks.
    if (n <= 0) return 0;
    got_.append(buf, static_cast<size_t>(n));
    return 1;
  }

  int fd_ = -1;
  std::string got_;
  std::jthread feeder_;  // declared last: joined before the socket closes
};

core::Event Ev(std::string type, std::string text = "") {
  core::Event e;
  e.Type = std::move(type);
  e.Text = std::move(text);
  return e;
}

// A real service socket in a temporary data home.
class ApiTest : public ::testing::Test {
 protected:
  // The socket is listening before the serving thread starts, so a test may connect at once: a
  // connection made before Serve accepts waits in the socket's queue.
  void SetUp() override {
    auto token = EnsureToken(home_.path());
    ASSERT_TRUE(token.has_value());
    token_ = *token;
    auto listener = Listen(home_.path());
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    listener_ = std::move(*listener);
    // The test keeps its own reference to the store it gives the handler, so a script can file a
    // request there that a later POST /approvals/{id} answers.
    approvals_ = approvals::New();
    Deps d;
    d.Store = std::make_shared<FixedStore>();
    d.Token = token_;
    d.Asker = asker_;
    d.Approvals = approvals_;
    d.Memory = memory_;
    server_ = std::make_unique<base::http::Server>(NewHandler(d));
    serving_ = std::thread([this] { server_->Serve(*listener_); });
    client_ = Client(home_.path());
  }
  void TearDown() override {
    // Serve runs until the server is closed, so Close comes first; joining first would wait
    // forever.
    server_->Close();
    serving_.join();
  }

  // An empty `auth` stands for the right token, so this cannot send an empty Authorization value.
  // A transport failure fails the test and yields a blank response, which lets the caller's
  // remaining checks run without a crash.
  base::http::Response Send(std::string method, std::string path, std::string body = "",
                            std::string auth = "") {
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://ruvod" + path;
    req.body = std::move(body);
    req.headers.Set("Authorization", auth.empty() ? "Bearer " + token_ : auth);
    auto resp = client_->Do(base::Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
    return resp.value_or(base::http::Response{});
  }

  // Declared first and so destroyed last: the directory must outlive the listener, whose closing
  // removes the socket file in it.
  base::TempDir home_;
  std::string token_;
  std::unique_ptr<base::http::Listener> listener_;
  std::shared_ptr<ScriptedAsker> asker_ = std::make_shared<ScriptedAsker>();
  std::shared_ptr<RecordingMemory> memory_ = std::make_shared<RecordingMemory>();
  std::shared_ptr<approvals::Store> approvals_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  std::shared_ptr<base::http::Client> client_;
};

// Every value is a near miss: no token, a lower-case scheme, a token one character too long or too
// short, another scheme. The unknown route must answer 401 like the known one, so that a caller
// without the token cannot learn which routes exist.
TEST_F(ApiTest, BearerCheckComesBeforeRouting) {
  for (std::string auth :
       std::vector<std::string>{"Bearer", "bearer " + token_, "Bearer " + token_ + "x",
                                "Bearer " + token_.substr(1), "Basic abc"}) {
    for (std::string path : std::vector<std::string>{"/context", "/no/such/route"}) {
      auto resp = Send("GET", path, "", auth);
      EXPECT_EQ(resp.status_code, 401) << auth << " " << path;
      EXPECT_EQ(resp.body, "unauthorized\n");
      EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // With the right token the same unknown path gets its 404, and a known path with the wrong
  // method gets 405.
  EXPECT_EQ(Send("GET", "/no/such/route").status_code, 404);
  EXPECT_EQ(Send("DELETE", "/context").status_code, 405);
}

// A handler given no token admits nobody, not a request that presents "Bearer " and nothing.
TEST(ApiBearer, AnEmptyTokenAdmitsNobody) {
  Deps d;
  d.Store = std::make_shared<FixedStore>();
  auto handler = NewHandler(d);
  // A plain comparison with "Bearer " + token would accept the first value, because an empty token
  // makes the two strings equal.
  for (const char* auth : {"Bearer ", "Bearer", ""}) {
    auto r = base::http::ServerRequest::New("GET", "/context");
    ASSERT_TRUE(r);
    const_cast<base::http::Header*>(&r->header())->Set("Authorization", auth);
    base::http::Recorder w;
    handler(w, *r);
    EXPECT_EQ(w.code, 401) << auth;
    EXPECT_EQ(w.body, "unauthorized\n");
  }
}

TEST_F(ApiTest, ContextIsTheSnapshotJson) {
  auto resp = Send("GET", "/context");
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(resp.body, ctxsnap::Marshal(*FixedStore().Get()) + "\n");
}

// Each of these must be turned down before the chain is asked, which is why the script itself
// fails the test. Text of nothing but spaces counts as no question, and a well-formed question in
// another mode gets 501 instead of 400.
TEST_F(ApiTest, QueryRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"text":"   "})", 400, "bad query\n"},
      {"", 400, "bad query\n"},
      {R"({"text":5})", 400, "bad query\n"},
      {R"({"text":"hi","mode":"chat"})", 501, "mode not supported yet: chat\n"},
  };
  asker_->script = [](auto&, auto&, auto&) -> base::Result<void> {
    ADD_FAILURE() << "asked";
    return {};
  };
  for (const auto& c : cases) {
    auto resp = Send("POST", "/query", c.body);
    EXPECT_EQ(resp.status_code, c.status) << c.body;
    EXPECT_EQ(resp.body, c.text) << c.body;
  }
}

// The script emits only the three middle events: the handler itself puts the context event in
// front and the done event at the end. Of the two answers the later one is recorded.
TEST_F(ApiTest, QueryStreamsFramedEventsAndRecordsTheLastAnswer) {
  asker_->script = [](const base::Context&, const core::Query& q, const core::Emit& emit) {
    // The body names no mode, so the handler has filled in "ask". The text keeps its outer spaces:
    // they matter for refusing a blank question but are not trimmed from a real one.
    EXPECT_EQ(q.Mode, "ask");
    EXPECT_EQ(q.Text, " what time is it ");
    emit(Ev("token", "It is "));
    emit(Ev("answer", "first"));
    emit(Ev("answer", "It is noon."));
    return base::Result<void>{};
  };
  // Covers three leniencies at once: the key matches in upper case, the unknown key is ignored,
  // and so is what follows the first JSON value.
  auto resp = Send("POST", "/query", R"({"TEXT":" what time is it ","extra":1} trailing)");
  ASSERT_EQ(resp.status_code, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-cache");
  std::string snap = ctxsnap::Marshal(*FixedStore().Get());
  EXPECT_EQ(resp.body, "event: context\ndata: {\"type\":\"context\",\"context\":" + snap +
                           "}\n\n"
                           "event: token\ndata: {\"type\":\"token\",\"text\":\"It is \"}\n\n"
                           "event: answer\ndata: {\"type\":\"answer\",\"text\":\"first\"}\n\n"
                           "event: answer\ndata: {\"type\":\"answer\",\"text\":\"It is noon.\"}\n\n"
                           "event: done\ndata: {\"type\":\"done\"}\n\n");
  // Nothing waits for the record here, so it has to be in place by the time the reply ends.
  std::lock_guard lock(memory_->mu);
  ASSERT_EQ(memory_->records.size(), 1u);
  const auto& rec = memory_->records[0];
  EXPECT_EQ(rec.Question, " what time is it ");
  EXPECT_EQ(rec.Answer, "It is noon.");
  // An answer that cites nothing leaves the citations unset, which is distinct from an empty list.
  EXPECT_FALSE(rec.Citations.has_value());
  EXPECT_EQ(rec.ID.size(), 16u);
  // An offset of 0 means the time stamp is in UTC, whatever the zone of the machine.
  EXPECT_EQ(rec.TS.offset_seconds(), 0);
  ASSERT_TRUE(rec.Context);
  EXPECT_EQ(rec.Context->Summary, "Looking at Notes.");
}

// A record needs both a chain that succeeds and an answer event. The first script emits an answer
// and then fails; the second succeeds but emits only a token.
TEST_F(ApiTest, FailedOrAnswerlessChainsRecordNothing) {
  asker_->script = [](const base::Context&, const core::Query&, const core::Emit& emit) {
    emit(Ev("answer", "partial"));
    return base::Result<void>(base::Fail(base::Error("agent: model refused")));
  };
  auto resp = Send("POST", "/query", R"({"text":"hi"})");
  EXPECT_THAT(resp.body, HasSubstr("event: error\ndata: {\"type\":\"error\",\"reason\":"
                                   "\"agent: model refused\"}\n\n"));
  // An error event takes the place of the done event, so a client can tell a failed stream from a
  // finished one by its last event.
  EXPECT_FALSE(resp.body.ends_with("done\"}\n\n"));

  asker_->script = [](const base::Context&, const core::Query&, const core::Emit& emit) {
    emit(Ev("token", "x"));
    return base::Result<void>{};
  };
  resp = Send("POST", "/query", R"({"text":"hi"})");
  EXPECT_TRUE(resp.body.ends_with("event: done\ndata: {\"type\":\"done\"}\n\n"));
  std::lock_guard lock(memory_->mu);
  EXPECT_TRUE(memory_->records.empty());
}

TEST_F(ApiTest, ApprovalAnsweredOnASecondConnectionWhileTheStreamIsOpen) {
  asker_->script = [this](const base::Context& ctx, const core::Query&, const core::Emit& emit) {
    // Blocks this question inside the chain until the approval is answered, so the test has to
    // post the answer while the stream is still open.
    auto choice = approvals_->Request(ctx, "Quit Safari?", {"Allow", "Deny"}, emit);
    if (!choice) return base::Result<void>(base::Fail(choice.error()));
    emit(Ev("answer", choice->Option + " by " + choice->Actor));
    return base::Result<void>{};
  };
  base::http::Request req;
  req.method = "POST";
  req.url = "http://ruvod/query";
  req.body = R"({"text":"quit safari"})";
  req.headers.Set("Authorization", "Bearer " + token_);
  // Open returns once the reply's head is in. Do would wait for the whole body, which cannot end
  // before the approval that the test has yet to send.
  auto stream = client_->Open(base::Context::Background(), req);
  ASSERT_TRUE(stream.has_value());
  std::string line, id, all;
  while (id.empty()) {
    auto more = stream->ReadLine(&line, 1 << 20);
    ASSERT_TRUE(more.has_value() && *more);
    if (line.starts_with("data: ") && line.find("\"approval\"") != std::string::npos) {
      auto v = base::json::Parse(line.substr(6));
      ASSERT_TRUE(v.has_value());
      // The id is new on each run, so it is taken from the parsed event and put back into the
      // expected text; the rest, key order included, must match exactly.
      EXPECT_EQ(line.substr(6), R"({"type":"approval","action":"Quit Safari?","id":")" +
                                    (*v)["id"].get<std::string>() +
                                    R"(","options":["Allow","Deny"]})");
      id = (*v)["id"].get<std::string>();
    }
  }
  // None of these three refusals may use up the pending approval: the valid answer after them must
  // still get its 204.
  EXPECT_EQ(Send("POST", "/approvals/" + id, "").body, "bad body\n");
  EXPECT_EQ(Send("POST", "/approvals/nope", R"({"option":"Allow","actor":"t"})").status_code, 404);
  auto invalid = Send("POST", "/approvals/" + id, R"({"option":"Allow"})");
  EXPECT_EQ(invalid.status_code, 400);
  EXPECT_EQ(invalid.body, "invalid option or actor\n");
  // Field names match in any letter case here too. "Deny" is the second option, so a handler that
  // simply took the first would be noticed.
  auto ok = Send("POST", "/approvals/" + id, R"({"Option":"Deny","ACTOR":"mac-ui"})");
  EXPECT_EQ(ok.status_code, 204);
  EXPECT_EQ(ok.body, "");
  // The answer releases the blocked script, and the open stream then runs on to its normal end.
  ASSERT_TRUE(stream->ReadAll(&all, 1 << 20).has_value());
  EXPECT_THAT(all, HasSubstr(R"({"type":"answer","text":"Deny by mac-ui"})"));
  EXPECT_TRUE(all.ends_with("event: done\ndata: {\"type\":\"done\"}\n\n"));
}

TEST_F(ApiTest, ClientThatGoesAwayCancelsTheQuestion) {
  base::Signal started, cancelled;
  asker_->script = [&](const base::Context& ctx, const core::Query&, const core::Emit& emit) {
    emit(Ev("token", "thinking"));
    started.Notify();
    // Notifies only when the context ended the wait, not when 30 s ran out. The test itself waits
    // just 10 s, so the cancellation has to come from the lost connection.
    if (ctx.WaitFor(30s)) cancelled.Notify();
    return base::Result<void>(base::Fail(*ctx.Err()));
  };
  base::http::Request req;
  req.method = "POST";
  req.url = "http://ruvod/query";
  req.body = R"({"text":"hi"})";
  req.headers.Set("Authorization", "Bearer " + token_);
  {
    auto stream = client_->Open(base::Context::Background(), req);
    ASSERT_TRUE(stream.has_value());
    // The question must be inside the script before the stream is dropped; otherwise the
    // connection could go away before there was anything to cancel.
    ASSERT_TRUE(started.WaitFor(10s));
  }  // the stream is abandoned here
  EXPECT_TRUE(cancelled.WaitFor(10s));
}

// A body is read only to the end of its first JSON value: an endless tail after it neither keeps
// the answer waiting nor grows the service.
TEST_F(ApiTest, BodiesAreReadOnlyToTheEndOfTheirFirstValue) {
  asker_->script = [](const base::Context&, const core::Query& q, const core::Emit& emit) {
    emit(Ev("answer", "you said " + q.Text));
    return base::Result<void>{};
  };
  struct Case {
    std::string path;
    std::string value;
    std::string want;
  };
  // The first text decodes to hi "}" and guards the search for the value's end: a scan that
  // stopped at the first brace, or took an escaped quote for the end of the string, would cut the
  // value short. In the second case only the first of two adjoining values may count.
  const Case cases[] = {
      {"/query", R"( {"text":"hi \"}\""} )",
       "data: {\"type\":\"answer\",\"text\":\"you said hi \\\"}\\\"\"}"},
      {"/query", R"({"text":"hi"}{"text":"second"})", "event: done"},
      {"/approvals/nope", R"({"option":"Allow","actor":"t"})", "approval not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.value);
    RawConn conn(SocketPath(home_.path()));
    ASSERT_TRUE(conn.ok());
    // Chunked coding declares no total length, so the server cannot refuse or wait by size. The
    // value goes out as one complete chunk, its length in hex, before the endless tail starts.
    ASSERT_TRUE(conn.Send("POST " + c.path + " HTTP/1.1\r\nHost: ruvod\r\nAuthorization: Bearer " +
                          token_ + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          fmt::format("{:x}\r\n", c.value.size()) + c.value + "\r\n"));
    conn.SendForever();
    EXPECT_TRUE(conn.ReadUntil(c.want)) << conn.got();
    EXPECT_TRUE(conn.WaitClosed());  // the unread tail is not kept reading forever
  }
}

// What comes before the first value is capped at 16 MiB: more gets 413 and the connection ends.
TEST_F(ApiTest, BodyOverTheCapBeforeItsValueIsRefused) {
  // The body is white space only, so no value ever begins. At 64 KiB a chunk, 256 chunks fill the
  // 16 MiB and the next one goes over.
  asker_->script = [](const base::Context&, const core::Query&, const core::Emit&) {
    ADD_FAILURE() << "the question reached the chain";
    return base::Result<void>{};
  };
  for (const std::string path : {"/query", "/approvals/nope"}) {
    SCOPED_TRACE(path);
    RawConn conn(SocketPath(home_.path()));
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send("POST " + path + " HTTP/1.1\r\nHost: ruvod\r\nAuthorization: Bearer " +
                          token_ + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    conn.SendForever();
    // The needle starts with the blank line that ends the headers, so the message must be the very
    // start of the body.
    EXPECT_TRUE(conn.ReadUntil("\r\n\r\nrequest body too large\n")) << conn.got();
    EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 413 ")) << conn.got();
    EXPECT_THAT(conn.got(), HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(conn.WaitClosed());
  }
  // A question of just under the cap is still answered.
  asker_->script = [](const base::Context&, const core::Query& q, const core::Emit& emit) {
    // Answers with the length alone, which proves that the text arrived whole without sending 16
    // MiB back.
    emit(Ev("answer", std::to_string(q.Text.size())));
    return base::Result<void>{};
  };
  // The JSON around the text takes 11 bytes, 9 before it and 2 after, so 20 less than the cap
  // makes a body 9 bytes under it.
  const std::string text((16 << 20) - 20, 'q');
  auto resp = Send("POST", "/query", R"({"text":")" + text + R"("})");
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_THAT(resp.body, HasSubstr(R"("text":")" + std::to_string(text.size()) + R"("})"));
}

TEST(EventFrameTest, TokensAreWrittenAsTheGeneralEncoderWritesThem) {
  // Tokens take a short way to their frame; it must give the bytes of the general one:
  // "event: <type>\ndata: <core::Marshal>\n\n".
  auto snap = std::make_shared<ctxsnap::Snapshot>();
  snap->Summary = "Looking at Notes.";
  // The first four tokens carry text alone, including control characters, characters beyond ASCII
  // and broken UTF-8, where a second encoder would most easily differ. The next two also have a
  // reason or a citation, which a way made for text alone would lose.
  const std::vector<core::Event> events = {
      {.Type = "token", .Text = "Hello"},
      {.Type = "token", .Text = ""},
      {.Type = "token", .Text = " <b>&</b> \"q\" \\ \n\t\r\x01\x1f \u2028\u2029 \u00e9\U0001F600"},
      {.Type = "token", .Text = "bad \xff\xfe utf-8 \xe2\x82"},
      {.Type = "token", .Text = "t", .Reason = "with more than text"},
      {.Type = "token", .Text = "t", .Citations = {{"s", "q"}}},
      {.Type = "answer", .Text = "All done.", .Citations = {{"notes/a.md", "quote"}}},
      {.Type = "tool", .Name = "machine", .Status = "running"},
      {.Type = "approval", .Action = "stop pid 1", .ID = "abc", .Options = {"Allow", "Deny"}},
      {.Type = "error", .Reason = "model down"},
      {.Type = "context", .Context = snap},
      {.Type = "done"},
  };
  for (const auto& e : events) {
    std::string got;
    AppendEventFrame(got, e);
    EXPECT_EQ(got, "event: " + e.Type + "\ndata: " + core::Marshal(e) + "\n\n") << e.Text;
  }
}

TEST(HomeTest, DirTokenAndSocketFiles) {
  base::TempDir tmp;
  // None of these directories exist yet, so EnsureToken has to create the parents as well.
  std::string home = tmp.Join("a/b/home");
  ::setenv("RUVO_HOME", home.c_str(), 1);
  auto dir = Dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, home);
  // With the umask at 0 the modes checked below are those the code asked for. A umask of 077 would
  // turn 0666 into 0600 and hide a missing mode.
  mode_t old = ::umask(0);
  auto token = EnsureToken(home);
  ::umask(old);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(home + "/token"), *token + "\n");
  struct stat st;
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home + "/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*EnsureToken(home), *token);  // stable across starts

  // A token put there by hand is used whatever its length. It is trimmed when read, but the file
  // stays as it was.
  ASSERT_TRUE(base::WriteFile(home + "/token", "  short\n\n\n").has_value());
  EXPECT_EQ(*EnsureToken(home), "short");
  EXPECT_EQ(*base::ReadFile(home + "/token"), "  short\n\n\n");

  // A blank world-readable file: the new secret lands in a new 0600 file, not in the old one.
  base::ScopedLogCapture log;
  ASSERT_TRUE(base::WriteFile(home + "/token", " \n\t").has_value());
  ASSERT_EQ(::chmod((home + "/token").c_str(), 0644), 0);
  auto fresh = EnsureToken(home);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_THAT(log.Text(), HasSubstr("held no token"));
  ASSERT_EQ(::stat((home + "/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(home + "/token"), *fresh + "\n");
  // The new token is written under another name and renamed into place; a single entry shows that
  // no such file is left behind.
  EXPECT_EQ(*base::ReadDirNames(home), std::vector<std::string>{"token"});
  ::unsetenv("RUVO_HOME");
}

TEST(HomeTest, ListenRefusesASecondServiceAndReplacesStaleFiles) {
  base::TempDir home;
  std::string sock = SocketPath(home.path());
  // A plain file stands for what a dead service leaves at the path: nothing accepts connections
  // there, so Listen may replace it.
  ASSERT_TRUE(base::WriteFile(sock, "stale").has_value());
  auto first = Listen(home.path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  struct stat st;
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No server runs on `first`. A listening socket queues connections by itself, and that is enough
  // for the second call to see it as in use.
  auto second = Listen(home.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "ruvod already running on " + sock);
  // The refused call must leave the running service's file alone, or clients could no longer reach
  // it.
  EXPECT_TRUE(base::Exists(sock));

  (*first)->Close();
  EXPECT_FALSE(base::Exists(sock));
}

TEST(HomeTest, ClientWithoutAServiceFailsToConnect) {
  base::TempDir home;
  auto resp = Client(home.path())
                  ->Do(base::Context::Background(),
                       base::http::Request{"GET", "http://ruvod/context", {}, ""});
  ASSERT_FALSE(resp.has_value());
  // The error names the URL that was asked for, although the connection was tried on the socket.
  EXPECT_THAT(resp.error().message(), HasSubstr("http://ruvod/context"));
}

}  // namespace
}  // namespace ruvo::api
