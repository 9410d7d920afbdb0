// A scripted OpenAI-compatible chat server on a loopback address, for the runtime's tests and
// benchmark: every POST to <base>/chat/completions is recorded and answered by the next scripted
// reply, streamed as server-sent events the way the real APIs stream.
#ifndef RUVO_RUNTIME_TESTDATA_RT_FAKE_LLM_H_
#define RUVO_RUNTIME_TESTDATA_RT_FAKE_LLM_H_

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http_server.h"
#include "base/json.h"
#include "base/sync.h"

namespace ruvo::runtime::fake {

using Json = nlohmann::ordered_json;

// One request as the server saw it.
struct Seen {
  std::string target;
  std::string authorization;
  Json body;
};

// One scripted reply: text deltas, then (optionally) tool calls, each as its own chunk.
struct Reply {
  std::vector<std::string> deltas;
  struct Call {
    std::string id, name, args;
  };
  std::vector<Call> calls;
  // When set, the reply waits for this signal after the first delta (a run held in flight).
  std::shared_ptr<base::Signal> hold;
};

inline Reply Text(std::vector<std::string> deltas) { return Reply{std::move(deltas), {}, nullptr}; }
inline Reply ToolCall(std::string id, std::string name, std::string args) {
  return Reply{{}, {{std::move(id), std::move(name), std::move(args)}}, nullptr};
}

class LLMServer {
 public:
  // Listens on `host` with a free port.
  explicit LLMServer(const std::string& host = "127.0.0.1") {
    auto l = base::http::ListenTCP(host + ":0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) { Handle(w, r); });
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~LLMServer() {
    server_->Close();
    serving_.join();
  }
  LLMServer(const LLMServer&) = delete;
  LLMServer& operator=(const LLMServer&) = delete;

  // "http://<host>:<port>/v1".
  std::string url() const { return "http://" + listener_->addr() + "/v1"; }
  std::string port() const { return listener_->addr().substr(listener_->addr().rfind(':') + 1); }

  void Add(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  // The reply given once the scripted ones have run out (none: status 500).
  void SetDefault(Reply r) {
    std::lock_guard lock(mu_);
    default_ = std::make_unique<Reply>(std::move(r));
  }
  void SetRecording(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }
  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static std::string Chunk(const Json& delta, const Json& finish) {
    Json c{{"id", "c1"},
           {"object", "chat.completion.chunk"},
           {"choices",
            Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + base::json::Marshal(c) + "\n\n";
  }

  // The reply as one chat-completions response, for a request that does not stream.
  static void WriteWhole(base::http::ResponseWriter& w, const Reply& reply) {
    std::string text;
    for (const auto& d : reply.deltas) text += d;
    Json message{{"role", "assistant"}, {"content", text}};
    if (!reply.calls.empty()) {
      Json calls = Json::array();
      for (const auto& c : reply.calls) {
        calls.push_back(Json{{"id", c.id},
                             {"type", "function"},
                             {"function", Json{{"name", c.name}, {"arguments", c.args}}}});
      }
      message["tool_calls"] = calls;
    }
    Json body{
        {"id", "r1"},
        {"object", "chat.completion"},
        {"choices",
         Json::array({Json{{"index", 0},
                           {"message", message},
                           {"finish_reason", reply.calls.empty() ? "stop" : "tool_calls"}}})}};
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(base::json::Marshal(body));
  }

  void Handle(base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    auto body = r.ReadBody();
    Reply reply;
    bool have = false;
    bool stream = false;
    {
      std::lock_guard lock(mu_);
      if (recording_) {
        Seen s{r.target(), r.header().Get("Authorization"), Json()};
        if (body) {
          if (auto parsed = base::json::Parse(*body)) s.body = *parsed;
        }
        seen_.push_back(std::move(s));
      }
      if (body) {
        auto parsed = base::json::Parse(*body);
        stream = parsed && parsed->is_object() && parsed->value("stream", false);
      }
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
        have = true;
      } else if (default_) {
        reply = *default_;
        have = true;
      }
    }
    if (!have || r.path() != "/v1/chat/completions") {
      w.WriteHeader(500);
      (void)w.Write("no scripted reply");
      return;
    }
    if (!stream) {
      WriteWhole(w, reply);
      return;
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    bool first = true;
    for (const auto& d : reply.deltas) {
      if (!w.Write(Chunk(Json{{"content", d}}, nullptr)) || !w.Flush()) return;
      if (first && reply.hold) reply.hold->Wait(r.context());
      first = false;
    }
    for (size_t i = 0; i < reply.calls.size(); ++i) {
      const auto& c = reply.calls[i];
      Json call{{"index", i},
                {"id", c.id},
                {"type", "function"},
                {"function", Json{{"name", c.name}, {"arguments", c.args}}}};
      (void)w.Write(Chunk(Json{{"tool_calls", Json::array({call})}}, nullptr));
    }
    (void)w.Write(Chunk(Json::object(), reply.calls.empty() ? "stop" : "tool_calls"));
    (void)w.Write("data: [DONE]\n\n");
  }

  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::unique_ptr<Reply> default_;
  bool recording_ = true;
  std::vector<Seen> seen_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
};

}  // namespace ruvo::runtime::fake

#endif  // RUVO_RUNTIME_TESTDATA_RT_FAKE_LLM_H_
