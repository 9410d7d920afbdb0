// Speed of the built-in tools' heavy paths: the unified diff of an edited file and a grep over
// a folder of files, and grep over the system headers beside ripgrep (its time, the ratio of
// ours to it, and the peak memory of one search).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/files.h"
#include "kestrix/builtin/builtin_diff.h"
#include "kestrix/builtin/builtin_env.h"
#include "kestrix/builtin/builtin_search.h"
#include "kestrix/builtin/testdata/grep_reference.h"

namespace {

std::string Text(int lines, int every, const char* edit) {
  std::string out;
  for (int i = 0; i < lines; i++) {
    if (every > 0 && i % every == every / 2) {
      out += edit;
    } else {
      out += "line " + std::to_string(i) + " of some source text\n";
    }
  }
  return out;
}

void DiffOf(benchmark::State& state, const std::string& before, const std::string& after) {
  for (auto _ : state) {
    kestrix::Json meta;
    kestrix::addDiffMeta(meta, {{"f.txt", "modified", before, after}});
    benchmark::DoNotOptimize(meta);
  }
}

// A file of N lines with one line in the middle changed (an edit).
void BM_DiffOneEdit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  DiffOf(state, Text(n, 0, ""), Text(n, n, "changed line\n"));
}
BENCHMARK(BM_DiffOneEdit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One line in fifty changed, all through the file: the whole middle goes through the table
// (1,000 lines) or, above the table's bound, is listed whole (10,000 lines).
void BM_DiffScattered(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  DiffOf(state, Text(n, 0, ""), Text(n, 50, "changed line\n"));
}
BENCHMARK(BM_DiffScattered)->Arg(1000)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The whole file rewritten: a middle too large for the table, listed whole.
void BM_DiffRewrite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  DiffOf(state, Text(n, 0, ""), Text(n, 1, "other\n"));
}
BENCHMARK(BM_DiffRewrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// grep over 200 files of 500 lines, about one hit in a hundred lines.
void BM_Grep(benchmark::State& state) {
  base::TempDir dir("ruvo-bench-");
  for (int f = 0; f < 200; f++) {
    std::string text;
    for (int i = 0; i < 500; i++) {
      text += i % 100 == 7 ? "needle " : "hay ";
      text += "line " + std::to_string(i) + " with some words in it\n";
    }
    (void)base::MkdirAll(dir.Join("d" + std::to_string(f % 10)));
    (void)base::WriteFile(dir.Join("d" + std::to_string(f % 10) + "/f" + std::to_string(f) + ".txt"), text);
  }
  auto env = std::make_shared<kestrix::builtinEnv>();
  env->baseDir = dir.path();
  kestrix::Tool grep = kestrix::grepTool(env);
  const kestrix::Json args = {{"pattern", "needle"}, {"limit", 10000}};
  for (auto _ : state) {
    auto r = grep.Execute(args, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Grep)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// grep over /usr/include, beside ripgrep.

constexpr const char* kHeaders = "/usr/include";

struct HeaderCase {
  const char* name;
  const char* pattern;
  int context;
};
constexpr HeaderCase kHeaderCases[] = {
    {"literal", "EXPORT_SYMBOL", 0},
    {"word", "\\bioctl\\b", 0},
    {"struct", "struct \\w+ \\{", 0},
    {"hexdefine", "#define\\s+[A-Z_]+\\s+0x[0-9a-f]+", 0},
    {"nocase", "(?i)mutex", 0},
    {"struct_ctx1", "struct \\w+ \\{", 1},
};

kestrix::Json HeaderArgs(const HeaderCase& c) {
  kestrix::Json args = {{"pattern", c.pattern}, {"path", kHeaders}};
  if (c.context > 0) args["context"] = c.context;
  return args;
}

bool HaveRipgrep() { return std::system("command -v rg >/dev/null 2>&1") == 0; }

// User and system time, in seconds, of this process (who = RUSAGE_SELF, all its threads) or of
// its waited-for children (RUSAGE_CHILDREN).
double CpuSeconds(int who) {
  rusage ru {};
  getrusage(who, &ru);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The best of three wall times of `rg` over the headers, in seconds, and the processor time of
// the best run in `cpu`; 0 without ripgrep. Wall times on a busy machine say little: the
// processor time is the steadier yardstick.
double RipgrepSeconds(const HeaderCase& c, double& cpu) {
  if (!HaveRipgrep()) return 0;
  std::string cmd = "rg --no-config -n --no-heading ";
  if (c.context > 0) cmd += "-C" + std::to_string(c.context) + " ";
  cmd += "-e '" + std::string(c.pattern) + "' " + kHeaders + " >/dev/null";
  double best = 1e9;
  for (int i = 0; i < 3; i++) {
    double cpuStart = CpuSeconds(RUSAGE_CHILDREN);
    auto start = std::chrono::steady_clock::now();
    (void)std::system(cmd.c_str());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (wall < best) {
      best = wall;
      cpu = CpuSeconds(RUSAGE_CHILDREN) - cpuStart;
    }
  }
  return best;
}

// The peak resident memory of a process, in MiB.
double PeakMiBOfSelf() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

// The peak resident memory, in MiB, of a fresh process of this program that runs one search
// (see main) and nothing else.
double PeakMiB(size_t caseIndex, bool reference) {
  std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --grep-once " +
                    std::to_string(caseIndex) + (reference ? " reference" : "");
  FILE* child = popen(cmd.c_str(), "r");
  if (child == nullptr) return -1;
  double peak = -1;
  if (fscanf(child, "%lf", &peak) != 1) peak = -1;
  pclose(child);
  return peak;
}

base::Result<kestrix::ToolResult> GrepOnce(const HeaderCase& c, bool reference) {
  auto env = std::make_shared<kestrix::builtinEnv>();
  if (reference) return kestrix::reference::grep(env.get(), HeaderArgs(c));
  return kestrix::grepTool(env).Execute(HeaderArgs(c), nullptr);
}

void GrepHeaders(benchmark::State& state, bool reference) {
  const HeaderCase& c = kHeaderCases[state.range(0)];
  state.SetLabel(std::string(c.name) + (reference ? " (line by line)" : ""));
  if (!base::Exists(kHeaders)) {
    state.SkipWithError("no /usr/include");
    return;
  }
  auto once = [&] { return GrepOnce(c, reference); };
  double ours = 1e9;  // the best wall time, as for ripgrep, and its processor time
  double oursCpu = 0;
  for (auto _ : state) {
    double cpuStart = CpuSeconds(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    auto r = once();
    benchmark::DoNotOptimize(r);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (wall < ours) {
      ours = wall;
      oursCpu = CpuSeconds(RUSAGE_SELF) - cpuStart;
    }
    state.counters["count"] = r ? r->Metadata.value("count", 0) : -1;
  }
  state.counters["best_ms"] = ours * 1000;
  state.counters["cpu_ms"] = oursCpu * 1000;
  if (!reference) {
    // The results must be the line-by-line grep's, exactly.
    auto want = GrepOnce(c, true);
    auto got = once();
    if (!want || !got || want->Output != got->Output || want->Metadata != got->Metadata) {
      state.SkipWithError("results differ from the line-by-line grep");
      return;
    }
  }
  state.counters["peak_MiB"] = PeakMiB(static_cast<size_t>(state.range(0)), reference);
  double rgCpu = 0;
  if (double rg = RipgrepSeconds(c, rgCpu); rg > 0) {
    state.counters["rg_ms"] = rg * 1000;
    state.counters["ratio_to_rg"] = ours / rg;
    state.counters["rg_cpu_ms"] = rgCpu * 1000;
    state.counters["cpu_ratio_to_rg"] = rgCpu > 0 ? oursCpu / rgCpu : 0;
  }
}

void BM_GrepHeaders(benchmark::State& state) { GrepHeaders(state, false); }
BENCHMARK(BM_GrepHeaders)
    ->DenseRange(0, std::size(kHeaderCases) - 1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

// The first grep, one file after the other and one line at a time: the figures before.
void BM_GrepHeadersLineByLine(benchmark::State& state) { GrepHeaders(state, true); }
BENCHMARK(BM_GrepHeadersLineByLine)
    ->DenseRange(0, std::size(kHeaderCases) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);


}  // namespace

// "--grep-once N [reference]" runs header case N once and prints the process's peak memory in
// MiB; anything else runs the benchmarks.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--grep-once") {
    size_t index = std::stoul(argv[2]);
    if (index >= std::size(kHeaderCases)) return 2;
    auto r = GrepOnce(kHeaderCases[index], argc >= 4 && std::string(argv[3]) == "reference");
    benchmark::DoNotOptimize(r);
    std::printf("%.1f\n", PeakMiBOfSelf());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
