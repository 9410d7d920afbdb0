// Scripted stand-ins for the service's asker and memory, shared by the surface tests.
#ifndef RUVO_SERVE_FAKES_TEST_H_
#define RUVO_SERVE_FAKES_TEST_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "serve/serve.h"

namespace ruvo::serve::testing {

// Answers every question with the scripted events, in order, then returns `fail` (if set). When
// `before_return` is set it runs after the events, before returning (to hold a question open).
class FakeAsker final : public core::Asker {
 public:
  std::vector<core::Event> events;
  std::optional<base::Error> fail;
  std::function<void(const base::Context&)> before_return;

  base::Result<void> Ask(const base::Context& ctx, const core::Query& q,
                         const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) override {
    {
      std::lock_guard lock(mu_);
      queries_.push_back(q);
      snaps_.push_back(snap);
      no_approvals_.push_back(ApprovalsUnavailable(ctx));
      last_emit_ = emit;
    }
    for (const auto& e : events) emit(e);
    if (before_return) before_return(ctx);
    if (fail) return base::Fail(*fail);
    return {};
  }

  std::vector<core::Query> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<ctxsnap::SnapshotPtr> snaps() const {
    std::lock_guard lock(mu_);
    return snaps_;
  }
  std::vector<bool> no_approvals() const {
    std::lock_guard lock(mu_);
    return no_approvals_;
  }
  core::Emit last_emit() const {
    std::lock_guard lock(mu_);
    return last_emit_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::Query> queries_;
  std::vector<ctxsnap::SnapshotPtr> snaps_;
  std::vector<bool> no_approvals_;
  core::Emit last_emit_;
};

inline core::Event Ev(std::string type, std::string text = "", std::string reason = "") {
  core::Event e;
  e.Type = std::move(type);
  e.Text = std::move(text);
  e.Reason = std::move(reason);
  return e;
}

inline core::Event Answer(std::string text, std::vector<core::Citation> citations = {}) {
  core::Event e = Ev("answer", std::move(text));
  e.Citations = std::move(citations);
  return e;
}

// A memory that answers every recall with `recall` or `fail`.
class FakeMemory final : public core::Memory {
 public:
  core::Recall recall;
  std::optional<base::Error> fail;
  std::vector<std::string> questions;

  base::Result<core::Recall> Recall(const base::Context&, const std::string& question,
                                    const ctxsnap::SnapshotPtr&) override {
    questions.push_back(question);
    if (fail) return base::Fail(*fail);
    return recall;
  }
  base::Result<void> Record(const base::Context&, const core::QARecord&) override { return {}; }
};

}  // namespace ruvo::serve::testing

#endif  // RUVO_SERVE_FAKES_TEST_H_
