/*
 * Builds the environment the built-in tools share, and resolves their paths, reads their arguments
 * and wraps their results. newBuiltinEnv copies the configuration and settles the shell once, so
 * later calls only read it. Paths pass through check, which joins them to the base folder and,
 * with confinement on, compares canonical forms of both; resolveBeneath also opens the base folder
 * first, so that the checked part can be opened below that descriptor. Tool functions are wrapped
 * by builtin, which turns exceptions into error results.
 */
#include "kestrix/builtin/builtin_env.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <exception>
#include <map>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "kestrix/builtin/files_internal.h"

namespace kestrix {
namespace {

// On failure errno is left as getcwd set it; canonicalPath puts it in its message.
std::optional<std::string> workingDir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Empty elements are dropped, so "/a//b/" gives "a" and "b", while "." and ".." are kept. The
// views point into `p`, which must outlive them.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > i) out.push_back(p.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// Values are taken over unchecked; killGrace, for one, applies its limits only when asked.
void copyRecord(builtinEnv& env, const BuiltinsConfig& c) {
  env.shell = c.Shell;
  env.baseDir = c.BaseDir;
  env.confine = c.ConfineToBaseDir;
  env.killGraceMs = c.KillGraceMs;
  env.bg = c.Background;
  env.webSearch = c.WebSearch;
  env.notebook = c.NotebookEdit;
}

}  // namespace

// One list for the whole process, handed out for writing without a lock. A replacement affects
// later detectShell calls, so make it while no other thread is detecting.
std::vector<std::vector<std::string>>& shellCandidates() {
  static std::vector<std::vector<std::string>> candidates = {{"/bin/sh", "-c"}, {"sh", "-c"}};
  return candidates;
}

base::Result<std::vector<std::string>> detectShell() {
  std::vector<std::string> tried;
  for (const auto& candidate : shellCandidates()) {
    tried.push_back(candidate.front());
    // Only the program name is looked up, but the whole candidate with its leading arguments is
    // returned. A candidate must therefore hold at least one element.
    if (base::LookPath(candidate.front())) return candidate;
  }
  return base::Fail(base::Error(
      "no shell interpreter found (tried: " + base::Join(tried, ", ") +
      "); set Builtins.Shell, or disable the bash builtin with Builtins.Tools{\"bash\": false}"));
}

// A null shared record or a JSON value that is not an object leaves the defaults in place, as does
// no value at all.
std::shared_ptr<builtinEnv> newBuiltinEnv(const std::optional<BuiltinsValue>& value) {
  auto env = std::make_shared<builtinEnv>();
  if (value) {
    if (const auto* record = std::get_if<BuiltinsConfig>(&*value)) {
      copyRecord(*env, *record);
    } else if (const auto* ref = std::get_if<std::shared_ptr<const BuiltinsConfig>>(&*value)) {
      if (*ref != nullptr) copyRecord(*env, **ref);
    } else if (const auto* json = std::get_if<Json>(&*value); json != nullptr && json->is_object()) {
      copyRecord(*env, builtinsConfigFromJSON(*json));
    }
  }
  // Detection runs only when no shell was configured; a configured one is taken without a look at
  // the disk. A failure is stored rather than returned, so tools that need no shell still work.
  if (env->shell.empty()) {
    auto detected = detectShell();
    if (detected) {
      env->shell = std::move(*detected);
    } else {
      env->shellErr = detected.error();
    }
  }
  return env;
}

// The stored error is tested before the fallback, so a failed detection is reported instead of
// hidden behind "sh". The fallback also serves an environment that holds neither a shell nor an
// error.
base::Result<std::vector<std::string>> builtinEnv::shellArgv(const builtinEnv* env) {
  if (env != nullptr && !env->shell.empty()) return env->shell;
  if (env != nullptr && env->shellErr) return base::Fail(*env->shellErr);
  return std::vector<std::string>{"sh", "-c"};
}

std::string builtinEnv::shellLabel(const builtinEnv* env) {
  auto argv = shellArgv(env);
  return argv ? base::Join(*argv, " ") : "";
}

// The base folder is returned as configured, neither made absolute nor resolved.
std::string builtinEnv::dir(const builtinEnv* env) {
  if (env != nullptr && !env->baseDir.empty()) return env->baseDir;
  return workingDir().value_or(".");
}

// 1500 gives 1500 ms, while 0 and -5 give 2 seconds; huge values are cut to kMaxWaitMs to keep
// clock arithmetic from overflowing.
std::chrono::milliseconds builtinEnv::killGrace(const builtinEnv* env) {
  if (env != nullptr && env->killGraceMs > 0) {
    return std::chrono::milliseconds(std::min(env->killGraceMs, kMaxWaitMs));
  }
  return std::chrono::seconds(2);
}

// Links are not looked at, so this form suits display; confinement is decided on canonicalPath's
// answer.
std::optional<std::string> absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return base::CleanPath(p);
  auto wd = workingDir();
  if (!wd) return std::nullopt;
  return base::JoinPath({*wd, p});
}

