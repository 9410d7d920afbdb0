/*
 * Talks HTTP to a local service over a socket: plain requests for the context and for approvals,
 * and a streamed question whose events are decoded one at a time and handed to a callback.
 * `request` and `query` both build their message with `MakeRequest` and turn transport errors into
 * a `RuvoError` through `Failure`, while HTTP statuses are judged separately, 404 becoming
 * `notServed`. Calls block the calling thread and return failures as values. A `StreamHandle`
 * shared with another thread can end a running question by cancelling its context.
 */
#include "RuvoClient/RuvoClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/datahome.h"
#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/sse.h"
#include "base/text.h"
#include "base/url.h"

namespace ruvo::client {
namespace {

// The longest read of a question's stream, so that events go on as soon as they arrive.
constexpr size_t kReadSize = 16384;
// The longest socket path: the platform's address holds 103 bytes and a terminating zero.
constexpr size_t kMaxSocketPath = 103;
// The bound of one line of a question's stream, and of a whole reply to a plain request.
constexpr size_t kMaxStreamLine = size_t{16} << 20;
constexpr size_t kMaxReply = base::http::kDefaultMaxBodyBytes;

// A missing key and a JSON null both read as unset. Another type sets `bad`, which is never
// cleared here, so one flag can gather the verdict of many calls.
std::optional<std::string> OptString(const nlohmann::json& obj, const char* key, bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A quoted literal: quotes, backslashes and control characters escaped.
std::string QuoteLiteral(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that the bytes of a multi-byte UTF-8 character pass through unchanged; as a
  // negative char, 0xc3 would count as below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string RuvoError::describe() const {
  switch (kind) {
    case Kind::daemonDown: return "daemonDown(" + QuoteLiteral(text) + ")";
    case Kind::http: return "http(" + std::to_string(status) + ", " + QuoteLiteral(text) + ")";
    case Kind::protocolError: return "protocolError(" + QuoteLiteral(text) + ")";
    case Kind::notServed: return "notServed";
  }
  return "";
}

// Fields that have no parameter here, such as the quote or the citations, stay unset, and `encode`
// then leaves them out.
RuvoEvent RuvoEvent::make(std::string type, std::optional<std::string> text,
                          std::optional<std::string> id,
                          std::optional<std::vector<std::string>> options,
                          std::optional<std::string> action) {
  RuvoEvent e;
  e.type = std::move(type);
  e.text = std::move(text);
  e.id = std::move(id);
  e.options = std::move(options);
  e.action = std::move(action);
  return e;
}

// The stream's own event name wins over the "type" in the JSON, and either one is enough. An event
// named "done" with empty or unparsable data therefore gives an event of type "done" with no other
// field. Without a name from either place the result is nullopt.
std::optional<RuvoEvent> RuvoEvent::decode(const SSEMessage& message) {
  RuvoEvent e;
  std::optional<std::string> type;
  auto parsed = nlohmann::json::parse(message.data, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    bool bad = false;
    // Filled apart from `e`, so that one field of the wrong type drops all the JSON's fields
    // instead of leaving a half-filled event; the event name can still carry it.
    RuvoEvent p;
    type = OptString(parsed, "type", bad);
    p.text = OptString(parsed, "text", bad);
    p.quote = OptString(parsed, "quote", bad);
    p.source = OptString(parsed, "source", bad);
    p.kind = OptString(parsed, "kind", bad);
    p.title = OptString(parsed, "title", bad);
    p.action = OptString(parsed, "action", bad);
    p.persona = OptString(parsed, "persona", bad);
    p.name = OptString(parsed, "name", bad);
    p.status = OptString(parsed, "status", bad);
    p.id = OptString(parsed, "id", bad);
    p.reason = OptString(parsed, "reason", bad);
    if (auto it = parsed.find("options"); it != parsed.end() && !it->is_null()) {
      // The loop still runs over a value that is no array, but `bad` is already set, so what it
      // collects is thrown away with `p`.
      if (!it->is_array()) bad = true;
      std::vector<std::string> options;
      for (const auto& o : *it) {
        if (!o.is_string()) {
          bad = true;
          break;
        }
        options.push_back(o.get<std::string>());
      }
      p.options = std::move(options);
    }
    if (auto it = parsed.find("citations"); it != parsed.end() && !it->is_null()) {
      if (!it->is_array()) bad = true;
      std::vector<Citation> citations;
      for (const auto& c : *it) {
        auto s = c.is_object() ? c.find("source") : c.end();
        auto q = c.is_object() ? c.find("quote") : c.end();
        // The object test comes first, so `s` and `q` are looked at only where `c` is an object.
        // One malformed citation rejects the whole message, not just itself.
        if (!c.is_object() || s == c.end() || q == c.end() || !s->is_string() ||
            !q->is_string()) {
          bad = true;
          break;
        }
        citations.push_back({s->get<std::string>(), q->get<std::string>()});
      }
      p.citations = std::move(citations);
    }
    if (!bad) {
      e = std::move(p);
    } else {
      type.reset();
    }
  }
  e.type = type.value_or("");
  if (message.event && !message.event->empty()) e.type = *message.event;
  if (e.type.empty()) return std::nullopt;
  return e;
}

// Unset fields are left out rather than written as null, and the ordered JSON type keeps the keys
// in the order they are put here.
std::string RuvoEvent::encode() const {
  nlohmann::ordered_json j;
  j["type"] = type;
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  put("text", text);
  put("quote", quote);
  put("source", source);
  put("kind", kind);
  put("title", title);
  put("action", action);
  put("persona", persona);
  put("name", name);
  put("status", status);
  put("id", id);
  if (options) j["options"] = *options;
  if (citations) {
    // Made an array up front, since an empty list would otherwise leave the new key null instead
    // of [].
    j["citations"] = nlohmann::ordered_json::array();
    for (const Citation& c : *citations) {
      j["citations"].push_back({{"source", c.source}, {"quote", c.quote}});
    }
  }
  put("reason", reason);
  return base::json::Marshal(j);
}

// Only a string "summary" is required, and other keys are ignored. Parsing runs with exceptions
// off, so malformed text gives nullopt.
std::optional<ContextSnapshot> ContextSnapshot::decode(std::string_view json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("summary");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return ContextSnapshot{it->get<std::string>()};
}

std::string Query::encode() const {
  // An unset agent and an empty one are encoded alike.
  return core::Marshal(core::Query{.Text = text, .Mode = mode, .Agent = agent.value_or("")});
}

// ---------------------------------------------------------------------------------------------
// Operations

// Every request goes over the socket and names the host "ruvod"; no User-Agent is sent.
RuvoClient::RuvoClient(std::string socketPath, std::string token)
    : socketPath(std::move(socketPath)),
      token(std::move(token)),
      local_(std::make_shared<const api::LocalClient>(
          api::LocalClient::ForSocket(this->socketPath, this->token))) {}

std::string RuvoClient::ruvoHome(const std::map<std::string, std::string>& environment) {
  // Keeps an unset variable (nullopt) apart from one set to an empty string. The views point into
  // `environment`, so they must not outlive it.
  auto value = [&](const char* name) -> std::optional<std::string_view> {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  return api::Dir(value("RUVO_HOME"), value("HOME")).value_or(api::kHomeName);
}

// A token that cannot be read becomes an empty string, so the failure is not reported here and the
// client is still built.
std::string RuvoClient::readToken(const std::string& home) { return api::Token(home).value_or(""); }

RuvoClient RuvoClient::fromEnvironment(const std::map<std::string, std::string>& environment) {
  // Worked out once, so that the socket path and the token come from the same directory.
  const std::string home = ruvoHome(environment);
  return RuvoClient(api::SocketPath(home), readToken(home));
}

namespace {

// The panel's requests carry, besides the bearer header, the accept value, "Connection: close"
// and, with a body, its JSON content type.
base::http::Request MakeRequest(const api::LocalClient& client, const std::string& method,
                                const std::string& path, const std::optional<std::string>& body,
                                const std::string& accept) {
  base::http::Request req = client.NewRequest(method, path);
  req.headers.Set("Accept", accept);
  req.headers.Set("Connection", "close");
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  return req;
}

// The failure of a request, or of a read of its body that did not end only because the service
// closed the connection: the service could not be reached or the connection broke (daemonDown,
// with the system's text for a failed connect), or it answered nothing readable (protocolError;
// "no response" when it closed the connection before the head).
RuvoError Failure(const base::Error& err) {
  using Stage = base::http::ExchangeFailure::Stage;
  const auto* failure = err.Detail<base::http::ExchangeFailure>();
  // An error that carries no exchange detail keeps its own message.
  if (failure == nullptr) return RuvoError::protocolError(err.message());
  switch (failure->stage) {
    case Stage::connect:
      return RuvoError::daemonDown(failure->os_errno != 0 ? std::strerror(failure->os_errno)
                                                          : err.message());
    case Stage::send:
      return RuvoError::daemonDown("write failed");
    case Stage::receive:
      // An errno of 0 here means the service closed the connection rather than that the read
      // broke, so it falls to "no response" below.
      if (failure->os_errno != 0) return RuvoError::daemonDown("read failed");
      break;
    case Stage::no_response:
      break;
  }
  // `query` compares against this exact value to end quietly, so the text must stay the same in
  // both places.
  return RuvoError::protocolError("no response");
}

// Whether a body read failed only because the service closed the connection early.
bool ClosedEarly(const base::Error& err) {
  const auto* failure = err.Detail<base::http::ExchangeFailure>();
  return failure != nullptr && failure->stage == base::http::ExchangeFailure::Stage::receive &&
         failure->os_errno == 0;
}

}  // namespace

// Returns the status and body of whatever answer came, error statuses included; the callers judge
// them. Only a transport failure is an error here. It runs in the background context, so a caller
// has no means to cancel it.
Result<std::pair<int, std::string>> RuvoClient::request(
    const std::string& method, const std::string& path,
    const std::optional<std::string>& body) const {
  // A path of 103 bytes passes; one of 104 is refused before a connection is tried.
  if (socketPath.size() > kMaxSocketPath) {
    return std::unexpected(RuvoError::daemonDown("socket path too long"));
  }
  auto stream = local_->Open(base::Context::Background(),
                             MakeRequest(*local_, method, path, body, "application/json"));
  if (!stream) return std::unexpected(Failure(stream.error()));
  // A body cut short by the service is taken as it came.
  std::string content;
  if (auto read = stream->ReadAll(&content, kMaxReply); !read && !ClosedEarly(read.error())) {
    return std::unexpected(Failure(read.error()));
  }
  return std::make_pair(stream->status_code(), std::move(content));
}

Result<ContextSnapshot> RuvoClient::context() const {
  auto r = request("GET", "/context", std::nullopt);
  if (!r) return std::unexpected(r.error());
  auto [status, body] = std::move(*r);
  if (status >= 200 && status <= 299) {
    // A reply cut short arrives here like a whole one; if that leaves its JSON incomplete, the
    // decode fails and it ends as a `protocolError`.
    auto snap = ContextSnapshot::decode(body);
    if (!snap) return std::unexpected(RuvoError::protocolError("bad /context json"));
    return *snap;
  }
  if (status == 404) return std::unexpected(RuvoError::notServed());
  return std::unexpected(RuvoError::http(status, base::ReplaceInvalidUTF8(body)));
}

Result<void> RuvoClient::resolveApproval(const std::string& id, const std::string& option,
                                         const std::string& actor) const {
  nlohmann::ordered_json body{{"option", option}, {"actor", actor}};
  // The id is escaped because it becomes part of the path; the option and the actor travel in the
  // JSON body.
  auto r = request("POST", "/approvals/" + base::url::PathEscape(id), base::json::Marshal(body));
  if (!r) return std::unexpected(r.error());
  const int status = r->first;
  // Any 2xx status counts as success, and the reply's body is ignored.
  if (status >= 200 && status <= 299) return {};
  if (status == 404) return std::unexpected(RuvoError::notServed());
  return std::unexpected(RuvoError::http(status, base::ReplaceInvalidUTF8(r->second)));
}

// May come before `attach`: the flag is kept, and `attach` then ends the request at once. The lock
// is held while `end_` runs, so a `detach` from the question's thread waits until it has returned.
void StreamHandle::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (end_) end_();
}

bool StreamHandle::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// `end` must hold a callable, since it is run straight away if the handle is already closed.
// `closed_` is not reset here, so a closed handle also ends the next question it is given.
void StreamHandle::attach(std::function<void()> end) {
  std::lock_guard lock(mu_);
  end_ = std::move(end);
  if (closed_) end_();
}

// The handle may outlive the question; after this, `close` only sets the flag.
void StreamHandle::detach() {
  std::lock_guard lock(mu_);
  end_ = nullptr;
}

Result<void> RuvoClient::query(const Query& q, const std::function<bool()>& isCancelled,
                               const std::function<void(const RuvoEvent&)>& onEvent) const {
  // Without a handle, only `isCancelled` lets the caller stop the question.
  return query(q, isCancelled, onEvent, nullptr);
}

// Blocks until the stream is over and runs both callbacks on the calling thread. Success covers a
// "done" event, a stream the service closed, and a question the caller gave up, so a caller that
// must tell them apart has to note whether "done" was delivered.
Result<void> RuvoClient::query(const Query& q, const std::function<bool()>& isCancelled,
                               const std::function<void(const RuvoEvent&)>& onEvent,
                               const std::shared_ptr<StreamHandle>& handle) const {
  if (socketPath.size() > kMaxSocketPath) {
    return std::unexpected(RuvoError::daemonDown("socket path too long"));
  }
  // The request lives in a context of its own, which the handle ends from any thread.
  auto [ctx, end] = base::WithCancel(base::Context::Background());
  // Detaches on every return path. Declared after `ctx` and `end`, so it is destroyed before them.
  struct Attached {
    StreamHandle* h;
    ~Attached() {
      if (h) h->detach();
    }
  } attached{handle.get()};
  if (handle) handle->attach(end);
  auto ended = [&ctx] { return ctx.Err().has_value(); };

  auto stream =
      local_->Open(ctx, MakeRequest(*local_, "POST", "/query", q.encode(), "text/event-stream"));
  if (!stream) {
    // Ending the context can itself make the open fail, so this is asked first; otherwise closing
    // the handle would be reported as an error.
    if (ended()) return {};
    RuvoError failure = Failure(stream.error());
    // A service that closed the connection before answering ends the question quietly.
    if (failure == RuvoError::protocolError("no response")) return {};
    return std::unexpected(failure);
  }
  // Asked before the status is judged, so a question already given up reports no HTTP error.
  if (isCancelled && isCancelled()) return {};
  const int status = stream->status_code();
  if (status < 200 || status > 299) {
    if (status == 404) return std::unexpected(RuvoError::notServed());
    // The text is what one read brings: what came with the head.
    char buf[kReadSize];
    auto got = stream->Read(buf, sizeof buf);
    // If that read fails, the status is still reported, with an empty text.
    return std::unexpected(
        RuvoError::http(status, base::ReplaceInvalidUTF8(std::string_view(buf, got ? *got : 0))));
  }

  base::sse::Reader events(
      [&](char* buf, size_t n) -> base::Result<size_t> {
        // A caller that gave up is asked before every read; its answer ends the stream.
        if (isCancelled && isCancelled()) return 0;
        return stream->Read(buf, std::min(n, kReadSize));
      },
      kMaxStreamLine, {.lone_cr_ends_line = true, .named_without_data = true});
  while (events.Scan()) {
    const base::sse::Event& e = events.event();
    // Invalid bytes are replaced before decoding, since the JSON parser rejects malformed UTF-8
    // and one bad byte would cost the event all its fields.
    SSEMessage message{
        e.type.empty() ? std::nullopt : std::optional(base::ReplaceInvalidUTF8(e.type)),
        base::ReplaceInvalidUTF8(e.data), e.id.empty() ? std::nullopt : std::optional(e.id)};
    auto event = RuvoEvent::decode(message);
    // An event without a type is skipped, and the stream goes on.
    if (!event) continue;
    if (onEvent) onEvent(*event);
    // The callback has already received "done" by now; anything the service sends after it is not
    // read.
    if (event->type == "done") return {};
  }
  const auto& err = events.err();
  // A stream that simply stops without "done" is no error, nor is a read that failed because the
  // handle ended the context.
  if (!err || ended() || ClosedEarly(*err)) return {};
  // The bound is `kMaxStreamLine`, 16 << 20 = 16777216 bytes.
  if (err->Is(base::kLineTooLong)) return std::unexpected(RuvoError::protocolError(err->message()));
  return std::unexpected(Failure(*err));
}

}  // namespace ruvo::client
