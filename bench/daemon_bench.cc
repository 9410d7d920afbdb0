// The service as a user meets it, measured from outside and in process:
//   BM_DaemonStartToListening: the real `ruvo daemon` in a fresh data home, from starting the
//     process to its "ruvod listening on" log line.
//   BM_DaemonWarmStart: the real `ruvo daemon` started again and again in one data home that
//     already has its token (as a user meets it after the first start): the time from starting
//     the process to its socket file and to the answer to a first GET /context; its resident
//     memory once idle; and whether libcurl got mapped (it is: once listening, the service
//     opens libcurl and builds its router on a background thread for the first question). Min
//     and median over the starts.
//   BM_RuvoVersionExec: `ruvo version` from start to exit, the floor of any start of the program
//     (loading, linking, static set-up) for comparison with the figure above.
//   BM_InProcessStart: data home, token, socket, handler and server in this process, up to the
//     answer to a first GET /context.
//   BM_DaemonIdleRSS: resident memory of an idle `ruvo daemon`, from /proc/<pid>/status.
//   BM_DaemonFirstQuestion: the first question a started `ruvo daemon` answers (through its
//     router and its LLM agent, to a scripted model on loopback) beside the later ones: the
//     latency of each and the service's CPU time for it.
//   BM_ContextRoundTrip: GET /context over the socket of the real daemon with base's HTTP client
//     on a kept-alive connection; the latency percentiles are counters.
//   BM_PanelContextRoundTrip: the same through the panel's client, which opens a connection for
//     each call.
//   BM_ConcurrentApprovals: 200 POST /query streams held open at once against the real handler,
//     each waiting in the approvals store, each answered through POST /approvals/{id} on other
//     connections; fails when any stream fails or is lost.
//   BM_IdleConnectionsAndHeldQuestions: 2,000 idle connections and 200 held questions at once,
//     then all released; fails unless the threads and descriptors come back to their idle counts.
//
// Everything runs in temporary folders, on unix sockets; the usage counter is pointed at a closed
// loopback port and the desktop source at a program that does not exist.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/client.h"
#include "api/getter.h"
#include "RuvoClient/RuvoClient.h"
#include "approvals/approvals.h"
#include "base/context.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/text.h"
#include "core/core.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace http = base::http;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The value at fraction `q` (0..1) of `samples`, which it sorts.
double Percentile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

// A loopback TCP port that nothing listens on: bound once to learn a free one, then closed.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Fields of /proc/<pid>/status in bytes (kB fields) or as counts (Threads), by name.
std::map<std::string, double> ProcStatus(int pid) {
  std::map<std::string, double> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (name != "VmRSS" && name != "VmHWM" && name != "RssAnon" && name != "RssFile" &&
        name != "RssShmem" && name != "Threads") {
      continue;
    }
    double value = std::strtod(line.c_str() + colon + 1, nullptr);
    out[name] = line.ends_with(" kB") ? value * 1024 : value;
  }
  return out;
}

// A running `ruvo daemon` in its own fresh data home. Its log is drained in the background so
// it never blocks on a full pipe.
class Daemon {
 public:
  Daemon() : home_(tmp_.Join("home")) {}
  // A daemon of the data home `home` (kept after it stops).
  explicit Daemon(std::string home) : home_(std::move(home)) {}
  ~Daemon() { Stop(); }

  // Starts the daemon and waits (up to 30 s) for its "listening" line. Returns the time from
  // just before the start to that line, or an error text. `started`, when given, gets the time
  // just before the start, and `on_start` runs at once after the start, before the wait.
  std::optional<std::string> Start(Clock::duration* start_to_listening,
                                   Clock::time_point* started = nullptr,
                                   const std::function<void()>& on_start = nullptr) {
    auto lines = std::make_shared<base::Queue<std::string>>();
    base::Command cmd{
        .path = RUVO_EXE,
        .args = {"daemon"},
        .env = {
            "RUVO_HOME=" + home_, "RUVO_SERVE_ADDR=off", "RUVO_JUX=" + tmp_.Join("no-such-jux"),
            "RUVO_USAGE_URL=http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/usage"}};
    cmd.env.insert(cmd.env.end(), env_.begin(), env_.end());
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::LineQueue(lines);
    Clock::time_point t0 = Clock::now();
    if (started != nullptr) *started = t0;
    auto proc = base::Process::Start(cmd);
    if (!proc) return "start: " + proc.error().message();
    proc_.emplace(std::move(*proc));
    if (on_start) on_start();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    bool listening = false;
    while (auto line = lines->Pop(ctx)) {
      if (line->find("ruvod listening on ") != std::string::npos) {
        *start_to_listening = Clock::now() - t0;
        listening = true;
        break;
      }
      log_ += *line + "\n";
    }
    cancel();
    drain_ = std::thread([lines] {
      while (lines->Pop()) {
      }
    });
    if (!listening) return "no listening line; log:\n" + log_;
    return std::nullopt;
  }

