// The network surfaces through which other AI tools use the assistant:
//   - an MCP server with the tools ruvo_context, ruvo_ask and ruvo_recall, over standard input
//     and output (`ruvo serve --stdio`) or over streamable HTTP at "/mcp";
//   - an OpenAI-compatible chat endpoint under "/v1/" (model list, whole and streamed answers);
//   - the loopback TCP listener that serves both behind the bearer token, and the settings page
//     beside them.
// Both surfaces run questions through runAsk and show answers with renderText, over the same Deps.
//
// Everything here is safe to use from any number of threads at once: the surfaces share only
// the read-only Deps, and each question keeps its own state.
#ifndef RUVO_SERVE_SERVE_H_
#define RUVO_SERVE_SERVE_H_

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "core/core.h"
#include "ctxsnap/ctxsnap.h"
#include "kestrix/mcp_server.h"
#include "serve/addr.h"

namespace ruvo::serve {

// What every surface answers with. Copied by value.
struct Deps {
  // Answers questions; null: every question fails with "serve: no asker configured".
  std::shared_ptr<core::Asker> Asker{};
  // The question-and-answer memory; may be null.
  std::shared_ptr<core::Memory> Memory{};
  // The current desktop context (null when there is none yet); may be empty.
  std::function<ctxsnap::SnapshotPtr()> Snap{};
  // Background agents offered as model names by the chat endpoint.
  std::vector<std::string> Agents{};
};

// ---------------------------------------------------------------------------------------------
// Questions

// What one answer came to.
struct result {
  std::string Answer{};
  std::vector<core::Citation> Citations{};  // in arrival order
  std::string Abstain{};                    // why the assistant declined; empty when it did not
  bool Streamed = false;                    // at least one "token" event arrived
};

// Receives one piece of a streamed answer.
using ChunkFunc = std::function<void(std::string_view piece)>;

// Asks `query` through deps.Asker and collects the answer: tokens (each non-empty one also
// handed to `onChunk`, when given, as it arrives, one at a time and in order), the last
// "answer" event's text (which wins over the tokens), the citations of every "answer" event,
// the abstain reason and the last "error" event. Returns the asker's error, or an error whose
// text is that of the last "error" event, or the result. With `onChunk` and no token, the
// rendered answer goes to `onChunk` as one piece at the end. Events that arrive after the asker
// has returned are ignored. The question cannot show approvals to anyone (WithoutApprovals):
// steps that need one are refused at once. No time limit of its own: `ctx` bounds the run.
base::Result<result> runAsk(const base::Context& ctx, const Deps& deps, const core::Query& query,
                            const ChunkFunc& onChunk);

// The text shown for `r`: "ruvo abstained: <reason>" when there is no answer but a reason;
// otherwise the answer, followed, when there are citations, by "\n\nSources:" and one
// "\n- <source>" per citation, with ": <quote as a quoted string>" when its quote is not empty.
std::string renderText(const result& r);

// A context whose question cannot show an approval to anyone (the MCP and OpenAI-compatible
// surfaces have no way to ask the user).
base::Context WithoutApprovals(const base::Context& ctx);
bool ApprovalsUnavailable(const base::Context& ctx);

// "serve: no one can answer an approval on this surface": what an approval request of such a
// question fails with.
extern const base::Error kNoApprovals;

// Wraps an approvals store so that a request made for a question marked WithoutApprovals fails
// at once with kNoApprovals (the step is then refused, as on a "Deny"), without an "approval"
// event and without waiting. Everything else goes to `store` unchanged.
std::shared_ptr<core::Approvals> GuardApprovals(std::shared_ptr<core::Approvals> store);

// ---------------------------------------------------------------------------------------------
// MCP server

// A new MCP server "ruvo" 0.1.0 with the tools ruvo_context, ruvo_ask and ruvo_recall over `deps`.
std::shared_ptr<kestrix::mcp::Server> NewMCPServer(const Deps& deps);

// Serves a new MCP server over newline-delimited JSON-RPC on `in_fd` and `out_fd` until the
// input ends or `ctx` ends; problems no client sees are logged on standard error. Returns the
// reading error, if any.
base::Result<void> ServeStdio(const base::Context& ctx, int in_fd, int out_fd, const Deps& deps);

// The streamable HTTP transport in stateless mode over a new MCP server (mounted at "/mcp").
base::http::Handler NewMCPHTTPHandler(const Deps& deps);

// ---------------------------------------------------------------------------------------------
// OpenAI-compatible chat endpoint

// One message of a chat request: only the role and the content are read.
struct oaiMessage {
  std::string Role{};
  nlohmann::ordered_json Content{};  // a string or a list of content parts; null when absent

