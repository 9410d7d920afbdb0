// The environment and the common frame of the library's built-in tools.
//
// Every built-in tool is made over one shared builtinEnv (the shell, the base folder and
// whether paths are confined to it, the grace for stopping processes, the background-shell
// registry, the web search function and the notebook switch), reads its arguments with the
// helpers below, answers with bOk or bErr, and is built through `builtin`, which marks it as
// built-in and turns a failure raised inside it into an error result.
//
// An environment is read-only once made and may be shared by tools running on many threads; the
// helpers keep no state.
#ifndef RUVO_KESTRIX_BUILTIN_BUILTIN_ENV_H_
#define RUVO_KESTRIX_BUILTIN_BUILTIN_ENV_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "kestrix/builtin_config.h"
#include "kestrix/types.h"

namespace kestrix {

// A path a file tool works on, with what it takes to open it inside the base folder. Made by
// builtinEnv::resolveBeneath and dirArgBeneath; opened through the helpers of files_internal.h.
struct toolPath {
  std::string path;  // the path to use and to name in messages, as resolvePath returns it
  // With confinement on: the base folder, opened before the path was checked, and the checked
  // path below it ("." for the folder itself; links resolved, no ".."). Every open goes through
  // these, never through `path`. Null without confinement.
  std::shared_ptr<const base::UniqueFd> base{};
  std::string below{};
  std::string given{};    // the path as the model wrote it
  std::string baseDir{};  // the base folder as configured

  // The entry `rel` below this folder (a relative path without links or ".."; "." for this
  // path itself), reached the same way.
  toolPath child(std::string_view rel) const;
};

// What the built-in tools of one tool set share.
struct builtinEnv {
  std::vector<std::string> shell{};      // program and leading arguments, e.g. /bin/sh -c
  std::optional<base::Error> shellErr{};  // why no shell was found (only when shell is empty)
  std::string baseDir{};                  // base folder for relative paths; empty: none
  bool confine = false;                   // every resolved path must stay inside baseDir
  int64_t killGraceMs = 0;                // <= 0: 2 seconds
  std::shared_ptr<BackgroundShells> bg{};
  WebSearchFunc webSearch{};
  bool notebook = false;

