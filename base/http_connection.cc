// One accepted connection of the HTTP server: its requests read and parsed, handed to the
// server's handler one after the other (keep-alive), and their responses written.
#include "base/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/http_request_parser.h"
#include "base/http_server_internal.h"
#include "base/http_status.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"


namespace base::http {

namespace {

namespace beast = boost::beast;

// A handler's writes are held back up to this size, so a short response can go out with a
// Content-Length in one packet; past it the response is committed and chunked.
constexpr size_t kBufferBeforeChunking = 2048;
// Once committed, written bytes go to the socket when this much has gathered (or on Flush).
constexpr size_t kWriteBuffer = 4096;
// Bodies up to this size are read before the handler runs, so that a client that goes away is
// noticed at once even by handlers that never read their body.
constexpr uint64_t kEagerBodyBytes = 64 * 1024;
// What is discarded of an unread body after the handler, to keep the connection; more closes it.
constexpr size_t kMaxDiscard = 256 * 1024;
constexpr auto kLingerAfterClose = std::chrono::milliseconds(500);

const base::Error kUnexpectedEOF("unexpected EOF");
const base::Error kMalformedBody("malformed chunked encoding");
const base::Error kBodyNotAllowed(
    "http: request method or response status code does not allow body");
const base::Error kContentLengthExceeded("http: wrote more than the declared Content-Length");
const base::Error kConnectionGone("http: connection has been hijacked or closed");

// True when the comma-separated header value holds `token` (ASCII case ignored).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFoldASCII(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// "Mon, 02 Jan 2006 15:04:05 GMT" for now; recomputed at most once a second per thread.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cached = -1;
  thread_local char buf[40];
  thread_local int len = 0;
  time_t now = time(nullptr);
  if (now != cached) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                   tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                   tm.tm_sec);
    cached = now;
  }
  return std::string_view(buf, static_cast<size_t>(len));
}

