/*
 * Drives the HTTP server through real unix and TCP sockets and checks the exact bytes and closes a
 * client sees. RawConn gathers what arrives in one buffer, and parsing a response takes its bytes
 * out of the front, so whatever follows stays for the next response on that connection. TestServer
 * and ServingOn run Serve on a background thread; their destructors close the server first and
 * join afterwards. Handlers run on the server's threads and meet the test through signals, so the
 * locals they capture are declared before the server and outlive it.
 */
#include "base/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http_router.h"
#include "base/log.h"
#include "base/sse.h"
#include "base/sync.h"
#include "base/text.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// Waits that only a broken server would reach.
constexpr base::Duration kLong = 30s;

// A response after parsing: the body holds the content alone, with any chunk framing already taken
// off.
struct RawResponse {
  int status = 0;
  Header header;
  std::string body;
};

// A client over a plain socket, reading the server's bytes as they come.
class RawConn {
 public:
  // A refused connection is not a test failure here: it gives an object whose ok() is false, which
  // the shutdown and listener tests use to show that nobody listens any more.
  static RawConn Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back from the copy, so the path stays
    // terminated; a path too long for the field is cut short.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
    return RawConn(fd);
  }
  static RawConn Tcp(const std::string& addr) {
    size_t colon = addr.rfind(':');
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
    return RawConn(fd);
  }

  explicit RawConn(int fd) : fd_(fd) {}
  // Leaves -1 in the source so that its destructor closes nothing. The idle test keeps connections
  // in a vector, which moves them when it grows; without this each growth would close sockets
  // still in use.
  RawConn(RawConn&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)) {}
  ~RawConn() { Close(); }

  bool ok() const { return fd_ >= 0; }
  // Resetting the descriptor makes a second call harmless. Otherwise the destructor, running after
  // an explicit Close, could close an unrelated socket that had been given the same number.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Loops because send may take only part of a large request. MSG_NOSIGNAL turns a write to a
  // connection the server has closed into a false result instead of a SIGPIPE that would end the
  // test process.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the received bytes hold `needle`; false on end of input or time-out.
  bool ReadUntil(std::string_view needle) {
    // The deadline is fixed once for the whole wait, so a server that trickles bytes cannot extend
    // it. The needle is left in the buffer: finding it consumes nothing.
    auto deadline = base::Clock::now() + kLong;
    while (buf_.find(needle) == std::string::npos) {
      if (Fill(deadline) <= 0) return false;
    }
    return true;
  }

  // True when the server ends the connection within the limit.
  bool WaitClosed() {
    // Bytes that arrive before the end are kept in the buffer, which lets a test check afterwards
    // that the server closed without sending anything.
    auto deadline = base::Clock::now() + kLong;
    for (;;) {
      int r = Fill(deadline);
      if (r == 0) return true;
      if (r < 0) return false;
    }
  }

  // Reads one whole response; the body of a HEAD request's response is not read.
  std::optional<RawResponse> ReadResponse(bool head = false) {
    // Takes the header block off the buffer first, then picks the body's framing in the order HTTP
    // gives it: no body, chunked, Content-Length, and last the end of the connection.
    if (!ReadUntil("\r\n\r\n")) return std::nullopt;
    size_t end = buf_.find("\r\n\r\n");
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    RawResponse resp;
    // The status line has a fixed layout: in "HTTP/1.1 200 OK" the three digits start at offset 9.
    resp.status = std::stoi(head_text.substr(9, 3));
    size_t pos = head_text.find("\r\n");
    // Here pos is the line break before the field to read. The block was cut before its final
    // blank line, so the last field has no break after it. For "HTTP/1.1 200 OK\r\nDate: x", pos
    // is 15, next is npos and the line runs to the end as "Date: x".
    while (pos != std::string::npos) {
      size_t next = head_text.find("\r\n", pos + 2);
      std::string line =
          head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      // Skips the colon and exactly one space, which is how the server is expected to write its
      // fields.
      resp.header.Add(line.substr(0, colon), line.substr(colon + 2));
      pos = next;
    }
    // These answers end at the blank line even if their fields describe a body. Going on to the
    // framing below would wait for bytes that are not coming.
    if (head || resp.status == 204 || resp.status == 304) return resp;
    // Each chunk is a hexadecimal size line, the data and a line break. For "3\r\none\r\n" the
    // size is 3, five bytes are awaited, "one" is appended and five are erased. The closing
    // "0\r\n\r\n" has size 0: its last two bytes are consumed too, so the next response starts at
    // the front of the buffer.
    if (resp.header.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        if (!ReadUntil("\r\n")) return std::nullopt;
        size_t eol = buf_.find("\r\n");
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        if (!ReadN(size + 2)) return std::nullopt;
        resp.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return resp;
      }
    }
    // Takes exactly the declared number of bytes and leaves any surplus. Were the server to send
    // more than it declared, the next response on the connection would fail to parse.
    if (resp.header.Has("Content-Length")) {
      size_t size = std::stoul(resp.header.Get("Content-Length"));
      if (!ReadN(size)) return std::nullopt;
      resp.body = buf_.substr(0, size);
      buf_.erase(0, size);
      return resp;
    }
    // With neither a length nor chunks, only the end of the connection marks the end of the body.
    // The clear is needed because a moved-from string has an unspecified value.
    if (!WaitClosed()) return std::nullopt;
    resp.body = std::move(buf_);
    buf_.clear();
    return resp;
  }

  // The bytes received but not yet consumed, open to change so that a test can inspect raw framing
  // or drop an interim response.
  std::string& buffer() { return buf_; }

 private:
  // Waits until at least n bytes are buffered and removes none; the caller erases what it uses.
  bool ReadN(size_t n) {
    auto deadline = base::Clock::now() + kLong;
    while (buf_.size() < n) {
      if (Fill(deadline) <= 0) return false;
    }
    return true;
  }

  // 1: bytes arrived, 0: end of input (or reset), -1: time-out.
  int Fill(base::Clock::time_point deadline) {
    // Rounds up so that the last fraction of a millisecond still waits: with 0.4 ms left, poll
    // gets 1 and not 0. Once the deadline has passed the answer is a time-out, without looking at
    // the socket.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    // poll ignores a negative descriptor, so reading on a connection that failed to open waits out
    // the full limit. Check ok() first where a refusal is possible.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset counts as an end like an orderly close, because a server that closes with unread
    // input makes the kernel send a reset.
    if (n <= 0) return 0;
    buf_.append(chunk, static_cast<size_t>(n));
    return 1;
  }

  int fd_;
  std::string buf_;
};

