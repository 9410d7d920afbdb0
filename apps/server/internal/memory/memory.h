// The question-and-answer memory: every question the service answered on its local socket, with
// the answer, its citations and the desktop snapshot of the moment. It keeps an append-only log
// (<home>/memory/qa.jsonl, one core::QARecord per line), the whole log in memory for recall, and
// one Markdown page per foreground app (<home>/wiki/apps/<slug>.md) listing that app's questions,
// newest first.
//
// Recall ranks the remembered questions and answers against a new question with BM25, favouring
// those asked while the same app was in front. RecallHandler serves it as GET /memory/recall.
#ifndef RUVO_MEMORY_MEMORY_H_
#define RUVO_MEMORY_MEMORY_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "ctxsnap/ctxsnap.h"
#include "quarnel/bm25/bm25.h"

namespace ruvo::memory {

// One row of the history view. JSON: "id", "ts", "app", "title", "question", "answer", none left
// out when empty.
struct Item {
  std::string ID{};
  base::Time TS{};
  std::string App{};    // "unknown" when the record named no app
  std::string Title{};  // the foreground window's title; empty without a snapshot
  std::string Question{};
  std::string Answer{};
};

nlohmann::ordered_json ToJSON(const Item& item);

// The data home, as api::Dir finds it.
base::Result<std::string> DefaultHome();

// The file-name form of an app name: lower-cased, every run of characters other than the ASCII
// letters and digits turned into one "-", no "-" at either end; "unknown" when nothing is left.
// Slug("Google Chrome") == "google-chrome", Slug("Café") == "caf".
std::string Slug(std::string_view app);

// The memory of one data home. Safe to use from several threads at once: Record takes the write
// lock while it appends (so records are added one at a time), Recent, History and Recall take the
// read lock and may run together. App pages are written by one task of the store's own, after
// Record has returned, one page at a time; destroying the store writes the pages still due.
class Store final : public core::Memory {
 public:
  // The store's clock, for the times and ids that Record fills in.
  using Clock = std::function<base::Time()>;

  // Use New.
  Store(std::string home, Clock now);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Writes the pages still due, then ends the page task.
  ~Store() override;

  // Appends `rec` to the log (creating <home>/memory, 0700, and the log, 0600) and waits until
  // it is on the disk, keeps it in memory and has the page of its app rewritten in the
  // background (a new file, synced, renamed into place; a page is derived from the log, and a
  // page error is logged as "memory: page <path>: <error>"; a failed page write leaves no
  // temporary file behind). An empty ID becomes "qa-" and the current Unix time in nanoseconds;
  // a zero TS becomes the current time in UTC. Fails with the context's error when `ctx` has
  // already ended (nothing is written); with "record <id> not kept: its log line of N bytes is
  // over the limit of 16777216 bytes" when its line would be longer than replay reads (nothing
  // is written); or with the first folder, open, write, sync or close error of the log (the
  // memory is then unchanged).
  base::Result<void> Record(const base::Context& ctx, const core::QARecord& rec) override;

  // Waits until the pages of every record added so far are written (or failed).
  void Flush();

  // Earlier answers that share a content word with `question`, best first, at most five; those
  // recorded while the app of `snap` (may be null) was in front score 1.5 times higher. With
  // nothing to return, an empty hit list and the reason: "empty question", "no memory yet" or
  // "no remembered Q&A shares a content term with the question". Fails only with the context's
  // error when `ctx` has already ended.
  base::Result<core::Recall> Recall(const base::Context& ctx, const std::string& question,
                                    const ctxsnap::SnapshotPtr& snap) override;

  // Copies of the last `n` records, oldest of them first; all when there are fewer; none when
  // `n` is 0 or less.
  std::vector<core::QARecord> Recent(int n) const;

  // The records as history rows, newest first, at most `n` (none when `n` is 0 or less). A
  // non-blank `query` keeps only the rows whose question, answer or app contains it, without
  // regard to case.
  std::vector<Item> History(std::string_view query, int n) const;

 private:
  friend base::Result<std::shared_ptr<Store>> New(std::string_view home, Clock now,
                                                  const base::Context& ctx);

  struct entry {
    core::QARecord rec;
    std::string app;   // the record's app, "unknown" when it had none
    std::string slug;  // Slug(app)
    // The entry's section of its app page, made at the first page rewrite that needs it (under
    // the write lock); a record never changes, so neither does its section.
    mutable std::string section;
  };

  // Reads the log into memory (before the store is shared; takes no lock), giving up with the
  // context's error when `ctx` ends.
  base::Result<void> replay(const base::Context& ctx);
  // Adds a record whose question and answer have the terms `terms`. The caller holds the write
  // lock.
  void add(core::QARecord rec, const quarnel::bm25::Index::Doc& terms);
  // Rebuilds <home>/wiki/apps/<slug>.md from memory. Called by the page task only; it takes the
  // write lock while it builds the page, not while it writes it.
  base::Result<void> writePage(const std::string& slug);
  // The whole page of `slug` as memory holds it now; empty when the slug has no entries.
  std::string buildPage(const std::string& slug);
  // Has the page of `slug` rewritten by the page task, starting the task when needed.
  void pageDue(const std::string& slug);
  // The page task: writes due pages until the store is destroyed.
  void pageLoop();
  core::Recall recallApp(std::string_view question, std::string_view app) const;

  const std::string home_;
  const Clock now_;
  mutable std::shared_mutex mu_;
  std::vector<entry> entries_;
  std::unordered_map<std::string, std::vector<size_t>> by_app_;  // slug -> entry indexes
  // The question and answer of every entry, for recall; document i is entries_[i].
  quarnel::bm25::Index index_;

  // The page task's state, under pages_mu_: the slugs whose pages are due (each once, however
  // many records arrived for it), whether a page is being written, and the end of the task.
  std::mutex pages_mu_;
  std::condition_variable pages_cv_;
  std::set<std::string> due_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread pages_;
};

// Opens the memory of data home `home` (empty: DefaultHome()) and replays its log. A missing log
// is an empty memory and creates nothing. Lines that cannot be used (blank, not a record, cut
// short by a crash, longer than 16 MiB, which Record never writes) are skipped and the lines
// after them still load. Only a regular file is read: a FIFO, device or folder in the log's
// place is not waited on, and the memory starts empty with the log line "memory: read <path>:
// not a regular file (named pipe) (starting without its records)"; the thing is left as it is,
// and Record refuses it too. Fails when the log cannot be opened or read, and with the
// context's error when `ctx` ends during the replay. `now` (null: the system clock) is the
// store's clock.
base::Result<std::shared_ptr<Store>> New(std::string_view home, Store::Clock now = nullptr,
                                         const base::Context& ctx = base::Context::Background());

// The handler of GET /memory/recall?q=...&context=...: recalls `q` from `m` (the app in front
// taken from "context" when given) and answers 200 with the core::Recall as JSON and a newline,
// "hits" never null. Plain-text errors: 405 "method not allowed" for any method but GET (HEAD
// included), 400 "missing q", 500 with the recall's error.
base::http::Handler RecallHandler(std::shared_ptr<core::Memory> m);

}  // namespace ruvo::memory

#endif  // RUVO_MEMORY_MEMORY_H_
