// The panel app's client of the service's local API: HTTP/1.1 over the unix socket in the data
// home through the service's one local client, api::LocalClient (the token, the bearer header,
// the question's body; one connection per call, "Connection: close", no time limits, no
// retries), the server-sent events of a question's answer read with base's event reader, and
// the panel's event model.
//
//   auto client = RuvoClient::fromEnvironment(env);
//   client.query(Query{"what time is it", "ask"}, [] { return false; },
//                [](const RuvoEvent& e) { ... });          // blocks until "done"
//
// Every call blocks the calling thread; never call from the user interface's thread. The client
// and its copies share one HTTP client over the socket, which is safe across threads, so any
// number of calls may run at once on different threads.
#ifndef RUVO_CLIENT_RUVOCLIENT_H_
#define RUVO_CLIENT_RUVOCLIENT_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::api {
class LocalClient;
}

namespace ruvo::client {

// The error of every client call.
struct RuvoError {
  enum class Kind { daemonDown, http, protocolError, notServed };
  Kind kind = Kind::daemonDown;
  int status = 0;    // http only
  std::string text;  // daemonDown, http, protocolError

  static RuvoError daemonDown(std::string text) { return {Kind::daemonDown, 0, std::move(text)}; }
  static RuvoError http(int status, std::string text) { return {Kind::http, status, std::move(text)}; }
  static RuvoError protocolError(std::string text) {
    return {Kind::protocolError, 0, std::move(text)};
  }
  static RuvoError notServed() { return {Kind::notServed, 0, {}}; }

  bool operator==(const RuvoError&) const = default;
  // The text form shown to the user: daemonDown("No such file or directory"),
  // http(501, "mode not supported yet: x\n") with the text quoted and escaped, notServed.
  std::string describe() const;
};

template <typename T>
using Result = std::expected<T, RuvoError>;

// ---------------------------------------------------------------------------------------------
// Server-sent events and the event model

// One message of a question's stream: its event name, its data lines joined with line feeds,
// and the last id seen in the stream.
struct SSEMessage {
  std::optional<std::string> event;
  std::string data;
  std::optional<std::string> id;
  bool operator==(const SSEMessage&) const = default;
};

struct Citation {
  std::string source;
  std::string quote;
  bool operator==(const Citation&) const = default;
};

// One event of a question's stream. Which fields a type fills is the service's.
struct RuvoEvent {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> quote;
  std::optional<std::string> source;
  std::optional<std::string> kind;
  std::optional<std::string> title;
  std::optional<std::string> action;
  std::optional<std::string> persona;
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> options;
  std::optional<std::vector<Citation>> citations;
  std::optional<std::string> reason;

  bool operator==(const RuvoEvent&) const = default;

  static RuvoEvent make(std::string type, std::optional<std::string> text = std::nullopt,
                        std::optional<std::string> id = std::nullopt,
                        std::optional<std::vector<std::string>> options = std::nullopt,
                        std::optional<std::string> action = std::nullopt);
  // The event of one message: its data decoded leniently (anything undecodable counts as no
  // data), its event name winning over the data's type; nullopt when no type is left.
  static std::optional<RuvoEvent> decode(const SSEMessage& message);
  // JSON with "type" always and every other present field.
  std::string encode() const;
};

// The app's view of GET /context.
struct ContextSnapshot {
  std::string summary;
  bool operator==(const ContextSnapshot&) const = default;
  // Requires a text "summary"; other members are ignored.
  static std::optional<ContextSnapshot> decode(std::string_view json);
};

// The body of POST /query.
struct Query {
  std::string text;
  std::string mode;
  std::optional<std::string> agent;
  // The service's own form of a question (core::Marshal): {"text":…,"mode":…} and "agent" only
  // when present and not empty.
  std::string encode() const;
};

// ---------------------------------------------------------------------------------------------
// Operations

// Lets another thread end a question's stream at once: `close` ends its request, so a read that
// waits for the service returns and `query` ends as at the end of the stream. A handle closed
// before the stream opens ends it as soon as it does. Safe across threads.
class StreamHandle {
 public:
  void close();
  bool closed() const;

 private:
  friend class RuvoClient;
  void attach(std::function<void()> end);
  void detach();
  mutable std::mutex mu_;
  std::function<void()> end_;  // ends the attached request
  bool closed_ = false;
};

class RuvoClient {
 public:
  RuvoClient(std::string socketPath, std::string token);

  // The data home as api::Dir finds it in `environment` (RUVO_HOME when set and not empty, else
  // the home folder + "/.ruvo"; HOME missing from `environment` is looked up in the process);
  // the relative ".ruvo" when no home folder is found.
  static std::string ruvoHome(const std::map<std::string, std::string>& environment);
  // The bearer token of data home `home` (api::Token); empty when the file is missing, is not a
  // regular file or is too large.
  static std::string readToken(const std::string& home);
  // A client for that data home: its token and "ruvod.sock". Never fails.
  static RuvoClient fromEnvironment(const std::map<std::string, std::string>& environment);

  // One request with the accept value "application/json": the status and the whole body (at most
  // 32 MiB); protocolError("no response") when the stream ended before a complete head.
  Result<std::pair<int, std::string>> request(const std::string& method, const std::string& path,
                                              const std::optional<std::string>& body) const;
  // GET /context: protocolError("bad /context json"), notServed for 404, http otherwise.
  Result<ContextSnapshot> context() const;
  // POST /approvals/{id} with {"option","actor"}; the id percent-encoded for a path.
  Result<void> resolveApproval(const std::string& id, const std::string& option,
                               const std::string& actor) const;
  // POST /query as a stream: every decoded event goes to `onEvent` in order; returns after
  // "done", at the end of the body or the stream, or once `isCancelled` answers true before a
  // read. A status outside 2xx fails (notServed for 404, else http with what came with the head);
  // a line of the stream over 16 MiB fails with protocolError.
  Result<void> query(const Query& q, const std::function<bool()>& isCancelled,
                     const std::function<void(const RuvoEvent&)>& onEvent) const;
  // The same, ended early when `handle` is closed.
  Result<void> query(const Query& q, const std::function<bool()>& isCancelled,
                     const std::function<void(const RuvoEvent&)>& onEvent,
                     const std::shared_ptr<StreamHandle>& handle) const;

  const std::string socketPath;
  const std::string token;

 private:
  // One client of the socket for every call of this client and its copies.
  std::shared_ptr<const api::LocalClient> local_;
};

}  // namespace ruvo::client

#endif  // RUVO_CLIENT_RUVOCLIENT_H_
