#include "runtime/llm.h"

#include <map>
#include <utility>

#include "base/text.h"
#include "config/config.h"
#include "runtime/select.h"
#include "runtime/steps.h"
#include "runtime/tools.h"

namespace ruvo::runtime {

base::Result<void> CheckBaseURL(const std::string& base_url) {
  // The configuration's own save check decides, so a hand-edited file and the settings page
  // follow one rule. The defaults pass every other check.
  config::Config c = config::Default();
  c.Agent.BaseURL = base_url;
  return c.Validate();
}

void LLMAgent::setup() {
  std::shared_ptr<kestrix::Client> client;
  std::optional<base::Error> url_err;
  if (CLI.empty()) {
    client = kestrix::CreateClient(Opts);
    if (auto ok = CheckBaseURL(Opts.BaseURL); !ok) url_err = ok.error();
  }

  // Skills are offered only by name: with no enabled name no folder is loaded.
  std::map<std::string, bool> filter;
  for (const auto& name : EnabledSkills) filter[name] = true;
  std::vector<std::string> dirs = filter.empty() ? std::vector<std::string>{} : SkillsDirs;

  std::shared_ptr<kestrix::Toolkit> tk;
  if (!dirs.empty() || Machine) {
    kestrix::ToolkitOptions o;
    if (Machine) {
      o.Tools = {Stepped(JUXTool(JUXBin)), Stepped(ActTool(JUXBin)), Stepped(ZukTool("zuk")),
                 Stepped(RememberTool())};
    }
    o.SkillDirs = std::move(dirs);
    o.SkillFilter = std::move(filter);
    o.Builtins.emplace(std::in_place_index<0>, false);  // the built-in tools are off
    // A toolkit that cannot be assembled leaves the agent without tools and skills; the
    // question is still answered.
    auto made = kestrix::CreateToolkit(base::Context::Background(), std::move(o));
    if (made) tk = *made;
  }

  std::optional<base::Error> err;
  if (!CLI.empty()) {
    // The command-line agents come with the agent adapter; until then a question names the
    // backend it cannot reach.
    if (!IsCLIBackend(CLI)) {
      err = base::Errorf("unknown CLI backend {}", base::Quote(CLI));
    } else {
      err = base::Errorf("agent backend {} is not available in this build", base::Quote(CLI));
    }
  }

  std::lock_guard lock(mu_);
  client_ = std::move(client);
  tk_ = std::move(tk);
  err_ = std::move(err);
  url_err_ = std::move(url_err);
}

std::shared_ptr<kestrix::Client> LLMAgent::c() {
  std::call_once(once_, [this] { setup(); });
  return client_;
}

base::Result<std::string> LLMAgent::Prompt(const base::Context& ctx, const std::string& prompt) {
  return PromptStream(ctx, prompt, nullptr, nullptr);
}

base::Result<std::string> LLMAgent::PromptStream(const base::Context& ctx,
                                                 const std::string& prompt,
                                                 const TokenFunc& on_token, const Approver&) {
  // After the setup its results never change, so they are read without the lock.
  std::shared_ptr<kestrix::Client> client = c();
  if (err_) return base::Fail(*err_);

  if (!CLI.empty()) {
    if (!client) return base::Failf("agent backend {} has no model", base::Quote(CLI));
    kestrix::RunOutcome out = client->Ask(ctx, prompt, tk_, "");
    if (out.err) return base::Fail(*out.err);
    if (on_token) on_token(out.result.Text);
    return std::move(out.result.Text);
  }

  // The key must never travel in clear to another machine, whatever the file says.
  if (url_err_) return base::Fail(*url_err_);
  kestrix::RunOutcome out = client->AskStream(ctx, prompt, tk_, "", on_token);
  if (out.err) return base::Fail(*out.err);
  return std::move(out.result.Text);
}

base::Result<void> LLMAgent::Warm(const base::Context&) {
  c();
  if (err_) return base::Fail(*err_);
  return {};
}

base::Result<void> LLMAgent::Close() {
  std::shared_ptr<kestrix::Toolkit> tk;
  {
    std::lock_guard lock(mu_);
    tk = tk_;
  }
  if (tk) tk->Close();
  return {};
}

}  // namespace ruvo::runtime
