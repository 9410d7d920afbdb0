#include "base/http_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/libcurl.h"
#include "base/process.h"
#include "base/sync.h"

namespace base::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// ---- a small scripted HTTP/1.1 server on plain sockets ----

struct SeenRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

// One accepted connection. Handlers write raw bytes, so they can stall, cut or chunk at will.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads one request (head and a Content-Length body). False at end of stream.
  bool ReadRequest(SeenRequest* req) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    *req = SeenRequest();
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    req->method = request_line.substr(0, sp1);
    req->target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req->headers.Add(line.substr(0, colon), value);
      pos = next + 2;
    }
    size_t length =
        req->headers.Has("Content-Length") ? std::stoul(req->headers.Get("Content-Length")) : 0;
    while (buf_.size() < length) {
      if (!Fill()) return false;
    }
    req->body = buf_.substr(0, length);
    buf_.erase(0, length);
    return true;
  }
  // Ends the connection after the handler returns.
  void Close() { close_ = true; }
  bool closing() const { return close_; }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
  bool close_ = false;
};

class TestServer {
 public:
  using Handler = std::function<void(Conn&, const SeenRequest&)>;

  // Listens on 127.0.0.1 with a free port.
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    Start();
  }

  // Listens on a unix-domain socket at `path`.
  TestServer(const std::string& path, Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Start();
  }

  ~TestServer() {
    cancel_();  // releases handlers that wait on stopping()
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string URL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Ends when the server is being destroyed; handlers that stall wait on it.
  const Context& stopping() const { return stopping_; }

 private:
  void Start() {
    ::listen(listen_fd_, 64);
    auto [ctx, cancel] = WithCancel(Context::Background());
    stopping_ = ctx;
    cancel_ = cancel;
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted_;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
          Conn conn(fd);
          SeenRequest req;
          while (!conn.closing() && conn.ReadRequest(&req)) handler_(conn, req);
          ::shutdown(fd, SHUT_RDWR);
        });
      }
    });
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  Context stopping_ = Context::Background();
  CancelFunc cancel_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;  // every accepted connection, closed at destruction
  std::vector<std::thread> workers_;
};

std::string Reply(int status, std::string_view reason, const Headers& headers,
                  std::string_view body) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status, reason, body.size());
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  out += body;
  return out;
}

std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- whole requests ----

TEST(HttpClientTest, SendsRequestsAndReadsWholeResponses) {
  std::mutex mu;
  SeenRequest seen;
  TestServer server([&](Conn& conn, const SeenRequest& req) {
    {
      std::lock_guard lock(mu);
      seen = req;
    }
    std::string body = req.method == "HEAD" ? "" : "hello " + req.method;
    std::string head = fmt::format(
        "HTTP/1.1 201 Created\r\nContent-Length: {}\r\nX-Reply: yes\r\nX-Multi: a\r\n"
        "x-multi: b\r\n\r\n",
        req.method == "HEAD" ? 7 : body.size());
    conn.Write(head + body);
  });

  struct Case {
    std::string name;
    std::string method;
    std::string body;
    Headers headers;
    // Expectations on what the server saw: header name -> value, "" meaning absent.
    std::map<std::string, std::string> seen_headers;
  };
  const std::string big(2 << 20, 'b');
  const std::vector<Case> cases = {
      {"get",
       "GET",
       "",
       {{"Authorization", "Bearer t"}, {"X-Custom", "1"}},
       {{"Authorization", "Bearer t"},
        {"X-Custom", "1"},
        {"User-Agent", "ruvo-http-client/1.1"},
        {"Content-Length", ""},
        {"Accept", ""},
        {"Expect", ""},
        {"Content-Type", ""}}},
      {"post json",
       "POST",
       R"({"a":1})",
       {{"Content-Type", "application/json"}},
       {{"Content-Type", "application/json"}, {"Content-Length", "7"}}},
      {"empty post", "POST", "", {}, {{"Content-Length", "0"}, {"Content-Type", ""}}},
      {"big put", "PUT", big, {}, {{"Content-Length", std::to_string(big.size())}, {"Expect", ""}}},
      {"delete", "DELETE", "", {{"Accept", "text/plain"}}, {{"Accept", "text/plain"}}},
      {"head", "HEAD", "", {{"User-Agent", "mine"}}, {{"User-Agent", "mine"}}},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{c.method, server.URL("/path?q=1"), c.headers, c.body};
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, 201);
    EXPECT_EQ(resp->status, "201 Created");
    EXPECT_EQ(resp->headers.Get("x-reply"), "yes");
    EXPECT_THAT(resp->headers.Values("X-MULTI"), ElementsAre("a", "b"));
    EXPECT_EQ(resp->body, c.method == "HEAD" ? "" : "hello " + c.method);

    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/path?q=1");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.headers.Get("Host"), fmt::format("127.0.0.1:{}", server.port()));
    for (const auto& [name, value] : c.seen_headers) {
      EXPECT_EQ(seen.headers.Has(name), !value.empty()) << name;
      EXPECT_EQ(seen.headers.Get(name), value) << name;
    }
  }
}