  // The shell list, or the detection error. An absent environment gives "sh" "-c".
  static base::Result<std::vector<std::string>> shellArgv(const builtinEnv* env);
  // The shell list joined with single blanks; empty when there is no shell.
  static std::string shellLabel(const builtinEnv* env);
  // The folder a tool works in when given none: baseDir, else the process's working folder,
  // else ".".
  static std::string dir(const builtinEnv* env);
  // The grace between SIGTERM and SIGKILL: killGraceMs when above 0, else 2 seconds.
  static std::chrono::milliseconds killGrace(const builtinEnv* env);
  // The path to use for `p` as the model wrote it: joined to baseDir when relative (and a base
  // folder is set). With confinement on, the path is resolved (links followed, ".." taken after
  // them as the kernel does) and checked against baseDir, and the path returned is baseDir
  // joined with the resolved part below it. Errors: "confineToBaseDir is set but baseDir is
  // empty", "cannot canonicalise baseDir %s: %v", "cannot canonicalise %s: %v", "%s resolves
  // outside baseDir %s". An absent environment returns `p` unchanged.
  //
  // The check holds only for the moment it is made: opening the returned path by name follows
  // whatever link someone puts in its way afterwards. The file tools (read, write, edit, grep,
  // glob, apply_patch, notebook_edit) therefore open through resolveBeneath; only the shell's
  // working folder is taken by name (its commands are not confined in any case).
  static base::Result<std::string> resolvePath(const builtinEnv* env, const std::string& p);
  // resolvePath's path and, with confinement on, the base folder open as a descriptor and the
  // checked path below it, through which the file tools open with base::OpenBeneath: the
  // kernel then keeps the whole open inside the base folder (openat2 with RESOLVE_BENEATH, or
  // a walk that follows no link where the kernel lacks it), so an element on the way swapped
  // for a link to outside after the check fails the open with "%s resolves outside baseDir %s"
  // instead of being followed. A link inside the base folder that points back inside is still
  // allowed, whether written relative or absolute, since the check resolved it already; only
  // links that appear after the check are held to the stricter rule (relative and staying
  // below, or none at all without openat2). With `makeBase`, a missing base folder is created
  // first (0755 before the mask), as a write creates the parents of its file. Errors:
  // resolvePath's, or "open <baseDir>: ..." when the base folder cannot be opened.
  static base::Result<toolPath> resolveBeneath(const builtinEnv* env, const std::string& p,
                                               bool makeBase = false);
};

// A new environment for a configuration value (any form, or none). Never fails: a missing shell
// is kept in shellErr.
std::shared_ptr<builtinEnv> newBuiltinEnv(const std::optional<BuiltinsValue>& value);

// "/bin/sh" "-c" when /bin/sh is an executable file, else "sh" "-c" when sh is on PATH, else the
// error naming both ways out.
base::Result<std::vector<std::string>> detectShell();
// The shells detectShell tries, in order: /bin/sh -c, then sh -c. Tests may replace them.
std::vector<std::vector<std::string>>& shellCandidates();

// The absolute form of `p` with symbolic links resolved and "." and ".." applied in order, as
// the kernel resolves a path; the elements of a path that do not exist yet are taken as
// written after the existing ones (a dangling link is followed). Fails only when the working
// folder is unknown.
base::Result<std::string> canonicalPath(const std::string& p);

// The absolute, lexically cleaned form of `p` (relative paths against the working folder), or
// nullopt when the working folder cannot be determined.
std::optional<std::string> absolutePath(const std::string& p);

// The lexical path from `base` to `target` (both absolute and clean), like Go's filepath.Rel:
// "." for the same path, "../x" for a sibling. nullopt when one is relative and the other not.
std::optional<std::string> relativePath(const std::string& base, const std::string& target);

// ---------------------------------------------------------------------------------------------
// Arguments, as the model sent them (a JSON object).

// The text under `key`, or nullopt when it is missing or not text.
std::optional<std::string> argString(const Json& args, const char* key);
// The text under `key`, or the empty text.
std::string argText(const Json& args, const char* key);
// The number under `key`, or nullopt when it is missing or not a number.
std::optional<double> argNumber(const Json& args, const char* key);
// True only when `key` holds the boolean true.
bool argBool(const Json& args, const char* key);
// `value` when it is a list, else an empty list.
Json asArray(const Json& value);
// The folder named by "path" (resolved), or the environment's folder when "path" is empty.
base::Result<std::string> dirArg(const Json& args, const builtinEnv* env);
// dirArg's folder as resolveBeneath gives it; the environment's folder is the base folder itself
// when confinement is on (and a base folder set).
base::Result<toolPath> dirArgBeneath(const Json& args, const builtinEnv* env);

// `d` truncated toward zero and held inside the range of int64 (NaN gives 0).
int64_t truncInt(double d);
// `d` truncated toward zero and held inside [lo, hi]. Every number from a tool's arguments
// passes through here before it takes part in any arithmetic.
int64_t clampInt(double d, int64_t lo, int64_t hi);

// The largest count a tool argument can mean (lines, matches, results, cells): larger ones mean
// the same, since no file or answer the tools handle holds more.
inline constexpr int64_t kMaxCountArg = INT32_MAX;

// ---------------------------------------------------------------------------------------------
// Results and the common constructor.

// A success result with `output` and `metadata` (null: none).
base::Result<ToolResult> bOk(std::string output, Json metadata = Json());
// An error result with `output` and `metadata` (null: none).
base::Result<ToolResult> bErr(std::string output, Json metadata = Json());

// The hints of a built-in tool by name; all false for a name the table does not hold.
ToolHints builtinHints(std::string_view name);

// A built-in tool: source "builtin", no hints yet, and `execute` wrapped so that absent
// arguments read as an empty object and an exception thrown inside becomes the error result
// "<name>: <what>".
Tool builtin(std::string name, std::string description, Json schema, Tool::ExecuteFunc execute);

// A JSON Schema object {"type": "object", "properties": ..., "required": ...,
// "additionalProperties": false}.
Json objectSchema(Json properties, std::vector<std::string> required);
// {"type": type, "description": description}.
Json prop(const char* type, const char* description);

// The longest time limit or grace the tools apply (about 100 years): larger values mean the
// same and would overflow the clocks.
inline constexpr int64_t kMaxWaitMs = int64_t{100} * 365 * 24 * 3600 * 1000;

// The largest file the file tools read into memory.
inline constexpr int64_t kMaxToolFileBytes = int64_t{64} << 20;

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_BUILTIN_ENV_H_
