#include "memory/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/datahome.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/unicode.h"
#include "quarnel/bm25/bm25.h"
#include "quarnel/tokenize/tokenize.h"

namespace ruvo::memory {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;
// The longest log line replay reads; a longer one is skipped whole, so Record never writes one.
constexpr size_t kMaxLine = 16 * 1024 * 1024;

// `dir` + "/" + `name`, without doubling a slash the folder already ends with.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The text of a record put on one line: its white-space-separated pieces joined by one blank.
std::string oneLine(std::string_view text) {
  std::vector<std::string_view> pieces = base::Fields(text);
  return base::Join(pieces, " ");
}

// The foreground app of a snapshot, trimmed; empty without a snapshot.
std::string appOf(const ctxsnap::SnapshotPtr& snap) {
  if (!snap) return "";
  return std::string(base::TrimSpace(snap->Foreground.App));
}

// The section of one record on its app page: the question as a heading with an anchor, the
// facts, the answer and the citations.
std::string Section(const core::QARecord& rec) {
  std::string out;
  out += "## Q: " + oneLine(rec.Question) + "\n<a id=";
  base::AppendQuote(&out, rec.ID);
  out += "></a>\n\n";
  out += "- id: `" + rec.ID + "`\n";
  out += "- asked: " + rec.TS.UTC().RFC3339() + "\n";
  if (rec.Context && !rec.Context->Foreground.Title.empty()) {
    out += "- window: " + oneLine(rec.Context->Foreground.Title) + "\n";
  }
  if (rec.Context && !rec.Context->Foreground.URL.empty()) {
    out += "- url: " + rec.Context->Foreground.URL + "\n";
  }
  out += "\n";
  out += base::TrimSpace(rec.Answer);
  out += "\n";
  if (rec.Citations && !rec.Citations->empty()) {
    out += "\nCitations:\n";
    for (const core::Citation& c : *rec.Citations) {
      out += "- " + c.Source + " \u2014 ";
      base::AppendQuote(&out, oneLine(c.Quote));
      out += "\n";
    }
  }
  out += "\n";
  return out;
}

// The terms recall ranks a record by: those of its question, a line feed and its answer.
quarnel::bm25::Index::Doc TermsOf(const core::QARecord& rec) {
  std::string text;
  text.reserve(rec.Question.size() + 1 + rec.Answer.size());
  text += rec.Question;
  text += '\n';
  text += rec.Answer;
  return quarnel::bm25::Index::Doc(text);
}

// A record of the log and its terms, read on a replay worker.
struct Decoded {
  core::QARecord rec;
  quarnel::bm25::Index::Doc terms;
};

// Decodes one line of the log; nothing when it holds no record (blank, not an object, not a
// record).
std::optional<Decoded> DecodeLine(std::string_view raw) {
  std::string_view line = base::TrimSpace(raw);
  if (line.empty()) return std::nullopt;
  auto value = base::json::Parse(line);
  // Only an object is a record; anything else (a line cut short, another value) is skipped.
  if (!value || !value->is_object()) return std::nullopt;
  auto rec = core::DecodeQARecord(*value);
  if (!rec) return std::nullopt;
  quarnel::bm25::Index::Doc terms = TermsOf(*rec);
  return Decoded{std::move(*rec), std::move(terms)};
}

// A run of consecutive log lines, decoded by a worker while the next are read.
struct Batch {
  std::string text;                                 // the lines, one after the other
  std::vector<std::pair<size_t, size_t>> lines;     // offset and size of each in text
  std::vector<Decoded> records;                     // their records, in order
  std::promise<void> done;                          // set when records is complete
  std::future<void> ready = done.get_future();

  void Decode() {
    try {
      for (const auto& [at, size] : lines) {
        if (auto d = DecodeLine(std::string_view(text).substr(at, size))) {
          records.push_back(std::move(*d));
        }
      }
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }
};

core::Recall Abstain(std::string reason) {
  core::Recall r;
  r.Hits.emplace();
  r.Abstain = std::move(reason);
  return r;
}

// Reads the file behind `fd` line by line, calling `each` with every line (without its line
// feed) of at most kMaxLine bytes; longer lines are skipped. A last line without a line feed
// counts. Returns the read error, if any, or the error of `ctx` once it has ended.
base::Result<void> ForEachLine(const base::Context& ctx, int fd, const std::string& path,
                               const std::function<void(std::string_view)>& each) {
  std::string line;
  bool skipping = false;  // inside a line that outgrew kMaxLine
  std::string buf(kReadBuffer, '\0');
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        if (line.size() + part.size() > kMaxLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) each(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !line.empty()) each(line);
  return {};
}

}  // namespace

nlohmann::ordered_json ToJSON(const Item& item) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = item.ID;
  j["ts"] = item.TS.RFC3339Nano();
  j["app"] = item.App;
  j["title"] = item.Title;
  j["question"] = item.Question;
  j["answer"] = item.Answer;
  return j;
}