TEST(HttpClientTest, DecodesGzipItAskedFor) {
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x00\x00"
      "\x19\x6a\xd2\xdf\x0a\x00\x00\x00",
      30);
  std::atomic<bool> asked{false};
  TestServer server([&](Conn& conn, const SeenRequest& req) {
    asked = req.headers.Get("Accept-Encoding") == "gzip";
    conn.Write(Reply(200, "OK", {{"Content-Encoding", "gzip"}}, gzipped));
  });
  Client client;
  // Asked for by the client: decoded, and the encoding headers are gone.
  auto resp = client.Do(Context::Background(), {"GET", server.URL("/"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(asked);
  EXPECT_EQ(resp->body, "hello gzip");
  EXPECT_FALSE(resp->headers.Has("Content-Encoding"));
  EXPECT_FALSE(resp->headers.Has("Content-Length"));
  // Asked for by the caller: the bytes as sent.
  resp =
      client.Do(Context::Background(), {"GET", server.URL("/"), {{"Accept-Encoding", "gzip"}}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, gzipped);
  EXPECT_EQ(resp->headers.Get("Content-Encoding"), "gzip");
}

// ---- streaming ----

TEST(HttpClientTest, StreamsChunksAsTheyArrive) {
  Signal first_seen;
  TestServer server([&](Conn& conn, const SeenRequest&) {
    conn.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        Chunk("data: one\r\n"));
    // The second chunk goes out only after the client has handed the first line over.
    if (!first_seen.Wait(server.stopping())) return;
    conn.Write(Chunk("data: two\n\n") + Chunk("tail") + "0\r\n\r\n");
  });
  Client client;
  // A client that held the body back until its end would never see the second chunk: the limit
  // turns that hang into a failure.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto stream = client.Open(ctx, {"POST", server.URL("/query"), {}, "{}"});
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->status_code(), 200);
  EXPECT_EQ(stream->headers().Get("content-type"), "text/event-stream");

  std::string line;
  auto got = stream->ReadLine(&line, 1 << 20);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(line, "data: one");
  first_seen.Notify();
  std::vector<std::string> rest;
  for (;;) {
    got = stream->ReadLine(&line, 1 << 20);
    ASSERT_TRUE(got) << got.error().message();
    if (!*got) break;
    rest.push_back(line);
  }
  EXPECT_THAT(rest, ElementsAre("data: two", "", "tail"));
  cancel();
}

TEST(HttpClientTest, ReadLineSplitsOnLineFeedsWithinItsLimit) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> lines;
    bool too_long;
  };
  // Limit 10: a raw line and its line feed must fit in 10 bytes.
  const std::vector<Case> cases = {
      {"crlf and lf", "a\r\nb\n\nc", {"a", "b", "", "c"}, false},
      {"one cr only", "x\r\r\n", {"x\r"}, false},
      {"fits exactly", std::string(9, 'x') + "\n", {std::string(9, 'x')}, false},
      {"cr counts", std::string(9, 'x') + "\r\n", {}, true},
      {"one too long", "ok\n" + std::string(10, 'y') + "\nz\n", {"ok"}, true},
      {"empty remainder", "a\n", {"a"}, false},
      {"lone cr at end", "a\n\r", {"a", ""}, false},
  };
  std::string body;
  std::mutex mu;
  TestServer server([&](Conn& conn, const SeenRequest&) {
    std::lock_guard lock(mu);
    conn.Write(Reply(200, "OK", {}, body));
  });
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      body = c.body;
    }
    auto stream = client.Open(Context::Background(), {"GET", server.URL("/"), {}, ""});
    ASSERT_TRUE(stream) << stream.error().message();
    std::vector<std::string> lines;
    std::string line;
    std::optional<Error> err;
    for (;;) {
      auto got = stream->ReadLine(&line, 10);
      if (!got) {
        err = got.error();
        break;
      }
      if (!*got) break;
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(err.has_value(), c.too_long);
    if (err) {
      EXPECT_TRUE(Is(*err, kLineTooLong)) << err->message();
    }
  }
}

