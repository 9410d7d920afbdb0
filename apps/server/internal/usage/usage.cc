#include "usage/usage.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/url.h"
#include "version/version.h"

namespace ruvo::usage {
namespace {

// The built-in endpoint is a placeholder under the reserved ".invalid" domain, which never
// resolves (Send does not even look it up): until the project has a collection service of its
// own, nothing leaves the machine unless RUVO_USAGE_URL names an endpoint.
constexpr char kDefaultEndpoint[] = "https://usage.ruvo.invalid/api/e";

constexpr auto kSendLimit = std::chrono::seconds(5);

#if defined(__APPLE__)
constexpr char kOS[] = "darwin";
#elif defined(__linux__)
constexpr char kOS[] = "linux";
#elif defined(_WIN32)
constexpr char kOS[] = "windows";
#else
constexpr char kOS[] = "unknown";
#endif

// The per-question tallies, shared with the emit wrapper, which events of the question's
// background work may still call after Ask has returned.
struct Tally {
  std::mutex mu;
  std::string mode = "quick";
  std::vector<std::string> tools;
  bool ok = true;

  void See(const core::Event& e) {
    std::lock_guard lock(mu);
    if (e.Type == "tool") {
      mode = "agent";
      if (!e.Name.empty() && std::find(tools.begin(), tools.end(), e.Name) == tools.end()) {
        tools.push_back(e.Name);
      }
    } else if (e.Type == "token") {
      mode = "agent";
    } else if (e.Type == "error" || e.Type == "abstain") {
      ok = false;
    }
  }
};

}  // namespace

std::string Marshal(const Event& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["event"] = e.event;
  j["mode"] = e.mode;
  j["ms"] = e.ms;
  j["ok"] = e.ok;
  j["os"] = e.os;
  j["t"] = e.t;
  j["tools"] = e.tools ? nlohmann::ordered_json(*e.tools) : nlohmann::ordered_json(nullptr);
  j["v"] = e.v;
  return base::json::Marshal(j);
}

std::string Endpoint() {
  const char* env = std::getenv("RUVO_USAGE_URL");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultEndpoint;
}

bool Unreachable(std::string_view endpoint) {
  auto u = base::url::Parse(endpoint);
  if (!u) return false;  // the client refuses it without a look-up
  std::string host = base::ToLowerASCII(u->Hostname());
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

void Send(const base::Context& ctx, const Event& e) {
  const std::string endpoint = Endpoint();
  // A host under ".invalid" can never answer: asking the resolver (or a proxy) about it would
  // only tell the network that a question was asked.
  if (Unreachable(endpoint)) return;
  auto [limited, cancel] = base::WithTimeout(ctx, kSendLimit);
  base::http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers.Set("Content-Type", "application/json");
  req.body = Marshal(e);
  // Only the headers are awaited; the stream is dropped unread, whatever the status.
  auto response = base::http::DefaultClient().Open(limited, req);
  (void)response;
  cancel();
}

void Send(const Event& e) { Send(base::Context::Background(), e); }

Counter::Counter(std::shared_ptr<core::Asker> next, PostFunc post)
    : next_(std::move(next)), post_(std::move(post)), ctx_(base::Context::Background()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Counter::~Counter() {
  cancel_();
  std::lock_guard lock(senders_mu_);
  for (Sender& s : senders_) s.thread.join();
}

base::Result<void> Counter::Ask(const base::Context& ctx, const core::Query& q,
                                const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) {
  const auto start = std::chrono::steady_clock::now();
  auto tally = std::make_shared<Tally>();
  core::Emit wrapped = [tally, emit](const core::Event& e) {
    tally->See(e);
    if (emit) emit(e);
  };
  base::Result<void> result = next_->Ask(ctx, q, snap, wrapped);
  if (!result) {
    std::lock_guard lock(tally->mu);
    tally->ok = false;
  }
  if (!On.load()) return result;

  Event e;
  {
    std::lock_guard lock(tally->mu);
    e.mode = tally->mode;
    e.ok = tally->ok;
    if (!tally->tools.empty()) e.tools = tally->tools;
  }
  e.os = kOS;
  e.v = std::string(version::Version);
  e.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
             .count();
  if (post_) {
    post_(e);
  } else if (!Unreachable(Endpoint())) {
    StartSend(std::move(e));
  }
  return result;
}

void Counter::StartSend(Event e) {
  std::lock_guard lock(senders_mu_);
  for (auto it = senders_.begin(); it != senders_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = senders_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::StartThread([ctx = ctx_, e = std::move(e), finished] {
    Send(ctx, e);
    finished->store(true);
  });
  if (!thread) {
    base::Logf("usage: {}", thread.error().message());  // this event is not sent
    return;
  }
  senders_.push_back(Sender{std::move(*thread), std::move(finished)});
}

}  // namespace ruvo::usage