// Builds a complete request without a body. Every extra header must bring its own line break,
// since the blank line that ends the header is appended directly after them. Host is included
// because the server answers 400 to an HTTP/1.1 request without it.
std::string Get(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: ruvod\r\n" + std::string(extra_headers) +
         "\r\n";
}

// A server on a unix socket in a temporary folder, serving on a thread of its own.
class TestServer {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns: the kernel queues it until Serve gets round to accepting.
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    path_ = dir_.path() + "/s.sock";
    listener_ = ListenUnix(path_, 0600).value();
    server_ = std::make_unique<Server>(std::move(handler), options);
    thread_ = std::thread([this] {
      // The result is stored before the signal, and ServeResult reads it only after the signal, so
      // the two threads do not touch it at the same time.
      result_ = server_->Serve(*listener_);
      served_.Notify();
    });
  }
  // Close has to come first. Serve returns only once the server is shut down or closed and its
  // connections have ended, so joining before that would wait forever.
  ~TestServer() {
    server_->Close();
    thread_.join();
  }

  RawConn Connect() { return RawConn::Unix(path_); }
  Server& server() { return *server_; }
  const std::string& path() const { return path_; }
  // The result of Serve, once it returned within the limit.
  std::optional<base::Error> ServeResult() {
    if (!served_.WaitFor(kLong)) return std::nullopt;
    return result_;
  }

 private:
  // Members are destroyed in reverse order, so the folder declared first outlives the server and
  // the listener whose socket file lies in it.
  base::TempDir dir_{"httptest."};
  std::string path_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Server> server_;
  // Assigned in the constructor's body and not in the initializer list: the thread uses result_
  // and served_, which are declared below it and must be constructed before it runs.
  std::thread thread_;
  std::optional<base::Error> result_;
  base::Signal served_;
};

// The handler holds a share of the mux, so the routes live as long as the server keeps the
// handler, whatever the test does with its own pointer.
Handler Routes(std::shared_ptr<ServeMux> mux) {
  return [mux](ResponseWriter& w, ServerRequest& r) { mux->ServeHTTP(w, r); };
}

