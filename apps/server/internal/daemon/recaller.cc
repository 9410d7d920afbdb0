#include "daemon/recaller.h"

#include <re2/re2.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "api/api.h"
#include "base/text.h"

namespace ruvo::daemon {
namespace {

constexpr size_t kMaxFollowUpWords = 8;
constexpr auto kRecent = std::chrono::seconds(600);
constexpr int kNotesHits = 3;

// A leading linking word, or a word anywhere that points back to the previous answer.
const RE2& FollowRe() {
  static const auto* const re = new RE2(
      "(?i)^(and|also|but|so|why|how come|what about|then)\\b|\\b(it|that|this|those|them|these|"
      "again|the (first|second|third|last|other) one|more|instead)\\b");
  return *re;
}

// <data home>/notes, where the remember tool writes; empty when the data home is unknown.
std::string DefaultNotesDir() {
  auto dir = api::Dir();
  if (!dir) return "";
  return *dir + "/notes";
}

}  // namespace

bool isFollowUp(std::string_view question) {
  if (base::Fields(question).size() > kMaxFollowUpWords) return false;
  const std::string_view q = base::TrimSpace(question);
  return RE2::PartialMatch(re2::StringPiece(q.data(), q.size()), FollowRe());
}

recaller::recaller(std::shared_ptr<memory::Store> mem, std::shared_ptr<notes::Index> notes,
                   std::function<std::string()> notes_dir, Clock now)
    : mem_(std::move(mem)),
      notes_(std::move(notes)),
      notes_dir_(notes_dir ? std::move(notes_dir) : std::function<std::string()>(DefaultNotesDir)),
      now_(now ? std::move(now) : Clock([] { return base::Time::Now(); })) {}

void recaller::apply(const config::Config& c) {
  std::unique_lock lock(mu_);
  on_ = c.Memory.Enabled;
  std::vector<std::string> dirs;
  dirs.push_back(notes_dir_());
  for (std::string& dir : config::ExpandAll(c.Memory.Dirs)) dirs.push_back(std::move(dir));
  // Under the lock on purpose: questions wait for the new folders rather than search the old.
  notes_->SetDirs(std::move(dirs));
}

std::vector<core::Hit> recaller::recall(const base::Context& /*ctx*/, const std::string& question,
                                        const ctxsnap::SnapshotPtr& /*snap*/) {
  std::vector<core::Hit> hits;
  std::vector<core::QARecord> last = mem_->Recent(1);
  if (!last.empty() && now_().Sub(last.front().TS) < kRecent && isFollowUp(question)) {
    const core::QARecord& rec = last.front();
    hits.push_back({"Q: " + rec.Question + "\nA: " + rec.Answer,
                    "earlier question, " + rec.TS.Local().Format("Jan 2 15:04"), 0});
  }
  {
    std::shared_lock lock(mu_);
    if (!on_) return hits;
  }
  for (core::Hit& hit : notes_->Search(question, kNotesHits)) hits.push_back(std::move(hit));
  return hits;
}

}  // namespace ruvo::daemon
