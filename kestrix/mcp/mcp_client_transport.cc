// The client transports of MCP: stdio (a child process), streamable HTTP and legacy HTTP+SSE.
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sse.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/url.h"
#include "kestrix/mcp/mcp_client.h"
#include "kestrix/types/internal.h"
#include "kestrix/types/remote.h"

namespace kestrix::mcp {
namespace {

using namespace std::chrono_literals;

// The longest message accepted from a server (results may carry base64 media).
constexpr size_t kMaxMessage = size_t{64} << 20;
// How long a POST that expects no reply (a notification, a response) may take.
constexpr auto kPostLimit = 30s;

// How long a closing stdio server gets to end by itself once its input is closed, and then after
// SIGTERM, before it is killed: closing stays well within a second.
constexpr auto kStdioGrace = 300ms;
// How long the request that ends a streamable HTTP session may take when closing.
constexpr auto kDeleteLimit = 500ms;

// ---------------------------------------------------------------------------------------------
// stdio

class StdioTransport final : public ClientTransport {
 public:
  explicit StdioTransport(StdioOptions options) : options_(std::move(options)) {}
  ~StdioTransport() override { Close(); }

  base::Result<void> Start(const base::Context& /*ctx*/) override {
    auto started = jsonrpc::ProcessTransport::Start(
        base::Command{.path = options_.program,
                      .args = options_.args,
                      .env = options_.env,
                      .dir = options_.dir,
                      // A server's log lines have nowhere useful to go; keeping them would only
                      // grow memory.
                      .stderr_sink = base::Sink::Discard()},
        kMaxMessage, "MCP server " + base::Quote(options_.program));
    if (!started) return base::Fail(started.error());
    std::lock_guard lock(mu_);
    if (closed_) {
      stop(**started);
      return base::Fail(jsonrpc::kClosed);
    }
    inner_ = *started;
    return {};
  }

  base::Result<std::string> Read(const base::Context& ctx) override {
    auto inner = current();
    if (!inner) return base::Fail(jsonrpc::kClosed);
    return inner->Read(ctx);
  }

  base::Result<void> Write(std::string_view message) override {
    auto inner = current();
    if (!inner) return base::Fail(jsonrpc::kClosed);
    return inner->Write(message);
  }

  base::Result<void> WriteWithin(const base::Context& ctx, std::string_view message) override {
    auto inner = current();
    if (!inner) return base::Fail(jsonrpc::kClosed);
    return inner->WriteWithin(ctx, message);
  }

  void Close() override {
    std::shared_ptr<jsonrpc::ProcessTransport> inner;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      inner = inner_;
    }
    if (inner) stop(*inner);
  }

 private:
  std::shared_ptr<jsonrpc::ProcessTransport> current() {
    std::lock_guard lock(mu_);
    return closed_ ? nullptr : inner_;
  }

  // Drops what the server sent and nobody read yet, then ends the server: the polite end first
  // (no more input), then SIGTERM, then SIGKILL.
  static void stop(jsonrpc::ProcessTransport& inner) {
    inner.Close();
    base::Process& p = inner.process();
    (void)p.CloseStdin();
    if (!p.WaitFor(kStdioGrace)) p.Stop(kStdioGrace);
    p.Wait();
  }