  // SIGTERM, then a wait of up to 10 s (SIGKILL after that). Idempotent.
  void Stop() {
    if (proc_) {
      (void)proc_->Signal(SIGTERM);
      if (!proc_->WaitFor(10s)) {
        (void)proc_->Kill();
        proc_->Wait();
      }
      proc_.reset();
    }
    if (drain_.joinable()) drain_.join();
  }

  // Adds "NAME=value" to the environment of the next Start.
  void AddEnv(std::string entry) { env_.push_back(std::move(entry)); }

  int pid() const { return proc_ ? proc_->Pid() : -1; }
  const std::string& home() const { return home_; }
  std::string token() const {
    return std::string(base::TrimSpace(base::ReadFile(home_ + "/token").value_or("")));
  }

 private:
  base::TempDir tmp_{"ruvo-bench-"};
  std::string home_;
  std::optional<base::Process> proc_;
  std::thread drain_;
  std::string log_;
  std::vector<std::string> env_;
};

void BM_DaemonStartToListening(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    Daemon d;
    Clock::duration took{};
    if (auto err = d.Start(&took)) {
      state.SkipWithError(err->c_str());
      break;
    }
    state.SetIterationTime(Seconds(took));
    ms.push_back(Micros(took) / 1000);
    d.Stop();  // not counted: manual time
  }
  state.counters["min_ms"] = Percentile(ms, 0);
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["max_ms"] = Percentile(ms, 1);
  state.SetLabel("target < 50 ms");
}
BENCHMARK(BM_DaemonStartToListening)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Whether process `pid` has libcurl mapped.
bool MapsLibcurl(int pid) {
  auto maps = base::ReadFile("/proc/" + std::to_string(pid) + "/maps");
  return maps && maps->find("libcurl") != std::string::npos;
}

// One GET with "Connection: close" on a fresh unix-socket connection; true for a 200 answer.
bool RawGet(const std::string& socket_path, const std::string& target, const std::string& token) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socket_path.c_str(), sizeof sa.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: ruvod\r\nAuthorization: Bearer " + token +
                    "\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[4096];
  ssize_t n;
  while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return ok && got.starts_with("HTTP/1.1 200 ");
}

// Runs a daemon in `home` once, so that the data home and its token exist; an error text when it
// did not start.
std::optional<std::string> MakeHome(const std::string& home) {
  Daemon first(home);
  Clock::duration took{};
  return first.Start(&took);
}

