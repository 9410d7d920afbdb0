// The start-up cost of the built-in catalogue: parsing all 1,051 cards from the text built into
// the program, and computing the text the keyword index splits for every card.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/commands.h"

namespace {

namespace commands = ruvo::commands;

void BM_ParseCatalog(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<commands::Card> cards = commands::ParseJSONL(commands::catalogJSONL, "catalog");
    benchmark::DoNotOptimize(cards.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(commands::catalogJSONL.size()));
}
BENCHMARK(BM_ParseCatalog)->Unit(benchmark::kMillisecond);

void BM_CatalogCardTexts(benchmark::State& state) {
  std::vector<commands::Card> cards = commands::Catalog();
  for (auto _ : state) {
    size_t bytes = 0;
    for (const commands::Card& card : cards) bytes += card.text().size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_CatalogCardTexts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
