// The question-and-answer memory and the notes index at the sizes they reach in use: recall over
// 10,000 and 100,000 remembered answers, start-up on logs of about 100 MB (many short records,
// few long ones), a search of 1,000 notes of 5 KB with a warm index, and recording one more
// answer on an app page that already lists 1,000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "core/core.h"
#include "memory/memory.h"
#include "notes/notes.h"

namespace {

namespace core = ruvo::core;
namespace ctxsnap = ruvo::ctxsnap;
namespace memory = ruvo::memory;
namespace notes = ruvo::notes;

const std::vector<std::string> kApps = {
    "Google Chrome", "Safari",  "Mail",     "Slack",  "Visual Studio Code",
    "Terminal",      "Notes",   "Calendar", "Finder", "Spotify",
    "Xcode",         "Preview", "Messages", "Zoom",   "Figma"};

// A fixed vocabulary of made-up words of 2 to 4 syllables, drawn with a skew so that some are
// common and most are rare, as in real text.
class Words {
 public:
  explicit Words(unsigned seed) : rng_(seed) {
    static const char* const kSyllables[] = {"ka", "ri",  "to", "men", "sa", "lo",  "ven", "tra",
                                             "po", "lin", "du", "mar", "ne", "qui", "ber", "so",
                                             "fa", "gol", "te", "xa",  "mi", "ran", "cu",  "del"};
    for (int i = 0; i < 5000; ++i) {
      std::string w;
      const int n = 2 + static_cast<int>(rng_() % 3);
      for (int s = 0; s < n; ++s) w += kSyllables[rng_() % std::size(kSyllables)];
      vocab_.push_back(w);
    }
  }

  const std::string& Next() {
    // The product of two uniform draws favours small indexes.
    const double u = Uniform() * Uniform();
    return vocab_[static_cast<size_t>(u * static_cast<double>(vocab_.size()))];
  }

  std::string Sentence(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i > 0) s += ' ';
      s += Next();
    }
    return s + ".";
  }

  unsigned Rand() { return rng_(); }

 private:
  double Uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  std::mt19937 rng_;
  std::vector<std::string> vocab_;
};

core::QARecord MakeRecord(Words& w, int i, const std::string& app) {
  core::QARecord r;
  r.ID = "qa-" + std::to_string(i);
  r.TS = base::Time::Date(2025, 1, 1, 0, 0, 0, 0).Add(std::chrono::minutes(i));
  r.Question = w.Sentence(8);
  r.Answer = w.Sentence(20) + " " + w.Sentence(20) + "\n\n" + w.Sentence(25);
  auto snap = std::make_shared<ctxsnap::Snapshot>();
  snap->TS = r.TS;
  snap->Foreground.App = app;
  snap->Foreground.PID = 100 + i % 50;
  snap->Foreground.Title = w.Sentence(5);
  snap->Foreground.URL = "https://example.com/" + w.Next();
  snap->Windows =
      std::vector<ctxsnap::Window>{{"1", snap->Foreground.Title, app, 100, 1, true, ""}};
  snap->Summary = "Looking at " + app + ".";
  r.Context = std::move(snap);
  return r;
}

// A data home whose log already holds `n` records, with the app of record i given by `app_of`.
template <typename AppOf>
std::unique_ptr<base::TempDir> HomeWithLog(int n, AppOf app_of) {
  auto home = std::make_unique<base::TempDir>("ruvo-bench-");
  Words w(1);
  std::string log;
  for (int i = 0; i < n; ++i) log += core::Marshal(MakeRecord(w, i, app_of(i))) + "\n";
  (void)base::MkdirAll(home->Join("memory"));
  (void)base::WriteFile(home->Join("memory/qa.jsonl"), log);
  return home;
}

