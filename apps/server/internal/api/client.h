// The one client of the service's local API, shared by the command-line tool, `ruvo serve
// --stdio` and the panel: the data home's token, the bearer header, the request URLs on the
// socket, the question's body, and the reading of a question's event stream. A library of its
// own (base's HTTP client, the data home and the core records), so that the panel links it
// without the service.
//
//   auto client = api::LocalClient::ForHome(dir);        // the token of <dir>/token
//   auto stream = client->Open(ctx, client->QueryRequest(core::Query{"hi", "ask"}));
//   api::ReadEvents(*stream, [](const core::Event& e) { ...; return true; });
#ifndef RUVO_API_CLIENT_H_
#define RUVO_API_CLIENT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "core/core.h"

namespace ruvo::api {

// Where clients address the service: every request goes to the socket, whatever this host says.
inline constexpr char kBaseURL[] = "http://ruvod";

// The longest line of a question's event stream, and the most of an error reply that is read.
inline constexpr size_t kMaxEventLine = size_t{16} << 20;

// An HTTP client whose every request goes to <dir>/ruvod.sock, whatever host the URL names
// ("http://ruvod/context"). It adds no header of its own. Safe across threads.
std::shared_ptr<base::http::Client> Client(const std::string& dir);

// The bearer token of data home `dir` as a client reads it (Token: the file without surrounding
// white space). Fails with "no token (is ruvod running?): <read error>".
base::Result<std::string> ClientToken(const std::string& dir);

// A client of one service: an HTTP client that reaches its socket (or, in tests, any server), the
// base URL of its routes and the bearer token every request presents. Immutable; safe across
// threads, and cheap to copy (copies share the HTTP client).
class LocalClient {
 public:
  LocalClient(std::shared_ptr<const base::http::Client> http, std::string base_url,
              std::string token);

  // The client of the socket at `socket_path` presenting `token` (which may be empty).
  static LocalClient ForSocket(std::string socket_path, std::string token);
  // The client of data home `dir`: its socket and its token (ClientToken's error when there is
  // none). Does not contact the service.
  static base::Result<LocalClient> ForHome(const std::string& dir);

  const std::string& token() const { return token_; }
  const std::string& base_url() const { return base_; }

  // A request for `method` on `path` (sent as given, query string included) with the header
  // "Authorization: Bearer <token>" and no other.
  base::http::Request NewRequest(std::string method, std::string_view path) const;
  // POST /query with the question `q` as JSON (core::Marshal).
  base::http::Request QueryRequest(const core::Query& q) const;
  // POST /approvals/<id> (the id as given; callers encode it) with {"actor","option"}.
  base::http::Request ResolveRequest(std::string_view id, const std::string& option,
                                     const std::string& actor) const;

  // Sends `req` and reads the whole reply; fails with the transport error.
  base::Result<base::http::Response> Do(const base::Context& ctx,
                                        const base::http::Request& req) const;
  // Sends `req` and returns once the reply's head is in, its body still to be read; fails with
  // the transport error. The request lives in `ctx`.
  base::Result<base::http::ResponseStream> Open(const base::Context& ctx,
                                                const base::http::Request& req) const;

 private:
  std::shared_ptr<const base::http::Client> http_;
  std::string base_;
  std::string token_;
};

// The error for a reply whose status a caller does not accept: "<prefix> <status> <body>" with
// the status text ("401 Unauthorized") and the body (at most kMaxEventLine bytes of it) without
// surrounding white space.
base::Error Refused(base::http::ResponseStream& stream, std::string_view prefix);

// Reads the "data: " lines of a service event stream and hands each one that decodes as an
// event to `on_event`, which returns false to stop. Other lines, and lines that do not decode,
// are skipped. Lines may be up to kMaxEventLine long; a longer one fails with the line reader's
// error, as does a failed read.
base::Result<void> ReadEvents(base::http::ResponseStream& stream,
                              const std::function<bool(const core::Event&)>& on_event);

}  // namespace ruvo::api

#endif  // RUVO_API_CLIENT_H_