void BM_DaemonWarmStart(benchmark::State& state) {
  base::TempDir tmp("ruvo-bench-");
  const std::string home = tmp.Join("home");
  if (auto err = MakeHome(home)) {
    state.SkipWithError(err->c_str());
    return;
  }
  const std::string sock = home + "/ruvod.sock";
  const std::string token =
      std::string(base::TrimSpace(base::ReadFile(home + "/token").value_or("")));
  std::vector<double> sock_ms, answer_ms, rss, anon, file;
  bool curl = false;
  for (auto _ : state) {
    Daemon d(home);
    Clock::time_point t0{}, t_sock{}, t_answer{};
    bool answered = false;
    // The socket file and the first answer are waited for as soon as the process is started
    // (the "listening" line is read after them, so its time is not taken here).
    Clock::duration to_line{};
    auto err = d.Start(&to_line, &t0, [&] {
      const Clock::time_point limit = Clock::now() + 30s;
      while (!std::filesystem::exists(sock) && Clock::now() < limit) {
        std::this_thread::sleep_for(100us);
      }
      t_sock = Clock::now();
      answered = RawGet(sock, "/context", token);
      t_answer = Clock::now();
    });
    if (err || !answered) {
      state.SkipWithError(err ? err->c_str() : "the first GET /context was not answered");
      break;
    }
    // Idle: the first desktop refresh has failed at once (no desktop program) and nothing else
    // talks to the service.
    std::this_thread::sleep_for(500ms);
    auto idle = ProcStatus(d.pid());
    curl = curl || MapsLibcurl(d.pid());
    d.Stop();
    state.SetIterationTime(Seconds(t_answer - t0));
    sock_ms.push_back(Micros(t_sock - t0) / 1000);
    answer_ms.push_back(Micros(t_answer - t0) / 1000);
    rss.push_back(idle["VmRSS"]);
    anon.push_back(idle["RssAnon"]);
    file.push_back(idle["RssFile"]);
  }
  using C = benchmark::Counter;
  auto both = [&](const std::string& name, std::vector<double>& v, bool bytes) {
    C::Flags f = C::kDefaults;
    C::OneK k = bytes ? C::kIs1024 : C::kIs1000;
    state.counters[name + "_min"] = C(Percentile(v, 0), f, k);
    state.counters[name + "_p50"] = C(Percentile(v, 0.5), f, k);
  };
  both("sock_ms", sock_ms, false);
  both("answer_ms", answer_ms, false);
  both("rss_idle", rss, true);
  both("rss_anon", anon, true);
  both("rss_file", file, true);
  state.counters["libcurl_mapped"] = curl ? 1 : 0;
  state.SetLabel("target answer < 15 ms, rss_idle < 24 MiB (warmed)");
}
BENCHMARK(BM_DaemonWarmStart)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RuvoVersionExec(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    base::RunResult r = base::Run(base::Context::Background(),
                                  base::Command{.path = RUVO_EXE, .args = {"version"}});
    Clock::duration took = Clock::now() - t0;
    if (!r.ok()) {
      state.SkipWithError(("ruvo version: " + r.error->message()).c_str());
      break;
    }
    state.SetIterationTime(Seconds(took));
    ms.push_back(Micros(took) / 1000);
  }
  state.counters["min_ms"] = Percentile(ms, 0);
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.SetLabel("target < 15 ms");
}
BENCHMARK(BM_RuvoVersionExec)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A desktop snapshot that never changes.
class FixedGetter final : public ruvo::api::Getter {
 public:
  FixedGetter() {
    auto s = std::make_shared<ruvo::ctxsnap::Snapshot>();
    s->Summary = "Foreground: Editor → “notes.txt” · Open: Editor, Shell";
    snap_ = std::move(s);
  }
  ruvo::ctxsnap::SnapshotPtr Get() const override { return snap_; }

 private:
  ruvo::ctxsnap::SnapshotPtr snap_;
};