// ---- cancellation ----

TEST(HttpClientTest, CancellingTheContextEndsAStalledBodyRead) {
  TestServer server([&](Conn& conn, const SeenRequest&) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    server.stopping().Wait();  // never sends the other 90 bytes
  });
  Client client;
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "Do" : "Open");
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::optional<Result<void>> outcome;
    Clock::time_point cancelled_at;
    std::thread canceller;
    if (whole) {
      // The cancel may come before or during the stalled read; either way Do must end with it.
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancelled_at = Clock::now();
        cancel();
      });
      auto resp = client.Do(ctx, {"GET", server.URL("/stall"), {}, ""});
      outcome = resp ? Result<void>() : Result<void>(Fail(resp.error()));
    } else {
      auto stream = client.Open(ctx, {"GET", server.URL("/stall"), {}, ""});
      ASSERT_TRUE(stream) << stream.error().message();
      char buf[64];
      auto n = stream->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(buf, *n), "0123456789");
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancelled_at = Clock::now();
        cancel();
      });
      auto more = stream->Read(buf, sizeof buf);
      outcome = more ? Result<void>() : Result<void>(Fail(more.error()));
    }
    double after_cancel = SecondsSince(cancelled_at);
    canceller.join();
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(Is(outcome->error(), kCanceled));
    EXPECT_EQ(outcome->error().message(), "context canceled");
    EXPECT_LT(after_cancel, 1.0);
    cancel();
  }
}

TEST(HttpClientTest, DeadlineEndsAWaitForHeaders) {
  TestServer server([&](Conn&, const SeenRequest&) { server.stopping().Wait(); });
  Client client;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = Clock::now();
  auto resp = client.Do(ctx, {"GET", server.URL("/slow"), {}, ""});
  double elapsed = SecondsSince(start);
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kDeadlineExceeded));
  EXPECT_EQ(resp.error().message(),
            fmt::format(R"(Get "{}": context deadline exceeded)", server.URL("/slow")));
  EXPECT_LT(elapsed, 1.2);
}

// ---- connection reuse ----

