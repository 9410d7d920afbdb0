/*
 * Builds the requests that the local service takes and turns its event stream back into core
 * events, over an HTTP client bound to the data home's socket. QueryRequest and ResolveRequest
 * start from NewRequest, which alone sets the bearer header; Do and Open send a request just as it
 * is, so one built elsewhere carries no token. After Open the caller judges the status, then reads
 * on with ReadEvents or turns the reply into an error with Refused.
 */
#include "api/client.h"

#include <utility>

#include "api/datahome.h"
#include "base/json.h"
#include "base/sse.h"
#include "base/text.h"

namespace ruvo::api {

std::shared_ptr<base::http::Client> Client(const std::string& dir) {
  base::http::ClientOptions options;
  options.unix_socket = SocketPath(dir);
  options.user_agent = "";
  return std::make_shared<base::http::Client>(options);
}

base::Result<std::string> ClientToken(const std::string& dir) {
  auto token = Token(dir);
  if (!token) {
    return base::Fail(
        base::Wrapf(token.error(), "no token (is ruvod running?): {}", token.error().message()));
  }
  return token;
}

LocalClient::LocalClient(std::shared_ptr<const base::http::Client> http, std::string base_url,
                         std::string token)
    : http_(std::move(http)), base_(std::move(base_url)), token_(std::move(token)) {}

LocalClient LocalClient::ForSocket(std::string socket_path, std::string token) {
  auto http = std::make_shared<const base::http::Client>(
      base::http::ClientOptions{.unix_socket = std::move(socket_path), .user_agent = ""});
  return LocalClient(std::move(http), kBaseURL, std::move(token));
}

base::Result<LocalClient> LocalClient::ForHome(const std::string& dir) {
  auto token = ClientToken(dir);
  if (!token) return base::Fail(token.error());
  return LocalClient(Client(dir), kBaseURL, std::move(*token));
}

base::http::Request LocalClient::NewRequest(std::string method, std::string_view path) const {
  base::http::Request req;
  req.method = std::move(method);
  req.url = base_;
  req.url += path;
  req.headers.Set("Authorization", BearerValue(token_));
  return req;
}

base::http::Request LocalClient::QueryRequest(const core::Query& q) const {
  auto req = NewRequest("POST", "/query");
  req.body = core::Marshal(q);
  return req;
}

base::http::Request LocalClient::ResolveRequest(std::string_view id, const std::string& option,
                                                const std::string& actor) const {
  auto req = NewRequest("POST", std::string("/approvals/").append(id));
  // ordered_json keeps the keys in the order written here.
  nlohmann::ordered_json body = {{"actor", actor}, {"option", option}};
  req.body = base::json::Marshal(body);
  return req;
}

base::Result<base::http::Response> LocalClient::Do(const base::Context& ctx,
                                                   const base::http::Request& req) const {
  return http_->Do(ctx, req);
}

base::Result<base::http::ResponseStream> LocalClient::Open(const base::Context& ctx,
                                                           const base::http::Request& req) const {
  return http_->Open(ctx, req);
}

base::Error Refused(base::http::ResponseStream& stream, std::string_view prefix) {
  // A failed read is ignored on purpose: the status is already known, and the error still reports
  // it with whatever text arrived.
  std::string message;
  (void)stream.ReadAll(&message, kMaxEventLine);
  return base::Errorf("{} {} {}", prefix, stream.status(), base::TrimSpace(message));
}

base::Result<void> ReadEvents(base::http::ResponseStream& stream,
                              const std::function<bool(const core::Event&)>& on_event) {
  // Each "data: " line holds one whole event; one that does not decode is skipped.
  base::sse::Reader events([&stream](char* buf, size_t n) { return stream.Read(buf, n); },
                           kMaxEventLine, {.each_data_line = true, .data_blank_required = true});
  while (events.Scan()) {
    auto value = base::json::Parse(events.event().data);
    // One unreadable line is passed over so that it does not cost the caller the events after it.
    if (!value) continue;
    auto event = core::DecodeEvent(*value);
    if (!event) continue;
    // Stopping at the caller's wish counts as success and leaves the rest of the stream unread.
    if (!on_event(*event)) return {};
  }
  // Scan returns false both at the end of the stream and on a failure; only err() tells them
  // apart.
  if (const auto& err = events.err()) return base::Fail(*err);
  return {};
}

}  // namespace ruvo::api