TEST(HttpServerTest, ResponsesAreFramedByLengthOrChunksOnAKeptConnection) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("GET /small", [](ResponseWriter& w, ServerRequest&) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("hel");
    (void)w.Write("lo");
  }));
  ASSERT_TRUE(mux->Handle("GET /big", [](ResponseWriter& w, ServerRequest&) {
    (void)w.Write(std::string(5000, 'b'));
  }));
  ASSERT_TRUE(mux->Handle("GET /declared", [](ResponseWriter& w, ServerRequest&) {
    w.header().Set("Content-Length", "5000");
    (void)w.Write(std::string(5000, 'd'));
  }));
  ASSERT_TRUE(mux->Handle("GET /empty", [](ResponseWriter&, ServerRequest&) {}));
  ASSERT_TRUE(mux->Handle("GET /nocontent", [](ResponseWriter& w, ServerRequest&) {
    w.WriteHeader(204);
    // A 204 allows no body, so the write has to fail. The next case uses the same connection, so a
    // byte sent by mistake would spoil its response.
    EXPECT_FALSE(w.Write("x"));
  }));
  TestServer srv(Routes(mux));
  RawConn conn = srv.Connect();
  ASSERT_TRUE(conn.ok());

  struct Case {
    std::string path;
    int status;
    std::string length;  // Content-Length, "" for none
    bool chunked;
    std::string body;
  };
  // The two short writes of /small fit the buffer and go out with their total, 5. The 5000 bytes
  // of /big outgrow it and go out chunked, while the same amount with a declared length does not.
  // An empty handler still yields a length of 0, but a 204 carries none. The 404 text with its
  // newline is 19 bytes.
  const Case cases[] = {
      {"/small", 200, "5", false, "hello"},
      {"/big", 200, "", true, std::string(5000, 'b')},
      {"/declared", 200, "5000", false, std::string(5000, 'd')},
      {"/empty", 200, "0", false, ""},
      {"/nocontent", 204, "", false, ""},
      {"/missing", 404, "19", false, "404 page not found\n"},
  };
  for (const Case& c : cases) {  // all on one connection
    ASSERT_TRUE(conn.Send(Get(c.path)));
    auto resp = conn.ReadResponse();
    ASSERT_TRUE(resp) << c.path;
    EXPECT_EQ(resp->status, c.status) << c.path;
    EXPECT_EQ(resp->header.Get("Content-Length"), c.length) << c.path;
    EXPECT_EQ(resp->header.Get("Transfer-Encoding"), c.chunked ? "chunked" : "") << c.path;
    EXPECT_EQ(resp->body, c.body) << c.path;
    EXPECT_TRUE(resp->header.Get("Date").ends_with(" GMT")) << c.path;
    // In HTTP/1.1 a connection persists unless told otherwise, so a kept one carries no Connection
    // field.
    EXPECT_FALSE(resp->header.Has("Connection")) << c.path;
  }

  // "Connection: close" is honoured: answered, said, then closed.
  ASSERT_TRUE(conn.Send(Get("/small", "Connection: close\r\n")));
  auto last = conn.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "hello");
  EXPECT_EQ(last->header.Get("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(HttpServerTest, HeadGetsTheHeaderOfGetWithoutItsBody) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("GET /x", [](ResponseWriter& w, ServerRequest&) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{\"a\":1}\n");
  }));
  ASSERT_TRUE(mux->Handle("GET /big", [](ResponseWriter& w, ServerRequest&) {
    (void)w.Write(std::string(5000, 'b'));
  }));
  TestServer srv(Routes(mux));
  RawConn conn = srv.Connect();
  for (const char* path : {"/x", "/big"}) {
    ASSERT_TRUE(conn.Send("HEAD " + std::string(path) + " HTTP/1.1\r\nHost: ruvod\r\n\r\n"));
    auto head = conn.ReadResponse(/*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // The small JSON text is 8 bytes with its newline and its length is known when the handler
    // returns. The body of /big outgrows the buffer, so the header goes out before the total is
    // known and gives no length.
    EXPECT_EQ(head->header.Get("Content-Length"), std::string(path) == "/x" ? "8" : "");
    EXPECT_FALSE(head->header.Has("Transfer-Encoding"));
    // Had any body bytes been sent, this GET's response would not parse.
    ASSERT_TRUE(conn.Send(Get(path)));
    auto get = conn.ReadResponse();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body.size(), std::string(path) == "/x" ? 8u : 5000u);
  }
}

TEST(HttpServerTest, EachFlushReachesTheClientBeforeTheHandlerReturns) {
  // The first two signals hold the handler after each flush until the client has read that part,
  // so the bytes can only have come from the flush and not from the handler's return.
  base::Signal first_read, second_read, returned;
  TestServer srv([&](ResponseWriter& w, ServerRequest&) {
    (void)w.Write("one");
    (void)w.Flush();
    first_read.WaitFor(kLong);
    (void)w.Write("two");
    (void)w.Flush();
    second_read.WaitFor(kLong);
    returned.Notify();
  });
  RawConn conn = srv.Connect();
  ASSERT_TRUE(conn.Send(Get("/stream")));
  // Matching the blank line together with the first chunk shows that the body starts with "one" as
  // a chunk of its own.
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n3\r\none\r\n"));
  EXPECT_NE(conn.buffer().find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(conn.buffer().find("Content-Length"), std::string::npos);
  first_read.Notify();
  ASSERT_TRUE(conn.ReadUntil("3\r\ntwo\r\n"));
  // The handler is still held by second_read here, so "two" reached the client while the handler
  // was running. The closing zero chunk is looked for only after the release.
  EXPECT_FALSE(returned.Notified());
  second_read.Notify();
  ASSERT_TRUE(conn.ReadUntil("3\r\ntwo\r\n0\r\n\r\n"));
}

TEST(HttpServerTest, ClientLeavingEndsTheRequestContext) {
  struct Case {
    std::string name;
    std::string request;
    std::function<void(ResponseWriter&, ServerRequest&)> before_wait;
    std::string read_first;  // what the client waits for before it leaves
  };
  const std::string big(100000, 'z');  // read by the handler, not before it
  const Case cases[] = {
      {"silent handler", Get("/wait"), [](ResponseWriter&, ServerRequest&) {}, ""},
      {"streaming handler", Get("/wait"),
       [](ResponseWriter& w, ServerRequest&) {
         sse::Writer events(w);
         events.Send("context", "{}");
         events.Close();
       },
       "data: {}\n\n"},
      {"unread small body",
       "POST /wait HTTP/1.1\r\nHost: ruvod\r\nContent-Length: 13\r\n\r\n{\"text\":\"hi\"}",
       [](ResponseWriter&, ServerRequest&) {}, ""},
      {"large body read by the handler",
       "POST /wait HTTP/1.1\r\nHost: ruvod\r\nContent-Length: 100000\r\n\r\n" + big,
       [](ResponseWriter&, ServerRequest& r) { EXPECT_EQ(r.ReadBody().value().size(), 100000u); },
       ""},
      {"chunked body read by the handler",
       "POST /wait HTTP/1.1\r\nHost: ruvod\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       [](ResponseWriter&, ServerRequest& r) { EXPECT_EQ(r.ReadBody().value(), "hi"); }, ""},
      // Bytes sent after the request (a next request begun, the rest of a body the handler
      // leaves unread) do not hide the client's leaving.
      {"a stray byte after the request", Get("/wait") + "x", [](ResponseWriter&, ServerRequest&) {},
       ""},
      {"a body read only in part",
       "POST /wait HTTP/1.1\r\nHost: ruvod\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n"
       "2\r\nho\r\n",
       [](ResponseWriter&, ServerRequest& r) {
         // Stops after two bytes, leaving the chunk "ho" unread. The client sends no closing chunk
         // either, so reading to the end of this body would block until the client left.
         std::string got;
         while (got.size() < 2) ASSERT_TRUE(r.ReadSome(&got, 2).has_value());
         EXPECT_EQ(got, "hi");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Signal started, ended;
    std::optional<base::Error> why;
    TestServer srv([&](ResponseWriter& w, ServerRequest& r) {
      c.before_wait(w, r);
      started.Notify();
      // Set only when the context really ended, not when the wait ran out, so an empty value tells
      // the two apart. It is written before the signal that lets the test read it.
      if (r.context().WaitFor(30s)) why = r.context().Err();
      ended.Notify();
    });
    RawConn conn = srv.Connect();
    ASSERT_TRUE(conn.Send(c.request));
    // The client must not leave before the handler runs, or the case would not cover a hang-up in
    // the middle of a request.
    ASSERT_TRUE(started.WaitFor(kLong));
    if (!c.read_first.empty()) {
      ASSERT_TRUE(conn.ReadUntil(c.read_first));
    }
    conn.Close();
    // One second is far below the handler's own 30-second wait, so only the client's leaving can
    // end the handler in time.
    ASSERT_TRUE(ended.WaitFor(1s));
    ASSERT_TRUE(why);
    EXPECT_TRUE(base::Is(*why, base::kCanceled));
  }
}

TEST(HttpServerTest, ShutdownWaitsForTheRequestInProgress) {
  base::Signal started, release;
  TestServer srv([&](ResponseWriter& w, ServerRequest&) {
    started.Notify();
    release.WaitFor(kLong);
    (void)w.Write("done");
  });
  RawConn busy = srv.Connect();
  RawConn idle = srv.Connect();
  ASSERT_TRUE(busy.Send(Get("/slow")));
  // Shutdown may start only once this request is in progress; otherwise the busy connection could
  // be closed as an idle one.
  ASSERT_TRUE(started.WaitFor(kLong));

  std::optional<base::Result<void>> result;
  base::Signal shut;
  // Shutdown blocks until the held request is finished, so it needs a thread of its own while the
  // test looks at the state in between.
  std::thread shutter([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    result = srv.server().Shutdown(ctx);
    cancel();
    shut.Notify();
  });
  // Seeing the idle connection end also tells the test that the shutdown is under way. The two
  // checks after it do not wait, so they depend on the listener being closed before idle
  // connections are.
  EXPECT_TRUE(idle.WaitClosed());    // idle connections go at once
  EXPECT_FALSE(srv.Connect().ok());  // and no new one comes in
  EXPECT_FALSE(std::filesystem::exists(srv.path()));
  EXPECT_FALSE(shut.Notified());

  release.Notify();
  auto resp = busy.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "done");
  // The handler writes only after the shutdown began, so its header can still announce the close.
  EXPECT_EQ(resp->header.Get("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  ASSERT_TRUE(shut.WaitFor(kLong));
  shutter.join();
  EXPECT_TRUE(*result);
  auto served = srv.ServeResult();
  ASSERT_TRUE(served);
  EXPECT_TRUE(base::Is(*served, kServerClosed));
  EXPECT_EQ(served->message(), "http: Server closed");
}

TEST(HttpServerTest, ShutdownClosesWhatIsStillOpenAtItsDeadline) {
  base::Signal started, ended;
  bool context_ended = false;
  TestServer srv([&](ResponseWriter& w, ServerRequest& r) {
    (void)w.Flush();
    started.Notify();
    // The flush before this made the request an open stream. The handler then ends only through
    // its context, so the value records whether the expired shutdown really cancelled it.
    context_ended = r.context().WaitFor(30s);
    ended.Notify();
  });
  RawConn conn = srv.Connect();
  ASSERT_TRUE(conn.Send(Get("/stream")));
  ASSERT_TRUE(started.WaitFor(kLong));
  // The limit of 200 ms is much shorter than the handler's 30-second wait, so Shutdown has to give
  // up first and return the deadline error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto result = srv.server().Shutdown(ctx);
  cancel();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::kDeadlineExceeded));
  ASSERT_TRUE(ended.WaitFor(kLong));
  EXPECT_TRUE(context_ended);
  EXPECT_TRUE(conn.WaitClosed());
  auto served = srv.ServeResult();
  ASSERT_TRUE(served);
  EXPECT_TRUE(base::Is(*served, kServerClosed));
}

TEST(HttpServerTest, CloseEndsStreamsAtOnce) {
  base::Signal started, ended;
  TestServer srv([&](ResponseWriter& w, ServerRequest& r) {
    sse::Writer events(w);
    events.Send("context", "{}");
    started.Notify();
    r.context().WaitFor(30s);
    events.Close();
    ended.Notify();
  });
  RawConn conn = srv.Connect();
  ASSERT_TRUE(conn.Send(Get("/stream")));
  ASSERT_TRUE(conn.ReadUntil("event: context\ndata: {}\n\n"));
  ASSERT_TRUE(started.WaitFor(kLong));
  // Close returns without waiting for handlers, which is why the end of the handler, of the
  // connection and of Serve are each awaited separately below.
  srv.server().Close();
  EXPECT_TRUE(ended.WaitFor(kLong));
  EXPECT_TRUE(conn.WaitClosed());
  auto served = srv.ServeResult();
  ASSERT_TRUE(served);
  EXPECT_TRUE(base::Is(*served, kServerClosed));
  EXPECT_FALSE(std::filesystem::exists(srv.path()));
}

TEST(HttpServerTest, MaxBytesReaderLimitsTheBody) {
  TestServer srv([](ResponseWriter& w, ServerRequest& r) {
    MaxBytesReader(w, r, 10);
    auto body = r.ReadBody();
    if (!body) {
      EXPECT_TRUE(base::Is(body.error(), kRequestBodyTooLarge));
      WriteError(w, body.error().message(), 413);
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  });
  struct Case {
    std::string name, head, body;
    int status;
  };
  // The limit is 10 bytes of content, not counting chunk framing: chunks of 4 and 6 add up to
  // exactly 10 and pass, while the size "b" is hexadecimal for 11 and fails.
  const Case cases[] = {
      {"exactly the limit", "Content-Length: 10", "0123456789", 200},
      {"one byte over", "Content-Length: 11", "0123456789a", 413},
      {"chunked, at the limit", "Transfer-Encoding: chunked",
       "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n", 200},
      {"chunked, over", "Transfer-Encoding: chunked", "b\r\n0123456789a\r\n0\r\n\r\n", 413},
      {"large", "Content-Length: 100000", std::string(100000, 'x'), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn = srv.Connect();
    ASSERT_TRUE(
        conn.Send("POST /upload HTTP/1.1\r\nHost: ruvod\r\n" + c.head + "\r\n\r\n" + c.body));
    auto resp = conn.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status);
    // The body "10" is the number of bytes the handler read. After a refusal the connection must
    // close, as unread body bytes would otherwise be taken for the next request.
    if (c.status == 200) {
      EXPECT_EQ(resp->body, "10");
      // The connection stays usable.
      ASSERT_TRUE(conn.Send(Get("/again")));
      ASSERT_TRUE(conn.ReadResponse());
    } else {
      EXPECT_EQ(resp->body, "http: request body too large\n");
      EXPECT_EQ(resp->header.Get("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

TEST(HttpServerTest, ExpectContinueAsksForTheBodyWhenItIsRead) {
  TestServer srv([](ResponseWriter& w, ServerRequest& r) { (void)w.Write(r.ReadBody().value()); });
  RawConn conn = srv.Connect();
  ASSERT_TRUE(conn.Send(
      "POST /echo HTTP/1.1\r\nHost: ruvod\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(conn.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  // The interim 100 response must be dropped, or ReadResponse would take it for the final answer.
  // The body is sent only after it arrived, so a server that asked for nothing would leave both
  // sides waiting.
  conn.buffer().clear();
  ASSERT_TRUE(conn.Send("hello"));
  auto resp = conn.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "hello");
}

TEST(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  TestServer srv([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); });
  struct Case {
    std::string request;
    std::string answer;  // status line's code and text, also the body
  };
  // Each request breaks one rule: the request line, the required Host, a percent escape, the form
  // of the target, the Expect value, and the size of the header. The answer's first three
  // characters are the expected status and the whole text is the expected body.
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n", "417 Expectation Failed"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RawConn conn = srv.Connect();
    ASSERT_TRUE(conn.Send(c.request));
    auto resp = conn.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, std::stoi(c.answer.substr(0, 3)));
    EXPECT_EQ(resp->body, c.answer);
    EXPECT_EQ(resp->header.Get("Connection"), "close");
  }
}

// Any transfer coding but one "chunked" is refused before the handler, and nothing after it on
// the connection is read as a request: its body can never smuggle in a second one.
TEST(HttpServerTest, UnsupportedTransferCodingsAreRefusedAndClosed) {
  std::atomic<int> served{0};
  TestServer srv([&served](ResponseWriter& w, ServerRequest& r) {
    served++;
    (void)w.Write(r.ReadBody().value_or("?"));
  });
  // This follows a header that announces a body in a coding the server does not serve. It is a
  // well-formed request by itself, so a server that read on would answer it as a second one.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string te :
       {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: identity\r\n",
        "Transfer-Encoding: chunked, chunked\r\n", "Transfer-Encoding: gzip, chunked\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(te);
    RawConn conn = srv.Connect();
    ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: x\r\n" + te + "\r\n" + smuggled));
    auto resp = conn.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 501);
    EXPECT_EQ(resp->body, "Unsupported transfer encoding");
    EXPECT_EQ(resp->header.Get("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
    // ReadResponse took the 501 off the buffer, so anything left would be an answer to the
    // embedded request.
    EXPECT_EQ(conn.buffer(), "");
  }
  EXPECT_EQ(served.load(), 0);

  // The one coding served, in any letter case.
  RawConn conn = srv.Connect();
  ASSERT_TRUE(
      conn.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
                "2\r\nok\r\n0\r\n\r\n"));
  auto resp = conn.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(served.load(), 1);
}

TEST(HttpServerTest, HeaderReadTimeoutDropsSlowClients) {
  ServerOptions options;
  options.read_header_timeout = 200ms;
  TestServer srv([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); }, options);
  RawConn slow = srv.Connect();
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: ruvod\r\n"));  // never finished
  RawConn silent = srv.Connect();                               // never starts
  // One client stops in the middle of its header and the other sends nothing; both must go, since
  // the time for a first request runs from the connection's start. The quick client afterwards
  // shows that the server itself carries on.
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_TRUE(slow.buffer().empty());
  EXPECT_TRUE(silent.WaitClosed());
  RawConn quick = srv.Connect();
  ASSERT_TRUE(quick.Send(Get("/")));
  auto resp = quick.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "ok");
}

TEST(HttpServerTest, HandlerExceptionClosesOnlyItsConnection) {
  // Declared before the server so that the capture is still in place while the server's threads
  // log and shut down.
  base::ScopedLogCapture log;
  TestServer srv([](ResponseWriter& w, ServerRequest& r) {
    if (r.path() == "/throw") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  RawConn bad = srv.Connect();
  ASSERT_TRUE(bad.Send(Get("/throw")));
  EXPECT_TRUE(bad.WaitClosed());
  EXPECT_TRUE(bad.buffer().empty());
  RawConn good = srv.Connect();
  ASSERT_TRUE(good.Send(Get("/")));
  auto resp = good.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "fine");
  // The "@" in the message is the address reported for a unix-socket peer.
  EXPECT_NE(log.Text().find("http: panic serving @: boom"), std::string::npos) << log.Text();
}

TEST(HttpServerTest, TcpListenerServesRequestParts) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string addr = (*listener)->addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));
  EXPECT_NE(addr, "127.0.0.1:0");
  EXPECT_EQ((*listener)->network(), "tcp");

  // The port just bound is reused to provoke the conflict, which avoids relying on a fixed port
  // being free or taken on the machine.
  auto taken = ListenTCP(addr);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(ListenTCP("127.0.0.1").error().message(),
            "listen tcp: address 127.0.0.1: missing port in address");

  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("POST /items/{id}", [](ResponseWriter& w, ServerRequest& r) {
    std::string out = r.PathValue("id") + "|" + r.Query("q") + "|" + r.path() + "|" +
                      r.raw_query() + "|" + r.header().Get("x-test") + "|" + r.host() + "|" +
                      r.ReadBody().value();
    EXPECT_TRUE(r.remote_addr().starts_with("127.0.0.1:")) << r.remote_addr();
    (void)w.Write(out);
  }));
  Server server(Routes(mux));
  std::thread serve([&] { server.Serve(**listener); });
  RawConn conn = RawConn::Tcp(addr);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(
      conn.Send("POST /items/a%20b?q=x%26y&q=z HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: yes\r\n"
                "Content-Length: 4\r\n\r\nbody"));
  auto resp = conn.ReadResponse();
  ASSERT_TRUE(resp);
  // The path and the query value are decoded, but the raw query keeps its escapes. The query is
  // split before decoding, so %26 ends up as an "&" inside the first q instead of starting a new
  // parameter, and the second q is not returned.
  EXPECT_EQ(resp->body, "a b|x&y|/items/a b|q=x%26y&q=z|yes|127.0.0.1|body");
  server.Close();
  serve.join();
}

// The threads of this process now.
int ThreadCount() {
  std::string status = base::ReadFile("/proc/self/status").value_or("");
  size_t at = status.find("\nThreads:");
  if (at == std::string::npos) return -1;
  // Nine is the length of the search text, its leading newline included; std::stoi skips the blank
  // before the number. An unreadable file gives -1 through the check above.
  return std::stoi(status.substr(at + 9));
}

// Clients waiting in the accept queue of the TCP listener at `addr` ("127.0.0.1:port"): the
// kernel reports it as the receive queue of a listening socket.
int AcceptQueue(const std::string& addr) {
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::string table = base::ReadFile("/proc/net/tcp").value_or("");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (const std::string& line : base::Split(table, "\n")) {
    std::vector<std::string> f;
    for (const std::string& x : base::Split(line, " ")) {
      // Columns are padded with runs of blanks, which split into empty strings; dropping them
      // keeps the field positions below steady.
      if (!x.empty()) f.push_back(x);
    }
    // Field 1 is the local address, field 3 the state, where 0A means listening, and field 4 the
    // two queues as "send:receive". Connections accepted on the same port share the local address,
    // so the state is needed to find the listener. A field "00000000:00000001" gives 1.
    if (f.size() > 4 && f[1] == local && f[3] == "0A") {
      return static_cast<int>(std::stoul(f[4].substr(f[4].find(':') + 1), nullptr, 16));
    }
  }
  // Differs from an empty queue, which is 0, so a missing listener cannot pass for one without
  // waiting clients.
  return -1;
}

// Polls `cond` until it holds, within the generous limit.
bool Eventually(const std::function<bool()>& cond) {
  // The condition is tried before the time is checked and may run many times, so it must be cheap
  // and repeatable.
  auto deadline = base::Clock::now() + kLong;
  while (!cond()) {
    if (base::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A server on a listener of its own, serving on a thread of its own.
class ServingOn {
 public:
  // Takes a listener that is already open, on either network, so clients can connect at once. The
  // thread starts in the body, after the listener and the server it uses are constructed.
  ServingOn(std::unique_ptr<Listener> listener, Handler handler, ServerOptions options = {})
      : listener_(std::move(listener)), server_(std::move(handler), options) {
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~ServingOn() {
    server_.Close();
    thread_.join();
  }
  RawConn Connect() {
    return listener_->network() == "tcp" ? RawConn::Tcp(listener_->addr())
                                         : RawConn::Unix(listener_->addr());
  }
  const std::string& addr() const { return listener_->addr(); }

 private:
  std::unique_ptr<Listener> listener_;
  Server server_;
  std::thread thread_;
};

// 1,500 idle connections on a unix socket or a TCP port.
class ManyIdleTest : public testing::TestWithParam<std::string> {};

TEST_P(ManyIdleTest, ThreadsStayBoundedAndAClientIsServed) {
  base::TempDir dir("httptest.");
  // Counted before the server exists, so the bound at the end covers only the threads the server
  // adds.
  const int before = ThreadCount();
  auto listener =
      GetParam() == "unix" ? ListenUnix(dir.path() + "/many.sock") : ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  ServingOn srv(std::move(*listener),
                [](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); });
  const int limit = static_cast<int>(ServerOptions{}.max_connections);
  // The serving thread, the server's watcher and a few of the runtime's own.
  const int margin = 8;

  // 1,500 connections that send nothing, and a client that comes after 300 of them with its
  // request: it is served while they stay open, as idle connections give way to it. (Each one
  // accepted costs a thread start, so the client is not put behind all of them.)
  std::vector<RawConn> idle;
  std::optional<RawConn> client;
  int most = 0;
  for (int i = 0; i < 1500; i++) {
    // By now 300 silent connections have come, more than the default limit of 256, so this client
    // cannot be given a slot unless idle connections are closed for it.
    if (i == 300) {
      client.emplace(srv.Connect());
      ASSERT_TRUE(client->Send(Get("/")));
    }
    idle.push_back(srv.Connect());
    ASSERT_TRUE(idle.back().ok()) << i;
    // Sampled while connections pour in, because a peak could be over by the end; sampling every
    // fiftieth round limits the reads of the status file.
    if (i % 50 == 0) most = std::max(most, ThreadCount());
  }
  auto resp = client->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_TRUE(idle.front().WaitClosed());
  most = std::max(most, ThreadCount());
  EXPECT_LE(most, before + limit + margin);
}

INSTANTIATE_TEST_SUITE_P(Networks, ManyIdleTest, testing::Values("unix", "tcp"));

TEST(HttpServerLimitTest, AClientBeyondTheLimitWaitsUntilARequestEnds) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  std::set<std::string> released;  // paths whose handlers may answer
  ServerOptions options;
  options.max_connections = 2;
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  ServingOn srv(
      std::move(*listener),
      [&](ResponseWriter& w, ServerRequest& r) {
        std::unique_lock lock(mu);
        // Counts the handlers inside at one moment and keeps the highest value, all under mu, so a
        // breach of the limit is remembered even if it lasts only briefly.
        most = std::max(most, ++inside);
        cv.notify_all();
        // The set remembers a release, so a handler that arrives after its path was released goes
        // straight through; /b and /c may therefore be released in any order.
        cv.wait(lock, [&] { return released.contains(r.path()); });
        --inside;
        // Unlocked before writing, so a handler that is slow to send does not hold up the others
        // or the test.
        lock.unlock();
        (void)w.Write("done " + r.path());
      },
      options);
  auto count_inside = [&] {
    std::lock_guard lock(mu);
    return inside;
  };
  auto release = [&](const std::string& path) {
    std::lock_guard lock(mu);
    released.insert(path);
    cv.notify_all();
  };

  RawConn a = srv.Connect(), b = srv.Connect();
  ASSERT_TRUE(a.Send(Get("/a")));
  ASSERT_TRUE(b.Send(Get("/b")));
  // Both slots must be taken before the third client connects, or it could be accepted in place of
  // one of them.
  ASSERT_TRUE(Eventually([&] { return count_inside() == 2; }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send(Get("/c")));
  // Not accepted: the third client waits in the listener's queue, not on a thread of ours.
  ASSERT_TRUE(Eventually([&] { return AcceptQueue(srv.addr()) == 1; }));

  // The first answer goes out whole; that connection then closes to let the waiting one in.
  release("/a");
  auto first = a.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "done /a");
  EXPECT_TRUE(a.WaitClosed());
  // The handler for /a lowered the count before it answered, so reaching 2 again means that /c has
  // got in beside /b.
  ASSERT_TRUE(Eventually([&] { return count_inside() == 2; }));
  EXPECT_EQ(AcceptQueue(srv.addr()), 0);
  release("/b");
  release("/c");
  for (RawConn* conn : {&b, &c}) {
    auto resp = conn->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_TRUE(resp->body.starts_with("done /"));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 2);
}

TEST(HttpServerLimitTest, AnIdleKeepAliveConnectionGivesWayToAWaitingClient) {
  ServerOptions options;
  options.max_connections = 1;
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  ServingOn srv(
      std::move(*listener), [](ResponseWriter& w, ServerRequest& r) { (void)w.Write(r.path()); },
      options);
  RawConn kept = srv.Connect();
  ASSERT_TRUE(kept.Send(Get("/first")));
  auto resp = kept.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "/first");
  EXPECT_FALSE(resp->header.Has("Connection"));  // kept alive

  RawConn waiting = srv.Connect();
  ASSERT_TRUE(waiting.Send(Get("/second")));
  resp = waiting.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "/second");
  EXPECT_TRUE(kept.WaitClosed());
  EXPECT_TRUE(kept.buffer().empty());
  // Nobody waits any more: the connection now served stays and serves again.
  ASSERT_TRUE(waiting.Send(Get("/again")));
  resp = waiting.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "/again");
}

TEST(HttpServerLimitTest, AThreadThatCannotStartIsAnErrorNotACrash) {
  base::ScopedLogCapture log;
  TestServer srv([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); });
  RawConn warm = srv.Connect();  // once answered, the server's own threads run
  ASSERT_TRUE(warm.Send(Get("/")));
  ASSERT_TRUE(warm.ReadResponse());

  // Every start fails until the refusal is seen: a thread the server starts late for the first
  // connection (on a busy machine) must not take the one failure meant for the next.
  // The refusal comes at the accept, before any request is read, so the client sends none: a
  // request the server never read would turn its close into a reset.
  base::FailThreadStartsForTest(1 << 20);
  // Connecting succeeds even so, because the kernel completes it in the listener's queue. The
  // refusal shows only as a close without any bytes.
  RawConn refused = srv.Connect();
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(refused.buffer().empty());
  // The close and the log line come from the server's thread in no order the test can rely on, so
  // the log is polled.
  EXPECT_TRUE(Eventually([&] {
    return log.Text().find(
               "http: closing a connection from @: start thread: Resource "
               "temporarily unavailable; accepting again in 5ms") != std::string::npos;
  })) << log.Text();
  base::FailThreadStartsForTest(0);
  RawConn next = srv.Connect();
  ASSERT_TRUE(next.Send(Get("/")));
  auto resp = next.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "ok");

  // A server whose own watcher thread cannot start says so from Serve.
  base::TempDir dir("httptest.");
  auto listener = ListenUnix(dir.path() + "/w.sock");
  ASSERT_TRUE(listener);
  Server server([](ResponseWriter&, ServerRequest&) {});
  // Set before Serve is called, so that the server's own watcher thread is what fails to start.
  // Serve is called directly on the test's thread, as it has to return with the error instead of
  // accepting.
  base::FailThreadStartsForTest(1 << 20);
  base::Error served = server.Serve(**listener);
  base::FailThreadStartsForTest(0);
  EXPECT_EQ(served.message(), "start thread: Resource temporarily unavailable");
}

TEST(ListenUnixTest, SocketHasItsModeAndIsRemovedOnClose) {
  // With a common umask such as 022, a plain bind could not give 0660, as the group's write bit
  // would be dropped. Both modes must therefore come out exactly as asked.
  for (int mode : {0600, 0660}) {
    base::TempDir dir("httptest.");
    const std::string path = dir.path() + "/ruvod.sock";
    auto l = ListenUnix(path, mode);
    ASSERT_TRUE(l) << l.error().message();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file-type bits and keeps the permission bits with setuid, setgid and
    // sticky, so an unexpected special bit fails the check too.
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode));
    // Nothing else was left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ((*l)->addr(), path);
    EXPECT_EQ((*l)->network(), "unix");
    EXPECT_TRUE(RawConn::Unix(path).ok());

    // The refused attempt must leave the first listener's file alone; the Close that follows still
    // has to find and remove it.
    auto again = ListenUnix(path, mode);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "listen unix " + path + ": bind: address already in use");

    (*l)->Close();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(RawConn::Unix(path).ok());
  }
  // The path is 205 characters, more than the 108 bytes a unix socket address holds on Linux, so
  // it must be refused with an error and not shortened to another name.
  auto too_long = ListenUnix("/tmp/" + std::string(200, 'x'), 0600);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().ends_with(": bind: invalid argument"));
}

}  // namespace
}  // namespace base::http