void AppendStatusLine(std::string* out, int version, int code) {
  *out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  *out += std::to_string(code);
  *out += ' ';
  std::string_view text = base::http::StatusText(code);
  if (text.empty()) {
    *out += "status code ";
    *out += std::to_string(code);
  } else {
    *out += text;
  }
  *out += "\r\n";
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server internals

namespace {

using internal::kMaxHeaderBytes;
using internal::kReadChunk;
using internal::RequestParser;
using internal::ServerCore;
using internal::Watcher;

enum class ReadStatus { kData, kEof, kTimeout, kError };

class Conn;

// The ResponseWriter of one request on a connection.
class Response final : public ResponseWriter {
 public:
  Response(Conn* conn, bool head, int version, bool keep_alive)
      : conn_(conn), head_(head), version_(version), keep_alive_(keep_alive) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override;

  // Ends the response after the handler returned.
  void Finish();
  // Makes the connection close after this response (and says so, if the header is still ours).
  void CloseAfter() { close_after_ = true; }
  bool committed() const { return committed_; }
  bool close_after() const { return close_after_; }
  bool failed() const { return failed_.has_value(); }

 private:
  base::Result<void> SendOut(bool final);
  void AppendHeader(std::string* out, bool final);

  Conn* conn_;
  const bool head_;
  const int version_;
  const bool keep_alive_;
  Header header_;
  int status_ = 0;
  bool body_allowed_ = true;
  int64_t declared_ = -1;  // Content-Length set by the handler
  int64_t written_ = 0;
  std::string pending_;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  std::optional<base::Error> failed_;
};


}  // namespace

namespace {

// One accepted connection, served on its own thread: requests are read, handled and answered
// one after the other (keep-alive) until either side closes.
class Conn final : public internal::Connection {
 public:
  Conn(ServerCore* srv, uint64_t id, int fd, std::string remote)
      : srv_(srv), id_(id), fd_(fd), remote_(std::move(remote)), accepted_(Clock::now()) {}

  // Serves requests until the connection ends, then closes it.
  void Run() override {
    ServeRequests();
    if (linger_) Linger();
    std::lock_guard lock(mu_);
    ::close(fd_);
    fd_open_ = false;
  }

  // Cuts the connection from any thread: blocked reads and writes return at once.
  void ForceClose() override {
    std::lock_guard lock(mu_);
    if (fd_open_) ::shutdown(fd_, SHUT_RDWR);
  }

  // Cuts the connection only if it waits for a request and none has begun to arrive. True when
  // it did.
  bool CloseIfIdle() override {
    std::lock_guard lock(mu_);
    if (!fd_open_ || !idle_ || cut_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return false;  // bytes (or the client's end) are there to read
    ::shutdown(fd_, SHUT_RDWR);
    cut_ = true;
    return true;
  }

  bool Send(std::string_view data) { return SendAll(fd_, data); }
  bool ShuttingDown() const { return srv_->shutting_down.load(); }
  // The client went away (a write failed): end the request's context.
  void ClientGone() {
    if (cancel_) cancel_();
  }

  base::Result<size_t> ReadBody(std::string* out, size_t max) {
    std::string& staged = parser_->body;
    while (staged.empty() && !body_done_) {
      if (!AdvanceBody()) return base::Fail(*body_error_);
    }
    size_t n = std::min(max, staged.size());
    out->append(staged, 0, n);
    staged.erase(0, n);
    return n;
  }

 private:
  class Body : public internal::BodySource {
   public:
    explicit Body(Conn* c) : c_(c) {}
    base::Result<size_t> Read(std::string* out, size_t max) override {
      return c_->ReadBody(out, max);
    }

   private:
    Conn* c_;
  };

  void ServeRequests() {
    const base::Duration timeout = srv_->options.read_header_timeout;
    for (bool first = true;; first = false) {
      if (rpos_ == in_.size()) {
        // Waiting for the next request: the connection is idle (Shutdown closes it).
        std::optional<Clock::time_point> deadline;
        if (first && timeout.count() > 0) deadline = accepted_ + timeout;
        if (!EnterIdle(first)) return;
        ReadStatus st = Fill(deadline);
        LeaveIdle();
        if (st != ReadStatus::kData) return;
      }
      std::optional<Clock::time_point> deadline;
      if (timeout.count() > 0) deadline = (first ? accepted_ : Clock::now()) + timeout;
      if (!ServeOne(deadline)) return;
      if (ShuttingDown()) return;
    }
  }

  // Reads, handles and answers one request. False when the connection must close.
  bool ServeOne(std::optional<Clock::time_point> header_deadline) {
    RequestParser parser;
    parser_ = &parser;
    body_done_ = false;
    body_error_.reset();
    continue_sent_ = false;
    bool keep = ServeParsed(parser, header_deadline);
    parser_ = nullptr;
    return keep;
  }

  bool ServeParsed(RequestParser& parser, std::optional<Clock::time_point> header_deadline) {
    for (;;) {
      beast::error_code ec;
      size_t n = parser.put(boost::asio::const_buffer(in_.data() + rpos_, in_.size() - rpos_), ec);
      rpos_ += n;
      if (parser.is_header_done()) {
        if (ec && ec != beast::http::error::need_more) body_error_ = kMalformedBody;
        break;
      }
      if (ec == beast::http::error::header_limit) {
        return Reject("431 Request Header Fields Too Large");
      }
      if (ec == beast::http::error::bad_transfer_encoding) {
        return Reject("501 Not Implemented", "Unsupported transfer encoding");
      }
      if (ec && ec != beast::http::error::need_more) return Reject("400 Bad Request");
      if (in_.size() - rpos_ > kMaxHeaderBytes)
        return Reject("431 Request Header Fields Too Large");
      if (Fill(header_deadline) != ReadStatus::kData) return false;
    }

    const int version = parser.version;
    if (version >= 11 && !parser.header.Has("Host")) {
      return Reject("400 Bad Request: missing required Host header");
    }
    // One "chunked" is the only transfer coding served. Any other (or "chunked" twice) would leave
    // the body's end unknown, and its bytes must never be read as a next request.
    if (parser.header.Has("Transfer-Encoding")) {
      std::vector<std::string> codings;
      for (const std::string& value : parser.header.Values("Transfer-Encoding")) {
        for (const std::string& item : base::Split(value, ",")) {
          codings.emplace_back(base::TrimSpace(item));
        }
      }
      if (codings.size() != 1 || !EqualFoldASCII(codings[0], "chunked")) {
        return Reject("501 Not Implemented", "Unsupported transfer encoding");
      }
    }
    ServerRequest req = internal::RequestAccess::Make();
    if (!internal::RequestAccess::SetTarget(req, parser.target)) return Reject("400 Bad Request");
    std::string expect = parser.header.Get("Expect");
    expect_continue_ = false;
    if (!expect.empty()) {
      if (version < 11 || !EqualFoldASCII(expect, "100-continue")) {
        return Reject("417 Expectation Failed");
      }
      expect_continue_ = true;
    }
    int64_t content_length = 0;
    if (parser.chunked()) {
      content_length = -1;
    } else if (auto cl = parser.content_length()) {
      content_length = static_cast<int64_t>(*cl);
    }
    const bool keep_alive = version >= 11 && parser.keep_alive();
    body_done_ = parser.is_done();
    if (!body_done_ && !body_error_ && !expect_continue_ && content_length >= 0 &&
        static_cast<uint64_t>(content_length) <= kEagerBodyBytes) {
      while (!body_done_) {
        if (!AdvanceBody()) {
          linger_ = true;
          return false;
        }
      }
    }

    auto [ctx, cancel] = base::WithCancel(srv_->base_ctx);
    internal::RequestAccess::Set(req, std::move(parser.method), version, std::move(parser.header),
                                 content_length, remote_, ctx, std::make_unique<Body>(this));
    Response w(this, req.method() == "HEAD", version, keep_alive);
    response_ = &w;
    cancel_ = cancel;
    in_handler_ = true;
    StartWatch();
    bool aborted = false;
    try {
      srv_->handler(w, req);
    } catch (const std::exception& e) {
      base::Logf("http: panic serving {}: {}", remote_, e.what());
      aborted = true;
    } catch (...) {
      base::Logf("http: panic serving {}: unknown exception", remote_);
      aborted = true;
    }
    in_handler_ = false;
    StopWatch();
    if (internal::RequestAccess::BodyTooLarge(req)) w.CloseAfter();
    if (!aborted) w.Finish();
    cancel();
    response_ = nullptr;
    cancel_ = nullptr;

    bool keep = !aborted && !w.failed() && !w.close_after();
    if (keep && !body_done_) keep = DiscardBody();
    if (!keep && !body_done_) linger_ = true;
    return keep;
  }

  // Answers a request that cannot be served with `status_and_text` ("400 Bad Request") and the
  // body `text` (empty: the status line's text), and closes the connection. Returns false.
  bool Reject(std::string_view status_and_text, std::string_view text = "") {
    std::string out = "HTTP/1.1 ";
    out += status_and_text;
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += text.empty() ? status_and_text : text;
    SendAll(fd_, out);
    linger_ = true;
    return false;
  }

  // Moves the body on until it is complete or more of it is staged in parser_->body. False
  // (with body_error_ set) when it is malformed or cut short.
  bool AdvanceBody() {
    if (body_error_) return false;
    const size_t before = parser_->body.size();
    for (;;) {
      if (body_done_) return true;
      if (rpos_ < in_.size()) {
        beast::error_code ec;
        size_t n =
            parser_->put(boost::asio::const_buffer(in_.data() + rpos_, in_.size() - rpos_), ec);
        rpos_ += n;
        if (parser_->is_done()) {
          body_done_ = true;
          return true;
        }
        if (ec && ec != beast::http::error::need_more) {
          body_error_ = kMalformedBody;
          return false;
        }
        if (parser_->body.size() > before) return true;
        if (n > 0) continue;
      }
      if (expect_continue_ && !continue_sent_) {
        // The client waits for our word before it sends the body.
        if (response_ == nullptr || response_->committed()) {
          body_error_ = kUnexpectedEOF;
          return false;
        }
        continue_sent_ = true;
        SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (Fill(std::nullopt) != ReadStatus::kData) {
        body_error_ = kUnexpectedEOF;
        return false;
      }
    }
  }

  // Reads and drops what the handler left of the body, up to a limit. False when the rest is
  // too long, broken, or was never sent (an unanswered "Expect: 100-continue").
  bool DiscardBody() {
    if (expect_continue_ && !continue_sent_) return false;
    size_t dropped = parser_->body.size();
    parser_->body.clear();
    while (!body_done_) {
      if (!AdvanceBody()) return false;
      dropped += parser_->body.size();
      parser_->body.clear();
      if (dropped > kMaxDiscard) return false;
    }
    return true;
  }

  // Reads more bytes into in_, waiting at most until `deadline`.
  ReadStatus Fill(std::optional<Clock::time_point> deadline) {
    if (rpos_ == in_.size()) {
      in_.clear();
      rpos_ = 0;
    } else if (rpos_ >= kReadChunk) {
      in_.erase(0, rpos_);
      rpos_ = 0;
    }
    for (;;) {
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return ReadStatus::kTimeout;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
        if (ready < 0 && errno != EINTR) return ReadStatus::kError;
        if (ready <= 0) continue;
      }
      const size_t old = in_.size();
      ssize_t got = 0;
      in_.resize_and_overwrite(old + kReadChunk, [&](char* p, size_t) {
        got = ::recv(fd_, p + old, kReadChunk, 0);
        return old + static_cast<size_t>(got > 0 ? got : 0);
      });
      if (got > 0) return ReadStatus::kData;
      if (got == 0) return ReadStatus::kEof;
      if (errno == EINTR) continue;
      return ReadStatus::kError;
    }
  }

  // Before closing a connection whose client may still be sending: stop writing and read a
  // little longer, so the kernel does not answer the unread bytes with a reset that could
  // destroy the response on its way.
  void Linger() {
    ::shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + kLingerAfterClose;
    while (Fill(deadline) == ReadStatus::kData) {
      in_.clear();
      rpos_ = 0;
    }
  }

  // False when the connection should close instead of waiting for a request: the server is
  // shutting down, or a client waits for a slot.
  bool EnterIdle(bool first) {
    // A connection that has served nothing yet has a client that expects an answer.
    if (!first && srv_->make_room.exchange(false)) return false;
    {
      std::lock_guard lock(mu_);
      idle_ = true;
    }
    return !ShuttingDown();
  }
  void LeaveIdle() {
    std::lock_guard lock(mu_);
    idle_ = false;
  }

  void StartWatch() {
    if (!in_handler_ || watching_) return;
    watching_ = true;
    srv_->watcher->Watch(id_, fd_, cancel_);
  }
  void StopWatch() {
    if (!watching_) return;
    watching_ = false;
    srv_->watcher->Unwatch(id_);
  }

  ServerCore* const srv_;
  const uint64_t id_;
  const int fd_;
  const std::string remote_;
  const Clock::time_point accepted_;

  std::mutex mu_;  // guards fd_open_, idle_ and cut_ against other threads
  bool fd_open_ = true;
  bool idle_ = false;
  bool cut_ = false;  // CloseIfIdle shut the socket

  std::string in_;  // bytes read and not yet parsed start at rpos_
  size_t rpos_ = 0;
  bool linger_ = false;

  // State of the request being served.
  RequestParser* parser_ = nullptr;
  bool body_done_ = false;
  std::optional<base::Error> body_error_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  Response* response_ = nullptr;
  base::CancelFunc cancel_;
  bool in_handler_ = false;
  bool watching_ = false;
};

// --- Response

void Response::WriteHeader(int status) {
  if (status_ != 0 || status < 200 || status > 999) return;
  status_ = status;
  body_allowed_ = status != 204 && status != 304;
  std::string cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    bool ok = cl.size() <= 18 &&
              std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; });
    for (char c : cl) v = ok ? v * 10 + (c - '0') : 0;
    if (ok) {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }
}

base::Result<void> Response::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return base::Fail(*failed_);
  if (!body_allowed_) return base::Fail(kBodyNotAllowed);
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    return base::Fail(kContentLengthExceeded);
  }
  written_ += static_cast<int64_t>(data.size());
  if (!head_) pending_.append(data);
  if (!committed_) {
    if (static_cast<size_t>(written_) > kBufferBeforeChunking) return SendOut(false);
    return {};
  }
  if (pending_.size() >= kWriteBuffer) return SendOut(false);
  return {};
}

