// The local HTTP API of the service: the data home's token and unix socket as the service claims
// them, and the handler that serves the context, the question stream and the approval answers.
// Its clients (the command-line tool, `ruvo serve --stdio`, the panel) use api/client.h.
#ifndef RUVO_API_API_H_
#define RUVO_API_API_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "api/client.h"
#include "api/datahome.h"
#include "api/getter.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/sse.h"
#include "core/core.h"

namespace ruvo::api {

// The bearer token of data home `dir`, as Token(dir) reads it. When the file is missing, or
// holds nothing but white space, writes a new token (64 lower-case hex digits from the system's
// random source, then a newline) as a new file of mode 0600 renamed into place, and returns it.
// Fails with the read error (a FIFO, a device or a file over kMaxTokenFile among them), or the
// create or write error.
base::Result<std::string> EnsureToken(const std::string& dir);

// A listening unix socket at <dir>/ruvod.sock, mode 0600, creating `dir` (0700) when missing.
// Fails with "ruvod already running on <path>" when something accepts connections there; a dead
// socket or other file at the path is removed first. Closing the listener removes the file.
base::Result<std::unique_ptr<base::http::Listener>> Listen(const std::string& dir);

// What a request body may hold before the end of its first JSON value: the memory log's line
// limit, so that a question that can be answered can also be recorded.
constexpr int64_t kMaxBody = int64_t{16} << 20;

// The event stream of one answer on an HTTP response: each event goes out as
// "event: <type>\ndata: <event as JSON>\n\n". Events may come from several threads; each is
// written and flushed whole, and none after Close. The response's status and event-stream
// headers are set when they are not yet.
class EventStream {
 public:
  explicit EventStream(base::http::ResponseWriter* w) : events_(*w) {}
  void Emit(const core::Event& e);
  void Close();

 private:
  base::sse::Writer events_;  // w stays valid until Close
};

// Appends the frame that EventStream writes for `e`.
void AppendEventFrame(std::string& out, const core::Event& e);

// What the handler serves from. A plain record passed by value.
struct Deps {
  std::shared_ptr<Getter> Store;                     // the current desktop snapshot
  std::string Token;                                 // the data home's bearer token
  std::shared_ptr<core::Asker> Asker;                // first layer of the answering chain
  std::shared_ptr<core::Approvals> Approvals;        // the approvals store
  std::shared_ptr<core::Memory> Memory;              // may be null: nothing is recorded
  std::map<std::string, base::http::Handler> Extra;  // further routes by pattern
};

// The router of GET /context, POST /query, POST /approvals/{id} and the extra routes, behind the
// bearer check of HasBearer (401 "unauthorized" before any routing; an empty token admits nobody).
base::http::Handler NewHandler(Deps d);

}  // namespace ruvo::api

#endif  // RUVO_API_API_H_
