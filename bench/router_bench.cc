// The quick-command router at the built-in catalogue's size: one Route keyword-only and with an
// embedding model of realistic size (30,000 pieces x 256), the router's build at start (parse,
// index, embed every title and example), and the memory of its vectors.
// The model is made up (deterministic pseudo-random rows over the catalogue's own words), so the
// timings are real but the rankings mean nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "commands/commands.h"
#include "commands/router.h"
#include "commands/testmodel.h"

namespace {

namespace commands = ruvo::commands;

const std::vector<std::string> kQueries = {
    "vol 30",          "mute",          "play lofi beats",       "open slack",
    "turn it down",    "opne safari",   "timer 10 min",          "what is the capital of france",
    "kill chrome",     "set volume to 30", "sound konjam kammi pannu", "screenshot of a region"};

// The catalogue's lower-case ASCII words, then made-up pieces up to `rows` in all.
std::vector<std::string> Pieces(size_t rows) {
  std::set<std::string> words;
  for (const commands::Card& c : commands::Catalog()) {
    std::string text = c.text();
    std::string w;
    for (char ch : text + " ") {
      if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
        w += ch;
      } else if (!w.empty()) {
        words.insert(w);
        w.clear();
      }
    }
  }
  std::vector<std::string> pieces = {"[UNK]"};
  pieces.insert(pieces.end(), words.begin(), words.end());
  for (size_t i = 0; pieces.size() < rows; i++) pieces.push_back("##p" + std::to_string(i));
  return pieces;
}

// The model, loaded once from files written to a temporary folder.
std::shared_ptr<const commands::Static> Model() {
  static std::shared_ptr<const commands::Static> model = [] {
    base::TempDir dir;
    std::vector<std::string> pieces = Pieces(30000);
    commands::testmodel::WriteModel(
        dir.path(), commands::testmodel::TokenizerJSON(pieces, "[UNK]"),
        commands::testmodel::SafetensorsF32(commands::testmodel::Random(pieces, 256, 1)));
    auto m = commands::LoadStaticFS(commands::DirFS(dir.path()));
    return m ? *m : nullptr;
  }();
  return model;
}

std::shared_ptr<commands::Router> Build(std::shared_ptr<const commands::Static> model) {
  auto index = std::make_shared<commands::Index>();
  index->Set(commands::Catalog());
  return commands::NewRouter(std::move(index), std::move(model));
}

void BM_RouteKeywordOnly(benchmark::State& state) {
  std::shared_ptr<commands::Router> router = Build(nullptr);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(router->Route(kQueries[i++ % kQueries.size()], 1));
}
BENCHMARK(BM_RouteKeywordOnly)->Unit(benchmark::kMicrosecond);

void BM_RouteWithModel(benchmark::State& state) {
  std::shared_ptr<commands::Router> router = Build(Model());
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(router->Route(kQueries[i++ % kQueries.size()], 1));
  state.counters["vectors"] = static_cast<double>(router->VectorCount());
  state.counters["vector_MiB"] = static_cast<double>(router->VectorBytes()) / (1 << 20);
}
BENCHMARK(BM_RouteWithModel)->Unit(benchmark::kMicrosecond);

// What the service does at start once the model is read: parse, index, embed every text.
void BM_BuildRouterWithModel(benchmark::State& state) {
  std::shared_ptr<const commands::Static> model = Model();
  size_t texts = 0;
  for (auto _ : state) {
    std::shared_ptr<commands::Router> router = Build(model);
    texts = router->VectorCount();
    benchmark::DoNotOptimize(router);
  }
  state.counters["vectors"] = static_cast<double>(texts);
}
BENCHMARK(BM_BuildRouterWithModel)->Unit(benchmark::kMillisecond);

void BM_BuildRouterKeywordOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Build(nullptr));
}
BENCHMARK(BM_BuildRouterKeywordOnly)->Unit(benchmark::kMillisecond);

// Reading the model files (not part of the build figure above).
void BM_LoadModel(benchmark::State& state) {
  base::TempDir dir;
  std::vector<std::string> pieces = Pieces(30000);
  commands::testmodel::WriteModel(
      dir.path(), commands::testmodel::TokenizerJSON(pieces, "[UNK]"),
      commands::testmodel::SafetensorsF32(commands::testmodel::Random(pieces, 256, 1)));
  for (auto _ : state) benchmark::DoNotOptimize(commands::LoadStaticFS(commands::DirFS(dir.path())));
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