void BM_MemoryRecall(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto home = HomeWithLog(n, [](int i) { return kApps[static_cast<size_t>(i) % kApps.size()]; });
  auto store = memory::New(home->path());
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  Words w(2);
  std::vector<std::string> questions;
  for (int i = 0; i < 16; ++i) questions.push_back("how do I " + w.Sentence(7));
  auto snap = std::make_shared<ctxsnap::Snapshot>();
  snap->Foreground.App = "Slack";
  size_t q = 0;
  for (auto _ : state) {
    auto r = (*store)->Recall(base::Context::Background(), questions[q++ % questions.size()], snap);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MemoryRecall)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_NotesSearch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  base::TempDir dir("ruvo-bench-notes-");
  Words w(3);
  for (int i = 0; i < n; ++i) {
    std::string note = "# " + w.Sentence(4) + "\n\n";
    while (note.size() < 5000) {
      if (w.Rand() % 6 == 0) note += "## " + w.Sentence(3) + "\n\n";
      note += w.Sentence(10 + static_cast<int>(w.Rand() % 40)) + "\n\n";
    }
    const std::string folder = dir.Join("f" + std::to_string(i % 10));
    (void)base::MkdirAll(folder);
    (void)base::WriteFile(folder + "/note-" + std::to_string(i) + ".md", note);
  }
  notes::Index index;
  index.SetDirs({dir.path()});
  (void)index.Search("warm up the index", 3);  // the first search builds it
  std::vector<std::string> questions;
  for (int i = 0; i < 16; ++i) questions.push_back("what about " + w.Sentence(5));
  size_t q = 0;
  for (auto _ : state) {
    auto hits = index.Search(questions[q++ % questions.size()], 3);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_NotesSearch)->Arg(1000)->Unit(benchmark::kMillisecond);

// Waits for the pages the store still has to write; returns how long that took.
double FlushMillis(memory::Store& store) {
  const auto start = std::chrono::steady_clock::now();
  store.Flush();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_RecordOnOnePage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto home = HomeWithLog(n, [](int) { return std::string("Google Chrome"); });
  auto store = memory::New(home->path());
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  Words w(4);
  int i = n;
  double page_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    core::QARecord r = MakeRecord(w, i++, "Google Chrome");
    r.ID.clear();  // filled in by Record, as for the service's other callers
    state.ResumeTiming();
    auto done = (*store)->Record(base::Context::Background(), r);
    if (!done) state.SkipWithError(done.error().message().c_str());
    state.PauseTiming();
    page_ms += FlushMillis(**store);  // the page, written after Record returned
    state.ResumeTiming();
  }
  state.counters["page_ms"] = page_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordOnOnePage)->Arg(1000)->Iterations(200)->Unit(benchmark::kMillisecond);

// One answer recorded as the service does it, in a memory of `n` records spread over the apps:
// Record returns once the log line is on the disk; the app's page is then rewritten, synced and
// renamed into place by the store's page task, timed apart ("page_ms", not in the time).
void BM_Record(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto home = HomeWithLog(n, [](int i) { return kApps[static_cast<size_t>(i) % kApps.size()]; });
  auto store = memory::New(home->path());
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  Words w(5);
  int i = n;
  double page_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    core::QARecord r = MakeRecord(w, i, kApps[static_cast<size_t>(i) % kApps.size()]);
    ++i;
    r.ID.clear();
    state.ResumeTiming();
    auto done = (*store)->Record(base::Context::Background(), r);
    if (!done) state.SkipWithError(done.error().message().c_str());
    state.PauseTiming();
    page_ms += FlushMillis(**store);
    state.ResumeTiming();
  }
  state.counters["page_ms"] = page_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Record)->Arg(1000)->Iterations(200)->Unit(benchmark::kMillisecond);

// A figure of /proc/self/status in MiB ("VmHWM:", "VmRSS:"), 0 when it cannot be read.
double StatusMiB(std::string_view key) {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 0;
  const size_t at = status->find(key);
  if (at == std::string::npos) return 0;
  return std::strtod(status->c_str() + at + key.size(), nullptr) / 1024.0;
}
// The process's peak resident memory in MiB since the last ResetPeakResident.
double PeakResidentMiB() { return StatusMiB("VmHWM:"); }
// The process's resident memory in MiB now.
double ResidentMiB() { return StatusMiB("VmRSS:"); }
// The processor time of the whole process so far, all threads, in milliseconds.
double ProcessCpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
void ResetPeakResident() { (void)base::WriteFile("/proc/self/clear_refs", "5"); }

