/*
 * Turns a built-ins setting into a list of tools. One environment is built from the setting, and
 * its optional parts decide which extra tools join the fixed ones. Selection checks the master
 * switch first, then filters that list by the per-tool switches, and only then tests whether a
 * shell can be found.
 */
#include "kestrix/builtin/builtin.h"

#include "kestrix/builtin/builtin_env.h"
#include "kestrix/builtin/builtin_files.h"
#include "kestrix/builtin/builtin_notebook.h"
#include "kestrix/builtin/builtin_patch.h"
#include "kestrix/builtin/builtin_question.h"
#include "kestrix/builtin/builtin_search.h"
#include "kestrix/builtin/builtin_shell.h"
#include "kestrix/builtin/builtin_web.h"

namespace kestrix {

std::vector<Tool> CreateBuiltinToolsWith(const std::optional<BuiltinsValue>& value) {
  std::shared_ptr<const builtinEnv> env = newBuiltinEnv(value);
  std::vector<Tool> tools = {
      bashTool(env),     readTool(env),     writeTool(env),     editTool(env),
      grepTool(env),     globTool(env),     webfetchTool(),     questionTool(),
      applyPatchTool(env), todowriteTool(),
  };
  if (env->bg) {
    tools.push_back(bashOutputTool(env));
    tools.push_back(killShellTool(env));
  }
  if (env->webSearch) tools.push_back(webSearchTool(env->webSearch));
  if (env->notebook) tools.push_back(notebookEditTool(env));
  // Runs after the optional tools are added, so they get hints too; it replaces whatever hints a
  // tool came with.
  for (Tool& t : tools) t.Hints = builtinHints(t.Name);
  return tools;
}

std::vector<Tool> CreateBuiltinTools() { return CreateBuiltinToolsWith(std::nullopt); }

base::Result<std::vector<std::string>> BuiltinShell(const std::optional<BuiltinsValue>& value) {
  auto env = newBuiltinEnv(value);
  return builtinEnv::shellArgv(env.get());
}

base::Result<std::vector<Tool>> SelectBuiltinsChecked(const std::optional<BuiltinsValue>& value) {
  if (!BuiltinsEnabled(value)) return std::vector<Tool>{};
  auto switches = builtinToolSwitches(value);
  std::vector<Tool> kept;
  for (Tool& t : CreateBuiltinToolsWith(value)) {
    if (switches) {
      auto it = switches->find(t.Name);
      // Only an explicit false drops a tool. A tool absent from the map stays, and a name that
      // matches no tool has no effect.
      if (it != switches->end() && !it->second) continue;
    }
    kept.push_back(std::move(t));
  }
  // Checked after filtering, so a machine without a shell still gets its tools when bash is
  // switched off. With bash kept, a failed detection fails the whole selection.
  for (const Tool& t : kept) {
    if (t.Name != "bash") continue;
    if (auto shell = BuiltinShell(value); !shell) return base::Fail(shell.error());
  }
  return kept;
}

}  // namespace kestrix
