// Benchmarks of the agent loop against loopback model servers:
//   - BM_StreamedTokenOverhead: the library's cost per streamed token, from a chunk line read off
//     the wire to the text callback (the server sends pre-built chunks in one write);
//   - BM_AnthropicStreamedTokenOverhead: the same over the Anthropic messages wire;
//   - BM_InProcessStreamedTokenOverhead: the same for an in-process model, from its text event
//     through the in-memory pipe to the text callback;
//   - BM_FirstByteLatency: from the AskStream call to the first byte of its request at the server,
//     with a warm connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/sync.h"
#include "kestrix/client.h"
#include "kestrix/client/testdata/fake_model.h"
#include "kestrix/inprocess.h"

namespace {

using kestrix::fake::Data;
using kestrix::fake::FinishChunk;
using kestrix::fake::kDone;
using kestrix::fake::TextChunk;

constexpr int kTokens = 2000;

// Streams one answer of kTokens tokens per iteration and reports the time per token.
void RunTokens(benchmark::State& state, kestrix::Client& client) {
  int64_t tokens = 0;
  for (auto _ : state) {
    auto out =
        client.AskStream(base::Context::Background(), "go", nullptr, "", [&](std::string_view d) {
          benchmark::DoNotOptimize(d.data());
          ++tokens;
        });
    if (!out.ok()) state.SkipWithError(out.err->message().c_str());
  }
  state.SetItemsProcessed(tokens);
  // Time per token: the iteration time divided by the tokens of one run.
  state.counters["us_per_token"] = benchmark::Counter(
      static_cast<double>(kTokens) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StreamedTokenOverhead(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < kTokens; ++i) body += Data(TextChunk(" tok" + std::to_string(i % 10)));
  body += Data(FinishChunk("stop")) + kDone;
  kestrix::fake::FakeModel model;
  model.SetRecording(false);
  model.SetDefault([&body](base::http::ResponseWriter& w, base::http::ServerRequest&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
  });
  kestrix::ClientOptions o;
  o.BaseURL = model.url();
  o.APIKey = "k";
  o.Model = "bench";
  auto client = kestrix::CreateClient(o);
  RunTokens(state, *client);
}
BENCHMARK(BM_StreamedTokenOverhead)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same cost over the Anthropic messages wire: one text_delta event per token.
void BM_AnthropicStreamedTokenOverhead(benchmark::State& state) {
  auto event = [](const std::string& type, const std::string& json) {
    return "event: " + type + "\ndata: " + json + "\n\n";
  };
  std::string body = event("message_start",
                           R"({"type":"message_start","message":{"id":"msg_1","type":"message",)"
                           R"("role":"assistant","content":[],"model":"bench","stop_reason":null,)"
                           R"("usage":{"input_tokens":12,"output_tokens":1}}})") +
                     event("content_block_start", R"({"type":"content_block_start","index":0,)"
                                                  R"("content_block":{"type":"text","text":""}})");
  for (int i = 0; i < kTokens; ++i) {
    body += event("content_block_delta",
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                  R"("text":" tok)" +
                      std::to_string(i % 10) + "\"}}");
  }
  body += event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
          event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                                 R"("usage":{"output_tokens":2000}})") +
          event("message_stop", R"({"type":"message_stop"})");
  kestrix::fake::FakeModel model;
  model.SetRecording(false);
  model.SetDefault([&body](base::http::ResponseWriter& w, base::http::ServerRequest&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
  });
  kestrix::ClientOptions o;
  o.BaseURL = model.url();
  o.Style = "anthropic";
  o.APIKey = "k";
  o.Model = "bench";
  auto client = kestrix::CreateClient(o);
  RunTokens(state, *client);
}
BENCHMARK(BM_AnthropicStreamedTokenOverhead)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The in-process transport: a stream function hands over one piece per token; each goes through
// the in-memory pipe, the chunk reader and the loop to the text callback.
void BM_InProcessStreamedTokenOverhead(benchmark::State& state) {
  kestrix::InProcessOptions o;
  o.Model = "bench";
  o.GenerateStream = [](const base::Context&, const kestrix::InProcessRequest&,
                        const std::function<void(const kestrix::StreamEvent&)>& on)
      -> base::Result<kestrix::InProcessResponse> {
    kestrix::StreamEvent e;
    e.Type = "text";
    for (int i = 0; i < kTokens; ++i) {
      e.Delta = " tok" + std::to_string(i % 10);
      on(e);
    }
    return kestrix::InProcessResponse{};
  };
  auto client = kestrix::CreateInProcessClient(std::move(o));
  RunTokens(state, *client);
}
BENCHMARK(BM_InProcessStreamedTokenOverhead)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A keep-alive HTTP/1.1 server that notes when the first byte of each request arrives and
// answers with a short, complete event stream.
class FirstByteServer {
 public:
  FirstByteServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::string body = Data(TextChunk("ok")) + Data(FinishChunk("stop")) + kDone;
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FirstByteServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::chrono::steady_clock::time_point first_byte() const { return first_byte_.load(); }
  int connections() const { return accepted_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      {
        std::lock_guard lock(mu_);
        if (stop_) {
          ::close(c);
          return;
        }
        conns_.push_back(c);
      }
      Connection(c);
      {
        std::lock_guard lock(mu_);
        std::erase(conns_, c);
      }
      ::close(c);
    }
  }
  void Connection(int c) {
    std::string in;
    char buf[65536];
    for (;;) {
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (in.empty()) first_byte_ = std::chrono::steady_clock::now();
      in.append(buf, static_cast<size_t>(n));
      for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        size_t cl = 0;
        for (const char* key : {"Content-Length: ", "content-length: "}) {
          size_t at = in.find(key);
          if (at != std::string::npos && at < end) cl = std::stoul(in.substr(at + 16));
        }
        if (in.size() < end + 4 + cl) break;
        in.erase(0, end + 4 + cl);
        if (::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<std::chrono::steady_clock::time_point> first_byte_{};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

void BM_FirstByteLatency(benchmark::State& state) {
  FirstByteServer server;
  kestrix::ClientOptions o;
  o.BaseURL = server.url();
  o.APIKey = "k";
  o.Model = "bench";
  auto client = kestrix::CreateClient(o);
  auto noop = [](std::string_view) {};
  // Warm the connection.
  if (!client->AskStream(base::Context::Background(), "warm", nullptr, "", noop).ok()) {
    state.SkipWithError("warm-up failed");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto out =
        client->AskStream(base::Context::Background(), "What is the time?", nullptr, "", noop);
    if (!out.ok()) {
      state.SkipWithError(out.err->message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(server.first_byte() - start).count());
  }
  state.counters["connections"] = server.connections();
}
BENCHMARK(BM_FirstByteLatency)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