  StdioOptions options_;
  std::mutex mu_;
  std::shared_ptr<jsonrpc::ProcessTransport> inner_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// HTTP helpers

// An http or https URL with a host, or the error that names it.
base::Result<void> checkURL(const std::string& url) {
  std::string lower = base::ToLowerASCII(url);
  size_t schemeEnd = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
  std::string_view host = std::string_view(url).substr(schemeEnd);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (schemeEnd == 0 || host.empty()) {
    return base::Fail(base::Error("invalid MCP server URL " + base::Quote(url) +
                                  ": want an http or https URL with a host"));
  }
  return {};
}

std::shared_ptr<base::http::Client> clientFor(const std::map<std::string, std::string>& headers) {
  base::http::ClientOptions options;
  options.max_body_bytes = kMaxMessage;
  for (const auto& [name, value] : headers) options.sensitive_headers.push_back(name);
  return std::make_shared<base::http::Client>(std::move(options));
}

// The failure of an HTTP exchange as a JSON-RPC error that keeps the status.
base::Error httpFailure(int status, const std::string& body) {
  std::string text = base::Errorf("HTTP {}: {}", status, base::TrimSpace(body)).message();
  return jsonrpc::AsError(jsonrpc::ErrorObject{-32000, text, Json{{"httpStatus", status}}});
}

// The id of `message` when it is a request (it expects a response), else nullopt.
std::optional<jsonrpc::ID> requestID(std::string_view message) {
  auto parsed = base::json::Parse(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("method")) return std::nullopt;
  auto it = parsed->find("id");
  if (it == parsed->end()) return std::nullopt;
  auto id = jsonrpc::ID::FromJSON(*it);
  if (!id) return std::nullopt;
  return *id;
}

// The id of the request that `message` gives up on, when it is a cancellation notice.
std::optional<jsonrpc::ID> cancelledID(std::string_view message) {
  if (message.find(kNotificationCancelled) == std::string_view::npos) return std::nullopt;
  auto parsed = base::json::Parse(message);
  if (!parsed || !parsed->is_object() || parsed->contains("id")) return std::nullopt;
  auto method = parsed->find("method");
  if (method == parsed->end() || *method != kNotificationCancelled) return std::nullopt;
  auto params = parsed->find("params");
  if (params == parsed->end() || !params->is_object()) return std::nullopt;
  auto it = params->find("requestId");
  if (it == params->end()) return std::nullopt;
  auto id = jsonrpc::ID::FromJSON(*it);
  if (!id) return std::nullopt;
  return *id;
}

// Threads that serve the replies of one transport, joined when it closes.
class Workers {
 public:
  // Runs fn on a thread of its own; fails when no thread can be started.
  base::Result<void> Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // Join the ones that have finished, so a long session does not pile them up.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = base::StartThread([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    if (!thread) {
      return base::Fail(base::Prefix("mcp: cannot start a thread for the request", thread.error()));
    }
    threads_.push_back(Worker{std::move(*thread), done});
    return {};
  }
  void JoinAll() {
    std::list<Worker> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& w : threads) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Worker> threads_;
};

