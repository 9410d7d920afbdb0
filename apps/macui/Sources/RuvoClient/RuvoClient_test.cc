/*
 * Checks the panel's client end to end over real unix sockets in temporary directories, plus the
 * pure encoding and decoding that needs no socket. FakeService runs an HTTP server on its own
 * thread and picks its answer by path and, for a question, by the question's text. RawService
 * instead plays back exact bytes to one connection, for replies an HTTP server would not produce.
 * Both listen before their constructors return, so a test may call at once, and both record what
 * arrived before they answer, so a test reads those fields after the call.
 */
#include "RuvoClient/RuvoClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/sync.h"

namespace ruvo::client {
namespace {

using ::testing::ElementsAre;

TEST(RuvoEvent, DecodingIsLenient) {
  auto decode = [](std::optional<std::string> name, std::string data) {
    return RuvoEvent::decode(SSEMessage{std::move(name), std::move(data), std::nullopt});
  };
  // The unknown "context" member leaves no trace: the event equals one built from type and text
  // alone.
  auto token = decode(std::nullopt, R"({"type":"token","text":"hi","context":{"x":1}})");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, RuvoEvent::make("token", "hi"));
  // The event name wins over the data's type.
  EXPECT_EQ(decode("answer", R"({"type":"token","text":"x"})")->type, "answer");
  // With no event name and no usable data nothing gives a type, so there is no event. A name alone
  // is enough, even an unknown one, as "mystery" shows below.
  EXPECT_FALSE(decode(std::nullopt, "not json"));
  EXPECT_FALSE(decode(std::nullopt, ""));
  // One field of the wrong shape discards the whole data: "options" is a number here, and the
  // well-formed id "x" is lost with it. Only the event name survives.
  EXPECT_EQ(*decode("approval", R"({"options":3,"id":"x"})"), RuvoEvent::make("approval"));
  // A citation without its quote is undecodable too; it does not come out as a citation with an
  // empty quote.
  EXPECT_EQ(*decode("answer", R"({"citations":[{"source":"s"}]})"), RuvoEvent::make("answer"));
  auto cited = decode("answer", R"({"text":"t","citations":[{"source":"s","quote":"q"}]})");
  ASSERT_TRUE(cited && cited->citations);
  EXPECT_THAT(*cited->citations, ElementsAre(Citation{"s", "q"}));
  EXPECT_EQ(decode("mystery", "{}")->type, "mystery");

  // Equality must reach into the citations: the two copies differ in one quote only.
  RuvoEvent a = *cited;
  RuvoEvent b = *cited;
  (*b.citations)[0].quote = "other";
  EXPECT_NE(a, b);
  // The absent text is left out of the JSON altogether, not written as null.
  EXPECT_EQ(RuvoEvent::make("approval", std::nullopt, "id1", std::vector<std::string>{"Allow"})
                .encode(),
            R"({"type":"approval","id":"id1","options":["Allow"]})");

  EXPECT_FALSE(ContextSnapshot::decode(R"({"apps":[]})"));
  EXPECT_FALSE(ContextSnapshot::decode("null"));
  EXPECT_EQ(ContextSnapshot::decode(R"({"summary":"s","extra":1})")->summary, "s");
  EXPECT_EQ((Query{"q", "ask", std::nullopt}).encode(), R"({"text":"q","mode":"ask"})");
  EXPECT_EQ((Query{"q", "ask", "a"}).encode(), R"({"text":"q","mode":"ask","agent":"a"})");

  // The expected text is a raw literal, so it holds a backslash and an n where the error's text
  // has a real line feed.
  EXPECT_EQ(RuvoError::http(501, "mode not supported yet: x\n").describe(),
            R"(http(501, "mode not supported yet: x\n"))");
  EXPECT_EQ(RuvoError::notServed().describe(), "notServed");
  EXPECT_EQ(RuvoError::daemonDown("say \"hi\"").describe(), R"(daemonDown("say \"hi\""))");
}