base::Result<std::string> canonicalPath(const std::string& p) {
  // The path is taken as the kernel reads it: ".." after a link climbs from where the link
  // points, so nothing is cleaned lexically before the links are followed.
  std::string abs = p;
  if (p.empty() || p.front() != '/') {
    auto wd = workingDir();
    if (!wd) return base::Fail(base::Error("getwd: " + base::ErrnoText(errno)));
    // Plain concatenation keeps ".." in place: "link/../x" must reach the link before it climbs.
    abs = *wd + "/" + p;
  }
  if (auto real = internal::realPath(abs)) return *real;

  // Some element does not exist (yet): resolve element by element. A link is followed even
  // when it dangles (a file written through it lands where it points); after the first missing
  // element the rest is taken as written, since whatever creates it makes plain folders.
  std::vector<std::string> todo;  // the elements still to resolve, the next one last
  // Pushes in reverse so that the first element ends up on top. A link's target thus comes before
  // what was left of the path. The elements are copied, so the buffer they came from may go away.
  auto pushElements = [&todo](std::string_view path) {
    auto els = elements(path);
    for (auto it = els.rbegin(); it != els.rend(); ++it) todo.emplace_back(*it);
  };
  pushElements(abs);
  std::string cur = "/";
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string el = std::move(todo.back());
    todo.pop_back();
    if (el == ".") continue;
    if (el == "..") {
      size_t slash = cur.rfind('/');
      // At the root ".." stays at the root; "/a" becomes "/", and "/a/b" becomes "/a".
      cur = slash == 0 ? "/" : cur.substr(0, slash);
      continue;
    }
    std::string next = cur == "/" ? "/" + el : cur + "/" + el;
    if (!missing) {
      struct stat st {};
      // lstat looks at the link itself, so a dangling link is still seen and followed where stat
      // would fail.
      if (lstat(next.c_str(), &st) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(next.c_str(), target, sizeof target);
        // readlink adds no terminator and cuts long targets silently, so a full buffer is not
        // trusted. The counter allows 40 links, which ends a loop such as a -> b -> a.
        if (n > 0 && n < static_cast<ssize_t>(sizeof target) && links++ < 40) {
          std::string_view to(target, static_cast<size_t>(n));
          // A relative target starts from the folder holding the link, which `cur` still names
          // because the link was not appended. With `cur` "/a" and target "../b" the result is
          // "/b".
          if (to.front() == '/') cur = "/";
          pushElements(to);
          continue;
        }
        missing = true;  // a loop of links: opening it fails, wherever it is
      }
    }
    cur = std::move(next);
  }
  return cur;
}

// Compares whole elements, not characters: from "/w" to "/wx" is "../wx", so a neighbour with the
// same beginning does not count as inside. From "/a/b" to "/a/c/d" is "../c/d".
std::optional<std::string> relativePath(const std::string& base, const std::string& target) {
  bool baseAbs = !base.empty() && base.front() == '/';
  bool targetAbs = !target.empty() && target.front() == '/';
  if (baseAbs != targetAbs) return std::nullopt;
  std::string cleanBase = base::CleanPath(base);
  std::string cleanTarget = base::CleanPath(target);
  // "." would otherwise count as an element, and the path from "." to "a" would come out as
  // "../a".
  if (cleanBase == ".") cleanBase.clear();
  if (cleanTarget == ".") cleanTarget.clear();
  auto b = elements(cleanBase);
  auto t = elements(cleanTarget);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) common++;
  // A relative base that climbs out (leading "..") past the common part cannot be undone.
  for (size_t i = common; i < b.size(); i++) {
    if (b[i] == "..") return std::nullopt;
  }
  std::string out;
  for (size_t i = common; i < b.size(); i++) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); i++) {
    if (!out.empty()) out += "/";
    out += t[i];
  }
  return out.empty() ? "." : out;
}

