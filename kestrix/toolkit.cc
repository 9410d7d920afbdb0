/*
 * Keeps tools in two structures filled together: byName_ answers lookups and order_ remembers
 * registration order. CreateToolkit fills both before anyone else can see the toolkit, so it takes
 * no lock, while later reads share mu_. The free functions at the end put a null check in front of
 * the same methods.
 */
#include "kestrix/toolkit.h"

#include <mutex>
#include <set>

#include "base/text.h"
#include "kestrix/internal.h"

namespace kestrix {
namespace {

// The failure travels as an ordinary result, so callers must look at IsError as well as at the
// base::Result.
ToolResult UnknownTool(const std::string& name) {
  ToolResult r;
  r.Output = "Unknown tool: " + name;
  r.IsError = true;
  return r;
}

}  // namespace

std::optional<Tool> Toolkit::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return it->second;
}

std::vector<Tool> Toolkit::Tools() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  out.reserve(order_.size());
  // at() finds every name because CreateToolkit adds a name to both structures or to neither.
  for (const auto& name : order_) out.push_back(byName_.at(name));
  return out;
}

std::string Toolkit::SkillsPrompt() const { return skillsPrompt_ ? skillsPrompt_() : ""; }

base::Result<ToolResult> Toolkit::executeCall(const base::Context& ctx, const std::string& name,
                                              const Json& args, const std::string& callID,
                                              std::shared_ptr<const Answer> answer) const {
  Tool::ExecuteFunc execute;
  {
    std::shared_lock lock(mu_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return UnknownTool(name);
    // Copying the function lets the lock go before the call, so a slow tool does not hold mu_
    // while it runs.
    execute = it->second.Execute;
  }
  if (!execute) return UnknownTool(name);
  ToolContext tc;
  tc.Ctx = ctx;
  tc.Timeout = 0;
  tc.Answer = std::move(answer);
  tc.CallID = callID;
  // The tool gets a pointer to a local, valid only until execute returns, so it must not keep it.
  return execute(args.is_null() ? Json::object() : args, &tc);
}

base::Result<std::shared_ptr<Toolkit>> CreateToolkit(const base::Context& /*ctx*/,
                                                     ToolkitOptions opts) {
  auto tk = std::make_shared<Toolkit>();
  std::set<std::string> excluded(opts.Exclude.begin(), opts.Exclude.end());
  for (auto& tool : opts.Tools) {
    // Exclusion is tested before duplicates, so an excluded name never causes a warning. Tools a,
    // b, a with b excluded leave order_ as just a, with one warning for the second a.
    if (excluded.contains(tool.Name)) continue;
    if (tk->byName_.contains(tool.Name)) {
      internal::Warn("duplicate tool name " + base::Quote(tool.Name) + " — keeping first");
      continue;
    }
    // This must come before the next line, which moves the tool and its name away.
    tk->order_.push_back(tool.Name);
    tk->byName_.emplace(tool.Name, std::move(tool));
  }
  return tk;
}

std::optional<Tool> toolkitGet(const Toolkit* tk, const std::string& name) {
  if (tk == nullptr) return std::nullopt;
  return tk->Get(name);
}

std::vector<Tool> toolkitTools(const Toolkit* tk) {
  if (tk == nullptr) return {};
  return tk->Tools();
}

base::Result<ToolResult> toolkitExecute(const Toolkit* tk, const base::Context& ctx,
                                        const std::string& name, const Json& args,
                                        const std::string& callID,
                                        std::shared_ptr<const Answer> answer) {
  if (tk == nullptr) return UnknownTool(name);
  return tk->executeCall(ctx, name, args, callID, std::move(answer));
}

}  // namespace kestrix
