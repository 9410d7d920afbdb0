// Throughput of the retrieval tokenizer on Latin, CJK and mixed text, and the cost of ranking
// memories and note chunks with and without terms counted in advance.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/bm25/bm25.h"
#include "quarnel/tokenize/tokenize.h"

namespace {

const std::vector<std::string_view> kLatin = {
    "The quick brown fox jumps over the lazy dog.",
    "How do I rename a branch in git without losing the upstream tracking?",
    "Meeting notes: discussed the Q3 roadmap, hiring plan and budget (approx. $120k).",
    "Remember to renew the passport before 2025-03-01; the office opens at 9:30.",
    "It's raining in Paris today, tomorrow should be sunny with 24 degrees.",
    "Install the package with apt-get install libicu-dev and rebuild the project.",
    "She said: \"Don't forget the milk, eggs & bread!\"",
    "Version 1.2.3 fixes a crash when the window title is empty.",
};

// Sentences without spaces between words, so word boundaries can't come from whitespace. Nearly
// every character takes three bytes in UTF-8, so a 200-byte text here holds only about 70
// characters.
const std::vector<std::string_view> kCjk = {
    "東京タワーは東京都港区芝公園にある総合電波塔です。",
    "今日は天気がいいので、公園で散歩をしました。",
    "我们明天下午三点在会议室讨论项目进度。",
    "这个问题需要仔细分析，然后再做决定。",
    "日本語の文章を正しく分かち書きするのは難しい。",
    "北京是中华人民共和国的首都，也是政治文化中心。",
    "ソフトウェアのアップデートを確認してください。",
    "中文分词是自然语言处理的基础任务之一。",
};

// Accented Latin, Cyrillic, Greek, Hangul, Thai, kanji and fullwidth forms, often changing script
// within one sentence.
const std::vector<std::string_view> kMixed = {
    "Café au lait in Zürich costs 5 CHF — naïve pricing, says the Straße vendor.",
    "The 東京 office (東京オフィス) opens at 9:00; bring your 名刺.",
    "Привет! Meeting with Алексей about the release at 15:00.",
    "Ελληνικά και English mixed: καλημέρα, good morning.",
    "안녕하세요, the Seoul team sent the 보고서 yesterday.",
    "Notes: résumé, coöperate, façade, jalapeño, piñata, smörgåsbord.",
    "สวัสดีครับ from the Bangkok office, 2024年 planning.",
    "Download ＡＢＣ１２３ report for Q3 — fullwidth forms from the legacy system.",
};

// About `bytes` bytes of sentences drawn from `pool` in a fixed pseudo-random order.
std::string MakeText(const std::vector<std::string_view>& pool, size_t bytes, unsigned seed) {
  // The output of mt19937 is fixed by the C++ standard, so a given pool, size and seed give the
  // same text on each run and results stay comparable.
  std::mt19937 rng(seed);
  std::string text;
  // Whole sentences are appended until the size is reached, so the text can run past `bytes` by
  // part of a sentence and its separator. The pool must not be empty, because its size is the
  // divisor below.
  while (text.size() < bytes) {
    text += pool[rng() % pool.size()];
    // About one separator in five is a paragraph break.
    text += rng() % 5 == 0 ? "\n\n" : " ";
  }
  return text;
}

// The shared body of the three tokenizer benchmarks. The benchmark argument is the minimum text
// size in bytes, and the text is built before the loop so that only tokenizing is timed.
void Tokenize(benchmark::State& state, const std::vector<std::string_view>& pool) {
  const std::string text = MakeText(pool, static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    // The vector lives inside the loop, so allocating and freeing the tokens is part of the
    // measured time.
    std::vector<std::string> tokens = quarnel::tokenize::TokenizeV2(text);
    benchmark::DoNotOptimize(tokens);
  }
  // Uses the real text length, not the requested one, so the overshoot of MakeText doesn't distort
  // the throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_TokenizeLatin(benchmark::State& state) { Tokenize(state, kLatin); }
void BM_TokenizeCjk(benchmark::State& state) { Tokenize(state, kCjk); }
void BM_TokenizeMixed(benchmark::State& state) { Tokenize(state, kMixed); }
BENCHMARK(BM_TokenizeLatin)->Arg(200)->Arg(64 << 10);
BENCHMARK(BM_TokenizeCjk)->Arg(200)->Arg(64 << 10);
BENCHMARK(BM_TokenizeMixed)->Arg(200)->Arg(64 << 10);

// Remembered question-and-answer texts: a question line and a short answer.
std::vector<quarnel::bm25::Row> MemoryRows(size_t n) {
  std::vector<quarnel::bm25::Row> rows;
  for (size_t i = 0; i < n; ++i) {
    // Each text has at least 361 bytes: 60 of Latin, a newline and 300 of mixed script.
    rows.push_back({std::to_string(i), MakeText(kLatin, 60, static_cast<unsigned>(i)) + "\n" +
                                           MakeText(kMixed, 300, static_cast<unsigned>(i) + 1)});
  }
  return rows;
}

// Note chunks: 1,000 notes of about 5 KB cut into chunks of up to 1,200 bytes.
std::vector<quarnel::bm25::Row> NoteRows() {
  std::vector<quarnel::bm25::Row> rows;
  for (unsigned note = 0; note < 1000; ++note) {
    const std::string text = MakeText(note % 4 == 0 ? kMixed : kLatin, 5000, note);
    // A text of 5,040 bytes gives five chunks of 1,000 bytes and a last one of 40, since substr
    // stops at the end.
    for (size_t at = 0; at < text.size(); at += 1000) {
      // The row count before the push serves as the ID, which keeps IDs unique across notes.
      rows.push_back({std::to_string(rows.size()), text.substr(at, 1000)});
    }
  }
  return rows;
}

// Counts the terms of each row once, keeping order and IDs. Callers pass a temporary that is gone
// before ranking starts, so the result must not point into `rows`.
std::vector<quarnel::bm25::CountedRow> Counted(const std::vector<quarnel::bm25::Row>& rows) {
  std::vector<quarnel::bm25::CountedRow> counted;
  for (const auto& row : rows) counted.push_back({row.EuID, quarnel::bm25::TermCounts(row.Text)});
  return counted;
}

// Matches sentences of both pools, such as "rename" in kLatin and "東京" in kMixed, while "weather"
// occurs in neither.
constexpr std::string_view kQuery = "rename git branch upstream Paris weather 東京 office";

void BM_RankMemory10k(benchmark::State& state) {
  const auto rows = MemoryRows(10000);
  for (auto _ : state) benchmark::DoNotOptimize(quarnel::bm25::Rank(rows, kQuery));
}
void BM_RankCountedMemory10k(benchmark::State& state) {
  // Counting happens here, outside the timed loop; the rows are otherwise the same as in
  // BM_RankMemory10k, so the two times can be compared directly.
  const auto rows = Counted(MemoryRows(10000));
  for (auto _ : state) benchmark::DoNotOptimize(quarnel::bm25::RankCounted(rows, kQuery));
}
void BM_RankNotes1k(benchmark::State& state) {
  const auto rows = NoteRows();
  for (auto _ : state) benchmark::DoNotOptimize(quarnel::bm25::Rank(rows, kQuery));
}
void BM_RankCountedNotes1k(benchmark::State& state) {
  const auto rows = Counted(NoteRows());
  for (auto _ : state) benchmark::DoNotOptimize(quarnel::bm25::RankCounted(rows, kQuery));
}
BENCHMARK(BM_RankMemory10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankCountedMemory10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankNotes1k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankCountedNotes1k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