base::Result<void> Response::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return base::Fail(*failed_);
  return SendOut(false);
}

void Response::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return;
  (void)SendOut(true);
  if (declared_ >= 0 && written_ < declared_ && body_allowed_ && !head_) close_after_ = true;
}

base::Result<void> Response::SendOut(bool final) {
  std::string out;
  if (!committed_) {
    AppendHeader(&out, final);
    committed_ = true;
  }
  if (!pending_.empty()) {
    if (chunked_) {
      char size[24];
      int len = snprintf(size, sizeof size, "%zx\r\n", pending_.size());
      out.append(size, static_cast<size_t>(len));
      out += pending_;
      out += "\r\n";
    } else {
      out += pending_;
    }
    pending_.clear();
  }
  if (final && chunked_) out += "0\r\n\r\n";
  if (out.empty()) return {};
  if (!conn_->Send(out)) {
    int err = errno;
    failed_ = base::Errorf("write: {}", ErrnoText(err));
    close_after_ = true;
    conn_->ClientGone();
    return base::Fail(*failed_);
  }
  return {};
}

void Response::AppendHeader(std::string* out, bool final) {
  std::optional<int64_t> content_length;
  if (declared_ < 0 && body_allowed_) {
    if (final && !(head_ && written_ == 0)) {
      content_length = written_;
    } else if (!head_) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        close_after_ = true;  // an HTTP/1.0 body without length ends with the connection
      }
    }
  }
  const std::string connection = header_.Get("Connection");
  if (!keep_alive_ || conn_->ShuttingDown() || HasToken(connection, "close")) close_after_ = true;

  out->reserve(256 + pending_.size());
  AppendStatusLine(out, version_, status_);
  std::vector<const Header::Field*> fields;
  fields.reserve(header_.size());
  for (const Header::Field& f : header_) {
    if (EqualFoldASCII(f.first, "Transfer-Encoding")) continue;  // framing is ours
    fields.push_back(&f);
  }
  std::stable_sort(
      fields.begin(), fields.end(),
      [](const Header::Field* a, const Header::Field* b) { return a->first < b->first; });
  for (const Header::Field* f : fields) {
    *out += f->first;
    *out += ": ";
    *out += f->second;
    *out += "\r\n";
  }
  if (!header_.Has("Date")) {
    *out += "Date: ";
    *out += HttpDate();
    *out += "\r\n";
  }
  if (content_length) {
    *out += "Content-Length: ";
    *out += std::to_string(*content_length);
    *out += "\r\n";
  }
  if (close_after_ && connection.empty()) *out += "Connection: close\r\n";
  if (chunked_) *out += "Transfer-Encoding: chunked\r\n";
  *out += "\r\n";
}

}  // namespace

namespace internal {

std::shared_ptr<Connection> NewConnection(ServerCore* server, uint64_t id, int fd,
                                          std::string remote) {
  return std::make_shared<Conn>(server, id, fd, std::move(remote));
}

}  // namespace internal

}  // namespace base::http
