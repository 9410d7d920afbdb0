// Speed of the built-in tools' heavy paths: the unified diff of an edited file and a grep over
// a folder of files.
#include <benchmark/benchmark.h>

#include <string>

#include "base/files.h"
#include "kestrix/builtin_diff.h"
#include "kestrix/builtin_env.h"
#include "kestrix/builtin_search.h"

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

}  // namespace

BENCHMARK_MAIN();