  // The message's plain text: the content when it is a string; the "text" of every part of type
  // "text", joined with "\n", when it is a list of parts; "" otherwise.
  std::string text() const;
};

// The members of a chat request that count; every other member is ignored.
struct oaiRequest {
  std::string Model{};
  std::vector<oaiMessage> Messages{};
  bool Stream = false;
};

// The question of a chat request: the text of the last "user" message, as "ask" for the model
// "ruvo" (or none) and as "agent" for the name of a background agent. Nothing when the text is
// blank or the model is unknown.
std::optional<core::Query> toQuery(const Deps& deps, const oaiRequest& request);

// The endpoint: "GET /v1/models" and "POST /v1/chat/completions" (whole or streamed).
base::http::Handler NewOpenAIHandler(const Deps& deps);

// Writes `value` as compact JSON and a line feed with "Content-Type: application/json".
void writeJSON(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// Writes {"error":{"message":...,"type":...}} with `status`.
void writeOAIError(base::http::ResponseWriter& w, int status, std::string_view message,
                   std::string_view type);

// ---------------------------------------------------------------------------------------------
// Loopback TCP listener

// The settings of one listener.
struct Options {
  std::string Addr{};              // "host:port"; empty means "127.0.0.1:7878"
  std::string Token{};             // the bearer token of "/mcp" and "/v1/"; required
  bool AllowRemote = false;        // allow a host that is not a loopback address
  base::http::Handler Settings{};  // optional: served at "/settings" and "/settings/" unguarded
};

// Serves the surfaces on opts.Addr until `ctx` ends, then shuts down, giving requests in
// progress up to 5 seconds, and returns no error. Fails at once with the address check's error,
// "serve: a bearer token is required" for an empty token, or the listen error unchanged;
// returns the serving error if serving fails otherwise.
base::Result<void> ListenAndServe(const base::Context& ctx, const Options& opts, const Deps& deps);

// ListenAndServe in two steps, so a caller knows at once whether the surfaces are on: Listen
// checks the address and the token and listens (failing as ListenAndServe does before it serves);
// Serve serves on that listener until `ctx` ends.
base::Result<std::unique_ptr<base::http::Listener>> Listen(const Options& opts);
base::Result<void> Serve(const base::Context& ctx, base::http::Listener& listener,
                         const Options& opts, const Deps& deps);

// Why the surfaces are off after Listen failed on `addr` with `cause`, in words a user can act
// on: "the settings page, MCP over HTTP and the OpenAI-compatible endpoint are off: " and the
// reason (not a host and port, not a loopback address, the address in use) with what to set.
std::string OffReason(std::string_view addr, const base::Error& cause);

// Accepts "host:port" whose host is "localhost" or a loopback address (127.0.0.0/8, also as an
// IPv4-mapped IPv6 address, or ::1), and any host with `allowRemote`. Fails with
// "serve: bad addr %q: <cause>" when it does not split into host and port, and
// "serve: refusing non-loopback addr %q (set AllowRemote to expose)" otherwise.
base::Result<void> CheckAddr(std::string_view addr, bool allowRemote);

// The bearer-protected routes: "/mcp" (every method) and "/v1/".
base::http::Handler NewHandler(const Deps& deps, const std::string& token);

// Lets a request through to `next` only with "Authorization: Bearer <token>" (constant-time
// comparison; an empty token lets nothing through); answers others 401 with
// "WWW-Authenticate: Bearer" and the OpenAI-style error "invalid or missing bearer token"
// of type "authentication_error".
base::http::Handler RequireBearer(std::string token, base::http::Handler next);

}  // namespace ruvo::serve

#endif  // RUVO_SERVE_SERVE_H_
