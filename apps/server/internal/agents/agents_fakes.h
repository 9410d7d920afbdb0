// Test doubles of the agents' neighbours: a recording event sink, a scripted feed, a fake clock
// and an asker that answers like the runtime (tool steps through the runtime's step wrapper).
#ifndef RUVO_AGENTS_AGENTS_FAKES_H_
#define RUVO_AGENTS_AGENTS_FAKES_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agents/runner.h"
#include "base/sync.h"
#include "core/core.h"
#include "kestrix/types.h"
#include "runtime/steps.h"

namespace ruvo::agents::fake {

// Collects events from any thread.
class Events {
 public:
  core::Emit emit() {
    return [this](const core::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  std::vector<core::Event> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events, one compact JSON line each, joined by newlines.
  std::string lines() const {
    std::string out;
    for (const auto& e : all()) out += core::Marshal(e) + "\n";
    return out;
  }
  // Waits (up to a generous limit) for the first event of `type` and returns it.
  core::Event WaitFor(const std::string& type) {
    std::unique_lock lock(mu_);
    core::Event found;
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& e : events_) {
        if (e.Type == type) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Event> events_;
};

// A feed that answers from scripted results and records every call.
class Feed final : public agents::Feed {
 public:
  std::function<base::Result<std::vector<Doc>>(const std::string& query)> mail =
      [](const std::string&) { return std::vector<Doc>{}; };
  base::Result<std::vector<Doc>> calendar = std::vector<Doc>{};

  base::Result<std::vector<Doc>> Mail(const base::Context&, const std::string& query) override {
    {
      std::lock_guard lock(mu_);
      mail_queries.push_back(query);
    }
    return mail(query);
  }
  base::Result<std::vector<Doc>> Calendar(const base::Context&, const base::Time& from,
                                          const base::Time& to) override {
    std::lock_guard lock(mu_);
    windows.emplace_back(from, to);
    return calendar;
  }
  size_t MailCalls() const {
    std::lock_guard lock(mu_);
    return mail_queries.size();
  }

  std::vector<std::string> mail_queries;
  std::vector<std::pair<base::Time, base::Time>> windows;

 private:
  mutable std::mutex mu_;
};

// A clock whose time moves only when the test says so. Timers fire when the time passes their
// end.
class Clock final : public agents::Clock {
 public:
  explicit Clock(base::Time now) : now_(now) {}

  base::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::unique_ptr<Timer> After(base::Duration d) override {
    std::lock_guard lock(mu_);
    ++timers_;
    cv_.notify_all();
    return std::make_unique<FakeTimer>(this, now_.Add(d));
  }
  // Moves the time on by `d`, firing the timers that end by then.
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
    cv_.notify_all();
  }
  // Waits until `n` timers have been made in all (a tick has ended and the loop sleeps).
  bool WaitTimers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return timers_ >= n; });
  }

 private:
  class FakeTimer final : public Timer {
   public:
    FakeTimer(Clock* c, base::Time end) : c_(c), end_(end) {}
    bool Wait(const base::Context& ctx) override {
      auto wake = ctx.AfterDone([this] {
        { std::lock_guard lock(c_->mu_); }
        c_->cv_.notify_all();
      });
      std::unique_lock lock(c_->mu_);
      c_->cv_.wait(lock, [&] { return ctx.Done() || !c_->now_.Before(end_); });
      return !ctx.Done();
    }

   private:
    Clock* c_;
    base::Time end_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  base::Time now_;
  int timers_ = 0;
};

// Answers like the runtime: emits a token, calls each scripted tool through the runtime's step
// wrapper (so the step events and the step gate are the real ones), then emits the answer.
// Records every query it was asked.
class Asker final : public core::Asker {
 public:
  std::vector<std::string> tools;  // called in order, each once per question
  std::optional<base::Error> fail;
  std::function<void()> during;  // runs in the middle of each question (tests block here)

  base::Result<void> Ask(const base::Context& ctx, const core::Query& q, const ctxsnap::SnapshotPtr&,
                         const core::Emit& emit) override {
    {
      std::lock_guard lock(mu_);
      queries.push_back(q);
    }
    core::Event token;
    token.Type = "token";
    token.Text = "thinking";
    emit(token);
    base::Context run = runtime::WithSteps(ctx, emit);
    for (const std::string& name : tools) {
      kestrix::Tool t;
      t.Name = name;
      t.Execute = [this, name](const kestrix::Json&, const kestrix::ToolContext*) {
        std::lock_guard lock(mu_);
        ran.push_back(name);
        return base::Result<kestrix::ToolResult>(kestrix::ToolResult{"ok", false, {}, {}});
      };
      kestrix::ToolContext tc;
      tc.Ctx = run;
      auto res = runtime::Stepped(t).Execute(kestrix::Json::object(), &tc);
      std::lock_guard lock(mu_);
      results.push_back(res ? res->Output : res.error().message());
    }
    if (during) during();
    if (fail) return base::Fail(*fail);
    core::Event answer;
    answer.Type = "answer";
    answer.Text = "all done";
    emit(answer);
    return {};
  }

  std::vector<core::Query> Queries() {
    std::lock_guard lock(mu_);
    return queries;
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran;
  }
  std::vector<std::string> Results() {
    std::lock_guard lock(mu_);
    return results;
  }

 private:
  std::mutex mu_;
  std::vector<core::Query> queries;
  std::vector<std::string> ran;
  std::vector<std::string> results;
};

}  // namespace ruvo::agents::fake

#endif  // RUVO_AGENTS_AGENTS_FAKES_H_
