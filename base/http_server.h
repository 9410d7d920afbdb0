// HTTP/1.1 server: listeners on a unix-domain socket or TCP, one thread per connection, requests
// handed to a Handler with a ResponseWriter that can stream (chunked, flushed per write).
//
// The shape follows Go's net/http so handlers read the same: a Handler gets a ResponseWriter and
// a ServerRequest; WriteError, NotFound and MaxBytesReader are the helpers of the same names
// there; ServeMux (http_router.h) routes by "METHOD /path/{name}" patterns.
//
//   auto l = http::ListenUnix(dir + "/ruvod.sock", 0600);
//   http::Server server([](http::ResponseWriter& w, http::ServerRequest& r) {
//     w.header().Set("Content-Type", "text/plain; charset=utf-8");
//     w.Write("hello\n");
//   });
//   base::Error err = server.Serve(**l);  // until Shutdown or Close: kServerClosed
//
// Each request's context ends when the handler returns, when the client goes away (noticed even
// while the handler writes nothing, whatever else the client sent before leaving) or when the
// server is closed; handlers that wait on other connections (approvals) therefore do not pin a
// worker pool. A request whose transfer coding is anything but one "chunked" is answered 501
// and its connection closed.
#ifndef RUVO_BASE_HTTP_SERVER_H_
#define RUVO_BASE_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/text.h"
#include "base/url.h"

namespace base::http {

// Identity errors, recognised with Is() along the cause chain.
extern const base::Error kServerClosed;         // "http: Server closed"
extern const base::Error kRequestBodyTooLarge;  // "http: request body too large"

namespace internal {
// Where a request's body comes from: the connection, or a string for a request made by hand.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends at most `max` further body bytes to `*out` (waiting for at least one). Returns the
  // number appended, 0 at the end of the body, or the error that cut the body short.
  virtual base::Result<size_t> Read(std::string* out, size_t max) = 0;
};
struct RequestAccess;
}  // namespace internal

// One request as a handler sees it. Owned by the server for the duration of the handler call;
// use it from the handler's thread only (its context may be copied and used anywhere).
class ServerRequest {
 public:
  // A request made without a server, for tests and in-process calls: `target` is a request
  // target such as "/a/b?x=1" (or an absolute "http://host/a"), `body` the whole body. Fails with
  // "malformed request target" (wrapped) when `target` does not parse.
  static base::Result<ServerRequest> New(std::string method, std::string_view target,
                                         std::string body = "",
                                         base::Context ctx = base::Context::Background());

  ServerRequest(ServerRequest&&) noexcept;
  ServerRequest& operator=(ServerRequest&&) noexcept;
  ~ServerRequest();

  // The method as sent ("GET", "POST", ...).
  const std::string& method() const { return method_; }
  // The request target as sent: the path with its query ("/a%20b?x=1").
  const std::string& target() const { return target_; }
  // The path, percent-decoded ("/a b").
  const std::string& path() const { return path_; }
  // The path as sent, still escaped ("/a%20b").
  const std::string& raw_path() const { return raw_path_; }
  // The query without the "?", still escaped ("x=1&y=%20").
  const std::string& raw_query() const { return raw_query_; }
  // The Host header (or the host of an absolute target), port included.
  const std::string& host() const { return host_; }
  // "ip:port" of a TCP peer; "@" for a unix-socket peer.
  const std::string& remote_addr() const { return remote_addr_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }
  const Header& header() const { return header_; }
  // The declared body length: 0 for no body, -1 when unknown (chunked).
  int64_t content_length() const { return content_length_; }

  // Ends when the client goes away, when the server is closed (or its Shutdown stops waiting),
  // or when the handler has returned.
  const base::Context& context() const { return ctx_; }

  // The first value of query parameter `key`, decoded ("" when missing). Malformed pairs are
  // skipped, as base::url::ParseQuery does.
  std::string Query(std::string_view key) const;
  // Every query parameter with its values.
  const base::url::QueryValues& QueryValues() const;

