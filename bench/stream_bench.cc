// What the service adds to each streamed token: the time from the model writing a token to the
// client reading it, through the service, minus the same read straight from the model.
//
// The model is a scripted OpenAI-compatible server on a loopback TCP port that streams one
// content chunk per token in lock-step with the reader: it writes token i only once the reader
// has seen token i-1, so exactly one token is in flight and each one crosses idle threads, as
// tokens of a real model do. Both ends note the time in this process on the same clock.
//
//   BM_TokenLocalAPI: POST /query over the unix socket of the local API, through the usage
//     counter and the runtime's LLM agent, as the panel and the command-line tool ask.
//   BM_TokenChatCompletions: POST /v1/chat/completions with "stream": true on the loopback TCP
//     surfaces, through the runtime's LLM agent, as an OpenAI client asks.
//
// Each iteration asks one question through the service and reads one stream straight from the
// model; the counters are medians per token over all iterations: direct_us (model to reader
// without the service), through_us (through the service) and added_us (their difference), with
// added_p90_us (token by token) for the tail and added_mean_us (difference of the means).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "runtime/live.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "serve/serve.h"
#include "usage/usage.h"

namespace {

namespace core = ruvo::core;
namespace ctxsnap = ruvo::ctxsnap;
namespace runtime = ruvo::runtime;
using Clock = std::chrono::steady_clock;

constexpr int kTokens = 200;  // per question
constexpr int kSkip = 5;      // first tokens of each stream left out (connection warm-up)

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// The model: streams kTokens content chunks in lock-step with the reader, then the end of the
// turn and "[DONE]". The times of the writes of the current stream are kept for the reader.
class Model {
 public:
  Model() {
    listener_ = std::move(*base::http::ListenTCP("127.0.0.1:0"));
    url_ = "http://" + listener_->addr() + "/v1";
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) { Serve(w, r); });
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~Model() {
    server_->Close();
    serving_.join();
  }
  const std::string& url() const { return url_; }

  // Starts a new stream: no token seen yet.
  void Reset() {
    std::lock_guard lock(mu_);
    seen_ = 0;
    written_.assign(kTokens, Clock::time_point());
    read_.assign(kTokens, Clock::time_point());
  }
  // The reader saw the next token now.
  void Saw() {
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    if (seen_ < kTokens) read_[seen_] = now;
    ++seen_;
    cv_.notify_all();
  }
  // Per-token latencies of the last stream, in microseconds.
  std::vector<double> Latencies() {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (int i = kSkip; i < kTokens && i < seen_; ++i) out.push_back(Micros(read_[i] - written_[i]));
    return out;
  }

 private:
  static std::string Chunk(std::string_view delta, std::string_view finish) {
    std::string c = R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk",)"
                    R"("created":1700000000,"model":"bench","choices":[{"index":0,"delta":)";
    c += delta;
    c += R"(,"finish_reason":)";
    c += finish;
    c += "}]}\n\n";
    return c;
  }

  void Serve(base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    (void)r.ReadBody();
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Flush();
    for (int i = 0; i < kTokens; ++i) {
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_ >= i; })) return;
        written_[i] = Clock::now();
      }
      // A word of a few letters, as models stream them; the number keeps every token distinct.
      if (!w.Write(Chunk(R"({"content":"wo)" + std::to_string(i) + R"( "})", "null"))) return;
      (void)w.Flush();
    }
    (void)w.Write(Chunk("{}", R"("stop")"));
    (void)w.Write("data: [DONE]\n\n");
  }

  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
  std::vector<Clock::time_point> written_;
  std::vector<Clock::time_point> read_;
};

// Reads a response's lines, calling model.Saw() for each line that carries a token.
bool ReadTokens(base::http::ResponseStream& stream, Model& model, std::string_view marker) {
  std::string line;
  for (;;) {
    auto more = stream.ReadLine(&line, 1 << 20);
    if (!more) return false;
    if (!*more) return true;
    if (line.starts_with("data: ") && line.find(marker) != std::string::npos) model.Saw();
  }
}

// The service around a runtime whose LLM agent asks `model`: the local API on a unix socket in a
// temporary data home, and the TCP surfaces on a loopback port.
class Service {
 public:
  explicit Service(const Model& model) {
    for (const char* v : {"RUVO_AGENT", "RUVO_LLM_BASE_URL", "RUVO_LLM_MODEL", "RUVO_LLM_KEY_ENV"}) {
      ::unsetenv(v);
    }
    ::setenv("STREAM_BENCH_KEY", "sk-bench", 1);
    runtime::Selection sel;
    sel.Agent.Backend = "llm";
    sel.Agent.BaseURL = model.url();
    sel.Agent.KeyEnv = "STREAM_BENCH_KEY";
    auto rt = std::make_shared<runtime::Runtime>(
        runtime::NewLive(runtime::Select(sel)), nullptr,
        [](const base::Context&) { return std::string(); },
        [](const base::Context&, const std::string&, const ctxsnap::SnapshotPtr&) {
          return std::vector<core::Hit>{};
        });

    char tmpl[] = "/tmp/stream_bench_XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ruvo::api::Deps deps;
    deps.Token = "tok";
    deps.Asker = std::make_shared<ruvo::usage::Counter>(rt);
    unix_listener_ = std::move(*ruvo::api::Listen(home_));
    unix_server_ = std::make_unique<base::http::Server>(ruvo::api::NewHandler(std::move(deps)));
    unix_serving_ = std::thread([this] { (void)unix_server_->Serve(*unix_listener_); });
    unix_client_ = ruvo::api::Client(home_);

    ruvo::serve::Deps surfaces;
    surfaces.Asker = rt;
    tcp_listener_ = std::move(*base::http::ListenTCP("127.0.0.1:0"));
    tcp_base_ = "http://" + tcp_listener_->addr();
    tcp_server_ = std::make_unique<base::http::Server>(ruvo::serve::NewHandler(surfaces, "tok"));
    tcp_serving_ = std::thread([this] { (void)tcp_server_->Serve(*tcp_listener_); });
  }
  ~Service() {
    unix_server_->Close();
    unix_serving_.join();
    tcp_server_->Close();
    tcp_serving_.join();
    (void)base::RemoveAll(home_);
  }