base::Result<std::string> DefaultHome() { return api::Dir(); }

std::string Slug(std::string_view app) {
  std::string out;
  out.reserve(app.size());
  while (!app.empty()) {
    base::DecodedRune d = base::DecodeRune(app);
    app.remove_prefix(d.size);
    const char32_t r = base::ToLowerRune(d.rune);
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out.push_back(static_cast<char>(r));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return "unknown";
  return out;
}

Store::Store(std::string home, Clock now) : home_(std::move(home)), now_(std::move(now)) {}

Store::~Store() {
  {
    std::lock_guard lock(pages_mu_);
    stopping_ = true;
  }
  pages_cv_.notify_all();
  if (pages_.joinable()) pages_.join();
}

void Store::pageDue(const std::string& slug) {
  bool queued = false;
  {
    std::lock_guard lock(pages_mu_);
    if (!pages_.joinable()) {
      auto started = base::StartThread([this] { pageLoop(); });
      if (started) pages_ = std::move(*started);
    }
    // Without the page task (no thread could be had) the page is written here, and the next
    // record tries to start the task again.
    queued = pages_.joinable();
    if (queued) due_.insert(slug);
  }
  if (!queued) {
    if (auto written = writePage(slug); !written) {
      base::Logf("memory: page {}: {}", Join(home_, "wiki/apps/" + slug + ".md"),
                 written.error().message());
    }
    return;
  }
  pages_cv_.notify_all();
}

void Store::pageLoop() {
  std::unique_lock lock(pages_mu_);
  for (;;) {
    pages_cv_.wait(lock, [this] { return stopping_ || !due_.empty(); });
    if (due_.empty()) return;  // stopping, nothing left to write
    std::string slug = std::move(due_.extract(due_.begin()).value());
    writing_ = true;
    lock.unlock();
    if (auto written = writePage(slug); !written) {
      base::Logf("memory: page {}: {}", Join(home_, "wiki/apps/" + slug + ".md"),
                 written.error().message());
    }
    lock.lock();
    writing_ = false;
    pages_cv_.notify_all();
  }
}

void Store::Flush() {
  std::unique_lock lock(pages_mu_);
  pages_cv_.wait(lock, [this] { return due_.empty() && !writing_; });
}

base::Result<std::shared_ptr<Store>> New(std::string_view home, Store::Clock now,
                                         const base::Context& ctx) {
  std::string dir(home);
  if (dir.empty()) {
    auto def = DefaultHome();
    if (!def) return base::Fail(def.error());
    dir = std::move(*def);
  }
  if (!now) now = [] { return base::Time::Now(); };
  auto store = std::make_shared<Store>(std::move(dir), std::move(now));
  if (auto replayed = store->replay(ctx); !replayed) {
    // Something other than a file in the log's place is the user's: it is neither read nor
    // waited on, and the service goes on without the records.
    if (!base::Is(replayed.error(), base::kErrNotRegular)) return base::Fail(replayed.error());
    base::Logf("memory: {} (starting without its records)", replayed.error().message());
  }
  // Replay's workers leave freed memory in their allocator arenas; hand it back.
  malloc_trim(0);
  return store;
}

base::Result<void> Store::replay(const base::Context& ctx) {
  const std::string path = Join(home_, "memory/qa.jsonl");
  auto file = base::OpenRegularFile(path);
  if (!file) {
    if (base::Is(file.error(), base::kErrNotExist)) return {};
    return base::Fail(file.error());
  }
  // Decoding the lines and finding their terms is most of the work of a start, so a few
  // workers do it, a batch of lines each, while this thread reads on and adds the decoded
  // records in log order.
  constexpr size_t kBatchBytes = 256 * 1024;
  constexpr size_t kBatchLines = 256;
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 5) - 1;
  const size_t max_pending = 2 * workers;

  std::deque<std::unique_ptr<Batch>> pending;  // in log order; outlives the workers
  base::Queue<Batch*> work;
  std::vector<std::jthread> pool;
  // Declared last, so it runs first when replay returns: the workers finish what they hold
  // and end, and only then are the batches freed.
  struct Stop {
    base::Queue<Batch*>& work;
    std::vector<std::jthread>& pool;
    ~Stop() {
      work.Close();
      pool.clear();  // joins
    }
  } stop{work, pool};
  for (size_t i = 0; i < workers; ++i) {
    auto worker = base::StartThread<std::jthread>([&work] {
      while (std::optional<Batch*> b = work.Pop()) (*b)->Decode();
    });
    if (!worker) break;  // the ones started do the work, or this thread does
    pool.push_back(std::move(*worker));
  }

  // Adds the oldest pending batch once it is decoded.
  const auto add_oldest = [this, &pending] {
    std::unique_ptr<Batch> b = std::move(pending.front());
    pending.pop_front();
    b->ready.get();  // rethrows what the worker threw
    for (Decoded& d : b->records) add(std::move(d.rec), d.terms);
  };
  auto batch = std::make_unique<Batch>();
  const auto send = [&] {
    Batch* b = batch.get();
    pending.push_back(std::move(batch));
    if (pool.empty()) {
      b->Decode();
    } else {
      work.Push(b);
    }
    batch = std::make_unique<Batch>();
    while (pending.size() > max_pending) add_oldest();
  };
  auto read = ForEachLine(ctx, file->get(), path, [&](std::string_view line) {
    batch->lines.emplace_back(batch->text.size(), line.size());
    batch->text.append(line);
    if (batch->text.size() >= kBatchBytes || batch->lines.size() >= kBatchLines) send();
  });
  if (!batch->lines.empty()) send();
  while (!pending.empty()) add_oldest();
  return read;
}

