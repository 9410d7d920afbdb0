// The grep tool as it was first written, one file after the other and one line at a time: the
// reference that the faster tool's results are compared with, in its test and its benchmark.
#ifndef RUVO_KESTRIX_BUILTIN_TESTDATA_GREP_REFERENCE_H_
#define RUVO_KESTRIX_BUILTIN_TESTDATA_GREP_REFERENCE_H_

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "kestrix/builtin/builtin_env.h"
#include "kestrix/builtin/builtin_search.h"
#include "kestrix/builtin/files_internal.h"

namespace kestrix::reference {

// Every listed file is read and matched before the limit applies, because the sort can bring a
// later file's hits to the front and the total counts them all. Context output takes a second pass
// over the hits that were kept.
inline base::Result<ToolResult> grep(const builtinEnv* env, const Json& args) {
  std::string pattern = argText(args, "pattern");
  if (pattern.empty()) return bErr("grep: pattern is required");
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return bErr("grep: invalid regex: " + re.error());
  auto folder = dirArg(args, env);
  if (!folder) return bErr("grep: " + folder.error().message());

  std::string include = argText(args, "include");
  int64_t limit = 100;
  // A negative limit falls back to 100, but 0 is kept: the text is then empty, and "truncated" is
  // set if anything matched.
  if (auto l = argNumber(args, "limit")) {
    limit = clampInt(*l, -1, kMaxCountArg);
    if (limit < 0) limit = 100;
  }
  int64_t context = 0;
  if (auto c = argNumber(args, "context"); c && *c > 0) context = clampInt(*c, 0, kMaxCountArg);
  int64_t before = context, after = context;
  // Zero counts as given here, so context 3 with after 0 shows three lines ahead of a hit and none
  // behind it. A negative value leaves the context count in force.
  if (auto b = argNumber(args, "before"); b && *b >= 0) before = clampInt(*b, 0, kMaxCountArg);
  if (auto a = argNumber(args, "after"); a && *a >= 0) after = clampInt(*a, 0, kMaxCountArg);
  const bool withContext = before > 0 || after > 0;

  struct grepHit {
    std::string rel;
    int64_t line;
    std::string text;
  };
  std::vector<grepHit> hits;
  std::map<std::string, std::vector<std::string>> fileLines;
  for (const std::string& path : walkBuiltinFiles(*folder)) {
    std::string rel = internal::relTo(*folder, path);
    if (!include.empty() && !matchGlob(rel, include)) continue;
    auto text = base::ReadRegularFile(path, kMaxToolFileBytes);
    if (!text) continue;
    std::vector<std::string_view> lines;
    std::string_view all = *text;
    size_t from = 0;
    // "a\n\nb\n" gives "a", "" and "b". An empty file gives no lines, so even a pattern that
    // matches empty text finds nothing in it.
    while (from < all.size()) {
      size_t nl = all.find('\n', from);
      if (nl == std::string_view::npos) {
        lines.push_back(all.substr(from));
        break;
      }
      lines.push_back(all.substr(from, nl - from));
      from = nl + 1;
    }
    for (size_t i = 0; i < lines.size(); i++) {
      if (!RE2::PartialMatch(lines[i], re)) continue;
      hits.push_back({rel, static_cast<int64_t>(i + 1),
                      fmt::format("{}:{}:{}", rel, i + 1, lines[i])});
    }
    // The views in `lines` point into `text`, which ends with this iteration, so the context pass
    // needs copies.
    if (withContext) fileLines[rel] = std::vector<std::string>(lines.begin(), lines.end());
  }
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
    // Filled after the cut, so a match dropped by the limit that still shows up as context is
    // marked '-', not ':'.
    for (const grepHit& hit : hits) marked[hit.rel].insert(hit.line);
    const std::string* prevFile = nullptr;
    int64_t lastWritten = 0;
    for (size_t h = 0; h < hits.size(); h++) {
      const grepHit& hit = hits[h];
      const auto& lines = fileLines[hit.rel];
      int64_t from = std::max<int64_t>(hit.line - before, 1);
      int64_t to = std::min<int64_t>(hit.line + after, static_cast<int64_t>(lines.size()));
      bool sameFile = prevFile != nullptr && *prevFile == hit.rel;
      // With one line of context, hits on 5 and 8 print 4-6 and 7-9 as one block: 7 <= 6 + 1. A
      // hit on 9 would start at 8 and get "--" first.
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
      // Line numbers start again in each file, so a new file replaces the old value even with a
      // smaller one.
      if (!sameFile || to > lastWritten) lastWritten = to;
      prevFile = &hit.rel;
    }
  }

  Json meta = Json::object();
  meta["count"] = hits.size();
  if (total > limit) {
    meta["truncated"] = true;
    meta["total"] = total;
  }
  return bOk(base::Join(out, "\n"), std::move(meta));
}

}  // namespace kestrix::reference

#endif  // RUVO_KESTRIX_BUILTIN_TESTDATA_GREP_REFERENCE_H_
