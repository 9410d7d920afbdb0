// The scheduler's tick, mail poll, dispatch and loop, and the sender patterns of mail triggers.
#include "agents/scheduler.h"

#include <atomic>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/unicode.h"

namespace ruvo::agents {

namespace {

// ---------------------------------------------------------------------------------------------
// Sender patterns

std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.size);
  }
  return out;
}

// Reads one character of a class at `i` (a "\" escape included); nullopt when the class is
// malformed there.
std::optional<char32_t> classChar(const std::u32string& p, size_t& i) {
  if (i >= p.size() || p[i] == U'-' || p[i] == U']') return std::nullopt;
  if (p[i] == U'\\') {
    if (++i >= p.size()) return std::nullopt;
  }
  return p[i++];
}

// Matches the class starting after "[" at `i` against `c` (nullopt: no character to match, only
// the syntax is checked); moves `i` past the "]". False in `ok` when the class is malformed.
bool matchClass(const std::u32string& p, size_t& i, std::optional<char32_t> c, bool& ok) {
  ok = true;
  bool negated = i < p.size() && p[i] == U'^';
  if (negated) ++i;
  bool match = false;
  int ranges = 0;
  for (;;) {
    if (i < p.size() && p[i] == U']' && ranges > 0) {
      ++i;
      break;
    }
    std::optional<char32_t> lo = classChar(p, i);
    if (!lo) {
      ok = false;
      return false;
    }
    char32_t hi = *lo;
    if (i < p.size() && p[i] == U'-') {
      ++i;
      std::optional<char32_t> h = classChar(p, i);
      if (!h) {
        ok = false;
        return false;
      }
      hi = *h;
    }
    if (c && *lo <= *c && *c <= hi) match = true;
    ++ranges;
  }
  return match != negated;
}

// Whether the whole pattern is well formed.
bool wellFormed(const std::u32string& p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == U'\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == U'[') {
      ++i;
      bool ok = true;
      matchClass(p, i, std::nullopt, ok);
      if (!ok) return false;
    } else {
      ++i;
    }
  }
  return true;
}

bool matchFrom(const std::u32string& p, size_t pi, const std::u32string& t, size_t ti) {
  while (pi < p.size()) {
    char32_t c = p[pi];
    if (c == U'*') {
      while (pi < p.size() && p[pi] == U'*') ++pi;
      for (size_t k = ti;; ++k) {
        if (matchFrom(p, pi, t, k)) return true;
        if (k >= t.size() || t[k] == U'/') return false;
      }
    }
    if (ti >= t.size()) return false;
    if (c == U'?') {
      if (t[ti] == U'/') return false;
      ++pi;
    } else if (c == U'[') {
      ++pi;
      bool ok = true;
      if (!matchClass(p, pi, t[ti], ok)) return false;
    } else {
      if (c == U'\\') ++pi;
      if (p[pi] != t[ti]) return false;
      ++pi;
    }
    ++ti;
  }
  return ti == t.size();
}

core::Event event(const char* type) {
  core::Event e;
  e.Type = type;
  return e;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty() || pattern == "*") return true;
  std::u32string p = runes(base::ToLower(pattern));
  if (!wellFormed(p)) return false;
  std::u32string t = runes(base::ToLower(base::TrimSpace(text)));
  return matchFrom(p, 0, t, 0);
}

// ---------------------------------------------------------------------------------------------