TEST(RuvoClientEnvironment, HomeAndToken) {
  base::TempDir dir;
  // The file ends in a line feed, and the token must come back without it, since it goes into a
  // header line.
  ASSERT_TRUE(base::WriteFile(dir.Join("token"), "abc\n", 0600));
  auto c = RuvoClient::fromEnvironment({{"RUVO_HOME", dir.path()}});
  EXPECT_EQ(c.token, "abc");
  EXPECT_EQ(c.socketPath, dir.Join("ruvod.sock"));
  // An empty RUVO_HOME counts as unset, so HOME decides.
  EXPECT_EQ(RuvoClient::ruvoHome({{"RUVO_HOME", ""}, {"HOME", "/home/u"}}), "/home/u/.ruvo");
  // A data home that does not exist still yields a client; its token is just empty.
  EXPECT_EQ(RuvoClient::fromEnvironment({{"RUVO_HOME", dir.Join("none")}}).token, "");
}

// A stand-in for the service on a unix socket, answering by path.
class FakeService {
 public:
  FakeService() {
    auto l = base::http::ListenUnix(dir_.Join("ruvod.sock"), 0600);
    listener_ = std::move(*l);
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) { Handle(w, r); });
    thread_ = std::thread([this] { static_cast<void>(server_->Serve(*listener_)); });
  }
  // Frees a question's handler still waiting after "done" before the server closes, then joins the
  // thread, which runs until Serve returns.
  ~FakeService() {
    release_.Notify();
    server_->Close();
    thread_.join();
  }
  RuvoClient client(std::string token = "tok") const {
    return RuvoClient(dir_.Join("ruvod.sock"), std::move(token));
  }

  // Tests change the body and the status between calls; the next request to /context is answered
  // with them.
  std::string context_body = R"({"summary":"Safari — Example"})";
  int context_status = 200;
  std::atomic<int> approvals = 0;
  std::string last_approval_target;
  std::string last_approval_body;
  std::string last_auth;
  base::Signal release;  // lets a held question go on
  // Notified only by the destructor, so a stream stays open after "done" while the test goes on,
  // for at most ten seconds.
  base::Signal release_;

 private:
  void Handle(base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    last_auth = r.header().Get("Authorization");
    if (r.path() == "/context") {
      w.WriteHeader(context_status);
      static_cast<void>(w.Write(context_body));
    } else if (r.path().starts_with("/approvals/")) {
      // The target as sent, not the path, so that a test can see the percent-encoding.
      last_approval_target = r.target();
      last_approval_body = r.ReadBody().value_or("");
      ++approvals;
      if (r.path() == "/approvals/unknown") return base::http::NotFound(w, r);
      w.WriteHeader(204);
      // Lets the question held in the /query branch go on: its remaining events follow only after
      // an approval has arrived.
      release.Notify();
    } else if (r.path() == "/query") {
      auto body = base::json::Parse(r.ReadBody().value_or(""));
      const std::string text = body ? (*body)["text"].get<std::string>() : "";
      if (text == "bad mode") return base::http::WriteError(w, "mode not supported yet: x", 501);
      w.header().Set("Content-Type", "text/event-stream");
      auto send = [&](const std::string& event, const std::string& data) {
        static_cast<void>(w.Write("event: " + event + "\ndata: " + data + "\n\n"));
        // Each event is pushed out at once. Left in a buffer, the approval event would not reach
        // the client while this handler waits for the answer to it.
        static_cast<void>(w.Flush());
      };
      send("context", R"({"type":"context"})");
      if (text == "needs approval") {
        // The space in the id makes the client encode it: "a b" must arrive as /approvals/a%20b.
        send("approval", R"({"type":"approval","id":"a b","action":"Quit","options":["Allow","Deny"]})");
        // The limit keeps a test whose approval never comes from hanging.
        release.WaitFor(std::chrono::seconds(10));
      }
      send("token", R"({"type":"token","text":"Hel"})");
      send("token", R"({"type":"token","text":"lo"})");
      // Ends the body without a "done", so the client has to stop at the end of the stream.
      if (text == "fails") {
        send("error", R"({"type":"error","reason":"boom"})");
        return;
      }
      send("done", R"({"type":"done"})");
      // A service that keeps the stream open after "done": the client must not wait for it.
      release_.WaitFor(std::chrono::seconds(10));
    } else {
      base::http::NotFound(w, r);
    }
  }

  // Declared before the listener and the server, so the directory with the socket outlives both.
  base::TempDir dir_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

