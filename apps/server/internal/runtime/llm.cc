#include "runtime/llm.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "runtime/select.h"
#include "runtime/steps.h"
#include "runtime/tools.h"

namespace ruvo::runtime {

namespace {

// A run that ended without an answer (its turns or its time used up, or stopped on a request no
// one can answer here) is a failure that says why, never an empty answer.
base::Result<void> Answered(const kestrix::RunResult& r) {
  if (r.Status == "incomplete" && r.Limit == "timeout") {
    return base::Failf("the agent stopped at its time limit without an answer");
  }
  if (r.Status == "incomplete") {
    return base::Failf("the agent stopped after its turn limit ({} turns) without an answer",
                       r.Turns);
  }
  if (r.Status == "pending") {
    return base::Failf("the agent stopped without an answer, waiting on a request of a tool");
  }
  return {};
}

bool IsPlainHTTP(std::string_view url) {
  const base::url::Pieces p = base::url::Split(url);
  return p.has_authority && base::ToLowerASCII(p.scheme) == "http";
}

// The transport of a keyless model server: the request leaves without a key header, whatever
// the client put there.
class KeylessTransport final : public kestrix::RoundTripper {
 public:
  explicit KeylessTransport(std::shared_ptr<kestrix::RoundTripper> next) : next_(std::move(next)) {}
  base::Result<std::unique_ptr<kestrix::HTTPResponse>> RoundTrip(
      const base::Context& ctx, const base::http::Request& req) override {
    base::http::Request keyless = req;
    keyless.headers.Del("Authorization");
    keyless.headers.Del("x-api-key");
    return next_->RoundTrip(ctx, keyless);
  }

 private:
  std::shared_ptr<kestrix::RoundTripper> next_;
};

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return base::ToLowerASCII(host) == "localhost" || base::url::IsLoopbackIP(host);
}

base::Result<void> CheckBaseURL(std::string_view base_url, std::string_view from, bool has_key) {
  const base::url::Pieces p = base::url::Split(base_url);
  if (!has_key || !p.has_authority || base::ToLowerASCII(p.scheme) != "http") return {};
  if (IsLoopbackHost(base::url::Hostname(p.host_port))) return {};
  // User information never appears in the message.
  return base::Failf(
      "refusing to send the API key in clear text to {} ({} is plain http): use https:// or a "
      "model server on this machine (localhost, 127.0.0.1, [::1])",
      p.host_port, from);
}

void LLMAgent::setup() {
  std::shared_ptr<kestrix::Client> client;
  std::shared_ptr<kestrix::Client> keyless;
  if (CLI.empty()) {
    client = kestrix::CreateClient(Opts);
    // A model server over plain http (on this machine or the home network) may need no key:
    // without one, questions go to it through a client that sends none.
    if (IsPlainHTTP(Opts.BaseURL)) {
      kestrix::ClientOptions o = Opts;
      o.APIKey = "none";  // never sent: the transport drops the header
      o.APIKeyEnv.clear();
      o.HTTPClient = std::make_shared<KeylessTransport>(
          Opts.HTTPClient ? Opts.HTTPClient : kestrix::NewHTTPTransport());
      keyless = kestrix::CreateClient(o);
    }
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
  std::shared_ptr<agentadapter::Adapter> adapter;
  std::shared_ptr<agentadapter::WarmAgent> warm;
  if (!CLI.empty()) {
    CLIExecutor exec = cliAgent(CLI, CLICmd, CLIModel);
    if (!exec.agent) {
      err = base::Errorf("unknown CLI backend {}", base::Quote(CLI));
    } else {
      warm = exec.warm;
      const char* tmp = std::getenv("TMPDIR");
      adapter = agentadapter::New({.Agent = exec.agent,
                                   .Workdir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp",
                                   .Timeout = std::chrono::seconds(180)});
      client = kestrix::CreateInProcessClient(adapter->InProcessOptions());
    }
  }

  std::lock_guard lock(mu_);
  client_ = std::move(client);
  keyless_ = std::move(keyless);
  tk_ = std::move(tk);
  err_ = std::move(err);
  adapter_ = std::move(adapter);
  warm_ = std::move(warm);
}

CLIExecutor cliAgent(const std::string& name, const std::string& program,
                     const std::string& model) {
  const agentadapter::CLI settings{.Bin = program, .Model = model};
  if (name == "claude") {
    auto claude = std::make_shared<agentadapter::ClaudeStream>();
    claude->Bin = program;
    claude->Model = model;
    return {claude, claude};
  }
  if (name == "codex") {
    auto codex = std::make_shared<agentadapter::CodexServer>();
    codex->Bin = program;
    codex->Model = model;
    return {codex, codex};
  }
  if (name == "devin") return {agentadapter::Devin(settings), nullptr};
  if (name == "gemini") return {agentadapter::Gemini(settings), nullptr};
  if (name == "copilot") return {agentadapter::Copilot(settings), nullptr};
  if (name == "opencode") return {agentadapter::OpenCode(settings), nullptr};
  return {};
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
    if (out.err) {
      // The program's own words ("claude did not answer within 180 s"), not the in-process
      // transport's request text around them.
      if (auto own = agentadapter::BackendError(*out.err)) return base::Fail(*own);
      return base::Fail(*out.err);
    }
    if (auto answered = Answered(out.result); !answered) return base::Fail(answered.error());
    if (on_token) on_token(out.result.Text);
    return std::move(out.result.Text);
  }

  // The key never travels in clear text to another machine. The key's variable is read at every
  // question, as the engine does.
  const char* key = Opts.APIKeyEnv.empty() ? nullptr : std::getenv(Opts.APIKeyEnv.c_str());
  const bool has_key = !Opts.APIKey.empty() || (key != nullptr && *key != '\0');
  if (auto ok = CheckBaseURL(Opts.BaseURL, BaseURLFrom, has_key); !ok)
    return base::Fail(ok.error());
  if (!has_key && keyless_) client = keyless_;
  kestrix::RunOutcome out = client->AskStream(ctx, prompt, tk_, "", on_token);
  if (out.err) return base::Fail(*out.err);
  if (auto answered = Answered(out.result); !answered) return base::Fail(answered.error());
  return std::move(out.result.Text);
}

base::Result<void> LLMAgent::Warm(const base::Context& ctx) {
  c();
  if (warm_) {
    // The service warms with a context that never ends; a program that never becomes ready
    // must not hold the executor's turn for ever.
    auto [wctx, cancel] = base::WithTimeout(ctx, WarmTimeout);
    auto r = warm_->Warm(wctx);
    cancel();
    return r;
  }
  if (err_) return base::Fail(*err_);
  return {};
}

base::Result<void> LLMAgent::Close() {
  std::shared_ptr<kestrix::Toolkit> tk;
  std::shared_ptr<agentadapter::WarmAgent> warm;
  {
    std::lock_guard lock(mu_);
    tk = tk_;
    warm = warm_;
  }
  if (warm) (void)warm->Close();
  if (tk) tk->Close();
  return {};
}

}  // namespace ruvo::runtime
