/*
 * Forwards each call to the agent in use, which another thread may swap at that moment. A call
 * first takes its own shared_ptr through Current and then works without the lock, so an agent
 * replaced in mid-call stays alive until the call returns. Optional abilities (streaming, warming,
 * closing) are looked up by dynamic_cast at each call, since the next agent may be of another
 * kind.
 */
#include "runtime/live.h"

#include <mutex>
#include <utility>

#include "runtime/llm.h"
#include "runtime/select.h"

namespace ruvo::runtime {

void Live::Set(std::shared_ptr<Agent> a) {
  // Outlives the lock's scope: if this is the last reference, the old agent is also destroyed
  // after the unlock.
  std::shared_ptr<Agent> previous;
  {
    std::unique_lock lock(mu_);
    previous = std::exchange(a_, a);
  }
  // Closed outside the lock, so a slow close holds up no reader.
  if (previous && previous != a) {
    if (auto* closer = dynamic_cast<Closer*>(previous.get())) (void)closer->Close();
  }
}

std::shared_ptr<Agent> Live::Current() const {
  std::shared_lock lock(mu_);
  return a_;
}

base::Result<std::string> Live::Prompt(const base::Context& ctx, const std::string& prompt) {
  auto a = Current();
  if (!a) return base::Failf("runtime: no agent");
  return a->Prompt(ctx, prompt);
}

base::Result<std::string> Live::PromptStream(const base::Context& ctx, const std::string& prompt,
                                             const TokenFunc& on_token, const Approver& approve) {
  auto a = Current();
  if (!a) return base::Failf("runtime: no agent");
  if (auto* s = dynamic_cast<StreamAgent*>(a.get())) {
    return s->PromptStream(ctx, prompt, on_token, approve);
  }
  return a->Prompt(ctx, prompt);
}

base::Result<void> Live::Warm(const base::Context& ctx) {
  auto a = Current();
  // A dynamic_cast of a null pointer gives null, so without an agent warming succeeds, where
  // Prompt fails.
  if (auto* w = dynamic_cast<Warmer*>(a.get())) return w->Warm(ctx);
  return {};
}

base::Result<void> Live::Close() {
  auto a = Current();
  if (auto* c = dynamic_cast<Closer*>(a.get())) return c->Close();
  return {};
}

std::string Live::Name() const {
  auto a = Current();
  if (auto* unknown = dynamic_cast<UnknownBackendAgent*>(a.get())) a = unknown->Inner();
  if (dynamic_cast<ACPAgent*>(a.get()) != nullptr) return "acp";
  if (auto* llm = dynamic_cast<LLMAgent*>(a.get()); llm != nullptr && !llm->CLI.empty()) {
    return llm->CLI;
  }
  return "llm";
}

std::shared_ptr<Live> NewLive(std::shared_ptr<Agent> a) {
  return std::make_shared<Live>(std::move(a));
}

}  // namespace ruvo::runtime
