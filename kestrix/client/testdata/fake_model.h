// A scripted OpenAI-compatible model server on 127.0.0.1 for tests and benchmarks: each request
// to /v1/chat/completions is recorded and answered by the next scripted step.
#ifndef RUVO_KESTRIX_CLIENT_TESTDATA_FAKE_MODEL_H_
#define RUVO_KESTRIX_CLIENT_TESTDATA_FAKE_MODEL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/json.h"
#include "base/sync.h"

namespace kestrix::fake {

using Json = nlohmann::ordered_json;
using Step = std::function<void(base::http::ResponseWriter&, base::http::ServerRequest&)>;

// What one request looked like on arrival. The body stays null when it could not be read or is not
// valid JSON, so a test can tell that from an empty object.
struct Recorded {
  std::string target;
  std::string authorization;
  std::string remote;
  base::http::Header header;
  Json body;
};

// One "data:" line of a chunk, with its blank line.
inline std::string Data(const Json& chunk) {
  return "data: " + base::json::Marshal(chunk) + "\n\n";
}
// Written out by hand because the end marker is not JSON; passing it through Data would put it in
// quotes.
inline const std::string kDone = "data: [DONE]\n\n";

inline Json TextChunk(const std::string& text) {
  return Json{
      {"id", "c"},
      {"object", "chat.completion.chunk"},
      {"choices",
       Json::array(
           {Json{{"index", 0}, {"delta", Json{{"content", text}}}, {"finish_reason", nullptr}}})}};
}
// A fragment of tool call `index`; empty id/name are left out.
inline Json ToolChunk(int index, const std::string& id, const std::string& name,
                      const std::string& args) {
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = args;
  Json call{{"index", index}};
  // The type travels with the id, so a continuation fragment carries neither.
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  call["function"] = fn;
  return Json{
      {"choices",
       Json::array({Json{{"index", 0}, {"delta", Json{{"tool_calls", Json::array({call})}}}}})}};
}
// The delta is an empty object rather than absent, so a reader finds the same shape as in a text
// chunk.
inline Json FinishChunk(const std::string& reason) {
  return Json{
      {"choices",
       Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})}};
}
// Choices is an empty list here, so a reader must not assume a first choice in each chunk. With 3
// and 4 tokens the total is 7.
inline Json UsageChunk(int prompt, int completion) {
  return Json{{"choices", Json::array()},
              {"usage", Json{{"prompt_tokens", prompt},
                             {"completion_tokens", completion},
                             {"total_tokens", prompt + completion}}}};
}

// A whole (non-streamed) chat-completions answer.
inline Json Reply(const std::string& content, const Json& toolCalls = nullptr, int prompt = 0,
                  int completion = 0) {
  Json message{
      {"role", "assistant"},
      {"content", content.empty() && toolCalls.is_array() ? Json(nullptr) : Json(content)}};
  if (toolCalls.is_array()) message["tool_calls"] = toolCalls;
  return Json{
      {"id", "r"},
      {"choices",
       Json::array({Json{{"index", 0},
                         {"message", message},
                         {"finish_reason", toolCalls.is_array() ? "tool_calls" : "stop"}}})},
      {"usage", Json{{"prompt_tokens", prompt},
                     {"completion_tokens", completion},
                     {"total_tokens", prompt + completion}}}};
}
// Builds one entry for the toolCalls array of Reply. The args are JSON text held in a string, not
// a nested object, so malformed text can be scripted too.
inline Json Call(const std::string& id, const std::string& name, const std::string& args) {
  return Json{
      {"id", id}, {"type", "function"}, {"function", Json{{"name", name}, {"arguments", args}}}};
}