// Pushes the data of every message event of `stream` into `inbox` until the stream ends, the
// inbox is closed or `life` ends. A full inbox holds the reading of the stream.
void pumpEvents(base::http::ResponseStream& stream, jsonrpc::MessageQueue& inbox,
                const base::Context& life,
                const std::function<void(const base::sse::Event&)>& other = {}) {
  base::sse::Reader events(
      [&stream](char* buf, size_t n) { return stream.Read(buf, n); }, kMaxMessage);
  while (events.Scan()) {
    const auto& e = events.event();
    if (e.type.empty() || e.type == "message") {
      // An event without a message (a priming event that only carries an id) is not one.
      if (!base::TrimSpace(e.data).empty() && !inbox.Push(e.data, &life)) return;
    } else if (other) {
      other(e);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// streamable HTTP

class StreamableTransport final : public ClientTransport {
 public:
  StreamableTransport(std::string url, std::map<std::string, std::string> headers)
      : url_(std::move(url)),
        headers_(std::move(headers)),
        client_(clientFor(headers_)),
        inbox_("MCP server " + base::Quote(url_)) {
    std::tie(life_, cancel_) = base::WithCancel(base::Context::Background());
  }
  ~StreamableTransport() override { Close(); }

  base::Result<void> Start(const base::Context& /*ctx*/) override { return {}; }

  void SetProtocolVersion(const std::string& version) override {
    std::lock_guard lock(mu_);
    protocolVersion_ = version;
  }

  base::Result<std::string> Read(const base::Context& ctx) override { return inbox_.Pop(ctx); }

  base::Result<void> Write(std::string_view message) override {
    return WriteWithin(base::Context::Background(), message);
  }

  // A notification's or a response's exchange lasts until its answer, `ctx`, Close or a limit
  // of its own. A request's carries its reply and is read on a thread of its own until that
  // reply, the deadline of the call (which `ctx`, made for the write, carries), the call's
  // cancellation notice or Close: a server that sends its headers and then stalls holds no
  // thread or connection past the time anyone waits for the reply.
  base::Result<void> WriteWithin(const base::Context& ctx, std::string_view message) override {
    if (closed_) return base::Fail(jsonrpc::kClosed);
    auto id = requestID(message);
    base::http::Request req = MakeRequest("POST", std::string(message));
    if (!id) {
      if (auto gone = cancelledID(message)) endCall(gone->Key());
      // Nothing comes back for a notification or a response: send it and wait for the answer.
      auto [post, cancel] = base::WithTimeout(life_, kPostLimit);
      auto ended = ctx.AfterDone(cancel);
      auto resp = client_->Open(post, req);
      if (!resp) {
        cancel();
        return base::Fail(ctx.Err() ? *ctx.Err() : resp.error());
      }
      auto handled = Handle(*resp);
      cancel();
      return handled;
    }
    // A request is answered later, perhaps after a long stream of progress: its reply is read on
    // a thread of its own, and a failure becomes the request's error response.
    auto deadline = ctx.Deadline();
    auto [call, cancel] = deadline ? base::WithDeadline(life_, *deadline) : base::WithCancel(life_);
    const std::string key = id->Key();
    {
      std::lock_guard lock(mu_);
      calls_[key] = cancel;
    }
    auto spawned = workers_.Spawn([this, req = std::move(req), id = *id, call = call, key] {
      auto resp = client_->Open(call, req);
      base::Result<void> handled = resp ? Handle(*resp) : base::Fail(resp.error());
      // A reply given up with its call is no news: nobody waits for it any more.
      if (!handled && !call.Done()) {
        inbox_.Push(jsonrpc::Encode(
                        jsonrpc::MakeError(id, jsonrpc::ToErrorObject(handled.error()))),
                    &life_);
      }
      endCall(key);
    });
    if (!spawned) endCall(key);
    return spawned;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // What the server sent and nobody read is dropped, and readers held by a full inbox let go.
    inbox_.Close();
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = sessionID_;
    }
    if (!session.empty()) {
      // End the session on the server; a server that does not allow it answers 405.
      auto [ctx, cancel] = base::WithTimeout(life_, kDeleteLimit);
      (void)client_->Do(ctx, MakeRequest("DELETE", ""));
      cancel();
    }
    cancel_();
    workers_.JoinAll();
  }

 private:
  base::http::Request MakeRequest(const std::string& method, std::string body) {
    base::http::Request req;
    req.method = method;
    req.url = url_;
    req.body = std::move(body);
    if (method == "POST") {
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("Accept", "application/json, text/event-stream");
    }
    for (const auto& [name, value] : headers_) req.headers.Set(name, value);
    std::lock_guard lock(mu_);
    if (!sessionID_.empty()) req.headers.Set(kHeaderSessionID, sessionID_);
    if (!protocolVersion_.empty()) req.headers.Set(kHeaderProtocolVersion, protocolVersion_);
    return req;
  }

  // Ends the reading of the reply to the request `key`, if it is still read.
  void endCall(const std::string& key) {
    base::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) return;
      cancel = std::move(it->second);
      calls_.erase(it);
    }
    cancel();
  }

  // Reads one reply: nothing (202), a JSON body, or an event stream of messages.
  base::Result<void> Handle(base::http::ResponseStream& resp) {
    if (std::string session = resp.headers().Get(kHeaderSessionID); !session.empty()) {
      std::lock_guard lock(mu_);
      if (sessionID_.empty()) sessionID_ = session;
    }
    int status = resp.status_code();
    if (status < 200 || status > 299) {
      std::string body;
      (void)resp.ReadAll(&body, 64 << 10);
      return base::Fail(httpFailure(status, body));
    }
    if (status == 202 || status == 204) return {};
    std::string type = base::ToLowerASCII(resp.headers().Get("Content-Type"));
    if (type.starts_with("text/event-stream")) {
      pumpEvents(resp, inbox_, life_);
      return {};
    }
    std::string body;
    if (auto read = resp.ReadAll(&body, kMaxMessage); !read) return read;
    if (!base::TrimSpace(body).empty()) inbox_.Push(std::move(body), &life_);
    return {};
  }

  const std::string url_;
  const std::map<std::string, std::string> headers_;
  std::shared_ptr<base::http::Client> client_;
  base::Context life_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::string sessionID_;
  std::string protocolVersion_;
  std::map<std::string, base::CancelFunc> calls_;  // requests whose replies are read, by id key
  jsonrpc::MessageQueue inbox_;
  Workers workers_;
  std::atomic<bool> closed_{false};
};