  // The decoded value of path wildcard `name` of the pattern that matched ("" when none).
  std::string PathValue(std::string_view name) const;
  // Sets a wildcard value; the router calls this before the handler.
  void SetPathValue(std::string_view name, std::string value);

  // Appends at most `max` further body bytes to `*out`, waiting for at least one; returns the
  // number appended, 0 at the end of the body. Errors as for ReadBody; when the bytes pass the
  // MaxBytesReader limit they are still appended, and the call fails with kRequestBodyTooLarge.
  base::Result<size_t> ReadSome(std::string* out, size_t max);

  // Reads what is left of the body and returns it (later calls return ""). Fails with
  // "unexpected EOF" when the client goes away mid-body, with "malformed chunked encoding" for a
  // broken chunked body, and with kRequestBodyTooLarge once the body passes the limit set by
  // MaxBytesReader (nothing read is returned then).
  base::Result<std::string> ReadBody();

 private:
  friend struct internal::RequestAccess;
  ServerRequest();

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string host_;
  std::string remote_addr_;
  int version_ = 11;
  Header header_;
  int64_t content_length_ = 0;
  base::Context ctx_ = base::Context::Background();
  mutable std::optional<base::url::QueryValues> query_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::unique_ptr<internal::BodySource> body_;
  int64_t body_limit_ = -1;  // -1: none
  int64_t body_read_ = 0;
  bool body_too_large_ = false;
  std::function<void()> on_body_too_large_;
};

// Writes one response. A handler's writer is used from one thread at a time (the sse::Writer
// serialises its events itself); it is valid until the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send. Changes made after the header has gone out have no effect.
  virtual Header& header() = 0;

  // Sets the status; the first call wins and codes outside 200-999 are ignored. The header goes
  // out with the first Flush, when the body outgrows a small buffer, or when the handler returns.
  virtual void WriteHeader(int status) = 0;

  // Adds body bytes, calling WriteHeader(200) first when no status is set. A response that ends
  // within the small buffer and declared no Content-Length is sent with one; a longer or flushed
  // one goes out chunked. The body of a HEAD request is counted but not sent. Fails when the
  // client has gone away, when the status allows no body (1xx, 204, 304), or when the bytes pass
  // a declared Content-Length.
  virtual base::Result<void> Write(std::string_view data) = 0;

  // Sends the header, if not sent yet, and every byte written so far, at once.
  virtual base::Result<void> Flush() = 0;
};

// Serves one request. Handlers run concurrently, each on its connection's thread.
using Handler = std::function<void(ResponseWriter& w, ServerRequest& r)>;

// A plain-text error answer: removes Content-Length, sets Content-Type "text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff", writes `code` and `message` + "\n".
void WriteError(ResponseWriter& w, std::string_view message, int code);

// 404 with the body "404 page not found\n".
void NotFound(ResponseWriter& w, ServerRequest& r);

// Limits what r.ReadBody() accepts to `n` bytes: reading more fails with kRequestBodyTooLarge,
// and the response then carries "Connection: close" so the rest of the body is not read.
void MaxBytesReader(ResponseWriter& w, ServerRequest& r, int64_t n);

// The body of `r` up to the end of its first JSON value, or the whole body when it ends first.
// Nothing after the value is read: an endless tail neither delays the answer nor fills the
// memory. Fails with the body's read error, or with kRequestBodyTooLarge when more than `max`
// bytes come before the value ends (the connection then closes after the answer, as with
// MaxBytesReader). Bytes past `max` do not count when the value ended before them.
base::Result<std::string> ReadFirstJSONValue(ResponseWriter& w, ServerRequest& r, int64_t max);

class Listener;

// Listens on a unix-domain stream socket at `path`, whose file gets `mode` before any other
// process can reach it (it is bound in a private folder, then moved into place). Fails with the
// system's error in Go's words, e.g. "listen unix /x/s.sock: bind: address already in use" when
// something exists at `path`.
base::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, int mode = 0600);