namespace {

// resolvePath's answer, and with confinement the resolved part below the base folder.
struct Checked {
  std::string path;
  // Empty without confinement, "." for the base folder itself.
  std::string below;
};

// `env` must not be null; both callers deal with that case first.
base::Result<Checked> check(const builtinEnv* env, const std::string& p) {
  // Confinement without a folder is refused instead of being read as no confinement.
  if (env->confine && env->baseDir.empty()) {
    return base::Fail(base::Error("confineToBaseDir is set but baseDir is empty"));
  }
  std::string working = p;
  if (!env->baseDir.empty() && (p.empty() || p.front() != '/')) {
    working = base::JoinPath({env->baseDir, p});
  }
  if (!env->confine) return Checked{working, ""};
  // Both sides are compared in resolved form. If "/w" is a link to "/data/w", a file in it
  // resolves below "/data/w" and would look outside the unresolved "/w".
  auto base = canonicalPath(env->baseDir);
  if (!base) {
    return base::Fail(base::Errorf("cannot canonicalise baseDir {}: {}", env->baseDir,
                                   base.error().message()));
  }
  auto target = canonicalPath(working);
  if (!target) {
    return base::Fail(base::Errorf("cannot canonicalise {}: {}", p, target.error().message()));
  }
  auto rel = relativePath(*base, *target);
  // The slash in "../" matters: an entry named "..x" inside the base folder is allowed.
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return base::Fail(base::Errorf("{} resolves outside baseDir {}", p, env->baseDir));
  }
  // The path used is the one checked: the base folder and, below it, the resolved elements,
  // which hold no link and no "..". The base folder keeps its own spelling when that names the
  // same folder, so a base folder reached through a link stays as configured.
  std::string prefix = env->baseDir;
  // Cleaning can change the folder meant. If "/a/link" points to "/x/y", "/a/link/.." cleans to
  // "/a" but really is "/x", so the resolved form is used.
  if (auto lexical = canonicalPath(base::CleanPath(prefix)); !lexical || *lexical != *base) {
    prefix = *base;
  }
  return Checked{base::JoinPath({prefix, *rel}), *rel};
}

}  // namespace

// Runs the same check as resolveBeneath but gives up the part below the base, leaving a path to be
// used by name.
base::Result<std::string> builtinEnv::resolvePath(const builtinEnv* env, const std::string& p) {
  if (env == nullptr) return p;
  auto checked = check(env, p);
  if (!checked) return base::Fail(checked.error());
  return std::move(checked->path);
}

base::Result<toolPath> builtinEnv::resolveBeneath(const builtinEnv* env, const std::string& p,
                                                  bool makeBase) {
  if (env == nullptr) return toolPath{.path = p, .given = p};
  if (!env->confine) {
    auto checked = check(env, p);
    if (!checked) return base::Fail(checked.error());
    return toolPath{.path = std::move(checked->path), .given = p, .baseDir = env->baseDir};
  }
  // The folder is opened before the check, so what the check resolved below it is what is
  // opened below this descriptor.
  if (makeBase && !env->baseDir.empty() && !base::Exists(env->baseDir)) {
    (void)base::MkdirAll(env->baseDir, 0755, base::Umask::kApply);
  }
  // With no base folder this stays null and nothing is opened, so that check can report the
  // missing setting with its own message.
  std::shared_ptr<const base::UniqueFd> folder;
  if (!env->baseDir.empty()) {
    // O_PATH yields a handle that serves as a starting point for opens without needing read
    // permission on the folder, and O_DIRECTORY rejects anything else. Copies of the toolPath
    // share the descriptor, which closes with the last of them.
    auto fd = base::OpenFile(env->baseDir, O_PATH | O_DIRECTORY);
    if (!fd) return base::Fail(fd.error());
    folder = std::make_shared<const base::UniqueFd>(std::move(*fd));
  }
  auto checked = check(env, p);
  if (!checked) return base::Fail(checked.error());
  return toolPath{.path = std::move(checked->path),
                  .base = std::move(folder),
                  .below = std::move(checked->below),
                  .given = p,
                  .baseDir = env->baseDir};
}