void Store::add(core::QARecord rec, const quarnel::bm25::Index::Doc& terms) {
  entry e;
  e.app = appOf(rec.Context);
  if (e.app.empty()) e.app = "unknown";
  e.slug = Slug(e.app);
  e.rec = std::move(rec);
  // Document i of the index is entry i.
  index_.Add(terms);
  const size_t index = entries_.size();
  entries_.push_back(std::move(e));
  by_app_[entries_.back().slug].push_back(index);
}

base::Result<void> Store::Record(const base::Context& ctx, const core::QARecord& rec) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  core::QARecord r = rec;
  if (r.ID.empty() || r.TS.IsZero()) {
    const base::Time now = now_();
    if (r.ID.empty()) r.ID = "qa-" + std::to_string(now.UnixNano());
    if (r.TS.IsZero()) r.TS = now.UTC();
  }
  const std::string line = core::Marshal(r);
  // A line that replay would skip is never written: the record would be lost at the next start
  // anyway, and memory and log would disagree until then.
  if (line.size() > kMaxLine) {
    return base::Failf("record {} not kept: its log line of {} bytes is over the limit of {} bytes",
                       r.ID, line.size(), kMaxLine);
  }

  // Found before the lock: readers need not wait for the tokenizer.
  const quarnel::bm25::Index::Doc terms = TermsOf(r);

  std::unique_lock lock(mu_);
  const std::string dir = Join(home_, "memory");
  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  // AppendLine starts a new line first when an earlier append was cut short, so this record
  // never runs into a partial one. The record counts once it is on the disk.
  if (auto written = base::AppendLine(Join(dir, "qa.jsonl"), line, 0600, /*sync=*/true); !written) {
    return base::Fail(written.error());
  }
  add(std::move(r), terms);
  const std::string slug = entries_.back().slug;
  lock.unlock();
  // The page is derived from the log: it is written after the record counts as kept.
  pageDue(slug);
  return {};
}

base::Result<void> Store::writePage(const std::string& slug) {
  std::string page = buildPage(slug);
  if (page.empty()) return {};
  const std::string dir = Join(home_, "wiki/apps");
  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  // A new file synced and renamed into place, then the folder synced; a failed write removes
  // its temporary file, so a full disk does not keep the space it took.
  return base::WriteFileAtomic(Join(dir, slug + ".md"), page,
                               {.mode = 0600, .temp_pattern = slug + ".md.tmp-*"});
}

std::string Store::buildPage(const std::string& slug) {
  // The write lock: the sections kept with the entries are filled in here.
  std::unique_lock lock(mu_);
  auto it = by_app_.find(slug);
  if (it == by_app_.end() || it->second.empty()) return "";
  const std::vector<size_t>& list = it->second;
  const entry& first = entries_[list.front()];
  const entry& last = entries_[list.back()];

  std::string page;
  page.reserve(list.size() * 512);
  page += "---\napp: ";
  base::AppendQuote(&page, first.app);
  page += "\nslug: " + slug;
  page += "\nentries: " + std::to_string(list.size());
  page += "\nupdated: " + last.rec.TS.UTC().RFC3339();
  page += "\n---\n\n# " + first.app + "\n\n";

  for (auto idx = list.rbegin(); idx != list.rend(); ++idx) {
    const entry& e = entries_[*idx];
    if (e.section.empty()) e.section = Section(e.rec);
    page += e.section;
  }
  return page;
}

