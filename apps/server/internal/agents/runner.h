// Running one background agent once: gather its documents, announce them, compose the run
// prompt from the agent's instructions, the run's input and the documents, and ask it through the
// service's asker (the runtime, directly). Tool steps that are one-way for the agent wait for the
// user's approval and never run without it.
#ifndef RUVO_AGENTS_RUNNER_H_
#define RUVO_AGENTS_RUNNER_H_

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "ctxsnap/ctxsnap.h"

namespace ruvo::agents {

// One gathered document.
struct Doc {
  std::string Source{};  // the kind of source ("gmail", "calendar", ...)
  std::string Who{};     // who it comes from
  std::string Where{};   // a short title, shown as the title of its "result" event
  std::string Text{};
  std::string Ref{};  // identifies the document within its source
  base::Time When{};
};

// Where background agents get their documents. Implementations are safe to call from several
// threads at once.
class Feed {
 public:
  virtual ~Feed() = default;
  // The calendar events between `from` and `to`.
  virtual base::Result<std::vector<Doc>> Calendar(const base::Context& ctx, const base::Time& from,
                                                  const base::Time& to) = 0;
  // The messages the query finds, in the feed's order; the empty query asks for the latest mail.
  virtual base::Result<std::vector<Doc>> Mail(const base::Context& ctx,
                                              const std::string& query) = 0;
};

// A timer of a Clock: fires once, `d` after it was made.
class Timer {
 public:
  virtual ~Timer() = default;
  // Blocks until the timer fires (true) or `ctx` ends first (false).
  virtual bool Wait(const base::Context& ctx) = 0;
};

// The time source of the runner and the scheduler; tests give a clock of their own. Safe to call
// from several threads at once.
class Clock {
 public:
  virtual ~Clock() = default;
  // A timer that fires once, after `d`.
  virtual std::unique_ptr<Timer> After(base::Duration d) = 0;
  // The current time.
  virtual base::Time Now() = 0;
};

// The system clock: local time, timers on the monotonic clock.
std::shared_ptr<Clock> SystemClock();

// The one-way words: a tool named one of them, or beginning or ending with one joined by "_",
// waits for approval.
inline constexpr std::array<std::string_view, 4> OneWay = {"send", "pay", "delete", "publish"};

// Whether a step of tool `tool` needs the user's approval in a run of `a`: the name, lower-cased,
// is a one-way word, or begins with one followed by "_", or ends with "_" and one; or it equals
// one of the agent's approvals "before" entries, ignoring case. send_mail, mail_send and Delete
// need it; sendmail and resend do not.
bool NeedsApproval(const Agent& a, std::string_view tool);

// The run prompt: the agent's body; then, when `input` is not empty, "\n\n## Input\n" and the
// input; then, when there are documents, "\n\n## Sources (cite each claim by its ref; say so if a
// source is missing)\n" and one line per document:
// "[n] source · time · who · where — text (ref: ref)\n", the time in RFC 3339 to the second and
// the text on one line, cut to 300 bytes (oneLine).
std::string Prompt(const Agent& a, const std::string& input, const std::vector<Doc>& docs);

// `text` on one line (runs of white space become one blank, none at the ends), cut to at most
// `n` bytes at a character boundary and followed by "…" when it was longer.
std::string oneLine(std::string_view text, size_t n);

// Runs background agents. Holds no state between runs; one runner serves every run, from any
// number of threads at once. The fields are set before the first run.
class Runner {
 public:
  // Answers the run prompt. Required.
  std::shared_ptr<core::Asker> Asker;
  // Asks the user to approve a step. Null: every step that needs approval is denied.
  std::shared_ptr<core::Approvals> Approvals;
  // Where documents come from. Null: nothing is gathered.
  std::shared_ptr<agents::Feed> Feed;
  // The time of the calendar window. Null: the system clock.
  std::shared_ptr<agents::Clock> Clock;

  // Runs `a` once with the extra `input`: emits a "tool" event named "gather" with status
  // "error" when gathering failed (the run goes on with what arrived), one "result" event per
  // document (kind, title, action and source from its source, title and ref), then asks the
  // prompt as the query {Text: prompt, Mode: "agent", Agent: a.Name} with `snap` and passes the
  // asker's events on, holding the start of every step that needs approval until the user has
  // answered: "awaiting_approval", then "approved" or "denied" with the answering actor as reason
  // ("no approvals configured" without a store). A denied step never runs. Returns the asker's
  // error unchanged. `emit` is called from the calling thread and the asker's tool threads; it
  // must accept calls from several threads.
  base::Result<void> Run(const base::Context& ctx, const Agent& a, const std::string& input,
                         const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) const;

  // What gathering found: the documents, and the failures joined by "; " ("mail: ...",
  // "calendar: ...") when there were any.
  struct Gathered {
    std::vector<Doc> docs;
    std::optional<base::Error> err;
  };
  // Fetches the agent's gather mail query and, for calendar "today", the calendar from this
  // day's midnight to the next day's midnight (local time of the clock).
  Gathered gather(const base::Context& ctx, const Agent& a) const;
};

// A runner over the asker, the approvals store and the feed, with the system clock.
std::shared_ptr<Runner> NewRunner(std::shared_ptr<core::Asker> asker,
                                  std::shared_ptr<core::Approvals> approvals,
                                  std::shared_ptr<agents::Feed> feed);

}  // namespace ruvo::agents

#endif  // RUVO_AGENTS_RUNNER_H_
