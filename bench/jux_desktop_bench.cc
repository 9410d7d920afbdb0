// jux's desktop side as the service meets it, on a private desktop of real programs (Xvfb,
// openbox, a session bus with the accessibility bus; see tests/desktop/desktop.h):
//   BM_ProcessFloor: /bin/true from start to exit through the same process starter.
//   BM_JuxVersion: `jux version` from start to exit, the floor of every jux run.
//   BM_WindowList50: `jux window list --json` with 50 windows on screen, start to exit.
//   BM_WindowList50InProcess: the same listing in this process (display connection included),
//     without the program start.
//   BM_FocusToContext: the real `ruvo daemon` beside the built jux, with no RUVO_JUX; from
//     asking the window manager to focus another window (xdotool) to the first GET /context that
//     shows it in front. The watch interval is 300 ms; the path is watch line, one listing.
// jux and ruvo are found in the build beside this program (<build>/apps/macui/).
#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sync.h"
#include "jux/desktop/x11.h"
#include "tests/desktop/desktop.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ruvo::testing::DesktopSession;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

void Report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p90_ms"] = Percentile(ms, 0.9);
  state.counters["max_ms"] = Percentile(ms, 1.0);
}

std::string BuildProgram(const std::string& name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  std::string exe(buf, static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/apps/macui/" + name;
}

// One desktop for the whole program, with the windows the benchmarks need.
DesktopSession* Session(std::string* why) {
  static DesktopSession* session = nullptr;
  static std::string failure;
  if (session == nullptr && failure.empty()) {
    auto s = std::make_unique<DesktopSession>();
    if (s->Start(&failure)) session = s.release();
  }
  *why = failure;
  return session;
}

// Window records of the session, by `jux window list --json`.
nlohmann::ordered_json Windows(DesktopSession* s) {
  auto list =
      base::json::Parse(s->Run({BuildProgram("jux"), "window", "list", "--json"}).stdout_data);
  return list ? *list : nlohmann::ordered_json::array();
}

// Makes sure at least `n` windows are on screen (xmessage, a small X client).
bool EnsureWindows(DesktopSession* s, size_t n) {
  for (size_t have = Windows(s).size(); have < n; ++have) {
    if (s->StartService({"xmessage", "-title", "bench " + std::to_string(have), "window"}) ==
        nullptr) {
      return false;
    }
  }
  return DesktopSession::WaitUntil([&] { return Windows(s).size() >= n; });
}

// The floor of any program start on this machine (/bin/true), to read the figures below against.
void BM_ProcessFloor(benchmark::State& state) {
  std::string why;
  DesktopSession* s = Session(&why);
  if (s == nullptr) return state.SkipWithError(why.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    s->Run({"/bin/true"});
    ms.push_back(Millis(Clock::now() - t0));
  }
  Report(state, ms);
}
BENCHMARK(BM_ProcessFloor)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JuxVersion(benchmark::State& state) {
  std::string why;
  DesktopSession* s = Session(&why);
  if (s == nullptr) return state.SkipWithError(why.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    auto r = s->Run({BuildProgram("jux"), "version"});
    ms.push_back(Millis(Clock::now() - t0));
    if (r.status.code != 0) return state.SkipWithError("jux version failed");
  }
  Report(state, ms);
  state.SetLabel("target under 10 ms");
}
BENCHMARK(BM_JuxVersion)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WindowList50(benchmark::State& state) {
  std::string why;
  DesktopSession* s = Session(&why);
  if (s == nullptr) return state.SkipWithError(why.c_str());
  if (!EnsureWindows(s, 50)) return state.SkipWithError("cannot open 50 windows");
  std::vector<double> ms;
  size_t listed = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    auto r = s->Run({BuildProgram("jux"), "window", "list", "--json"});
    ms.push_back(Millis(Clock::now() - t0));
    if (r.status.code != 0) return state.SkipWithError("window list failed");
    listed = static_cast<size_t>(std::count(r.stdout_data.begin(), r.stdout_data.end(), '{'));
  }
  Report(state, ms);
  state.counters["windows"] = static_cast<double>(listed);
  state.SetLabel("target under 20 ms");
}
BENCHMARK(BM_WindowList50)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// The listing alone, in this process: connect to the display and read the 50 windows, without
// the program start that BM_WindowList50 includes.
void BM_WindowList50InProcess(benchmark::State& state) {
  std::string why;
  DesktopSession* s = Session(&why);
  if (s == nullptr) return state.SkipWithError(why.c_str());
  if (!EnsureWindows(s, 50)) return state.SkipWithError("cannot open 50 windows");
  ::setenv("DISPLAY", s->display().c_str(), 1);
  std::vector<double> ms;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    std::string err;
    auto d = ruvo::jux::x11::Display::Open(&err);
    if (!d) return state.SkipWithError(err.c_str());
    auto windows = d->Windows();
    ms.push_back(Millis(Clock::now() - t0));
    benchmark::DoNotOptimize(windows);
  }
  Report(state, ms);
}
BENCHMARK(BM_WindowList50InProcess)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FocusToContext(benchmark::State& state) {
  std::string why;
  DesktopSession* s = Session(&why);
  if (s == nullptr) return state.SkipWithError(why.c_str());
  if (!EnsureWindows(s, 2)) return state.SkipWithError("cannot open windows");
  base::TempDir home("jux-bench-home-");
  base::Command cmd{.path = BuildProgram("ruvo"), .args = {"daemon"}, .env = s->Env()};
  cmd.env.insert(cmd.env.end(), {"RUVO_HOME=" + home.path(), "HOME=" + home.path(), "RUVO_JUX=",
                                 "RUVO_SERVE_ADDR=off", "RUVO_USAGE_URL=http://127.0.0.1:9/usage"});
  cmd.stdout_sink = base::Sink::Discard();
  cmd.stderr_sink = base::Sink::Discard();
  auto daemon = base::Process::Start(cmd);
  if (!daemon) return state.SkipWithError("cannot start ruvo daemon");
  std::string token;
  DesktopSession::WaitUntil([&] {
    auto t = base::ReadFile(home.Join("token"));
    if (t && base::Exists(home.Join("ruvod.sock"))) token = std::string(base::TrimSpace(*t));
    return !token.empty();
  });
  auto client = ruvo::api::Client(home.path());
  base::http::Request req;
  req.url = "http://ruvod/context";
  req.headers.Set("Authorization", "Bearer " + token);
  auto front = [&]() -> std::string {
    auto resp = client->Do(base::Context::Background(), req);
    if (!resp || resp->status_code != 200) return "";
    auto snap = base::json::Parse(resp->body);
    if (!snap || !snap->is_object()) return "";
    return (*snap)["foreground"].value("title", "");
  };
  std::vector<std::pair<std::string, std::string>> targets;  // decimal id, title
  for (const auto& w : Windows(s)) {
    targets.emplace_back(std::to_string(std::stoul(w.value("id", "0x0"), nullptr, 16)),
                         w.value("title", ""));
    if (targets.size() == 2) break;
  }
  if (targets.size() < 2) return state.SkipWithError("fewer than two windows");
  std::vector<double> ms;
  size_t next = 0;
  for (auto _ : state) {
    const auto& [id, title] = targets[next];
    next = 1 - next;
    Clock::time_point t0 = Clock::now();
    s->Run({"xdotool", "windowactivate", id});
    bool seen = false;
    while (!seen && Clock::now() - t0 < 30s) {
      seen = front() == title;
      if (!seen) std::this_thread::sleep_for(2ms);
    }
    ms.push_back(Millis(Clock::now() - t0));
    if (!seen) {
      state.SkipWithError("the context never showed the focused window");
      break;
    }
    // Let the watch settle before the next change, so each sample is one change.
    std::this_thread::sleep_for(400ms);
  }
  daemon->Stop(5s);
  Report(state, ms);
  state.SetLabel("target under 400 ms");
}
BENCHMARK(BM_FocusToContext)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
