// Agent selection: which agent answers, decided from environment variables, the agent section of
// the configuration and built-in defaults.
#ifndef RUVO_RUNTIME_SELECT_H_
#define RUVO_RUNTIME_SELECT_H_

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "runtime/acp.h"
#include "runtime/runtime.h"

namespace ruvo::runtime {

// The command-line coding agents that can serve as the LLM agent's model, in this order.
inline constexpr std::array<std::string_view, 6> CLIBackends = {"claude",   "codex", "copilot",
                                                                "opencode", "devin", "gemini"};

// Whether `name` is one of CLIBackends (exact comparison).
bool IsCLIBackend(std::string_view name);

// Why the backend name that `cfg` and the environment pick is not one Select knows, naming
// where it came from and the known names ("" when it is empty, the automatic choice, or known):
// such a name chooses automatically, which a mistyped name (RUVO_AGENT=claud) would otherwise
// do without a word. The service logs it at start and after each settings save.
std::string BackendNote(const config::Agent& cfg);

// The agent that Select returns for a backend name it does not know: it answers as the agent
// chosen automatically, and every error it ends with begins with the note, so a question says
// why it went to that agent.
class UnknownBackendAgent final : public StreamAgent, public Warmer, public Closer {
 public:
  UnknownBackendAgent(std::shared_ptr<Agent> inner, std::string note);
  base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) override;
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string& prompt,
                                         const TokenFunc& on_token,
                                         const Approver& approve) override;
  base::Result<void> Warm(const base::Context& ctx) override;
  base::Result<void> Close() override;
  // The agent that answers.
  const std::shared_ptr<Agent>& Inner() const { return inner_; }

 private:
  base::Error Noted(const base::Error& e) const;
  const std::shared_ptr<Agent> inner_;
  const std::string note_;
};

// What the agent is chosen from (the service makes it from its configuration).
struct Selection {
  // The configuration's agent section.
  config::Agent Agent{};
  // The configured skill folders that exist ("~" expanded); empty when skills are off.
  std::vector<std::string> SkillsDirs{};
  // The configured enabled skill names; empty when skills are off.
  std::vector<std::string> EnabledSkills{};
  // Machine access: the runtime's four tools are offered.
  bool Machine = false;
};

// Builds the chosen agent without starting anything; never fails. Each setting comes from its
// environment variable when that is not empty, else from the configuration when not empty, else
// from the default:
//   backend RUVO_AGENT / "backend" / automatic (lower-cased after the pick);
//   base URL RUVO_LLM_BASE_URL / "base_url" / "https://openrouter.ai/api/v1";
//   model RUVO_LLM_MODEL / "model" / "openrouter/free";
//   key variable RUVO_LLM_KEY_ENV / "key_env" / "OPENROUTER_API_KEY";
//   ACP command RUVO_ACP_CMD / "acp_cmd" / "claude-code-acp"; ACP arguments RUVO_ACP_ARGS split
//   at white space; command-line program RUVO_CLI_CMD / the backend's name; command-line model
//   "cli_model"; jux RUVO_JUX.
// "llm" and "openrouter" give the LLM agent over HTTP, "acp" the ACP agent, a name of
// CLIBackends the LLM agent in command-line mode; any other name (the empty one included)
// chooses automatically: the ACP agent when its command is an executable found on the search
// path, else the LLM agent when the key variable holds a value, else the ACP agent. For a
// non-empty unknown name that choice comes wrapped in an UnknownBackendAgent.
std::shared_ptr<Agent> Select(const Selection& sel);

}  // namespace ruvo::runtime

#endif  // RUVO_RUNTIME_SELECT_H_