// Listens on TCP at "host:port" ("127.0.0.1:0" picks a free port; see addr()). An empty host
// listens on every interface. Fails like "listen tcp 127.0.0.1:7878: bind: address already in
// use" or "listen tcp: address x: missing port in address".
base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);

// A listening socket. Close may be called from any thread; the other methods from the thread
// that owns it (the server's Serve loop).
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "unix" or "tcp".
  const std::string& network() const { return network_; }
  // The socket path, or "ip:port" with the port actually bound ("[::1]:port" for IPv6).
  const std::string& addr() const { return addr_; }

  // Stops accepting (a waiting Accept returns) and, for a unix socket this listener created,
  // removes the socket file unless something else has replaced it. Idempotent.
  void Close();

  // Waits for the next connection. Returns the connected descriptor (close-on-exec, owned by the
  // caller) and the peer's address, or an error; once closed, "use of closed network connection".
  base::Result<std::pair<int, std::string>> Accept();

  // Waits until a client is waiting to be accepted, without accepting it. False once closed.
  bool WaitPending();

 private:
  friend base::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, int mode);
  friend base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);
  Listener() = default;
  struct State;
  std::unique_ptr<State> state_;
  std::string network_;
  std::string addr_;
};

struct ServerOptions {
  // Time allowed to read a request's header, counted from the connection's start for the first
  // request and from the first byte for later ones; 0: no limit. A client that exceeds it is
  // disconnected without an answer.
  base::Duration read_header_timeout{0};
  // Connections served at once, over all listeners; 0: no limit. Each has a thread, so this also
  // bounds the server's threads. At the limit the server accepts no more: new clients wait in
  // the listener's backlog until a connection ends. While one waits, the connections that wait
  // for a request with nothing of it sent yet are closed to make room, and so is the next one to
  // finish a request: idle keep-alive connections never keep a client out.
  size_t max_connections = 256;
};

// Serves HTTP/1.1 on listeners, one thread per connection, with keep-alive. Safe to use from any
// thread. Destroy it only after every Serve call has returned; the destructor closes the server
// and joins what is left. A connection whose thread cannot be started (the process is at its
// thread limit) is closed and logged, and accepting pauses a little before it goes on.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `listener` until the server is shut down or closed, or accepting fails
  // for good. Returns kServerClosed after a Shutdown or Close, once every connection has ended;
  // otherwise the accept error, or "start thread: ..." when the server's own watcher thread
  // cannot be started. `listener` must outlive the call; the server closes it.
  base::Error Serve(Listener& listener);

  // Stops accepting, closes idle connections and waits for the requests in progress to finish.
  // When `ctx` ends first, closes everything as Close does and returns the context's error.
  // Later responses carry "Connection: close".
  base::Result<void> Shutdown(const base::Context& ctx);

  // Closes every listener and connection at once, streams included, and ends every request's
  // context. Does not wait for handlers to return (Serve does).
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

namespace internal {
// Fills a ServerRequest; used by the server and by ServerRequest::New.
struct RequestAccess {
  static ServerRequest Make() { return ServerRequest(); }
  // Parses an origin-form ("/p?q") or absolute ("http://h/p?q") target into r's target, host,
  // raw path, path and raw query. Fails for other forms and bad percent escapes.
  static base::Result<void> SetTarget(ServerRequest& r, std::string_view target);
  static void Set(ServerRequest& r, std::string method, int version, Header header,
                  int64_t content_length, std::string remote_addr, base::Context ctx,
                  std::unique_ptr<BodySource> body);
  static bool BodyTooLarge(const ServerRequest& r);
  static void SetLimit(ServerRequest& r, int64_t limit, std::function<void()> on_exceeded);
};
}  // namespace internal

}  // namespace base::http

#endif  // RUVO_BASE_HTTP_SERVER_H_