TEST(RuvoClientCalls, Context) {
  FakeService svc;
  auto ok = svc.client().context();
  ASSERT_TRUE(ok) << ok.error().describe();
  EXPECT_EQ(ok->summary, "Safari — Example");
  EXPECT_EQ(svc.last_auth, "Bearer tok");
  // Valid JSON under status 200, but without a summary: a protocol error, not an http one.
  svc.context_body = "null";
  EXPECT_EQ(svc.client().context().error(), RuvoError::protocolError("bad /context json"));
  svc.context_status = 401;
  svc.context_body = "unauthorized\n";
  EXPECT_EQ(svc.client().context().error(), RuvoError::http(401, "unauthorized\n"));
  // The body is still "unauthorized", yet 404 turns into notServed and drops it.
  svc.context_status = 404;
  EXPECT_EQ(svc.client().context().error(), RuvoError::notServed());
}

TEST(RuvoClientCalls, QueryStreamsAndApprovalsGoAlongside) {
  FakeService svc;
  RuvoClient client = svc.client();
  std::vector<std::string> seen;
  auto r = client.query(Query{"hello", "ask", std::nullopt}, [] { return false; },
                        [&](const RuvoEvent& e) { seen.push_back(e.type + ":" + e.text.value_or("")); });
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_THAT(seen, ElementsAre("context:", "token:Hel", "token:lo", "done:"));

  // An approval answered on its own connection while the stream waits for it.
  seen.clear();
  // The approval is posted from inside the event callback, on the very thread that reads the
  // stream. The service sends the tokens only after that, so the call must get through on a second
  // connection while the first stays open.
  r = client.query(Query{"needs approval", "ask", std::nullopt}, [] { return false; },
                   [&](const RuvoEvent& e) {
                     seen.push_back(e.type);
                     if (e.type == "approval") {
                       EXPECT_TRUE(client.resolveApproval(*e.id, "Allow", "mac-ui"));
                     }
                   });
  ASSERT_TRUE(r);
  EXPECT_THAT(seen, ElementsAre("context", "approval", "token", "token", "done"));
  EXPECT_EQ(svc.last_approval_target, "/approvals/a%20b");
  EXPECT_EQ(*base::json::Parse(svc.last_approval_body),
            (nlohmann::ordered_json{{"option", "Allow"}, {"actor", "mac-ui"}}));
  EXPECT_EQ(client.resolveApproval("unknown", "Allow", "mac-ui").error(), RuvoError::notServed());

  seen.clear();
  // An "error" event is the service's answer, not a failed call: it is delivered like the others
  // and query succeeds. An empty isCancelled means the question is never cancelled.
  ASSERT_TRUE(client.query(Query{"fails", "ask", std::nullopt}, nullptr,
                           [&](const RuvoEvent& e) { seen.push_back(e.type); }));
  EXPECT_THAT(seen, ElementsAre("context", "token", "token", "error"));

  // The status is refused before any event is read, so the empty onEvent is not called.
  auto refused = client.query(Query{"bad mode", "ask", std::nullopt}, nullptr, nullptr);
  EXPECT_EQ(refused.error(), RuvoError::http(501, "mode not supported yet: x\n"));

  // Cancelled from the start: sent, nothing read.
  int events = 0;
  ASSERT_TRUE(client.query(Query{"hello", "ask", std::nullopt}, [] { return true; },
                           [&](const RuvoEvent&) { ++events; }));
  EXPECT_EQ(events, 0);
}