// A program that only makes clients never maps libcurl and the libraries it brings: the first
// request opens it. (Each test runs in a process of its own under ctest; when another test of
// this process has already opened it there is nothing to see.)
TEST(HttpClientTest, LibcurlIsOpenedByTheFirstRequest) {
  if (curl::Loaded()) GTEST_SKIP() << "an earlier test of this process opened libcurl";
  auto mapped = [] {
    Result<std::string> maps = ReadFile("/proc/self/maps");
    return maps && maps->find("libcurl") != std::string::npos;
  };
  TestServer server(
      [](Conn& conn, const SeenRequest& req) { conn.Write(Reply(200, "OK", {}, req.target)); });
  Client client;
  EXPECT_FALSE(curl::Loaded());
  EXPECT_FALSE(mapped());
  auto resp = client.Do(Context::Background(), {"GET", server.URL("/first"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "/first");
  EXPECT_TRUE(curl::Loaded());
  EXPECT_EQ(curl::LoadError(), "");
  EXPECT_TRUE(mapped());
}

// Run in a process of its own by the test below, with a library path that puts something else
// in libcurl's place: two requests, their errors on standard output.
TEST(HttpClientTest, RequestsWithTheLibraryOnThePath) {
  if (std::getenv("RUVO_TEST_CURL_PROBE") == nullptr) GTEST_SKIP() << "run by the test below";
  Client client({.unix_socket = "/nonexistent/ruvod.sock"});
  for (int i = 0; i < 2; i++) {
    auto resp = client.Do(Context::Background(), {"POST", "http://ruvod/query", {}, "{}"});
    ASSERT_FALSE(resp.has_value());
    std::printf("error: %s\n", resp.error().message().c_str());
  }
}

// A libcurl that cannot be used is named, with why, in every request's error (not "out of
// memory" from the first call into it), and logged once.
TEST(HttpClientTest, AnUnusableLibcurlIsNamedWithWhy) {
  TempDir tmp;
  const std::string empty_dir = tmp.Join("empty");
  ASSERT_TRUE(MkdirAll(empty_dir).has_value());
  ASSERT_TRUE(WriteFile(empty_dir + "/libcurl.so.4", "").has_value());
  const std::string stub_dir = STUB_LIBCURL_DIR;
  const std::pair<std::string, std::string> cases[] = {
      {empty_dir, empty_dir + "/libcurl.so.4: file too short"},
      {stub_dir, stub_dir + "/libcurl.so.4: no function curl_global_init"},
  };
  for (const auto& [dir, why] : cases) {
    SCOPED_TRACE(dir);
    RunResult r =
        base::Run(Context::Background(),
                  Command{.path = "/proc/self/exe",
                          .args = {"--gtest_filter=HttpClientTest.RequestsWithTheLibraryOnThePath"},
                          .env = {"LD_LIBRARY_PATH=" + dir, "RUVO_TEST_CURL_PROBE=1"}});
    ASSERT_TRUE(r.ok()) << r.stdout_data << r.stderr_data;
    const std::string line =
        "error: Post \"http://ruvod/query\": curl: cannot be used: " + why + "\n";
    EXPECT_THAT(r.stdout_data, HasSubstr(line + line));
    const std::string logged = " curl: cannot be used: " + why + "\n";
    const size_t first = r.stderr_data.find(logged);
    EXPECT_NE(first, std::string::npos) << r.stderr_data;
    EXPECT_EQ(r.stderr_data.find(logged, first + 1), std::string::npos) << r.stderr_data;
  }
}

TEST(HttpClientTest, ReusesAWarmConnection) {
  TestServer server(
      [](Conn& conn, const SeenRequest& req) { conn.Write(Reply(200, "OK", {}, req.target)); });
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Context::Background(), {"GET", server.URL("/n"), {}, ""});
    ASSERT_TRUE(resp) << resp.error().message();
  }
  // A stream read to its end gives its connection back even before it is closed.
  auto stream = client.Open(Context::Background(), {"POST", server.URL("/s"), {}, "x"});
  ASSERT_TRUE(stream);
  std::string body;
  ASSERT_TRUE(stream->ReadAll(&body, 100));
  EXPECT_EQ(body, "/s");
  auto resp = client.Do(Context::Background(), {"GET", server.URL("/after"), {}, ""});
  ASSERT_TRUE(resp);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(HttpClientTest, ServesManyThreadsAtOnce) {
  TestServer server(
      [](Conn& conn, const SeenRequest& req) { conn.Write(Reply(200, "OK", {}, req.body)); });
  Client client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string body = fmt::format("{}-{}", t, i);
        auto resp = client.Do(Context::Background(), {"POST", server.URL("/"), {}, body});
        if (resp && resp->body == body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_LE(server.accepted(), 12);  // connections are reused, not opened per request
}

// ---- redirects ----

TEST(HttpClientTest, FollowsNineRedirectsAndStopsAtTheTenth) {
  TestServer server([](Conn& conn, const SeenRequest& req) {
    int n = std::stoi(req.target.substr(std::string("/hop/").size()));
    if (n == 0) {
      conn.Write(Reply(200, "OK", {}, "done"));
    } else {
      conn.Write(Reply(302, "Found", {{"Location", fmt::format("/hop/{}", n - 1)}}, ""));
    }
  });
  Client client;
  auto resp = client.Do(Context::Background(), {"GET", server.URL("/hop/9"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "done");

  resp = client.Do(Context::Background(), {"GET", server.URL("/hop/10"), {}, ""});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kTooManyRedirects));
  EXPECT_EQ(resp.error().message(), R"(Get "/hop/0": stopped after 10 redirects)");

  // Without redirect following the redirect itself is the answer.
  Client manual(ClientOptions{.follow_redirects = false});
  resp = manual.Do(Context::Background(), {"GET", server.URL("/hop/3"), {}, ""});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/hop/2");
}

TEST(HttpClientTest, RedirectsChangeMethodAndBodyLikeGo) {
  std::mutex mu;
  SeenRequest target;
  TestServer server([&](Conn& conn, const SeenRequest& req) {
    if (req.target.starts_with("/redir/")) {
      int code = std::stoi(req.target.substr(7));
      conn.Write(Reply(code, "Redirect", {{"Location", "/target"}}, "moved"));
      return;
    }
    if (req.target == "/nowhere") {
      conn.Write(Reply(302, "Found", {}, "no location"));
      return;
    }
    {
      std::lock_guard lock(mu);
      target = req;
    }
    conn.Write(Reply(200, "OK", {}, "landed"));
  });
  struct Case {
    std::string method;
    int code;
    std::string want_method;
    bool keeps_body;
  };
  const std::vector<Case> cases = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false},  {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},  {"POST", 307, "POST", true},  {"POST", 308, "POST", true},
      {"PUT", 307, "PUT", true},   {"HEAD", 302, "HEAD", false},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.code));
    auto resp = client.Do(Context::Background(), {c.method,
                                                  server.URL(fmt::format("/redir/{}", c.code)),
                                                  {{"Content-Type", "application/json"}},
                                                  R"({"k":"v"})"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, 200);
    std::lock_guard lock(mu);
    EXPECT_EQ(target.method, c.want_method);
    EXPECT_EQ(target.body, c.keeps_body ? R"({"k":"v"})" : "");
    EXPECT_EQ(target.headers.Has("Content-Length"), c.keeps_body);
  }
  // A redirect status without Location is an ordinary answer.
  auto resp = client.Do(Context::Background(), {"GET", server.URL("/nowhere"), {}, ""});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->body, "no location");
}