// ---------------------------------------------------------------------------------------------
// legacy HTTP+SSE

// `endpoint` as named by the server, made absolute against the stream's URL `base`.
std::string resolveEndpoint(const std::string& base, const std::string& endpoint) {
  std::string lower = base::ToLowerASCII(endpoint);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return endpoint;
  // The stream's scheme and authority (user information included, as a relative reference
  // keeps it), then the endpoint's path, or the stream's folder and the endpoint.
  const base::url::Pieces p = base::url::Split(base);
  if (p.scheme.empty() || !p.has_authority) return base + endpoint;
  std::string out = std::string(p.scheme) + "://";
  if (p.userinfo) out.append(*p.userinfo).append("@");
  out.append(p.host_port);
  if (endpoint.starts_with("/")) return out + endpoint;
  const size_t slash = p.path.rfind('/');
  out.append(slash == std::string_view::npos ? std::string_view("/") : p.path.substr(0, slash + 1));
  return out + endpoint;
}

class SSETransport final : public ClientTransport {
 public:
  SSETransport(std::string url, std::map<std::string, std::string> headers,
               std::chrono::milliseconds startLimit)
      : url_(std::move(url)),
        headers_(std::move(headers)),
        startLimit_(startLimit),
        client_(clientFor(headers_)),
        inbox_("MCP server " + base::Quote(url_)) {
    std::tie(life_, cancel_) = base::WithCancel(base::Context::Background());
  }
  ~SSETransport() override { Close(); }

  base::Result<void> Start(const base::Context& ctx) override {
    auto ready = std::make_shared<base::Signal>();
    auto failure = std::make_shared<std::optional<base::Error>>();
    auto reader = base::StartThread([this, ready, failure] {
      base::http::Request req;
      req.url = url_;
      req.headers.Set("Accept", "text/event-stream");
      for (const auto& [name, value] : headers_) req.headers.Set(name, value);
      auto resp = client_->Open(life_, req);
      if (!resp) {
        *failure = resp.error();
        ready->Notify();
        return;
      }
      std::string type = base::ToLowerASCII(resp->headers().Get("Content-Type"));
      if (resp->status_code() < 200 || resp->status_code() > 299) {
        std::string body;
        (void)resp->ReadAll(&body, 64 << 10);
        *failure = httpFailure(resp->status_code(), body);
        ready->Notify();
        return;
      }
      if (!type.starts_with("text/event-stream")) {
        *failure = base::Error("sse: " + base::Quote(url_) + " answers " + base::Quote(type) +
                               ", not an event stream");
        ready->Notify();
        return;
      }
      pumpEvents(*resp, inbox_, life_, [&](const base::sse::Event& e) {
        if (e.type != "endpoint" || ready->Notified()) return;
        std::string endpoint = resolveEndpoint(url_, std::string(base::TrimSpace(e.data)));
        if (base::ToLowerASCII(originOf(endpoint)) != base::ToLowerASCII(originOf(url_))) {
          // Messages (and the configured headers) go only where the stream came from.
          *failure = base::Error("sse: endpoint " + base::Quote(endpoint) +
                                 " is not on the origin of the event stream");
        } else {
          std::lock_guard lock(mu_);
          endpoint_ = endpoint;
        }
        ready->Notify();
      });
      if (!ready->Notified()) {
        *failure = base::Error("sse: the event stream ended before naming its endpoint");
        ready->Notify();
      }
      inbox_.End();
    });
    if (!reader) {
      return base::Fail(base::Prefix("sse: cannot start the reading thread", reader.error()));
    }
    reader_ = std::move(*reader);
    auto [wait, cancel] = base::WithTimeout(ctx, startLimit_);
    bool fired = ready->Wait(wait);
    cancel();
    if (!fired) {
      auto err = wait.Err().value_or(base::kCanceled);
      Close();
      return base::Fail(base::Prefix("sse: waiting for the endpoint event", err));
    }
    if (*failure) {
      Close();
      return base::Fail(**failure);
    }
    return {};
  }

