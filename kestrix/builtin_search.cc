/*
 * Searches the files under a folder by content and by path, for the grep and glob tools. Both
 * handlers check the pattern, resolve the folder, list its regular files with walkBuiltinFiles and
 * turn each path into one relative to that folder, which is what globs are tested against and what
 * the output shows. Globs become RE2 expressions through globToRegExp. Results are sorted before
 * the limit cuts them, so which ones remain does not depend on the order of the walk. No state is
 * kept between calls; the tools share only the const environment they were made with.
 */
#include "kestrix/builtin_search.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "kestrix/files_internal.h"

namespace kestrix {
namespace {

// RE2 syntax that a glob takes literally: "[ab].h" matches only a file of exactly that name. '*'
// and '?' are absent because globToRegExp handles them before it looks here.
constexpr std::string_view kGlobEscape = "\\^$.|+()[]{}";

// A compiled glob and whether it is tested against the whole path.
struct Glob {
  // Held by pointer because an RE2 can be neither copied nor moved, while a Glob is returned and
  // assigned.
  std::unique_ptr<RE2> re;
  bool wholePath = false;
};

Glob compileGlob(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  Glob g;
  g.re = std::make_unique<RE2>(globToRegExp(pattern), options);
  g.wholePath = pattern.find('/') != std::string_view::npos;
  return g;
}

bool matches(const Glob& g, std::string_view path) {
  // An expression that RE2 refuses, as for a pattern that is not valid UTF-8, matches nothing and
  // raises no error.
  if (!g.re->ok()) return false;
  if (!g.wholePath) {
    size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  return RE2::FullMatch(path, *g.re);
}

// The lines of a text: split at "\n", without the empty piece after a final "\n".
std::vector<std::string_view> textLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    // A "\r" before the newline stays in the line, so "a$" does not match the line "a\r".
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

int64_t limitArg(const Json& args) {
  auto limit = argNumber(args, "limit");
  if (!limit) return 100;
  // A limit of -5 becomes -1 and then the default 100, while 0 stays 0 and returns no results.
  int64_t n = clampInt(*limit, -1, kMaxCountArg);
  return n < 0 ? 100 : n;
}

struct grepHit {
  std::string rel;
  int64_t line;
  std::string text;
};

// Collects the hits of all files, sorts and cuts them, then prints either the ready-made hit texts
// or, with context, blocks rebuilt from the stored lines.
base::Result<ToolResult> runGrep(const builtinEnv* env, const Json& args) {
  std::string pattern = argText(args, "pattern");
  if (pattern.empty()) return bErr("grep: pattern is required");
  // A bad pattern is reported in the tool's result, so RE2 need not log it as well.
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return bErr("grep: invalid regex: " + re.error());
  auto folder = dirArg(args, env);
  if (!folder) return bErr("grep: " + folder.error().message());

  std::string include = argText(args, "include");
  std::optional<Glob> includeGlob;
  if (!include.empty()) includeGlob = compileGlob(include);
  const int64_t limit = limitArg(args);
  int64_t context = 0;
  if (auto c = argNumber(args, "context"); c && *c > 0) context = clampInt(*c, 0, kMaxCountArg);
  int64_t before = context, after = context;
  if (auto b = argNumber(args, "before"); b && *b >= 0) before = clampInt(*b, 0, kMaxCountArg);
  if (auto a = argNumber(args, "after"); a && *a >= 0) after = clampInt(*a, 0, kMaxCountArg);
  const bool withContext = before > 0 || after > 0;

  std::vector<grepHit> hits;
  std::map<std::string, std::vector<std::string>> fileLines;
  for (const std::string& path : walkBuiltinFiles(*folder)) {
    std::string rel = internal::relTo(*folder, path);
    if (includeGlob && !matches(*includeGlob, rel)) continue;
    auto text = readRegularFile(path, kMaxToolFileBytes);
    // A file that cannot be read is passed over, so one failure does not end the search.
    if (!text) continue;
    auto lines = textLines(*text);
    for (size_t i = 0; i < lines.size(); i++) {
      if (!RE2::PartialMatch(lines[i], re)) continue;
      hits.push_back({rel, static_cast<int64_t>(i + 1),
                      fmt::format("{}:{}:{}", rel, i + 1, lines[i])});
    }
    // Copied because the views in `lines` do not outlive `text`; the context pass looks the lines
    // up by relative path.
    if (withContext) fileLines[rel] = std::vector<std::string>(lines.begin(), lines.end());
  }
  // The walk enters folder "a" before it reaches "a.txt", but as strings "a.txt" sorts before
  // "a/b", since '.' is less than '/'.
  std::stable_sort(hits.begin(), hits.end(), [](const grepHit& a, const grepHit& b) {
    return a.rel != b.rel ? a.rel < b.rel : a.line < b.line;
  });
  const int64_t total = static_cast<int64_t>(hits.size());
  if (total > limit) hits.resize(static_cast<size_t>(limit));

  std::vector<std::string> out;
  if (!withContext) {
    for (grepHit& hit : hits) out.push_back(std::move(hit.text));
  } else {
    std::map<std::string, std::set<int64_t>> marked;
    for (const grepHit& hit : hits) marked[hit.rel].insert(hit.line);
    const std::string* prevFile = nullptr;
    int64_t lastWritten = 0;
    for (size_t h = 0; h < hits.size(); h++) {
      const grepHit& hit = hits[h];
      const auto& lines = fileLines[hit.rel];
      int64_t from = std::max<int64_t>(hit.line - before, 1);
      int64_t to = std::min<int64_t>(hit.line + after, static_cast<int64_t>(lines.size()));
      bool sameFile = prevFile != nullptr && *prevFile == hit.rel;
      // `lastWritten` is the last line printed for this file. After a block ending at 12, a hit
      // whose context starts at 11 goes on from 13, so no line is printed twice.
      if (sameFile && from <= lastWritten + 1) {
        from = lastWritten + 1;
      } else if (h > 0) {
        out.push_back("--");
      }
      const auto& hitLines = marked[hit.rel];
      for (int64_t l = from; l <= to; l++) {
        char mark = hitLines.contains(l) ? ':' : '-';
        out.push_back(fmt::format("{}{}{}{}{}", hit.rel, mark, l, mark,
                                  lines[static_cast<size_t>(l - 1)]));
      }
      if (!sameFile || to > lastWritten) lastWritten = to;
      // The pointer stays valid because `hits` is no longer resized at this point.
      prevFile = &hit.rel;
    }
  }

  Json meta = Json::object();
  // Counted after the cut: 150 matches with limit 100 give count 100, truncated true and total
  // 150.
  meta["count"] = hits.size();
  if (total > limit) {
    meta["truncated"] = true;
    meta["total"] = total;
  }
  return bOk(base::Join(out, "\n"), std::move(meta));
}

base::Result<ToolResult> runGlob(const builtinEnv* env, const Json& args) {
  std::string pattern = argText(args, "pattern");
  if (pattern.empty()) return bErr("glob: pattern is required");
  auto folder = dirArg(args, env);
  if (!folder) return bErr("glob: " + folder.error().message());
  const int64_t limit = limitArg(args);
  // Compiled once for the whole walk, where matchGlob would compile the pattern again for each
  // path.
  Glob glob = compileGlob(pattern);
  std::vector<std::string> found;
  for (const std::string& path : walkBuiltinFiles(*folder)) {
    std::string rel = internal::relTo(*folder, path);
    if (matches(glob, rel)) found.push_back(std::move(rel));
  }
  std::sort(found.begin(), found.end());
  if (static_cast<int64_t>(found.size()) > limit) found.resize(static_cast<size_t>(limit));
  Json meta = Json::object();
  meta["count"] = found.size();
  return bOk(base::Join(found, "\n"), std::move(meta));
}

}  // namespace

std::string globToRegExp(std::string_view pattern) {
  std::string re = "^";
  for (size_t i = 0; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        i++;
        if (i + 1 < pattern.size() && pattern[i + 1] == '/') i++;
        re += ".*";
      } else {
        re += "[^/]*";
      }
    } else if (c == '?') {
      re += "[^/]";
    } else if (kGlobEscape.find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  re += "$";
  return re;
}

bool matchGlob(std::string_view path, std::string_view pattern) {
  return matches(compileGlob(pattern), path);
}

// Uses the walk's default Links::kSkip, so links are not listed or followed and a root that is a
// link gives an empty list.
std::vector<std::string> walkBuiltinFiles(const std::string& root) {
  std::vector<std::string> out;
  internal::walkFiles(root, [&out](std::string path) { out.push_back(std::move(path)); });
  return out;
}

bool fileExists(const std::string& path) { return base::Exists(path); }

Tool grepTool(std::shared_ptr<const builtinEnv> env) {
  Json props = Json::object();
  props["pattern"] = prop("string", "Regular expression to search for");
  props["path"] = prop("string", "Directory to search (default: process cwd)");
  props["include"] = prop("string", "Glob filter for file names");
  props["limit"] = prop("number", "Maximum number of matches (default 100)");
  props["context"] = prop("number", "Lines of context before and after each match");
  props["before"] = prop("number", "Lines of context before each match (overrides context)");
  props["after"] = prop("number", "Lines of context after each match (overrides context)");
  // The handler captures the shared pointer by value, which keeps the environment alive as long as
  // the handler exists.
  return builtin("grep",
                 "Search file contents by regex under a directory. Output is file:line:text "
                 "matches.",
                 objectSchema(std::move(props), {"pattern"}),
                 [env](const Json& args, const ToolContext*) { return runGrep(env.get(), args); });
}

Tool globTool(std::shared_ptr<const builtinEnv> env) {
  Json props = Json::object();
  props["pattern"] = prop("string", "Glob pattern to match");
  props["path"] = prop("string", "Directory to search (default: process cwd)");
  props["limit"] = prop("number", "Maximum number of results (default 100)");
  return builtin("glob",
                 "List files matching a glob under a directory. Output is newline-joined "
                 "relative paths.",
                 objectSchema(std::move(props), {"pattern"}),
                 [env](const Json& args, const ToolContext*) { return runGlob(env.get(), args); });
}

}  // namespace kestrix
