// HTTP client: requests with headers and a body, whole or streamed responses, redirects, a
// unix-socket transport, and prompt cancellation through a Context.
//
// It behaves like Go's default HTTP client unless an option says otherwise: no time limit of its
// own (the context's deadline is the only one), up to 9 redirects followed (a 10th fails with
// "stopped after 10 redirects"), http and https only, the system's trusted certificates, idle
// connections kept for reuse, and a gzip body that the client asked for itself decoded before the
// caller sees it. Sensitive headers (Authorization, X-Api-Key, Api-Key, Cookie and any the caller
// names) are not sent after a redirect has left the first request's host (or its subdomains).
//
// Errors that end a request before its response headers arrive read like Go's:
//   Post "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
// that is, the method capitalised as a word, the URL quoted, then the cause. The context's errors
// keep their identity (Is(err, kCanceled), Is(err, kDeadlineExceeded)); errors while reading a
// body carry no prefix ("unexpected EOF", "context canceled").
#ifndef RUVO_BASE_HTTP_CLIENT_H_
#define RUVO_BASE_HTTP_CLIENT_H_

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"

namespace base {
class LineReader;
extern const Error kLineTooLong;
}  // namespace base

namespace base::http {

// Identity errors, recognised with Is() along the cause chain. A failed redirect chain reads
// `Get "url": stopped after 10 redirects` and wraps kTooManyRedirects ("too many redirects").
extern const Error kTooManyRedirects;
extern const Error kBodyTooLarge;  // "response body too large"
using base::kLineTooLong;          // "bufio.Scanner: token too long" (base/line_reader.h)

// Where the exchange with the server broke: carried by the transport's errors (read back with
// err.Detail<ExchangeFailure>()) so that a caller can word them in its own way. Errors of the
// context, of the request itself and of a malformed response carry none.
struct ExchangeFailure {
  enum class Stage {
    connect,      // the connection could not be made
    send,         // writing the request failed
    receive,      // reading the response failed, or it was cut short
    no_response,  // the server closed the connection without a response
  };
  Stage stage;
  int os_errno = 0;  // the system's error number; 0 when it gave none (the server closed)
};

// The cap Client::Do applies to a response body unless ClientOptions says otherwise.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{32} << 20;

// One request. An empty method means GET. The body is sent as it is (with a Content-Length);
// POST, PUT and PATCH always send one, even when empty. Host, Content-Length,
// Transfer-Encoding and Trailer in `headers` are ignored, as the transport sets them itself.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

// A response read whole.
struct Response {
  int status_code = 0;
  // The code and the reason phrase as received, e.g. "404 Not Found" (the standard phrase over
  // HTTP/2, which sends none).
  std::string status;
  Headers headers;
  std::string body;
};

namespace internal {
class ClientTransfer;
class ClientImpl;
}  // namespace internal

// A response whose headers have arrived and whose body is read on demand, as the bytes arrive.
// Reading drives the transfer on the calling thread; the request's context still applies, so a
// read that waits on a stalled server returns the context's error as soon as it ends.
// Destroying the stream (or Close) abandons what is left of the body. Move-only; one thread at a
// time.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  int status_code() const;
  const std::string& status() const;
  const Headers& headers() const;

  // Reads up to `n` bytes into `buf`, waiting until at least one byte has arrived. Returns the
  // number read, 0 at the end of the body, or the error that ended the transfer (the context's
  // error when it ended; "unexpected EOF" for a body cut short).
  Result<size_t> Read(char* buf, size_t n);

  // Reads one line with base::LineReader: the bytes up to a line feed, without it and without one
  // carriage return just before it. A last line without a line feed is returned when the body
  // ends cleanly and the line is not empty; a body cut short fails with its error, and the bytes
  // of its unfinished line are not returned. Returns true with a line, false at the end of the
  // body, or an error. The raw line and its line feed must fit in `max_line` bytes; a longer one
  // fails with kLineTooLong. Read and ReadAll continue after the last line returned.
  Result<bool> ReadLine(std::string* line, size_t max_line);

  // Appends the rest of the body to `*out`. Fails with kBodyTooLarge when it holds more than
  // `max_bytes` bytes; on any failure the bytes read so far (at most `max_bytes`) stay in `*out`.
  Result<void> ReadAll(std::string* out, size_t max_bytes);

  // Ends the transfer; later reads report the end of the body. Idempotent.
  void Close();

 private:
  friend class internal::ClientImpl;
  explicit ResponseStream(std::unique_ptr<internal::ClientTransfer> transfer);
  std::unique_ptr<internal::ClientTransfer> transfer_;
  std::unique_ptr<base::LineReader> lines_;  // made by the first ReadLine
};

struct ClientOptions {
  // When not empty, every request goes over this unix-domain socket; the URL's host is only sent
  // in the Host header, and no proxy is used.
  std::string unix_socket = "";
  // The body cap of Do.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // When false, a redirect response is returned as it is, like any other response.
  bool follow_redirects = true;
  // Further header names that must not follow a redirect to another host.
  std::vector<std::string> sensitive_headers = {};
  // Sent as User-Agent when the request has no such header; empty sends none.
  std::string user_agent = "ruvo-http-client/1.1";
};

// An HTTP client. Keeps idle connections for reuse by later requests. Safe for use from any
// number of threads at once; responses may outlive it.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req`, follows redirects and reads the whole body. Returns the response, whatever its
  // status. Fails with the transport's error, the context's error, or kBodyTooLarge when the body
  // exceeds ClientOptions::max_body_bytes.
  Result<Response> Do(const Context& ctx, const Request& req) const;

  // Sends `req`, follows redirects and returns as soon as the final response's headers have
  // arrived; the body is then read through the returned stream. The transfer stays bound to
  // `ctx`: once it ends, reads fail with its error.
  Result<ResponseStream> Open(const Context& ctx, const Request& req) const;

 private:
  std::shared_ptr<internal::ClientImpl> impl_;
};

// The process's shared client with default options. Never destroyed.
Client& DefaultClient();

// Opens libcurl and sets it up now rather than at the first request, which otherwise pays for it
// (loading the library and the ones it brings, TLS set-up). Once per process; thread-safe. A
// library that cannot be used is logged once, as at a first request, and every request then fails
// with why.
void Prepare();

}  // namespace base::http

#endif  // RUVO_BASE_HTTP_CLIENT_H_