std::vector<core::QARecord> Store::Recent(int n) const {
  std::shared_lock lock(mu_);
  std::vector<core::QARecord> out;
  if (n <= 0) return out;
  const size_t count = std::min(entries_.size(), static_cast<size_t>(n));
  out.reserve(count);
  for (size_t i = entries_.size() - count; i < entries_.size(); ++i) out.push_back(entries_[i].rec);
  return out;
}

std::vector<Item> Store::History(std::string_view query, int n) const {
  std::vector<Item> out;
  if (n <= 0) return out;
  const std::string needle = base::ToLower(base::TrimSpace(query));
  std::shared_lock lock(mu_);
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    if (out.size() >= static_cast<size_t>(n)) break;
    const core::QARecord& rec = e->rec;
    if (!needle.empty()) {
      const std::string hay = base::ToLower(rec.Question + "\n" + rec.Answer + "\n" + e->app);
      if (hay.find(needle) == std::string::npos) continue;
    }
    Item item;
    item.ID = rec.ID;
    item.TS = rec.TS;
    item.App = e->app;
    if (rec.Context) item.Title = rec.Context->Foreground.Title;
    item.Question = rec.Question;
    item.Answer = rec.Answer;
    out.push_back(std::move(item));
  }
  return out;
}

base::Result<core::Recall> Store::Recall(const base::Context& ctx, const std::string& question,
                                         const ctxsnap::SnapshotPtr& snap) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  return recallApp(question, appOf(snap));
}

core::Recall Store::recallApp(std::string_view question, std::string_view app) const {
  constexpr size_t kMaxHits = 5;
  constexpr double kSameAppBoost = 1.5;

  const std::string query = quarnel::tokenize::ContentQuery(question);
  if (query.empty()) return Abstain("empty question");

  std::shared_lock lock(mu_);
  if (entries_.empty()) return Abstain("no memory yet");
  const std::string app_slug = app.empty() ? "" : Slug(app);

  // Ranked as BM25 over every entry's question and answer would rank them, best first with
  // equal scores in entry order; the app's entries are boosted after the scores are rounded,
  // and a stable sort by the boosted scores keeps that ranking among equal ones. So the hits
  // are ordered by boosted score, then unrounded score, then entry, and only the best few need
  // sorting.
  struct Scored {
    size_t index;
    double raw;    // the BM25 score, not rounded
    double score;  // rounded, then boosted
  };
  std::vector<Scored> scored;
  const std::vector<quarnel::bm25::Index::Match> matches = index_.Score(query);
  scored.reserve(matches.size());
  for (const quarnel::bm25::Index::Match& m : matches) {
    if (m.doc >= entries_.size()) continue;  // only after an add that failed half-way
    double score = quarnel::bm25::RoundScore(m.score);
    if (!app_slug.empty() && app_slug == entries_[m.doc].slug) score *= kSameAppBoost;
    scored.push_back({m.doc, m.score, score});
  }
  if (scored.empty()) return Abstain("no remembered Q&A shares a content term with the question");
  const auto better = [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.raw != b.raw) return a.raw > b.raw;
    return a.index < b.index;
  };
  const size_t keep = std::min(scored.size(), kMaxHits);
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(keep), scored.end(),
                    better);
  scored.resize(keep);

  core::Recall r;
  r.Hits.emplace();
  for (const Scored& s : scored) {
    const entry& e = entries_[s.index];
    r.Hits->push_back({e.rec.Answer, "wiki/apps/" + e.slug + ".md#" + e.rec.ID, s.score});
  }
  return r;
}

base::http::Handler RecallHandler(std::shared_ptr<core::Memory> m) {
  return [m = std::move(m)](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    // The router lets HEAD through for a GET route; this one answers only GET.
    if (r.method() != "GET") {
      base::http::WriteError(w, "method not allowed", 405);
      return;
    }
    const std::string q = r.Query("q");
    if (q.empty()) {
      base::http::WriteError(w, "missing q", 400);
      return;
    }
    ctxsnap::SnapshotPtr snap;
    if (std::string app = r.Query("context"); !app.empty()) {
      auto s = std::make_shared<ctxsnap::Snapshot>();
      s->Foreground.App = std::move(app);
      snap = std::move(s);
    }
    auto recalled = m->Recall(r.context(), q, snap);
    if (!recalled) {
      base::http::WriteError(w, recalled.error().message(), 500);
      return;
    }
    if (!recalled->Hits) recalled->Hits.emplace();
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(core::Marshal(*recalled) + "\n");
  };
}

}  // namespace ruvo::memory