// Start-up with a large memory: a log of about 100 MB (250 records of 400 KB, long pasted
// questions with their answers) replayed by memory::New. Counters: the log's size, and the peak
// resident memory of the whole process while opening it ("peak_MiB", this program's own few MiB
// included). Recall over the opened store must still find the records.
void BM_StartWithLargeLog(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  base::TempDir home("ruvo-bench-large-");
  (void)base::MkdirAll(home.Join("memory"));
  size_t log_bytes = 0;
  {
    Words w(6);
    std::string log;
    for (int i = 0; i < records; ++i) {
      core::QARecord r = MakeRecord(w, i, kApps[static_cast<size_t>(i) % kApps.size()]);
      std::string pasted;
      while (pasted.size() < 300 * 1024) pasted += w.Sentence(12) + "\n";
      r.Question = "summarise this: " + pasted;
      while (r.Answer.size() < 100 * 1024) r.Answer += w.Sentence(15) + " ";
      log += core::Marshal(r) + "\n";
    }
    log_bytes = log.size();
    (void)base::WriteFile(home.Join("memory/qa.jsonl"), log);
  }
  double peak = 0;
  for (auto _ : state) {
    ResetPeakResident();
    auto store = memory::New(home.path());
    peak = std::max(peak, PeakResidentMiB());
    if (!store || (*store)->Recent(records).size() != static_cast<size_t>(records)) {
      state.SkipWithError("the log did not load whole");
      return;
    }
    state.PauseTiming();
    store->reset();  // freed outside the timing
    state.ResumeTiming();
  }
  state.counters["log_MB"] = static_cast<double>(log_bytes) / 1e6;
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_StartWithLargeLog)->Arg(250)->Iterations(3)->Unit(benchmark::kMillisecond);

// Start-up with a memory of many ordinary records: `n` records of about 1,080 bytes each (93,000
// make a log of about 100 MB), replayed by memory::New, then the first recall. The time is the
// start alone. Counters: the log's size, the processor time of the start on all threads
// ("cpu_ms"), the peak resident memory while opening ("peak_MiB"), the resident memory once
// open ("rss_MiB"; both include this program's own few MiB and are measured with the log's text
// already freed), and the first recall's time ("first_recall_ms").
void BM_StartWithManyRecords(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto home = HomeWithLog(n, [](int i) { return kApps[static_cast<size_t>(i) % kApps.size()]; });
  const size_t log_bytes = base::ReadFile(home->Join("memory/qa.jsonl")).value_or("").size();
  auto snap = std::make_shared<ctxsnap::Snapshot>();
  snap->Foreground.App = "Slack";
  double peak = 0, rss = 0, first_ms = 0, cpu_ms = 0;
  for (auto _ : state) {
    ResetPeakResident();
    const double cpu_before = ProcessCpuMillis();
    auto store = memory::New(home->path());
    state.PauseTiming();
    cpu_ms += ProcessCpuMillis() - cpu_before;
    peak = std::max(peak, PeakResidentMiB());
    rss = std::max(rss, ResidentMiB());
    if (!store || (*store)->Recent(n).size() != static_cast<size_t>(n)) {
      state.SkipWithError("the log did not load whole");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = (*store)->Recall(base::Context::Background(), "how do I kari tomen salo", snap);
    first_ms = std::max(first_ms, std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
    benchmark::DoNotOptimize(r);
    store->reset();
    state.ResumeTiming();
  }
  state.counters["log_MB"] = static_cast<double>(log_bytes) / 1e6;
  state.counters["peak_MiB"] = peak;
  state.counters["rss_MiB"] = rss;
  state.counters["first_recall_ms"] = first_ms;
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartWithManyRecords)->Arg(93000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