TEST(HttpClientTest, SensitiveHeadersStayOnTheFirstHost) {
  std::mutex mu;
  std::vector<SeenRequest> landed;
  int port = 0;
  TestServer server([&](Conn& conn, const SeenRequest& req) {
    std::string to;
    if (req.target == "/same") to = "/land";
    if (req.target == "/other") to = fmt::format("http://localhost:{}/land", port);
    if (req.target == "/away") to = fmt::format("http://localhost:{}/back", port);
    if (req.target == "/back") to = fmt::format("http://127.0.0.1:{}/land", port);
    if (!to.empty()) {
      conn.Write(Reply(307, "Temporary Redirect", {{"Location", to}}, ""));
      return;
    }
    {
      std::lock_guard lock(mu);
      landed.push_back(req);
    }
    conn.Write(Reply(200, "OK", {}, ""));
  });
  port = server.port();
  const Headers headers = {{"Authorization", "Bearer secret"},
                           {"x-api-key", "k1"},
                           {"Api-Key", "k2"},
                           {"X-Marked", "m"},
                           {"Cookie", "c=1"},
                           {"X-Plain", "p"}};
  const std::vector<std::string> sensitive = {"Authorization", "x-api-key", "Api-Key", "X-Marked",
                                              "Cookie"};
  struct Case {
    std::string path;
    bool keeps;
  };
  Client client(ClientOptions{.sensitive_headers = {"x-marked"}});
  for (const Case& c : {Case{"/same", true}, Case{"/other", false}, Case{"/away", false}}) {
    SCOPED_TRACE(c.path);
    auto resp = client.Do(Context::Background(), {"POST", server.URL(c.path), headers, "b"});
    ASSERT_TRUE(resp) << resp.error().message();
    std::lock_guard lock(mu);
    ASSERT_FALSE(landed.empty());
    const SeenRequest& req = landed.back();
    EXPECT_EQ(req.body, "b");
    EXPECT_EQ(req.headers.Get("X-Plain"), "p");
    for (const auto& name : sensitive) EXPECT_EQ(req.headers.Has(name), c.keeps) << name;
  }
}

