// The network surfaces' costs: one JSON-RPC message read and written, an MCP tool call over
// streamable HTTP, and an OpenAI-style completion streamed token by token, each against an
// asker that answers at once, over a real loopback connection.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "base/http_client.h"
#include "base/http_server.h"
#include "kestrix/jsonrpc.h"
#include "serve/serve.h"

namespace {

// Streams `tokens` token events, then the answer.
class Asker final : public ruvo::core::Asker {
 public:
  explicit Asker(int tokens) : tokens_(tokens) {}
  base::Result<void> Ask(const base::Context&, const ruvo::core::Query&,
                         const ruvo::ctxsnap::SnapshotPtr&, const ruvo::core::Emit& emit) override {
    ruvo::core::Event e;
    e.Type = "token";
    e.Text = "word ";
    // One event object is reused for the whole stream, so the loop adds no work of its own beyond
    // the emit calls. With `tokens` at 0 the asker emits the answer alone.
    for (int i = 0; i < tokens_; i++) emit(e);
    e.Type = "answer";
    e.Text = "done";
    emit(e);
    return {};
  }

 private:
  int tokens_;
};

// The bearer-protected surfaces on a loopback port for the length of one benchmark.
class Surfaces {
 public:
  explicit Surfaces(int tokens) {
    ruvo::serve::Deps deps;
    deps.Asker = std::make_shared<Asker>(tokens);
    // Port 0 lets the system pick a free port, so the base URL can be built only after the
    // listener is bound.
    listener_ = std::move(*base::http::ListenTCP("127.0.0.1:0"));
    base_ = "http://" + listener_->addr();
    server_ = std::make_unique<base::http::Server>(ruvo::serve::NewHandler(deps, "tok"));
    // Started last: the thread reaches server_ and listener_ through `this`, so both must be set
    // by then, and the object has to stay at one address while it runs.
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~Surfaces() {
    // Close comes before join because the thread sits in Serve until the server is closed; joining
    // first would wait without end.
    server_->Close();
    serving_.join();
  }
  base::http::Request Post(const std::string& path, std::string body) const {
    base::http::Request req;
    req.method = "POST";
    req.url = base_ + path;
    req.body = std::move(body);
    req.headers.Set("Authorization", "Bearer tok");
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    return req;
  }

 private:
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  std::string base_;
};

void BM_JsonRpcRoundTrip(benchmark::State& state) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"ruvo_ask",)"
      R"("arguments":{"question":"What is on my screen right now?"}}})";
  for (auto _ : state) {
    auto batch = kestrix::jsonrpc::Parse(line);
    auto out = kestrix::jsonrpc::Encode(
        kestrix::jsonrpc::MakeResult(batch->messages[0].id, kestrix::jsonrpc::Json::object()));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JsonRpcRoundTrip);

void BM_MCPToolCallHTTP(benchmark::State& state) {
  Surfaces s(static_cast<int>(state.range(0)));
  base::http::Client client;
  // Built once ahead of the loop, so the timing covers sending the request and reading its reply,
  // not putting it together.
  auto req = s.Post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                            R"("params":{"name":"ruvo_ask","arguments":{"question":"hi"}}})");
  for (auto _ : state) {
    auto r = client.Do(base::Context::Background(), req);
    if (!r || r->status_code != 200) state.SkipWithError("tool call failed");
  }
}
// The handler runs on server threads, whose work the CPU time of the benchmark thread would miss,
// so wall time is used. The argument is the number of token events before the answer.
BENCHMARK(BM_MCPToolCallHTTP)->Arg(1)->Arg(100)->UseRealTime();

void BM_OpenAIStream(benchmark::State& state) {
  Surfaces s(static_cast<int>(state.range(0)));
  base::http::Client client;
  auto req = s.Post("/v1/chat/completions",
                    R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  for (auto _ : state) {
    auto r = client.Do(base::Context::Background(), req);
    if (!r || r->status_code != 200) state.SkipWithError("completion failed");
  }
  // Total tokens divided by the measured time: 50 iterations of 100 tokens in 2 s give 5000 / 2 =
  // 2500 tokens/s. The closing answer event is not counted.
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenAIStream)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
