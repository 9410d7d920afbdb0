// The follow-up recall: the passages the runtime shows the agent before a question. The previous
// question and its answer when the new question reads like a follow-up to it and came within ten
// minutes, then, when memory is switched on in the configuration, the best matches from the
// user's notes folders.
#ifndef RUVO_DAEMON_RECALLER_H_
#define RUVO_DAEMON_RECALLER_H_

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "core/core.h"
#include "ctxsnap/ctxsnap.h"
#include "memory/memory.h"
#include "notes/notes.h"

namespace ruvo::daemon {

// Whether `question` reads like a follow-up: at most 8 words, and it either begins with a linking
// word (and, also, but, so, why, how come, what about, then) or contains a word that points back
// (it, that, this, those, them, these, again, more, instead, the first/second/third/last/other
// one), as whole words and without regard to case.
bool isFollowUp(std::string_view question);

// The recall function of the service. Built once by the assembly; `apply` is called at start and
// after every settings save. Thread-safe: `recall` runs on the task of each question, `apply` on
// the assembly's or a settings request's; the lock guards only the memory switch (the memory
// store and the notes index guard themselves).
class recaller {
 public:
  using Clock = std::function<base::Time()>;

  // Over the question-and-answer memory `mem` and the notes index `notes` (both required). The
  // remembered-notes folder comes first among the notes folders: `notes_dir()` at every apply
  // (null: <data home>/notes, the data home as api::Dir finds it). `now` (null: the system clock)
  // decides whether the last answer is recent.
  recaller(std::shared_ptr<memory::Store> mem, std::shared_ptr<notes::Index> notes,
           std::function<std::string()> notes_dir = nullptr, Clock now = nullptr);

  // Takes the memory section of `c`: the switch, and the folders of the notes index (the
  // remembered-notes folder, then the configured ones with "~" expanded), set whether memory is
  // on or not.
  void apply(const config::Config& c);

  // The passages for `question`: the previous question and answer ("Q: ...\nA: ...", source
  // "earlier question, Mar 5 09:07" in local time, score 0) when the last record is less than
  // 600 seconds old and the question is a follow-up; then up to 3 notes hits when memory is on.
  // Possibly empty; never fails. `ctx` and `snap` are accepted for the runtime's recall
  // signature and not used.
  std::vector<core::Hit> recall(const base::Context& ctx, const std::string& question,
                                const ctxsnap::SnapshotPtr& snap);

 private:
  const std::shared_ptr<memory::Store> mem_;
  const std::shared_ptr<notes::Index> notes_;
  const std::function<std::string()> notes_dir_;
  const Clock now_;
  std::shared_mutex mu_;
  bool on_ = false;  // the configuration's memory switch; off until the first apply
};

}  // namespace ruvo::daemon

#endif  // RUVO_DAEMON_RECALLER_H_