// `given` and `baseDir` stay those of the parent, and the same descriptor is shared. `below` grows
// only when there is a descriptor to use it with. `rel` is not checked here, so the caller must
// keep to the declared form.
toolPath toolPath::child(std::string_view rel) const {
  toolPath out = *this;
  if (rel.empty() || rel == ".") return out;
  out.path = base::JoinPath({path, rel});
  if (base) out.below = base::JoinPath({below, rel});
  return out;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> argString(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing key, a value of another type and an empty text look the same here; use argString where
// the difference matters.
std::string argText(const Json& args, const char* key) {
  return argString(args, key).value_or("");
}

// Integers are converted too, and above 2^53 they may be rounded: 9007199254740993 reads as
// 9007199254740992.
std::optional<double> argNumber(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// No conversion takes place: 1 and "true" both read as false.
bool argBool(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

Json asArray(const Json& value) { return value.is_array() ? value : Json::array(); }

// A "path" that is not text counts as empty and selects the environment's folder.
base::Result<std::string> dirArg(const Json& args, const builtinEnv* env) {
  std::string path = argText(args, "path");
  if (!path.empty()) return builtinEnv::resolvePath(env, path);
  return builtinEnv::dir(env);
}

base::Result<toolPath> dirArgBeneath(const Json& args, const builtinEnv* env) {
  std::string path = argText(args, "path");
  if (!path.empty()) return builtinEnv::resolveBeneath(env, path);
  if (env != nullptr && env->confine && !env->baseDir.empty()) {
    // Going through resolveBeneath gives the default folder a descriptor like any named path.
    auto folder = builtinEnv::resolveBeneath(env, ".");
    // Replaces the "." passed above, so that `given` names the configured folder.
    if (folder) folder->given = env->baseDir;
    return folder;
  }
  std::string dir = builtinEnv::dir(env);
  return toolPath{.path = dir, .given = dir};
}

int64_t truncInt(double d) {
  // NaN must be caught first: it fails both comparisons below, and casting it to an integer is
  // undefined.
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // The constant is 2^63, one above INT64_MAX, which a double cannot hold exactly. Hence ">=":
  // 2^63 itself must not reach the cast. Infinities are caught by these two tests as well.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Needs lo <= hi, as std::clamp does. For the range 1 to 100, 1e30 gives 100, 7.9 gives 7, and NaN
// becomes 0 and then 1.
int64_t clampInt(double d, int64_t lo, int64_t hi) { return std::clamp(truncInt(d), lo, hi); }

// ---------------------------------------------------------------------------------------------

base::Result<ToolResult> bOk(std::string output, Json metadata) {
  ToolResult r;
  r.Output = std::move(output);
  r.Metadata = std::move(metadata);
  return r;
}

// The failure travels as an ordinary value with IsError set, not as base::Fail, so a caller
// testing only the base::Result sees success.
base::Result<ToolResult> bErr(std::string output, Json metadata) {
  ToolResult r;
  r.Output = std::move(output);
  r.IsError = true;
  r.Metadata = std::move(metadata);
  return r;
}

ToolHints builtinHints(std::string_view name) {
  // read-only, destructive, open-world
  static const std::map<std::string, ToolHints, std::less<>> table = {
      {"bash", {false, true, true}},         {"read", {true, false, false}},
      {"write", {false, true, false}},       {"edit", {false, true, false}},
      {"grep", {true, false, false}},        {"glob", {true, false, false}},
      {"webfetch", {true, false, true}},     {"question", {true, false, false}},
      {"apply_patch", {false, true, false}}, {"todowrite", {true, false, false}},
      {"bash_output", {true, false, false}}, {"kill_shell", {false, true, false}},
      {"websearch", {true, false, true}},    {"notebook_edit", {false, true, false}},
  };
  // The transparent comparator std::less<> lets the map be searched with a string_view without
  // building a string.
  auto it = table.find(name);
  return it == table.end() ? ToolHints{} : it->second;
}

Tool builtin(std::string name, std::string description, Json schema, Tool::ExecuteFunc execute) {
  Tool t;
  t.Name = name;
  t.Description = std::move(description);
  t.InputSchema = std::move(schema);
  t.Source = "builtin";
  // The function keeps its own copy of the name, because it outlives this call and needs the name
  // for its messages.
  t.Execute = [name, execute = std::move(execute)](
                  const Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    try {
      if (args.is_null()) return execute(Json::object(), tc);
      // Arguments that are neither null nor an object are passed on; the argument helpers treat
      // them as holding nothing. A base::Fail returned by `execute` also goes through unchanged,
      // since only exceptions are converted.
      return execute(args, tc);
    } catch (const std::exception& e) {
      return bErr(name + ": " + e.what());
    } catch (...) {
      return bErr(name + ": unknown failure");
    }
  };
  return t;
}

// Names in `required` are not compared with `properties`, so a misspelt one ends up in the schema
// unnoticed.
Json objectSchema(Json properties, std::vector<std::string> required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = required;
  schema["additionalProperties"] = false;
  return schema;
}

Json prop(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

}  // namespace kestrix
