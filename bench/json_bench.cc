// The Go-compatible JSON writer against nlohmann's own dump(), on the same document: a desktop
// snapshot of a few KB like the ones the service streams (nested objects, lists, text in several
// scripts, integers and fractions). The parser is measured against nlohmann's parser as well.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace {

using nlohmann::ordered_json;

// Uses no clock or random values, so every run measures the same document. ordered_json keeps the
// keys in the order written here, which is what gives the key-sorting benchmark work to do.
ordered_json MakeSnapshot() {
  ordered_json windows = ordered_json::array();
  const char* apps[] = {"Safari", "Mail", "Terminal", "Notes", "Calendar", "Finder"};
  const char* titles[] = {
      "Inbox — 3 unread messages",
      "Résumé_final_v2.pdf — Preview",
      "ssh build@10.0.0.7 — 120×40",
      "東京の天気 — 週間予報",
      "Meeting notes: Q3 planning <draft> & follow-ups",
      "Downloads",
  };
  for (int i = 0; i < 12; ++i) {
    // nlohmann turns a brace list into an object when every element is a pair starting with a
    // string, so each push adds one object. For i = 5 that gives id 4085, title "Downloads", app
    // "Finder", monitor 1, kind "app" and x 62.5. The six titles and apps each appear twice.
    windows.push_back({{"id", 4000 + i * 17},
                       {"title", titles[i % 6]},
                       {"app", apps[i % 6]},
                       {"pid", 300 + i},
                       {"monitor", i % 2},
                       {"focused", i == 0},
                       {"kind", i % 3 == 0 ? "browser" : "app"},
                       {"bounds", {{"x", 12.5 * i}, {"y", 40.0}, {"w", 1280}, {"h", 800.25}}}});
  }
  ordered_json tabs = ordered_json::array();
  const char* urls[] = {
      "https://example.com/search?q=json+encoding&hl=en",
      "https://news.example.org/2024/05/article-about-unicode-ü-and-emoji-😀",
      "https://docs.example.net/reference/api/v1/objects#properties",
  };
  for (int i = 0; i < 10; ++i) {
    // The URLs repeat every three tabs, so tab id 10 (i = 9) has the first one again. Only i = 2
    // is active. The quotes in the title make the writers escape, and window 4000 is the id of the
    // first window above.
    tabs.push_back({{"id", i + 1},
                    {"app", "Safari"},
                    {"window", 4000},
                    {"title", std::string("Tab ") + std::to_string(i) + " – \"quoted\" Ünïcödé"},
                    {"url", urls[i % 3]},
                    {"active", i == 2}});
  }
  // The same brace rule makes this an object, while "scores" stays an array because its elements
  // are plain numbers. Among them, 1e-7 and 1e21 fall where Go's encoding/json switches to
  // exponent form, and 42 is stored as an integer.
  return {
      {"type", "context"},
      {"ts", "2024-05-17T09:41:27.123456789Z"},
      {"tabs_ts", "2024-05-17T09:41:26.5Z"},
      {"foreground",
       {{"app", "Safari"},
        {"pid", 301},
        {"title", "Inbox — 3 unread messages"},
        {"kind", "browser"},
        {"url", "https://mail.example.com/#inbox"}}},
      {"windows", windows},
      {"tabs", tabs},
      {"summary",
       "The user is reading mail in Safari (3 unread). Other windows: Preview with a résumé, "
       "a terminal on the build host, Notes with a Japanese weather page (東京の天気) and a "
       "calendar.\nTabs: 10 open; the active one is about Unicode.\tScore: 0.875"},
      {"scores", {0.1, 0.25, 1e-7, 3.14159, 123456789.0, 1e21, -0.5, 42}},
      {"errors", ordered_json::array()},
  };
}

// Built on the first call and shared by reference afterwards. Callers fetch it before their timed
// loop, so building it is not measured.
const ordered_json& Snapshot() {
  static const ordered_json doc = MakeSnapshot();
  return doc;
}

const nlohmann::json& SortedSnapshot() {
  // Converting to nlohmann::json moves every object into a std::map, which sorts the keys at each
  // level: the top one becomes errors, foreground, scores, summary, tabs, tabs_ts, ts, type,
  // windows.
  static const nlohmann::json doc = Snapshot();
  return doc;
}

// A new string is made and freed in each iteration, so allocation is part of the figure;
// BM_GoAppendMarshalReused is the counterpart that keeps its buffer.
void BM_GoMarshal(benchmark::State& state) {
  const ordered_json& doc = Snapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = base::json::Marshal(doc);
    // Adds up the real output size, because the writers need not produce the same number of bytes
    // for one document.
    bytes += out.size();
    // Keeps the compiler from dropping work whose result is otherwise unused.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GoMarshal);

void BM_NlohmannDump(benchmark::State& state) {
  const ordered_json& doc = Snapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump);

// Reusing one buffer, as a writer of many events would.
void BM_GoAppendMarshalReused(benchmark::State& state) {
  const ordered_json& doc = Snapshot();
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // AppendMarshal adds to the end, so without clearing, the text would pile up and the byte
    // count would grow with each round. Clearing keeps the allocated capacity in practice, so
    // later rounds need not grow the string again.
    out.clear();
    base::json::AppendMarshal(out, doc);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GoAppendMarshalReused);

// Sorted keys: our writer sorting an ordered_json at every level, and both writers on a
// nlohmann::json (sorted by construction).
void BM_GoMarshalSortKeys(benchmark::State& state) {
  const ordered_json& doc = Snapshot();
  for (auto _ : state) {
    // The shared document stays in insertion order, so the sorting is paid for again in every
    // iteration.
    std::string out = base::json::Marshal(doc, {.sort_keys = true});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GoMarshalSortKeys);

// Sorting is already done by the container here, so set against BM_GoMarshalSortKeys this shows
// what sorting during the write costs.
void BM_GoMarshalSortedDom(benchmark::State& state) {
  const nlohmann::json& doc = SortedSnapshot();
  for (auto _ : state) {
    std::string out = base::json::Marshal(doc);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GoMarshalSortedDom);

void BM_NlohmannDumpSortedDom(benchmark::State& state) {
  const nlohmann::json& doc = SortedSnapshot();
  for (auto _ : state) {
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannDumpSortedDom);

void BM_GoMarshalIndent(benchmark::State& state) {
  const ordered_json& doc = Snapshot();
  for (auto _ : state) {
    std::string out = base::json::MarshalIndent(doc, "", "  ");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GoMarshalIndent);

void BM_NlohmannDumpIndent(benchmark::State& state) {
  const ordered_json& doc = Snapshot();
  for (auto _ : state) {
    // Two spaces per level, the same indent that BM_GoMarshalIndent passes as a string.
    std::string out = doc.dump(2);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannDumpIndent);

void BM_GoParse(benchmark::State& state) {
  // Compact text made once before timing. BM_NlohmannParse builds its input the same way, so both
  // parsers read identical bytes.
  const std::string text = base::json::Marshal(Snapshot());
  for (auto _ : state) {
    // The parsed document dies at the end of each iteration, so freeing the tree is timed along
    // with building it.
    auto doc = base::json::Parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GoParse);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = base::json::Marshal(Snapshot());
  for (auto _ : state) {
    // Parses into ordered_json, which keeps the keys in the order of the text. Malformed input
    // would throw here.
    auto doc = ordered_json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace

BENCHMARK_MAIN();
