// The live agent: the holder of the agent in use, which the settings page can swap while the
// service runs. The runtime is given the holder once and reaches the current agent through it.
#ifndef RUVO_RUNTIME_LIVE_H_
#define RUVO_RUNTIME_LIVE_H_

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtime/runtime.h"

namespace ruvo::runtime {

// Holds the current agent. Every call copies the current agent under the read lock and calls it
// outside the lock, so a swap never waits for a running question, and a running question keeps
// the agent it started with (alive, though closed by the swap). Thread-safe.
class Live final : public StreamAgent, public Warmer, public Closer {
 public:
  explicit Live(std::shared_ptr<Agent> a) : a_(std::move(a)) {}

  // Makes `a` current; then closes the replaced agent, on the caller's thread, when it can be
  // closed and is not `a` itself. The close's result is ignored.
  void Set(std::shared_ptr<Agent> a);

  // The current agent (may be null).
  std::shared_ptr<Agent> Current() const;

  // The current agent's Prompt; fails when there is no agent.
  base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) override;
  // The current agent's PromptStream when it streams, else its Prompt (the callbacks unused).
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string& prompt,
                                         const TokenFunc& on_token,
                                         const Approver& approve) override;
  // The current agent's Warm when it can be warmed, else no error.
  base::Result<void> Warm(const base::Context& ctx) override;
  // The current agent's Close when it can be closed (its error is returned), else no error.
  base::Result<void> Close() override;

  // "acp" for an ACP agent, the backend's name for an LLM agent in command-line mode, "llm" for
  // everything else (an LLM agent over HTTP, another kind of agent, no agent).
  std::string Name() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<Agent> a_;
};

// A holder whose current agent is `a`.
std::shared_ptr<Live> NewLive(std::shared_ptr<Agent> a);

}  // namespace ruvo::runtime

#endif  // RUVO_RUNTIME_LIVE_H_
