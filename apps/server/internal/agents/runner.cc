// One run of a background agent: gathering, the run prompt and the approval filter.
#include "agents/runner.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/unicode.h"
#include "runtime/steps.h"

namespace ruvo::agents {

namespace {

class SystemTimer final : public Timer {
 public:
  explicit SystemTimer(base::Duration d) : deadline_(base::Clock::now() + d) {}
  bool Wait(const base::Context& ctx) override { return !ctx.WaitUntil(deadline_); }

 private:
  base::Clock::time_point deadline_;
};

class realClock final : public agents::Clock {
 public:
  std::unique_ptr<Timer> After(base::Duration d) override {
    return std::make_unique<SystemTimer>(d);
  }
  base::Time Now() override { return base::Time::Now(); }
};

// Midnight at the start of the day of `t`, `days` days later, in the zone of `t`: the local zone
// when `t` is shown at the local offset (so a change of daylight saving time in between is
// followed), else `t`'s own fixed offset.
base::Time midnight(const base::Time& t, int days) {
  base::CivilTime c = t.Civil();
  int offset = t.offset_seconds();
  base::Time m = base::Time::Date(c.year, c.month, c.day + days, 0, 0, 0, 0, offset);
  if (offset == base::LocalOffsetAt(t.UnixSeconds())) {
    int local = base::LocalOffsetAt(m.UnixSeconds());
    if (local != offset) m = base::Time::Date(c.year, c.month, c.day + days, 0, 0, 0, 0, local);
  }
  return m;
}

core::Event toolEvent(const std::string& name, const char* status, std::string reason = "") {
  core::Event e;
  e.Type = "tool";
  e.Name = name;
  e.Status = status;
  e.Reason = std::move(reason);
  return e;
}

// The approval filter of one run and the verdicts it hands to the runtime's step gate. The
// runtime emits a step's "running" event and then asks the gate on the same thread, so the
// verdict is kept per thread between the two calls.
class Approval {
 public:
  Approval(base::Context ctx, const Agent& a, std::shared_ptr<core::Approvals> approvals,
           core::Emit emit)
      : ctx_(std::move(ctx)), approvals_(std::move(approvals)), emit_(std::move(emit)) {
    agent_.Name = a.Name;
    agent_.Approvals = a.Approvals;  // all that NeedsApproval reads; the run may end before a
                                     // late call, so nothing of the caller's is referenced
  }

  void Filter(const core::Event& e) {
    if (e.Type != "tool" || e.Status == "approved" || e.Status == "denied" || e.Status == "done" ||
        e.Status == "error" || !NeedsApproval(agent_, e.Name)) {
      emit_(e);
      return;
    }
    // The start of a one-way step: held until the user has answered.
    emit_(toolEvent(e.Name, "awaiting_approval"));
    bool approved = false;
    if (!approvals_) {
      emit_(toolEvent(e.Name, "denied", "no approvals configured"));
    } else {
      base::Result<core::Choice> choice =
          approvals_->Request(ctx_, e.Name, {"approve", "reject"}, emit_);
      approved = choice && choice->Option == "approve";
      emit_(toolEvent(e.Name, approved ? "approved" : "denied", choice ? choice->Actor : ""));
    }
    std::lock_guard lock(mu_);
    verdicts_[std::this_thread::get_id()] = approved;
  }

  // Whether the step `name` that has just announced itself on this thread may run. A step that
  // needs approval and was never asked about is refused.
  bool Gate(const std::string& name) {
    if (!NeedsApproval(agent_, name)) return true;
    std::lock_guard lock(mu_);
    auto it = verdicts_.find(std::this_thread::get_id());
    if (it == verdicts_.end()) return false;
    bool approved = it->second;
    verdicts_.erase(it);
    return approved;
  }