void BM_InProcessStart(benchmark::State& state) {
  // RUVO_HOME is set in main, before any thread starts, to a path under a temporary folder.
  const std::string home = ruvo::api::Dir().value_or("");
  std::vector<double> listen_us, up_us;
  for (auto _ : state) {
    std::filesystem::remove_all(home);  // a fresh data home each time
    Clock::time_point t0 = Clock::now();
    auto dir = ruvo::api::Dir();
    auto token =
        dir ? ruvo::api::EnsureToken(*dir) : base::Result<std::string>(base::Fail(dir.error()));
    if (!token) {
      state.SkipWithError(("token: " + token.error().message()).c_str());
      break;
    }
    auto listener = ruvo::api::Listen(*dir);
    if (!listener) {
      state.SkipWithError(("listen: " + listener.error().message()).c_str());
      break;
    }
    Clock::time_point t_listen = Clock::now();
    ruvo::api::Deps deps;
    deps.Store = std::make_shared<FixedGetter>();
    deps.Token = *token;
    auto server = std::make_unique<http::Server>(ruvo::api::NewHandler(std::move(deps)));
    std::thread serving([&] { server->Serve(**listener); });
    bool up = RawGet(ruvo::api::SocketPath(*dir), "/context", *token);
    Clock::time_point t_up = Clock::now();
    server->Close();
    serving.join();
    server.reset();
    listener->reset();
    if (!up) {
      state.SkipWithError("the first GET /context was not answered with 200");
      break;
    }
    state.SetIterationTime(Seconds(t_up - t0));
    listen_us.push_back(Micros(t_listen - t0));
    up_us.push_back(Micros(t_up - t0));
  }
  std::filesystem::remove_all(home);
  state.counters["listen_p50_us"] = Percentile(listen_us, 0.5);
  state.counters["up_p50_us"] = Percentile(up_us, 0.5);
}
BENCHMARK(BM_InProcessStart)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DaemonIdleRSS(benchmark::State& state) {
  for (auto _ : state) {
    Daemon d;
    Clock::duration took{};
    if (auto err = d.Start(&took)) {
      state.SkipWithError(err->c_str());
      break;
    }
    auto at_listen = ProcStatus(d.pid());
    // Idle: the first desktop refresh (which fails at once without the desktop program) and
    // the start-up work have settled; nobody talks to the service.
    std::this_thread::sleep_for(500ms);
    auto idle = ProcStatus(d.pid());
    // After some use: a thousand context reads on one connection.
    auto client = ruvo::api::Client(d.home());
    http::Request req;
    req.url = "http://ruvod/context";
    req.headers.Set("Authorization", "Bearer " + d.token());
    for (int i = 0; i < 1000; i++) (void)client->Do(base::Context::Background(), req);
    auto used = ProcStatus(d.pid());
    d.Stop();
    if (idle.count("VmRSS") == 0) {
      state.SkipWithError("no VmRSS in /proc/<pid>/status");
      break;
    }
    using C = benchmark::Counter;
    state.counters["rss_at_listen"] = C(at_listen["VmRSS"], C::kDefaults, C::kIs1024);
    state.counters["rss_idle"] = C(idle["VmRSS"], C::kDefaults, C::kIs1024);
    state.counters["rss_anon"] = C(idle["RssAnon"], C::kDefaults, C::kIs1024);
    state.counters["rss_file"] = C(idle["RssFile"], C::kDefaults, C::kIs1024);
    state.counters["rss_after_1k_ctx"] = C(used["VmRSS"], C::kDefaults, C::kIs1024);
    state.counters["hwm"] = C(used["VmHWM"], C::kDefaults, C::kIs1024);
    state.counters["threads"] = idle["Threads"];
  }
  state.SetLabel("target rss_idle < 24 MiB (warmed)");
}
BENCHMARK(BM_DaemonIdleRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

// A scripted OpenAI-compatible model on a loopback port: every chat completion is streamed as a
// few content chunks and "[DONE]".
class ScriptedModel {
 public:
  ScriptedModel() {
    listener_ = std::move(*http::ListenTCP("127.0.0.1:0"));
    url_ = "http://" + listener_->addr() + "/v1";
    server_ = std::make_unique<http::Server>([](http::ResponseWriter& w, http::ServerRequest& r) {
      (void)r.ReadBody();
      w.header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      for (const char* word : {"Paris ", "is ", "the ", "capital."}) {
        (void)w.Write(std::string(R"(data: {"id":"c","object":"chat.completion.chunk",)") +
                      R"("created":1700000000,"model":"bench","choices":[{"index":0,)" +
                      R"("delta":{"content":")" + word + R"("},"finish_reason":null}]})" + "\n\n");
        (void)w.Flush();
      }
      (void)w.Write(R"(data: {"id":"c","object":"chat.completion.chunk","created":1700000000,)"
                    R"("model":"bench","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                    "\n\ndata: [DONE]\n\n");
    });
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~ScriptedModel() {
    server_->Close();
    serving_.join();
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<http::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string url_;
};

// CPU time that process `pid` has used so far, all its threads (ended ones too), in ms; -1 when
// it cannot be read.
double ProcessCPUms(int pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Asks one question over the socket and reads its stream to the end; true when it ended "done".
bool AskOnce(const ruvo::api::LocalClient& client, const std::string& text) {
  auto stream = client.Open(base::Context::Background(),
                            client.QueryRequest(ruvo::core::Query{.Text = text, .Mode = "ask"}));
  if (!stream || stream->status_code() != 200) return false;
  bool done = false;
  (void)ruvo::api::ReadEvents(*stream, [&](const ruvo::core::Event& e) {
    done = e.Type == "done";
    return e.Type != "done" && e.Type != "error";
  });
  return done;
}

// The first question a freshly started `ruvo daemon` answers, against the ones after it: the
// service asks a scripted model on loopback through its LLM agent, with the usage counter on
// (pointed at a closed port). With argument 0 the text is a question ("what is ..."), which goes
// straight to the agent; with 1 it is a request ("tell me ..."), which the quick commands' router
// looks at first (none of its commands takes it) before the agent answers. Each iteration starts
// the service in a data home that has its token, lets it settle for a second (as a user's first
// question comes some time after the start), then asks kQuestions times one after another.
// Counters (medians over the starts): first_ms and later_ms (median of the others), the time
// from sending the text to the end of its stream; first_cpu_ms and later_cpu_ms, the CPU time
// the service used for it (all its threads, read through its CPU-time clock once its background
// work for the question, the usage report, has settled); start_cpu_ms, what it used from its
// start to the first question.
void BM_DaemonFirstQuestion(benchmark::State& state) {
  constexpr int kQuestions = 6;
  const std::string text =
      state.range(0) == 0 ? "what is the capital of France" : "tell me about the capital of France";
  ScriptedModel model;
  base::TempDir tmp("ruvo-bench-");
  const std::string home = tmp.Join("home");
  if (auto err = MakeHome(home)) {
    state.SkipWithError(err->c_str());
    return;
  }
  auto client = ruvo::api::LocalClient::ForHome(home);
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  std::vector<double> first_ms, later_ms, first_cpu, later_cpu, start_cpu;
  for (auto _ : state) {
    Daemon d(home);
    d.AddEnv("RUVO_AGENT=llm");
    d.AddEnv("RUVO_LLM_BASE_URL=" + model.url());
    d.AddEnv("RUVO_LLM_KEY_ENV=RUVO_BENCH_KEY");
    d.AddEnv("RUVO_BENCH_KEY=bench");
    Clock::duration took{};
    if (auto err = d.Start(&took)) {
      state.SkipWithError(err->c_str());
      break;
    }
    std::this_thread::sleep_for(1s);
    double cpu = ProcessCPUms(d.pid());
    start_cpu.push_back(cpu);
    bool ok = true;
    for (int i = 0; i < kQuestions && ok; i++) {
      Clock::time_point t0 = Clock::now();
      ok = AskOnce(*client, text);
      const double ms = Micros(Clock::now() - t0) / 1000;
      std::this_thread::sleep_for(300ms);  // the usage report, on its own thread
      const double now = ProcessCPUms(d.pid());
      (i == 0 ? first_ms : later_ms).push_back(ms);
      (i == 0 ? first_cpu : later_cpu).push_back(now - cpu);
      cpu = now;
    }
    d.Stop();
    if (!ok) {
      state.SkipWithError("a question did not end with \"done\"");
      break;
    }
    state.SetIterationTime(first_ms.back() / 1000);
  }
  state.counters["first_ms"] = Percentile(first_ms, 0.5);
  state.counters["first_cpu_ms"] = Percentile(first_cpu, 0.5);
  state.counters["later_ms"] = Percentile(later_ms, 0.5);
  state.counters["later_cpu_ms"] = Percentile(later_cpu, 0.5);
  state.counters["start_cpu_ms"] = Percentile(start_cpu, 0.5);
  state.SetLabel(state.range(0) == 0 ? "question" : "request through the router");
}
BENCHMARK(BM_DaemonFirstQuestion)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ContextRoundTrip(benchmark::State& state) {
  Daemon d;
  Clock::duration took{};
  if (auto err = d.Start(&took)) {
    state.SkipWithError(err->c_str());
    return;
  }
  auto client = ruvo::api::Client(d.home());
  http::Request req;
  req.url = "http://ruvod/context";
  req.headers.Set("Authorization", "Bearer " + d.token());
  const base::Context ctx = base::Context::Background();
  auto first = client->Do(ctx, req);  // opens the connection the loop reuses
  if (!first || first->status_code != 200) {
    state.SkipWithError(first ? "GET /context did not answer 200"
                              : first.error().message().c_str());
    return;
  }
  std::vector<double> us;
  us.reserve(static_cast<size_t>(state.max_iterations));
  size_t body_bytes = first->body.size();
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    auto resp = client->Do(ctx, req);
    us.push_back(Micros(Clock::now() - t0));
    if (!resp || resp->status_code != 200) {
      state.SkipWithError(resp ? "GET /context did not answer 200" : "GET /context failed");
      break;
    }
    body_bytes = resp->body.size();
  }
  d.Stop();
  state.counters["p50_us"] = Percentile(us, 0.5);
  state.counters["p90_us"] = Percentile(us, 0.9);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
  state.SetLabel("target p50 well under 1 ms");
}
BENCHMARK(BM_ContextRoundTrip)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PanelContextRoundTrip(benchmark::State& state) {
  Daemon d;
  Clock::duration took{};
  if (auto err = d.Start(&took)) {
    state.SkipWithError(err->c_str());
    return;
  }
  const ruvo::client::RuvoClient client(d.home() + "/ruvod.sock", d.token());
  std::vector<double> us;
  us.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    auto snap = client.context();
    us.push_back(Micros(Clock::now() - t0));
    if (!snap) {
      state.SkipWithError(snap.error().describe().c_str());
      break;
    }
  }
  d.Stop();
  state.counters["first_us"] = us.empty() ? 0 : us.front();
  state.counters["p50_us"] = Percentile(us, 0.5);
  state.counters["p90_us"] = Percentile(us, 0.9);
  state.counters["p99_us"] = Percentile(us, 0.99);
}
BENCHMARK(BM_PanelContextRoundTrip)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The answering chain of the concurrency benchmark: every question asks the approvals store
// for consent and waits for it, then answers with the choice.
class ApprovingAsker final : public ruvo::core::Asker {
 public:
  explicit ApprovingAsker(std::shared_ptr<ruvo::core::Approvals> approvals)
      : approvals_(std::move(approvals)) {}

  base::Result<void> Ask(const base::Context& ctx, const ruvo::core::Query&,
                         const ruvo::ctxsnap::SnapshotPtr&, const ruvo::core::Emit& emit) override {
    int now = ++waiting_;
    int seen = max_waiting_.load();
    while (now > seen && !max_waiting_.compare_exchange_weak(seen, now)) {
    }
    auto choice = approvals_->Request(ctx, "Run the benchmark action?", {"allow", "deny"}, emit);
    --waiting_;
    if (!choice) return base::Fail(choice.error());
    ruvo::core::Event answer;
    answer.Type = "answer";
    answer.Text = choice->Option + " by " + choice->Actor;
    emit(answer);
    return {};
  }

  // The most questions that waited for an answer at the same time; resets it.
  int TakeMaxWaiting() { return max_waiting_.exchange(0); }

 private:
  std::shared_ptr<ruvo::core::Approvals> approvals_;
  std::atomic<int> waiting_{0};
  std::atomic<int> max_waiting_{0};
};

// What one question's stream showed.
enum class Outcome { kDone, kFailed, kLost };

void BM_ConcurrentApprovals(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  constexpr int kResolvers = 8;
  base::TempDir tmp("ruvo-bench-");
  const std::string dir = tmp.Join("home");
  auto token = ruvo::api::EnsureToken(dir);
  auto listener = token ? ruvo::api::Listen(dir)
                        : base::Result<std::unique_ptr<http::Listener>>(base::Fail(token.error()));
  if (!listener) {
    state.SkipWithError(("set-up: " + listener.error().message()).c_str());
    return;
  }
  auto approvals = ruvo::approvals::New();
  auto asker = std::make_shared<ApprovingAsker>(approvals);
  ruvo::api::Deps deps;
  deps.Store = std::make_shared<FixedGetter>();
  deps.Token = *token;
  deps.Asker = asker;
  deps.Approvals = approvals;
  http::Server server(ruvo::api::NewHandler(std::move(deps)));
  std::thread serving([&] { server.Serve(**listener); });

  auto stream_client = ruvo::api::Client(dir);
  auto answer_client = ruvo::api::Client(dir);  // the answers go on connections of their own
  const std::string bearer = "Bearer " + *token;
  int64_t done_total = 0, failed_total = 0, lost_total = 0, resolved_total = 0;
  int held_min = streams;
  std::string first_failure;

  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    base::Queue<std::string> ids;
    std::vector<Outcome> outcomes(static_cast<size_t>(streams), Outcome::kLost);
    std::mutex failure_mu;
    std::vector<std::thread> askers;
    askers.reserve(static_cast<size_t>(streams));
    for (int i = 0; i < streams; i++) {
      askers.emplace_back([&, i, ctx = ctx] {
        http::Request req;
        req.method = "POST";
        req.url = "http://ruvod/query";
        req.body = R"({"text":"question )" + std::to_string(i) + R"("})";
        req.headers.Set("Authorization", bearer);
        auto note = [&](const std::string& why) {
          std::lock_guard lock(failure_mu);
          if (first_failure.empty()) first_failure = why;
        };
        auto stream = stream_client->Open(ctx, req);
        if (!stream) {
          outcomes[static_cast<size_t>(i)] = Outcome::kFailed;
          note("open: " + stream.error().message());
          return;
        }
        bool context = false, approval = false, answer = false;
        std::string line;
        while (true) {
          auto more = stream->ReadLine(&line, 1 << 20);
          if (!more || !*more) {
            if (!more) note("read: " + more.error().message());
            return;  // no final event: lost
          }
          if (!line.starts_with("data: ")) continue;
          auto event = nlohmann::json::parse(line.substr(6), nullptr, false);
          std::string type = event.is_object() ? event.value("type", "") : "";
          if (type == "context") {
            context = true;
          } else if (type == "approval") {
            approval = true;
            ids.Push(event.value("id", ""));
          } else if (type == "answer") {
            answer = event.value("text", "") == "allow by bench";
          } else if (type == "done" || type == "error") {
            bool ok = type == "done" && context && approval && answer;
            outcomes[static_cast<size_t>(i)] = ok ? Outcome::kDone : Outcome::kFailed;
            if (!ok) note("stream ended with " + line);
            return;
          }
        }
      });
    }

    // Every question is waiting in the store before the first answer goes out.
    std::vector<std::string> pending;
    while (static_cast<int>(pending.size()) < streams) {
      auto id = ids.Pop(ctx);
      if (!id) break;
      pending.push_back(std::move(*id));
    }
    held_min = std::min(held_min, asker->TakeMaxWaiting());

    std::atomic<size_t> next{0};
    std::atomic<int> resolved{0};
    std::vector<std::thread> resolvers;
    for (int r = 0; r < kResolvers; r++) {
      resolvers.emplace_back([&, ctx = ctx] {
        for (size_t k = next++; k < pending.size(); k = next++) {
          http::Request req;
          req.method = "POST";
          req.url = "http://ruvod/approvals/" + pending[k];
          req.body = R"({"option":"allow","actor":"bench"})";
          req.headers.Set("Authorization", bearer);
          auto resp = answer_client->Do(ctx, req);
          if (resp && resp->status_code == 204) {
            ++resolved;
          } else {
            std::lock_guard lock(failure_mu);
            if (first_failure.empty()) {
              first_failure =
                  "answer: " + (resp ? resp->status + " " + resp->body : resp.error().message());
            }
          }
        }
      });
    }
    for (auto& t : resolvers) t.join();
    for (auto& t : askers) t.join();
    cancel();

    resolved_total += resolved.load();
    for (Outcome o : outcomes) {
      if (o == Outcome::kDone) done_total++;
      if (o == Outcome::kFailed) failed_total++;
      if (o == Outcome::kLost) lost_total++;
    }
  }

  server.Close();
  serving.join();
  (*listener)->Close();

  const double n = static_cast<double>(state.iterations());
  state.counters["streams"] = streams;
  state.counters["held_at_once"] = held_min;  // the fewest waiting together over the iterations
  state.counters["done"] = static_cast<double>(done_total) / n;
  state.counters["answered_204"] = static_cast<double>(resolved_total) / n;
  state.counters["failed"] = static_cast<double>(failed_total);
  state.counters["lost"] = static_cast<double>(lost_total);
  if (lost_total > 0 || failed_total > 0 || held_min < streams) {
    std::string why = std::to_string(lost_total) + " lost, " + std::to_string(failed_total) +
                      " failed, " + std::to_string(held_min) +
                      " held at once; first: " + first_failure;
    state.SkipWithError(why.c_str());
  }
}
BENCHMARK(BM_ConcurrentApprovals)
    ->Arg(200)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The descriptors open in this process.
int OpenFds() {
  auto names = base::ReadDirNames("/proc/self/fd");
  return names ? static_cast<int>(names->size()) - 1 : -1;  // less the listing's own
}

int ThreadCount() { return static_cast<int>(ProcStatus(::getpid())["Threads"]); }

// A connection to a unix socket, or -1.
int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Reads from `fd` into `*got` until it holds `needle`; false at the end of input or after 30 s.
bool ReadUntil(int fd, std::string* got, std::string_view needle) {
  const Clock::time_point deadline = Clock::now() + 30s;
  char buf[4096];
  while (got->find(needle) == std::string::npos) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Idle connections and questions held open at once on the real handler, then all released: every
// held question is answered through the approvals store, and the server's threads and
// descriptors come back to their idle counts. Only raw sockets on the client side, from one
// thread, so the counts are the server's. Fails when a question is lost or the counts stay up.
void BM_IdleConnectionsAndHeldQuestions(benchmark::State& state) {
  const int idle = static_cast<int>(state.range(0));
  const int held = static_cast<int>(state.range(1));
  base::TempDir tmp("ruvo-bench-");
  const std::string dir = tmp.Join("home");
  auto token = ruvo::api::EnsureToken(dir);
  auto listener = token ? ruvo::api::Listen(dir)
                        : base::Result<std::unique_ptr<http::Listener>>(base::Fail(token.error()));
  if (!listener) {
    state.SkipWithError(("set-up: " + listener.error().message()).c_str());
    return;
  }
  auto approvals = ruvo::approvals::New();
  ruvo::api::Deps deps;
  deps.Store = std::make_shared<FixedGetter>();
  deps.Token = *token;
  deps.Asker = std::make_shared<ApprovingAsker>(approvals);
  deps.Approvals = approvals;
  http::Server server(ruvo::api::NewHandler(std::move(deps)));
  std::thread serving([&] { server.Serve(**listener); });
  const std::string sock = ruvo::api::SocketPath(dir);
  const std::string auth = "Authorization: Bearer " + *token + "\r\n";

  // The idle counts, once the server has served a first request and they hold still for a while.
  RawGet(sock, "/context", *token);
  int threads_idle = ThreadCount(), fds_idle = OpenFds();
  for (int still = 0, i = 0; still < 20 && i < 1000; i++) {
    std::this_thread::sleep_for(10ms);
    const int t = ThreadCount(), f = OpenFds();
    still = (t == threads_idle && f == fds_idle) ? still + 1 : 0;
    threads_idle = t;
    fds_idle = f;
  }
  // Whether the counts come back down to the idle ones within 10 s.
  const auto settled = [&] {
    for (int i = 0; i < 1000; i++) {
      if (ThreadCount() <= threads_idle && OpenFds() <= fds_idle) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  int threads_peak = 0, fds_peak = 0;
  std::string failure;

  for (auto _ : state) {
    std::vector<int> idle_fds, held_fds;
    for (int i = 0; i < idle; i++) {
      int fd = DialUnix(sock);
      if (fd < 0) {
        failure = "connect: " + base::ErrnoText(errno);
        break;
      }
      idle_fds.push_back(fd);
    }
    const std::string body = R"({"text":"hold on"})";
    const std::string query = "POST /query HTTP/1.1\r\nHost: ruvod\r\n" + auth +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < held && failure.empty(); i++) {
      int fd = DialUnix(sock);
      if (fd < 0 || ::send(fd, query.data(), query.size(), MSG_NOSIGNAL) < 0) {
        failure = "question: " + base::ErrnoText(errno);
        if (fd >= 0) ::close(fd);
        break;
      }
      held_fds.push_back(fd);
    }
    // Every question waits for its approval; take the ids from the streams.
    std::vector<std::string> ids, streams(held_fds.size());
    for (size_t i = 0; i < held_fds.size() && failure.empty(); i++) {
      if (!ReadUntil(held_fds[i], &streams[i], "\"type\":\"approval\"") ||
          !ReadUntil(held_fds[i], &streams[i], "\n\n")) {
        failure = "no approval event on stream " + std::to_string(i);
        break;
      }
      const size_t at = streams[i].find("\"id\":\"") + 6;
      ids.push_back(streams[i].substr(at, streams[i].find('"', at) - at));
    }
    threads_peak = std::max(threads_peak, ThreadCount());
    fds_peak = std::max(fds_peak, OpenFds());

    for (int fd : idle_fds) ::close(fd);
    const std::string answer = R"({"option":"allow","actor":"bench"})";
    for (const std::string& id : ids) {
      int fd = DialUnix(sock);
      const std::string req =
          "POST /approvals/" + id + " HTTP/1.1\r\nHost: ruvod\r\n" + auth +
          "Connection: close\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
          answer;
      std::string got;
      if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0 ||
          !ReadUntil(fd, &got, "\r\n\r\n") || !got.starts_with("HTTP/1.1 204 ")) {
        if (failure.empty()) failure = "answer " + id + ": " + got;
      }
      if (fd >= 0) ::close(fd);
    }
    for (size_t i = 0; i < held_fds.size(); i++) {
      if (i < ids.size() && !ReadUntil(held_fds[i], &streams[i], "event: done\n") &&
          failure.empty()) {
        failure = "stream " + std::to_string(i) + " ended without done";
      }
      ::close(held_fds[i]);
    }
    if (!failure.empty()) break;
    if (!settled()) {
      failure = "not back to idle: " + std::to_string(ThreadCount()) + " threads, " +
                std::to_string(OpenFds()) + " descriptors";
      break;
    }
  }
  server.Close();
  serving.join();
  (*listener)->Close();

  state.counters["threads_idle"] = threads_idle;
  state.counters["threads_held"] = threads_peak;
  state.counters["threads_after"] = ThreadCount();
  state.counters["fds_idle"] = fds_idle;
  state.counters["fds_held"] = fds_peak;
  if (!failure.empty()) state.SkipWithError(failure.c_str());
}
BENCHMARK(BM_IdleConnectionsAndHeldQuestions)
    ->Args({2000, 200})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreSigpipe();
  // Room for a few hundred sockets on both ends of the concurrency benchmark.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // The in-process start reads its data home from RUVO_HOME; set it once, before any thread.
  base::TempDir home_root("ruvo-bench-");
  ::setenv("RUVO_HOME", home_root.Join("home").c_str(), 1);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