TEST(RuvoClientCalls, Failures) {
  base::TempDir dir;
  RuvoClient missing(dir.Join("ruvod.sock"), "t");
  EXPECT_EQ(missing.context().error(), RuvoError::daemonDown("No such file or directory"));
  // Pads the path to exactly 104 bytes, which is refused, while its first 103 bytes get as far as
  // a connection attempt. With the terminating null, 103 is what the 104-byte sun_path of macOS
  // holds. The directory's own path has to be shorter than 104, or the subtraction wraps.
  std::string long_path = dir.path() + "/";
  long_path += std::string(104 - long_path.size(), 'x');
  EXPECT_EQ(RuvoClient(long_path, "t").context().error(),
            RuvoError::daemonDown("socket path too long"));
  EXPECT_EQ(RuvoClient(long_path.substr(0, 103), "t").context().error(),
            RuvoError::daemonDown("No such file or directory"));

  // A service that closes the connection before answering.
  const std::string path = dir.Join("closer.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The null after the path comes from the zeroed address, as only the path's own bytes are
  // copied.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  std::thread closer([fd] {
    // One connection for each of the two calls below; a client that retried would use up the other
    // call's turn.
    for (int i = 0; i < 2; i++) {
      int c = ::accept(fd, nullptr, nullptr);
      char buf[4096];
      // The request is read before closing, because closing a unix socket with unread bytes can
      // reach the peer as a reset instead of an end of stream.
      static_cast<void>(::read(c, buf, sizeof buf));
      ::close(c);
    }
  });
  RuvoClient c(path, "t");
  EXPECT_EQ(c.context().error(), RuvoError::protocolError("no response"));
  // The same early end that fails context() is, for a question, a stream without events, and
  // succeeds.
  EXPECT_TRUE(c.query(Query{"x", "ask", std::nullopt}, nullptr, nullptr));
  closer.join();
  ::close(fd);
}

