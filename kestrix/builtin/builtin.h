// The library's built-in tool set and its selection. The ten fixed tools are always made, in
// this order: bash, read, write, edit, grep, glob, webfetch, question, apply_patch, todowrite;
// then bash_output and kill_shell when a background-shell registry is configured, websearch
// when a search function is, and notebook_edit when notebook editing is switched on.
//
// Functions here keep no state; each call makes new tools over a new environment. The tools may
// run on several threads at once.
#ifndef RUVO_KESTRIX_BUILTIN_BUILTIN_H_
#define RUVO_KESTRIX_BUILTIN_BUILTIN_H_

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kestrix/builtin_config.h"
#include "kestrix/types.h"

namespace kestrix {

// The built-in tools a toolkit registers for `value`: none when the value switches them off;
// otherwise every tool of CreateBuiltinToolsWith that the per-tool switches do not map to
// false. Fails with the shell-detection error when `bash` is kept and no shell can be found.
base::Result<std::vector<Tool>> SelectBuiltinsChecked(const std::optional<BuiltinsValue>& value);

// Every built-in tool the configuration provides, with hints, before any switch is applied.
std::vector<Tool> CreateBuiltinToolsWith(const std::optional<BuiltinsValue>& value);

// The ten fixed tools (no configuration).
std::vector<Tool> CreateBuiltinTools();

// The shell list the `bash` tool would use for `value`, or the shell-detection error.
base::Result<std::vector<std::string>> BuiltinShell(const std::optional<BuiltinsValue>& value);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_BUILTIN_H_
