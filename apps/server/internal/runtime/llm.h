// The LLM agent: answers a prompt with the kestrix agent loop, offering the model the runtime's
// four tools (when machine access is on) and the user's enabled skills. The model is an
// OpenAI-compatible chat API over HTTP, or a command-line coding agent serving as the model.
#ifndef RUVO_RUNTIME_LLM_H_
#define RUVO_RUNTIME_LLM_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentadapter/agentadapter.h"
#include "base/context.h"
#include "base/error.h"
#include "kestrix/client.h"
#include "kestrix/toolkit.h"
#include "runtime/runtime.h"

namespace ruvo::runtime {

// The LLM agent. Its public fields are set once, before the first call (runtime::Select does);
// everything else (client, toolkit) is built at the first Prompt, PromptStream or Warm and then
// shared by all questions. Safe to call from any number of threads at once.
class LLMAgent final : public StreamAgent, public Warmer, public Closer {
 public:
  LLMAgent() = default;
  ~LLMAgent() override = default;
  LLMAgent(const LLMAgent&) = delete;
  LLMAgent& operator=(const LLMAgent&) = delete;

  // Client options of the HTTP mode (the selection sets BaseURL, Style, Model and APIKeyEnv).
  kestrix::ClientOptions Opts;
  // Where Opts.BaseURL came from ("RUVO_LLM_BASE_URL", "agent.base_url in config.json"), named
  // when the address is refused.
  std::string BaseURLFrom = "the base URL";
  // Skill folders to load; used only when EnabledSkills is not empty.
  std::vector<std::string> SkillsDirs;
  // The names of the skills offered; none: no skill folder is loaded.
  std::vector<std::string> EnabledSkills;
  // Offer the runtime's tools machine, act, zuk and remember.
  bool Machine = false;
  // Path of jux for the machine and act tools; empty: the tools find it themselves.
  std::string JUXBin;
  // Command-line backend name; empty: HTTP mode.
  std::string CLI;
  // Program run for the command-line backend.
  std::string CLICmd;
  // Model asked of the command-line backend; may be empty.
  std::string CLIModel;

  // PromptStream without token callback and approver.
  base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) override;

  // One new conversation with the model. HTTP mode: every text delta reaches `on_token` as it
  // arrives (no callback: the run is not streamed); an API key is never sent in clear text to
  // another machine (CheckBaseURL), the question fails before any request leaves; with no key
  // set, a plain-http server is asked without one (a keyless local or home-network server).
  // Command-line mode: `on_token` gets the whole answer once, after the run. `approve` is not
  // used: the runtime's tools take their approver from the context. Returns the answer text, or
  // the setup's or the run's error; a run that ended without an answer (turn or time limit) is
  // an error that says so.
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string& prompt,
                                         const TokenFunc& on_token,
                                         const Approver& approve) override;

  // Builds the client and the toolkit (no network request in HTTP mode) and starts the
  // long-lived executor of a command-line backend that has one. Returns that executor's error,
  // else the setup's error.
  base::Result<void> Warm(const base::Context& ctx) override;

  // Closes the long-lived executor and the toolkit, if they were made. Always succeeds; the
  // agent is not used afterwards by its holder.
  base::Result<void> Close() override;

  // Runs the one-time setup if it has not run and returns the client (null after a failed
  // setup).
  std::shared_ptr<kestrix::Client> c();

  // How long a warm-up of the long-lived executor may take before it gives up.
  base::Duration WarmTimeout = std::chrono::seconds(180);

 private:
  void setup();

  std::once_flag once_;
  // Guards the results of the setup against a concurrent Close.
  std::mutex mu_;
  std::shared_ptr<kestrix::Client> client_;
  // HTTP mode over plain http: the same client without a key, used while no key is set.
  std::shared_ptr<kestrix::Client> keyless_;
  std::optional<base::Error> err_;
  std::shared_ptr<kestrix::Toolkit> tk_;
  // Command-line mode: the adapter that serves the client's model, and the backend's long-lived
  // executor when it has one.
  std::shared_ptr<agentadapter::Adapter> adapter_;
  std::shared_ptr<agentadapter::WarmAgent> warm_;
};

// The executor for a command-line backend, and the same executor as a long-lived one when it
// keeps a process (claude, codex). Both null for a name that is no backend.
struct CLIExecutor {
  std::shared_ptr<agentadapter::Agent> agent;
  std::shared_ptr<agentadapter::WarmAgent> warm;
};
CLIExecutor cliAgent(const std::string& name, const std::string& program,
                     const std::string& model);

// Whether `host` names this machine: "localhost" in any letter case, or an IP address of the
// loopback range (base::url::IsLoopbackIP: 127.0.0.0/8, also IPv4-mapped, or ::1), with or
// without brackets.
bool IsLoopbackHost(std::string_view host);

// The key rule: an API key travels in clear text only to this machine. Fails when `has_key` and
// `base_url` is plain http (the scheme in any letter case) to a host that IsLoopbackHost does
// not accept, with a message naming the host and `from` (where the address came from); passes
// https, every address without a key, and what is not an http URL at all (the request fails
// on its own then).
base::Result<void> CheckBaseURL(std::string_view base_url, std::string_view from, bool has_key);

}  // namespace ruvo::runtime

#endif  // RUVO_RUNTIME_LLM_H_