// A stand-in for the service that answers one connection with raw bytes, written in the pieces
// given, then holds the connection until the client closes it (or closes it at once).
class RawService {
 public:
  explicit RawService(std::vector<std::string> pieces, bool hold = true)
      : pieces_(std::move(pieces)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path().data(), path().size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this, hold] {
      int c = ::accept(fd_, nullptr, nullptr);
      // The destructor's shutdown ends a wait for a client that never came.
      if (c < 0) return;
      // The request: its head, then as many bytes as its Content-Length says.
      std::string in;
      char buf[4096];
      for (;;) {
        size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
          size_t length = 0;
          // A match counts only inside the head, so the same words in a body are not taken for the
          // header. A request without the header has length 0 and ends with its head.
          if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < head) {
            // Skips the 16 characters of "Content-Length: ". For the 25-byte body
            // {"text":"q","mode":"ask"} reading goes on until 25 bytes follow the blank line.
            length = std::stoul(in.substr(at + 16));
          }
          if (in.size() >= head + 4 + length) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      request = in;
      for (const std::string& p : pieces_) {
        // The client may hang up before everything is sent, for example on a line that is too
        // long. The flag turns that into a failed send instead of a SIGPIPE that would end the
        // test program.
        if (::send(c, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
      }
      // Reads until the client closes, so a call that waited for the service to end the stream
      // would hang here.
      while (hold && ::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  // Shuts the listening socket down to wake the thread, and closes it only after the join, so the
  // thread does not use a closed descriptor.
  ~RawService() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string path() const { return dir_.Join("raw.sock"); }

  std::string request;  // as received; read after the call

 private:
  base::TempDir dir_;
  std::vector<std::string> pieces_;
  int fd_ = -1;
  std::thread thread_;
};

// One piece in chunked coding, its size in hexadecimal: "hello" becomes "5\r\nhello\r\n", and 26
// bytes start with "1a".
std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// The stream is read whatever its pieces: chunked coding, and line ends of every kind, split
// anywhere (a carriage return in one piece and its line feed in the next included).
TEST(RuvoClientCalls, QueryReadsTheStreamInAnyPieces) {
  // The second message has a comment ended by a lone carriage return and two data lines, which
  // join into one JSON object. The id alone and the data that is not JSON give no event, and the
  // token after "done" must not be delivered.
  const std::string stream =
      "event: token\ndata: {\"text\":\"a\"}\n\r\n"
      ": a comment\rdata: {\"type\":\"token\",\r\ndata: \"text\":\"b\"}\r\r"
      "id: 7\n\n"
      "data: not json\n\n"
      "event: answer\ndata: {\"text\":\"\xff\"}\n\n"
      "event: done\n\n"
      "event: token\ndata: {\"text\":\"after done\"}\n\n";
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The whole stream in one chunk, then one byte per chunk, which parts every carriage return from
  // its line feed, then five bytes, which cuts at varying places. No closing zero-size chunk
  // follows, so only "done" can end the call.
  for (size_t step : {stream.size(), size_t{1}, size_t{5}}) {
    std::vector<std::string> pieces{head};
    for (size_t i = 0; i < stream.size(); i += step) pieces.push_back(Chunk(stream.substr(i, step)));
    RawService svc(pieces);
    std::vector<std::string> seen;
    auto r = RuvoClient(svc.path(), "tok").query(
        Query{"q", "ask", std::nullopt}, nullptr,
        [&](const RuvoEvent& e) { seen.push_back(e.type + ":" + e.text.value_or("")); });
    ASSERT_TRUE(r) << r.error().describe();
    // Invalid UTF-8 reads as U+FFFD; a message without a type is dropped.
    EXPECT_THAT(seen, ElementsAre("token:a", "token:b", "answer:\uFFFD", "done:")) << step;
    EXPECT_THAT(svc.request, ::testing::StartsWith("POST /query HTTP/1.1\r\n"));
    EXPECT_THAT(svc.request, ::testing::HasSubstr("\r\nAuthorization: Bearer tok\r\n"));
    EXPECT_THAT(svc.request, ::testing::HasSubstr("\r\nAccept: text/event-stream\r\n"));
    EXPECT_THAT(svc.request, ::testing::EndsWith("\r\n\r\n" R"({"text":"q","mode":"ask"})"));
  }
}

// A reply cut short is taken as it came; a socket without a listener is a service that is down;
// a stream line over the bound fails the question.
TEST(RuvoClientCalls, CutRepliesRefusalsAndLongLines) {
  {
    // The head promises 100 bytes, but the connection closes after 7: the status and those 7 bytes
    // are kept.
    RawService svc({"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n", "partial"}, false);
    EXPECT_EQ(RuvoClient(svc.path(), "t").context().error(), RuvoError::http(500, "partial"));
  }
  {
    base::TempDir dir;
    const std::string path = dir.Join("deaf.sock");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The socket file exists but nobody listens, which connect reports as refused rather than as a
    // missing file.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // no listen
    EXPECT_EQ(RuvoClient(path, "t").context().error(), RuvoError::daemonDown("Connection refused"));
    EXPECT_EQ(RuvoClient(path, "t").query(Query{"q", "ask", std::nullopt}, nullptr, nullptr).error(),
              RuvoError::daemonDown("Connection refused"));
    ::close(fd);
  }
  // The line is 16777217 letters plus the 6 bytes of "data: ", just over the bound of 16777216.
  std::string line = "data: " + std::string((16 << 20) + 1, 'x') + "\n\n";
  RawService svc({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", line});
  auto r = RuvoClient(svc.path(), "t").query(Query{"q", "ask", std::nullopt}, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RuvoError::protocolError("bufio.Scanner: token too long"));
}

// Closing the handle ends a stream that waits for the service, also one closed before it opened.
TEST(RuvoClientCalls, ClosingTheHandleEndsTheStream) {
  FakeService svc;
  RuvoClient client = svc.client();
  auto handle = std::make_shared<StreamHandle>();
  std::vector<std::string> seen;
  std::thread closer;
  auto r = client.query(
      Query{"needs approval", "ask", std::nullopt}, [] { return false; },
      [&](const RuvoEvent& e) {
        seen.push_back(e.type);
        // Closed from another thread, since this one goes back to reading a stream on which the
        // service sends nothing more for now.
        if (e.type == "approval") closer = std::thread([handle] { handle->close(); });
      },
      handle);
  closer.join();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_THAT(seen, ElementsAre("context", "approval"));  // the service still holds the rest
  EXPECT_TRUE(handle->closed());

  seen.clear();
  auto closed = std::make_shared<StreamHandle>();
  closed->close();
  ASSERT_TRUE(client.query(Query{"hello", "ask", std::nullopt}, nullptr,
                           [&](const RuvoEvent& e) { seen.push_back(e.type); }, closed));
  EXPECT_TRUE(seen.empty());
  // Nobody answered the first question's approval, so its handler is let go here instead of
  // waiting out its ten seconds.
  svc.release.Notify();
}

}  // namespace
}  // namespace ruvo::client
