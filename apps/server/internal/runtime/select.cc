/*
 * Turns environment variables, the agent section and built-in defaults into one agent object.
 * Select fills in an LLM agent and an ACP agent side by side and only then looks at the backend
 * name to decide which one to return. BackendNote resolves that name again from the same two
 * sources, so its verdict matches the choice. When it has something to say, the automatically
 * chosen agent is wrapped, and the note travels in front of its prompt errors.
 */
#include "runtime/select.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/process.h"
#include "base/text.h"
#include "runtime/llm.h"

namespace ruvo::runtime {
namespace {

constexpr std::string_view kDefaultBaseURL = "https://openrouter.ai/api/v1";
constexpr std::string_view kDefaultModel = "openrouter/free";
constexpr std::string_view kDefaultKeyEnv = "OPENROUTER_API_KEY";
constexpr std::string_view kDefaultACPCmd = "claude-code-acp";

// An unset variable and one set to nothing both read as "", so an empty variable never overrides
// the configuration.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The environment variable when not empty, else the configured value when not empty, else the
// default.
std::string Pick(const char* env, const std::string& configured, std::string_view fallback) {
  std::string v = Getenv(env);
  if (!v.empty()) return v;
  if (!configured.empty()) return configured;
  return std::string(fallback);
}

// The comparison is exact, so callers lower-case the name first. The empty name counts as known
// because it asks for the automatic choice.
bool Known(std::string_view backend) {
  return backend.empty() || backend == "llm" || backend == "openrouter" || backend == "acp" ||
         IsCLIBackend(backend);
}

// The backend names Select knows, as messages list them.
std::string KnownNames() {
  std::string names = "llm, openrouter, acp";
  for (std::string_view cli : CLIBackends) names += ", " + std::string(cli);
  return names;
}

}  // namespace

std::string BackendNote(const config::Agent& cfg) {
  const std::string env = Getenv("RUVO_AGENT");
  const std::string picked = !env.empty() ? env : cfg.Backend;
  // Lower-cased for the test only: "Claude" passes as "claude", while the note quotes an unknown
  // name as it was typed.
  if (Known(base::ToLowerASCII(picked))) return "";
  return fmt::format(
      "agent backend {} ({}) is not one this service knows ({}), so it chose "
      "automatically",
      base::Quote(picked), !env.empty() ? "RUVO_AGENT" : "\"backend\" in config.json",
      KnownNames());
}

UnknownBackendAgent::UnknownBackendAgent(std::shared_ptr<Agent> inner, std::string note)
    : inner_(std::move(inner)), note_(std::move(note)) {}

base::Error UnknownBackendAgent::Noted(const base::Error& e) const {
  return base::Wrapf(e, "{}: {}", note_, e.message());
}

base::Result<std::string> UnknownBackendAgent::Prompt(const base::Context& ctx,
                                                      const std::string& prompt) {
  auto r = inner_->Prompt(ctx, prompt);
  if (!r) return base::Fail(Noted(r.error()));
  return r;
}

base::Result<std::string> UnknownBackendAgent::PromptStream(const base::Context& ctx,
                                                            const std::string& prompt,
                                                            const TokenFunc& on_token,
                                                            const Approver& approve) {
  // The inner agent is held as a plain Agent, so streaming support is found by a cast. An agent
  // without it answers through Prompt, and then neither on_token nor approve is called.
  auto* s = dynamic_cast<StreamAgent*>(inner_.get());
  auto r =
      s != nullptr ? s->PromptStream(ctx, prompt, on_token, approve) : inner_->Prompt(ctx, prompt);
  if (!r) return base::Fail(Noted(r.error()));
  return r;
}

base::Result<void> UnknownBackendAgent::Warm(const base::Context& ctx) {
  // The wrapper is a Warmer whatever it holds, so an inner agent that has nothing to warm counts
  // as success. Close follows the same rule.
  if (auto* w = dynamic_cast<Warmer*>(inner_.get())) return w->Warm(ctx);
  return {};
}

base::Result<void> UnknownBackendAgent::Close() {
  if (auto* c = dynamic_cast<Closer*>(inner_.get())) return c->Close();
  return {};
}

bool IsCLIBackend(std::string_view name) {
  return std::find(CLIBackends.begin(), CLIBackends.end(), name) != CLIBackends.end();
}

std::shared_ptr<Agent> Select(const Selection& sel) {
  const config::Agent& cfg = sel.Agent;

  auto llm = std::make_shared<LLMAgent>();
  llm->Opts.BaseURL = Pick("RUVO_LLM_BASE_URL", cfg.BaseURL, kDefaultBaseURL);
  // Names the source of the base URL picked above. These tests repeat the order in Pick, so the
  // two must change together.
  llm->BaseURLFrom = !Getenv("RUVO_LLM_BASE_URL").empty() ? "RUVO_LLM_BASE_URL"
                     : !cfg.BaseURL.empty()               ? "agent.base_url in config.json"
                                                          : "the default base URL";
  llm->Opts.Style = "openai";
  llm->Opts.Model = Pick("RUVO_LLM_MODEL", cfg.Model, kDefaultModel);
  llm->Opts.APIKeyEnv = Pick("RUVO_LLM_KEY_ENV", cfg.KeyEnv, kDefaultKeyEnv);
  llm->SkillsDirs = sel.SkillsDirs;
  llm->EnabledSkills = sel.EnabledSkills;
  llm->Machine = sel.Machine;
  llm->JUXBin = Getenv("RUVO_JUX");

  kestrix::ACPOptions acp_opts;
  acp_opts.Command = Pick("RUVO_ACP_CMD", cfg.ACPCmd, kDefaultACPCmd);
  // The named string lives through the whole loop, which handles the pieces as views. "--log x"
  // gives the two arguments "--log" and "x".
  const std::string acp_args = Getenv("RUVO_ACP_ARGS");
  for (std::string_view arg : base::Fields(acp_args)) {
    acp_opts.Args.emplace_back(arg);
  }
  std::shared_ptr<ACPAgent> acp = NewACPAgent(std::move(acp_opts));

  const std::string backend = base::ToLowerASCII(Pick("RUVO_AGENT", cfg.Backend, ""));
  if (backend == "llm" || backend == "openrouter") return llm;
  if (backend == "acp") return acp;
  if (IsCLIBackend(backend)) {
    llm->CLI = backend;
    // With RUVO_CLI_CMD unset, the backend "codex" runs the program "codex".
    llm->CLICmd = Pick("RUVO_CLI_CMD", "", backend);
    llm->CLIModel = cfg.CLIModel;
    return llm;
  }
  // Automatic choice: an installed ACP agent first, then a model API with a key.
  std::shared_ptr<Agent> chosen = acp;
  // The key is looked up in two steps: with RUVO_LLM_KEY_ENV=MY_KEY, it is MY_KEY that must hold a
  // value. If the command and the key are both missing, the ACP agent stays chosen, so the result
  // is never null.
  if (!base::LookPath(acp->Opts.Command) && !Getenv(llm->Opts.APIKeyEnv.c_str()).empty()) {
    chosen = llm;
  }
  // Known names have returned by now, so the note is empty here just when no backend was named.
  if (std::string note = BackendNote(cfg); !note.empty()) {
    return std::make_shared<UnknownBackendAgent>(std::move(chosen), std::move(note));
  }
  return chosen;
}

}  // namespace ruvo::runtime