std::vector<Fire> Scheduler::Tick(const base::Context& ctx, const base::Time& now) {
  std::lock_guard lock(mu_);
  const base::Time minute = now.Add(-std::chrono::seconds(((now.UnixSeconds() % 60) + 60) % 60) -
                                    std::chrono::nanoseconds(now.Nanosecond()));
  std::vector<Fire> fires;
  bool mail_trigger = false;
  if (Registry) {
    for (const AgentPtr& a : Registry->List()) {
      for (size_t i = 0; i < a->Triggers.size(); ++i) {
        const Trigger& t = a->Triggers[i];
        std::string key = fmt::format("{}#{}", a->Name, i);
        if (t.sched) {
          auto last = lastMin_.find(key);
          if (t.sched->Match(minute) && (last == lastMin_.end() || last->second != minute)) {
            lastMin_[key] = minute;
            fires.push_back(Fire{a, "schedule", ""});
          }
        } else if (t.Heartbeat.count() > 0) {
          auto last = lastBeat_.find(key);
          if (last == lastBeat_.end()) {
            lastBeat_[key] = now;
          } else if (now.Sub(last->second) >= t.Heartbeat) {
            last->second = now;
            fires.push_back(Fire{a, "heartbeat", ""});
          }
        } else if (t.Mail) {
          mail_trigger = true;
        }
      }
    }
  }
  const base::Duration every = PollEvery > base::Duration::zero() ? PollEvery : kPollEvery;
  if (mail_trigger && Feed && (lastPoll_.IsZero() || now.Sub(lastPoll_) >= every)) {
    lastPoll_ = now;
    std::vector<Fire> mail = pollMail(ctx);
    fires.insert(fires.end(), std::make_move_iterator(mail.begin()),
                 std::make_move_iterator(mail.end()));
  }
  return fires;
}

std::vector<Fire> Scheduler::pollMail(const base::Context& ctx) {
  auto docs = Feed->Mail(ctx, "");
  if (!docs) return {};
  const bool was_seeded = seeded_;
  seeded_ = true;
  std::vector<Fire> fires;
  static const Agent no_body;
  for (const Doc& d : *docs) {
    if (d.Ref.empty() || !seen_.insert(d.Ref).second) continue;
    if (!was_seeded) continue;  // the first poll only learns what is already there
    for (const AgentPtr& a : Registry->List()) {
      for (const Trigger& t : a->Triggers) {
        if (!t.Mail || !globMatch(t.MailFrom, d.Who)) continue;
        fires.push_back(Fire{a, "mail", Prompt(no_body, "New mail.", {d})});
      }
    }
  }
  return fires;
}

void Scheduler::dispatch(const base::Context& ctx, const Fire& fire) {
  auto run_mu = std::make_shared<std::mutex>();
  const std::string name = fire.Agent->Name;
  core::Emit emit = [this, name, run_mu](const core::Event& e) {
    if (!Emit) return;
    std::lock_guard lock(*run_mu);
    Emit(name, e);
  };
  core::Event started = event("tool");
  started.Name = "trigger:" + fire.Reason;
  started.Status = "started";
  emit(started);
  base::Result<void> ran = Runner ? Runner->Run(ctx, *fire.Agent, fire.Input, nullptr, emit)
                                  : base::Fail(base::Error("agents: no runner"));
  if (!ran) {
    core::Event failed = event("error");
    failed.Reason = ran.error().message();
    emit(failed);
  }
  emit(event("done"));
}

void Scheduler::Run(const base::Context& ctx) {
  std::shared_ptr<agents::Clock> clock = Clock ? Clock : SystemClock();
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks;
  std::mutex running_mu;
  std::set<std::string> running;  // agents with a scheduled run going

  for (;;) {
    for (Fire& fire : Tick(ctx, clock->Now())) {
      const std::string name = fire.Agent->Name;
      {
        std::lock_guard lock(running_mu);
        if (!running.insert(name).second) {
          base::Logf("agent {}: {} trigger skipped: the previous run is still going", name,
                     fire.Reason);
          continue;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks.push_back(Task{std::thread([this, ctx, fire = std::move(fire), name, done,
                                        &running_mu, &running] {
                             dispatch(ctx, fire);
                             {
                               std::lock_guard lock(running_mu);
                               running.erase(name);
                             }
                             done->store(true);
                           }),
                           done});
    }
    // Finished runs are joined as the loop goes, so threads do not pile up.
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    if (!clock->After(kTickEvery)->Wait(ctx)) break;
  }
  for (Task& t : tasks) t.thread.join();
}

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<agents::Registry> registry,
                                        std::shared_ptr<agents::Runner> runner,
                                        std::shared_ptr<agents::Feed> feed, AgentEmit emit) {
  auto s = std::make_shared<Scheduler>();
  s->Registry = std::move(registry);
  s->Runner = std::move(runner);
  s->Feed = std::move(feed);
  s->Emit = std::move(emit);
  return s;
}

}  // namespace ruvo::agents