  base::Result<base::http::ResponseStream> AskLocal() const {
    base::http::Request req;
    req.method = "POST";
    req.url = "http://ruvod/query";
    req.headers.Set("Authorization", "Bearer tok");
    req.body = R"({"text":"Tell me a story.","mode":"ask"})";
    return unix_client_->Open(base::Context::Background(), req);
  }
  base::Result<base::http::ResponseStream> AskChat() const {
    base::http::Request req;
    req.method = "POST";
    req.url = tcp_base_ + "/v1/chat/completions";
    req.headers.Set("Authorization", "Bearer tok");
    req.headers.Set("Content-Type", "application/json");
    req.body = R"({"model":"ruvo","stream":true,"messages":[{"role":"user",)"
               R"("content":"Tell me a story."}]})";
    return tcp_client_.Open(base::Context::Background(), req);
  }

 private:
  std::string home_;
  std::unique_ptr<base::http::Listener> unix_listener_;
  std::unique_ptr<base::http::Server> unix_server_;
  std::thread unix_serving_;
  std::shared_ptr<base::http::Client> unix_client_;
  std::unique_ptr<base::http::Listener> tcp_listener_;
  std::unique_ptr<base::http::Server> tcp_server_;
  std::thread tcp_serving_;
  std::string tcp_base_;
  base::http::Client tcp_client_;
};

// One stream read straight from the model with the same client.
bool AskDirect(Model& model, const base::http::Client& client) {
  base::http::Request req;
  req.method = "POST";
  req.url = model.url() + "/chat/completions";
  req.headers.Set("Authorization", "Bearer sk-bench");
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"x"}]})";
  auto stream = client.Open(base::Context::Background(), req);
  if (!stream || stream->status_code() != 200) return false;
  return ReadTokens(*stream, model, R"("content":"wo)");
}

enum class Path { kLocalAPI, kChatCompletions };

void RunTokens(benchmark::State& state, Path path) {
  Model model;
  Service service(model);
  base::http::Client direct_client;
  std::vector<double> direct, through, added;
  auto one = [&](bool via) -> bool {
    model.Reset();
    bool ok;
    if (!via) {
      ok = AskDirect(model, direct_client);
    } else {
      auto stream = path == Path::kLocalAPI ? service.AskLocal() : service.AskChat();
      // The local API's token events carry the text under "text"; the chat chunks under "content".
      ok = stream && stream->status_code() == 200 &&
           ReadTokens(*stream, model,
                      path == Path::kLocalAPI ? R"("type":"token")" : R"("content":"wo)");
    }
    return ok;
  };
  // One question of each kind first: connections, the agent's client and its toolkit.
  if (!one(false) || !one(true)) {
    state.SkipWithError("warm-up stream failed");
    return;
  }
  for (auto _ : state) {
    if (!one(false)) {
      state.SkipWithError("direct stream failed");
      return;
    }
    std::vector<double> d = model.Latencies();
    if (!one(true)) {
      state.SkipWithError("stream through the service failed");
      return;
    }
    std::vector<double> t = model.Latencies();
    if (t.size() + kSkip != kTokens) {
      state.SkipWithError("tokens lost through the service");
      return;
    }
    direct.insert(direct.end(), d.begin(), d.end());
    through.insert(through.end(), t.begin(), t.end());
    // Pairs token i of both streams, so the tail of the difference is the service's own.
    for (size_t i = 0; i < d.size() && i < t.size(); ++i) added.push_back(t[i] - d[i]);
  }
  double direct_med = Percentile(direct, 0.5);
  double through_med = Percentile(through, 0.5);
  state.counters["direct_us"] = direct_med;
  state.counters["through_us"] = through_med;
  state.counters["added_us"] = through_med - direct_med;
  state.counters["added_p90_us"] = Percentile(added, 0.9);
  state.counters["added_mean_us"] = Mean(through) - Mean(direct);
  state.counters["ratio"] = direct_med > 0 ? through_med / direct_med : 0;
}

void BM_TokenLocalAPI(benchmark::State& state) { RunTokens(state, Path::kLocalAPI); }
BENCHMARK(BM_TokenLocalAPI)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TokenChatCompletions(benchmark::State& state) {
  RunTokens(state, Path::kChatCompletions);
}
BENCHMARK(BM_TokenChatCompletions)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