// ---- refusals and failures ----

TEST(HttpClientTest, RefusesSchemesOtherThanHttpAndHttps) {
  TestServer server([](Conn& conn, const SeenRequest&) {
    conn.Write(Reply(302, "Found", {{"Location", "file:///etc/passwd"}}, ""));
  });
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x", R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"file:///etc/passwd", R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"localhost:80/x", R"(Get "localhost:80/x": unsupported protocol scheme "localhost")"},
      {"", R"(Get "": unsupported protocol scheme "")"},
      {server.URL("/"), R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = client.Do(Context::Background(), {"GET", c.url, {}, ""});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.message);
  }
}

TEST(HttpClientTest, ReportsTransportFailuresInGoForm) {
  // A port that was free a moment ago refuses connections.
  int closed_port;
  {
    TestServer probe([](Conn&, const SeenRequest&) {});
    closed_port = probe.port();
  }
  TestServer server([](Conn& conn, const SeenRequest& req) {
    if (req.target == "/short") conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly");
    if (req.target == "/chunks") {
      conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("part"));
    }
    conn.Close();  // "/nothing": no answer at all
  });
  using Stage = ExchangeFailure::Stage;
  struct Case {
    std::string method;
    std::string url;
    Headers headers;
    std::string message;
    std::optional<ExchangeFailure> failure;  // the stage and error number the error carries
  };
  const std::string refused = fmt::format("http://127.0.0.1:{}/x", closed_port);
  const std::vector<Case> cases = {
      {"POST",
       refused,
       {},
       fmt::format(R"(Post "{}": dial tcp 127.0.0.1:{}: connect: connection refused)", refused,
                   closed_port),
       ExchangeFailure{Stage::connect, ECONNREFUSED}},
      {"GET",
       server.URL("/nothing"),
       {},
       fmt::format(R"(Get "{}": EOF)", server.URL("/nothing")),
       ExchangeFailure{Stage::no_response, 0}},
      {"GET", server.URL("/short"), {}, "unexpected EOF", ExchangeFailure{Stage::receive, 0}},
      {"GET", server.URL("/chunks"), {}, "unexpected EOF", ExchangeFailure{Stage::receive, 0}},
      {"GET",
       server.URL("/never"),
       {{"X-Bad", "a\r\nInjected: 1"}},
       fmt::format(R"(Get "{}": net/http: invalid header field value for "X-Bad")",
                   server.URL("/never")),
       std::nullopt},
      {"G ET", server.URL("/never"), {}, R"(net/http: invalid method "G ET")", std::nullopt},
      {"GET",
       "http://user:pw@127.0.0.1:" + std::to_string(closed_port) + "/",
       {},
       fmt::format(R"(Get "http://user:***@127.0.0.1:{}/": dial tcp 127.0.0.1:{}: connect: )"
                   "connection refused",
                   closed_port, closed_port),
       ExchangeFailure{Stage::connect, ECONNREFUSED}},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = client.Do(Context::Background(), {c.method, c.url, c.headers, ""});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.message);
    const ExchangeFailure* failure = resp.error().Detail<ExchangeFailure>();
    ASSERT_EQ(failure != nullptr, c.failure.has_value());
    if (failure != nullptr) {
      EXPECT_EQ(failure->stage, c.failure->stage);
      EXPECT_EQ(failure->os_errno, c.failure->os_errno);
    }
  }
}