 private:
  const base::Context ctx_;
  Agent agent_;
  const std::shared_ptr<core::Approvals> approvals_;
  const core::Emit emit_;
  std::mutex mu_;
  std::map<std::thread::id, bool> verdicts_;
};

}  // namespace

std::shared_ptr<Clock> SystemClock() { return std::make_shared<realClock>(); }

bool NeedsApproval(const Agent& a, std::string_view tool) {
  std::string name = base::ToLower(tool);
  for (std::string_view word : OneWay) {
    if (name == word) return true;
    if (name.size() > word.size() && name.starts_with(word) && name[word.size()] == '_') {
      return true;
    }
    if (name.size() > word.size() && name.ends_with(word) &&
        name[name.size() - word.size() - 1] == '_') {
      return true;
    }
  }
  for (const std::string& before : a.Approvals.Before) {
    if (base::ToLower(before) == name) return true;
  }
  return false;
}

std::string oneLine(std::string_view text, size_t n) {
  std::vector<std::string_view> words = base::Fields(text);
  std::string line = base::Join(words, " ");
  if (line.size() <= n) return line;
  std::string cut(base::TruncateBytes(line, n));
  cut += "\u2026";
  return cut;
}

std::string Prompt(const Agent& a, const std::string& input, const std::vector<Doc>& docs) {
  std::string b = a.Body;
  if (!input.empty()) {
    b += "\n\n## Input\n";
    b += input;
  }
  if (!docs.empty()) {
    b += "\n\n## Sources (cite each claim by its ref; say so if a source is missing)\n";
    for (size_t i = 0; i < docs.size(); ++i) {
      const Doc& d = docs[i];
      b += fmt::format("[{}] {} \u00B7 {} \u00B7 {} \u00B7 {} \u2014 {} (ref: {})\n", i + 1,
                       d.Source, d.When.RFC3339(), d.Who, d.Where, oneLine(d.Text, 300), d.Ref);
    }
  }
  return b;
}

Runner::Gathered Runner::gather(const base::Context& ctx, const Agent& a) const {
  Gathered out;
  if (!Feed || (a.Gather.Mail.empty() && a.Gather.Calendar.empty())) return out;
  std::vector<std::string> failures;
  if (!a.Gather.Mail.empty()) {
    auto mail = Feed->Mail(ctx, a.Gather.Mail);
    if (mail) {
      out.docs = std::move(*mail);
    } else {
      failures.push_back("mail: " + mail.error().message());
    }
  }
  if (a.Gather.Calendar == "today") {
    base::Time now = Clock ? Clock->Now() : base::Time::Now();
    auto events = Feed->Calendar(ctx, midnight(now, 0), midnight(now, 1));
    if (events) {
      out.docs.insert(out.docs.end(), std::make_move_iterator(events->begin()),
                      std::make_move_iterator(events->end()));
    } else {
      failures.push_back("calendar: " + events.error().message());
    }
  }
  if (!failures.empty()) out.err = base::Error(base::Join(failures, "; "));
  return out;
}

base::Result<void> Runner::Run(const base::Context& ctx, const Agent& a, const std::string& input,
                               const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) const {
  Gathered gathered = gather(ctx, a);
  if (gathered.err) emit(toolEvent("gather", "error", gathered.err->message()));
  for (const Doc& d : gathered.docs) {
    core::Event e;
    e.Type = "result";
    e.Kind = d.Source;
    e.Title = d.Where;
    e.Action = d.Ref;
    e.Source = d.Ref;
    emit(e);
  }
  if (!Asker) return base::Failf("agents: no asker");

  core::Query q;
  q.Text = Prompt(a, input, gathered.docs);
  q.Mode = "agent";
  q.Agent = a.Name;
  auto approval = std::make_shared<Approval>(ctx, a, Approvals, emit);
  base::Context run = runtime::WithStepGate(
      ctx, [approval](const std::string& name) { return approval->Gate(name); });
  return Asker->Ask(run, q, snap, [approval](const core::Event& e) { approval->Filter(e); });
}

std::shared_ptr<Runner> NewRunner(std::shared_ptr<core::Asker> asker,
                                  std::shared_ptr<core::Approvals> approvals,
                                  std::shared_ptr<agents::Feed> feed) {
  auto r = std::make_shared<Runner>();
  r->Asker = std::move(asker);
  r->Approvals = std::move(approvals);
  r->Feed = std::move(feed);
  return r;
}

}  // namespace ruvo::agents
