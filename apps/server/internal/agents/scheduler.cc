// The scheduler's tick, mail poll, dispatch and loop, and the sender patterns of mail triggers.
#include "agents/scheduler.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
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

// One element of a well-formed pattern: "*", "?", a class (`at` is its first character after
// "["), or a literal character.
struct Elem {
  enum Kind { kStar, kAny, kClass, kChar } kind;
  char32_t c = 0;
  size_t at = 0;
};

std::vector<Elem> elements(const std::u32string& p) {
  std::vector<Elem> out;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == U'*') {
      if (out.empty() || out.back().kind != Elem::kStar) out.push_back({Elem::kStar});
      ++i;
    } else if (p[i] == U'?') {
      out.push_back({Elem::kAny});
      ++i;
    } else if (p[i] == U'[') {
      out.push_back({Elem::kClass, 0, ++i});
      bool ok = true;
      matchClass(p, i, std::nullopt, ok);  // moves past "]"
    } else {
      if (p[i] == U'\\') ++i;
      out.push_back({Elem::kChar, p[i++]});
    }
  }
  return out;
}

// Matches the whole text against the pattern's elements by following every way through the
// pattern at once (the states are the positions in it), so the time grows with the text's
// length times the pattern's, never exponentially however many stars the pattern has.
bool matchAll(const std::u32string& p, const std::u32string& t) {
  const std::vector<Elem> elems = elements(p);
  const size_t n = elems.size();
  // A star may match nothing: a state before a star is also the state after it.
  auto close = [&](std::vector<char>& states) {
    for (size_t i = 0; i < n; ++i) {
      if (states[i] && elems[i].kind == Elem::kStar) states[i + 1] = 1;
    }
  };
  std::vector<char> states(n + 1, 0), next(n + 1, 0);
  states[0] = 1;
  close(states);
  for (char32_t c : t) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (!states[i]) continue;
      const Elem& e = elems[i];
      bool ok = false;
      switch (e.kind) {
        case Elem::kStar:
          if (c != U'/') next[i] = 1;  // the star takes this character too
          break;
        case Elem::kAny:
          ok = c != U'/';
          break;
        case Elem::kClass: {
          size_t at = e.at;
          bool well = true;
          ok = matchClass(p, at, c, well);
          break;
        }
        case Elem::kChar:
          ok = c == e.c;
          break;
      }
      if (ok) next[i + 1] = 1;
      any = any || next[i] || ok;
    }
    if (!any) return false;
    std::swap(states, next);
    close(states);
  }
  return states[n] != 0;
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
  return matchAll(p, t);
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
  // Each agent's scheduled runs: how many are going, and the mail fires waiting for one of them
  // to end, in the order they fired.
  struct Runs {
    size_t going = 0;
    std::deque<Fire> waiting;
  };
  std::mutex runs_mu;
  std::map<std::string, Runs> runs;

  // Runs `fire`, then, while the service runs, the agent's waiting fires one after another.
  auto work = [this, &ctx, &runs_mu, &runs](Fire fire, std::shared_ptr<std::atomic<bool>> done) {
    const std::string name = fire.Agent->Name;
    for (;;) {
      dispatch(ctx, fire);
      std::lock_guard lock(runs_mu);
      Runs& r = runs[name];
      if (r.waiting.empty() || ctx.Done()) {
        --r.going;
        break;
      }
      fire = std::move(r.waiting.front());
      r.waiting.pop_front();
    }
    done->store(true);
  };

  for (;;) {
    for (Fire& fire : Tick(ctx, clock->Now())) {
      const std::string name = fire.Agent->Name;
      std::lock_guard lock(runs_mu);
      Runs& r = runs[name];
      if (fire.Reason != "mail" && r.going > 0) {
        // A schedule or a heartbeat comes again; a piled-up copy of the same run helps no one.
        base::Logf("agent {}: {} trigger skipped: the previous run is still going", name,
                   fire.Reason);
        continue;
      }
      if (r.going >= kMaxRunsPerAgent) {
        // Every mail gets its run: this one starts when one of the agent's runs ends.
        if (r.waiting.size() >= kMaxWaitingRuns) {
          base::Logf("agent {}: mail trigger dropped: {} runs are waiting already", name,
                     r.waiting.size());
        } else {
          r.waiting.push_back(std::move(fire));
        }
        continue;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto thread = base::StartThread(work, std::move(fire), done);
      if (!thread) {
        base::Logf("agent {}: run not started: {}", name, thread.error().message());
        continue;
      }
      ++r.going;
      tasks.push_back(Task{std::move(*thread), done});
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
  for (const auto& [name, r] : runs) {
    if (!r.waiting.empty()) {
      base::Logf("agent {}: {} mail runs not started: the service is stopping", name,
                 r.waiting.size());
    }
  }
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