  base::Result<std::string> Read(const base::Context& ctx) override { return inbox_.Pop(ctx); }

  base::Result<void> Write(std::string_view message) override {
    return WriteWithin(base::Context::Background(), message);
  }

  // Every message is one POST, answered at once (replies arrive on the stream): it lasts until
  // its answer, `ctx`, Close or a limit of its own.
  base::Result<void> WriteWithin(const base::Context& ctx, std::string_view message) override {
    if (closed_) return base::Fail(jsonrpc::kClosed);
    base::http::Request req;
    req.method = "POST";
    {
      std::lock_guard lock(mu_);
      req.url = endpoint_;
    }
    req.body = std::string(message);
    req.headers.Set("Content-Type", "application/json");
    for (const auto& [name, value] : headers_) req.headers.Set(name, value);
    auto [post, cancel] = base::WithTimeout(life_, kPostLimit);
    auto ended = ctx.AfterDone(cancel);
    auto resp = client_->Do(post, req);
    cancel();
    if (!resp) return base::Fail(ctx.Err() ? *ctx.Err() : resp.error());
    if (resp->status_code < 200 || resp->status_code > 299) {
      return base::Fail(httpFailure(resp->status_code, resp->body));
    }
    return {};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // What the server sent and nobody read is dropped; the stream is read no further.
    inbox_.Close();
    cancel_();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

 private:
  const std::string url_;
  const std::map<std::string, std::string> headers_;
  const std::chrono::milliseconds startLimit_;
  std::shared_ptr<base::http::Client> client_;
  base::Context life_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::string endpoint_;
  jsonrpc::MessageQueue inbox_;
  std::thread reader_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<ClientTransport> NewStdioTransport(StdioOptions options) {
  return std::make_unique<StdioTransport>(std::move(options));
}

base::Result<std::unique_ptr<ClientTransport>> NewStreamableTransport(
    std::string url, std::map<std::string, std::string> headers) {
  if (auto ok = checkURL(url); !ok) return base::Fail(ok.error());
  return std::make_unique<StreamableTransport>(std::move(url), std::move(headers));
}

base::Result<std::unique_ptr<ClientTransport>> NewSSETransport(
    std::string url, std::map<std::string, std::string> headers,
    std::chrono::milliseconds startLimit) {
  if (auto ok = checkURL(url); !ok) return base::Fail(ok.error());
  return std::make_unique<SSETransport>(std::move(url), std::move(headers), startLimit);
}

int HTTPStatusOf(const base::Error& err) {
  const auto* obj = err.Detail<jsonrpc::ErrorObject>();
  if (obj == nullptr || !obj->data || !obj->data->is_object()) return 0;
  auto it = obj->data->find("httpStatus");
  return it != obj->data->end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace kestrix::mcp