inline Step JSONStep(const Json& body, int status = 200) {
  // Body and status are captured by value, since the step runs later on a server thread, after the
  // caller's arguments may be gone. The header is set before WriteHeader, which sends the head of
  // the answer.
  return [body, status](base::http::ResponseWriter& w, base::http::ServerRequest&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(base::json::Marshal(body));
  };
}
inline Step StatusStep(int status, std::string body, std::string retryAfter = "") {
  return [=](base::http::ResponseWriter& w, base::http::ServerRequest&) {
    // With an empty retryAfter the header is left out altogether, which differs from sending it
    // with an empty value.
    if (!retryAfter.empty()) w.header().Set("Retry-After", retryAfter);
    w.WriteHeader(status);
    (void)w.Write(body);
  };
}
// An event stream written piece by piece, each piece flushed.
inline Step SSEStep(std::vector<std::string> pieces) {
  return [pieces](base::http::ResponseWriter& w, base::http::ServerRequest&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (const auto& p : pieces) {
      // A failed write or flush means the client no longer reads, so the remaining pieces are
      // dropped.
      if (!w.Write(p) || !w.Flush()) return;
    }
  };
}
// Waits until the request's context ends (the client gave up).
inline Step StallStep(base::Signal* received = nullptr) {
  // The headers are flushed before the signal is raised, so a test woken by it knows that the
  // request arrived and that the answer has begun. The wait is capped at 60 seconds, so a client
  // that never gives up cannot hold the handler forever. The signal must outlive the step.
  return [received](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Flush();
    if (received != nullptr) received->Notify();
    r.context().WaitFor(std::chrono::seconds(60));
  };
}

// Steps are used up in the order they were added, one per request, then the default takes over.
// The mutex guards the steps, the default, the recording flag and the records, so a test may
// change the script while requests are running.
class FakeModel {
 public:
  explicit FakeModel(std::string host = "127.0.0.1") {
    // Port 0 lets the system pick a free port, so several servers can run side by side; callers
    // learn the address from url() or addr().
    auto l = base::http::ListenTCP(host + ":0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) { Handle(w, r); });
    // Started last, because the thread uses both the listener and the server, which must be in
    // place by then.
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~FakeModel() {
    // Closing comes before the join: the thread sits in Serve, and the join would wait on it.
    server_->Close();
    serving_.join();
  }

  std::string url() const { return "http://" + listener_->addr() + "/v1"; }
  std::string addr() const { return listener_->addr(); }
  void Add(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  // The answer of every request once the scripted steps have run out.
  void SetDefault(Step step) {
    std::lock_guard lock(mu_);
    default_ = std::move(step);
  }
  // Stops recording requests (for long benchmark runs).
  void SetRecording(bool on) {
    // Turning it off keeps what was already recorded, and scripted steps are still used up.
    std::lock_guard lock(mu_);
    recording_ = on;
  }
  // Returns a copy made under the lock, so the caller can inspect it while further requests are
  // being added.
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Ends every connection at once.
  void CloseConnections() { server_->Close(); }

 private:
  void Handle(base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    // Read before the lock is taken, so a slow sender does not hold up other requests.
    auto body = r.ReadBody();
    Step step;
    {
      std::lock_guard lock(mu_);
      if (recording_) {
        Recorded rec;
        rec.target = r.target();
        rec.authorization = r.header().Get("Authorization");
        rec.remote = r.remote_addr();
        rec.header = r.header();
        if (body) {
          auto parsed = base::json::Parse(*body);
          if (parsed) rec.body = *parsed;
        }
        requests_.push_back(std::move(rec));
      }
      if (!steps_.empty()) {
        // A scripted step is moved out and serves once, whereas the default is copied so that it
        // can answer again.
        step = std::move(steps_.front());
        steps_.pop_front();
      } else {
        step = default_;
      }
    }
    if (!step) {
      w.WriteHeader(500);
      (void)w.Write("no scripted answer");
      return;
    }
    // Runs outside the lock: a step such as StallStep can block for a long time, and meanwhile
    // requests(), Add and other handlers must get through.
    step(w, r);
  }

  mutable std::mutex mu_;
  std::deque<Step> steps_;
  Step default_;
  bool recording_ = true;
  std::vector<Recorded> requests_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
};

// A bare TCP server that answers one connection with raw bytes and then closes it: for answers
// no well-behaved server would give (a stream cut in the middle).
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The bind used port 0, so the chosen port has to be read back; it is stored before the thread
    // starts and before url() can be called.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  void Serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    // Total bytes to expect, unknown until the headers are complete. If the blank line is found at
    // offset 96 and the length is 20, need is 96 + 4 + 20 = 120.
    size_t need = std::string::npos;
    while (true) {
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (need == std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        // Both spellings are 16 characters long, so the same offset reaches the digits; other
        // spellings count as no body.
        if (cl == std::string::npos) cl = in.find("content-length: ");
        need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16)));
      }
      // The whole request is read before the reply goes out; closing with unread input could reset
      // the connection and lose the reply.
      if (in.size() >= need) break;
    }
    (void)::write(c, reply_.data(), reply_.size());
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kestrix::fake

#endif  // RUVO_KESTRIX_CLIENT_TESTDATA_FAKE_MODEL_H_
