// The built-in search tools: `grep` reports the lines under a folder that match a regular
// expression (RE2 syntax), optionally with context lines; `glob` lists the files whose paths
// match a shell-style pattern. Both walk the regular files below the folder in name order,
// skipping "node_modules" and ".git" folders and symbolic links, and sort their results by
// byte order before a limit cuts them, so totals are exact.
//
// Stateless; calls may run at once.
#ifndef RUVO_KESTRIX_BUILTIN_BUILTIN_SEARCH_H_
#define RUVO_KESTRIX_BUILTIN_BUILTIN_SEARCH_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/builtin/builtin_env.h"
#include "kestrix/types.h"

namespace kestrix {

// The anchored regular expression text of a glob: "**/" and "**" match anything, "*" anything
// but "/", "?" one character but "/"; every other character matches itself.
std::string globToRegExp(std::string_view pattern);

// True when `path` (relative, "/" between elements) matches `pattern`: the last element only
// when the pattern holds no "/", else the whole path.
bool matchGlob(std::string_view path, std::string_view pattern);

// The regular files under `root` (or `root` itself when it is one), depth first, names in byte
// order. Never fails: what cannot be read is skipped.
std::vector<std::string> walkBuiltinFiles(const std::string& root);

// True when the status of `path` can be read, links followed.
bool fileExists(const std::string& path);

Tool grepTool(std::shared_ptr<const builtinEnv> env);
Tool globTool(std::shared_ptr<const builtinEnv> env);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_BUILTIN_SEARCH_H_