TEST(HttpClientTest, CapsBodiesReadWhole) {
  TestServer server([](Conn& conn, const SeenRequest& req) {
    std::string body(req.target == "/exact" ? 1000 : 2000, 'z');
    if (req.target == "/chunked") {
      conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(body) +
                 "0\r\n\r\n");
    } else {
      conn.Write(Reply(200, "OK", {}, body));
    }
  });
  Client client(ClientOptions{.max_body_bytes = 1000});
  struct Case {
    std::string path;
    bool fits;
  };
  for (const Case& c : {Case{"/exact", true}, Case{"/declared", false}, Case{"/chunked", false}}) {
    SCOPED_TRACE(c.path);
    auto resp = client.Do(Context::Background(), {"GET", server.URL(c.path), {}, ""});
    EXPECT_EQ(resp.has_value(), c.fits);
    if (!resp) {
      EXPECT_TRUE(Is(resp.error(), kBodyTooLarge));
      EXPECT_EQ(resp.error().message(), "response body too large (limit 1000 bytes)");
    }
  }
  // A streamed body read whole keeps what fitted.
  auto stream = client.Open(Context::Background(), {"GET", server.URL("/chunked"), {}, ""});
  ASSERT_TRUE(stream);
  std::string body;
  auto read = stream->ReadAll(&body, 1500);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), kBodyTooLarge));
  EXPECT_EQ(body.size(), 1500u);
}

// ---- unix-domain socket ----

TEST(HttpClientTest, UnixSocketTransportIgnoresTheHost) {
  base::TempDir tmp("httpclient-");
  const std::string& dir = tmp.path();
  std::string path = dir + "/ruvod.sock";
  std::mutex mu;
  SeenRequest seen;
  auto server = std::make_unique<TestServer>(path, [&](Conn& conn, const SeenRequest& req) {
    {
      std::lock_guard lock(mu);
      seen = req;
    }
    conn.Write(Reply(200, "OK", {}, "over the socket"));
  });
  Client client(ClientOptions{.unix_socket = path});
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(Context::Background(),
                          {"GET", "http://ruvod/context", {{"Authorization", "Bearer t"}}, ""});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "over the socket");
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.target, "/context");
    EXPECT_EQ(seen.headers.Get("Host"), "ruvod");
    EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer t");
  }
  EXPECT_EQ(server->accepted(), 1);
  server.reset();

  Client missing(ClientOptions{.unix_socket = dir + "/none.sock"});
  auto resp = missing.Do(Context::Background(), {"GET", "http://ruvod/x", {}, ""});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            fmt::format(R"(Get "http://ruvod/x": dial unix {}/none.sock: connect: no such file )"
                        "or directory",
                        dir));
  ASSERT_TRUE(resp.error().Detail<ExchangeFailure>());
  EXPECT_EQ(resp.error().Detail<ExchangeFailure>()->stage, ExchangeFailure::Stage::connect);
  EXPECT_EQ(resp.error().Detail<ExchangeFailure>()->os_errno, ENOENT);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base::http
