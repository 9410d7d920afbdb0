/*
 * Turns the old and new texts of changed files into summary counts and one unified diff.
 * addDiffMeta splits both texts with diffSplitLines, has diffLines build a single list of
 * operations, counts that list and passes the same list to writeUnified, so the counts and the
 * hunks agree. Lines travel as views, so the texts in a fileChange must stay alive and unchanged
 * until the diff has been written. readIfExists and diffPath stand apart from this path and supply
 * a file's text and its display name.
 */
#include "kestrix/builtin/builtin_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/files.h"
#include "base/text.h"

namespace kestrix {
namespace {

// Above this product of the differing middles the table is not built.
constexpr uint64_t kMaxTableCells = 4'000'000;

// Shared lines at most this far apart keep two changes in one hunk.
constexpr size_t kContext = 3;

}  // namespace

// The flag, not the text, tells whether the read worked. The reason for a failure is dropped, so a
// caller cannot tell a missing file from one above the size limit.
std::pair<std::string, bool> readIfExists(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxToolFileBytes);
  if (!text) return {"", false};
  return {std::move(*text), true};
}

// `resolved` decides the result and `given` is only the fallback. With base folder "/w",
// "/x/b.txt" is shown as "../x/b.txt".
std::string diffPath(const builtinEnv* env, const std::string& given, const std::string& resolved) {
  if (env == nullptr || env->baseDir.empty()) return given;
  auto base = absolutePath(env->baseDir);
  auto target = absolutePath(resolved);
  if (!base || !target) return given;
  return relativePath(*base, *target).value_or(given);
}

std::vector<std::string_view> diffSplitLines(std::string_view text) {
  std::vector<std::string_view> lines = base::SplitLines(text);
  // Relies on SplitLines returning at least one element, even for empty text. "x" and "x\n" both
  // give one line, so a change of the final line feed alone yields no operations to show.
  if (lines.back().empty()) lines.pop_back();  // the final line feed starts no line
  return lines;
}

std::vector<diffOp> diffLines(const std::vector<std::string_view>& a,
                              const std::vector<std::string_view>& b) {
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) p++;
  // The suffix may not reach into the prefix. For old "x" and new "x", "x" the prefix takes one
  // line and the bound stops the suffix at 0; otherwise the single old line would be counted
  // twice.
  size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) s++;

  std::vector<diffOp> ops;
  ops.reserve(a.size() + b.size() - p - s);
  for (size_t i = 0; i < p; i++) ops.push_back({' ', a[i]});

  const size_t n = a.size() - p - s;
  const size_t m = b.size() - p - s;
  auto oldLine = [&](size_t i) { return a[p + i]; };
  auto newLine = [&](size_t j) { return b[p + j]; };

  // The product is taken in 64 bits so it cannot wrap where size_t is narrower. 2000 x 2000 is
  // exactly the bound and still gets the table; 2001 x 2000 does not.
  if (static_cast<uint64_t>(n) * m > kMaxTableCells) {
    for (size_t i = 0; i < n; i++) ops.push_back({'-', oldLine(i)});
    for (size_t j = 0; j < m; j++) ops.push_back({'+', newLine(j)});
  } else {
    // Lines as numbers (equal lines, equal numbers), so the table compares integers.
    std::unordered_map<std::string_view, uint32_t> ids;
    std::vector<uint32_t> oldIds(n), newIds(m);
    // try_emplace keeps the number of a line already seen and otherwise stores the current map
    // size, so lines a, b, a become 0, 1, 0. Both sides must share this one map for the numbers to
    // be comparable.
    for (size_t i = 0; i < n; i++) oldIds[i] = ids.try_emplace(oldLine(i), ids.size()).first->second;
    for (size_t j = 0; j < m; j++) newIds[j] = ids.try_emplace(newLine(j), ids.size()).first->second;

    // L[i][j]: the longest common subsequence of old[i:] and new[j:].
    const size_t w = m + 1;
    // The extra row and column stand for an empty rest and stay 0, so the fill below can read j +
    // 1 and i + 1 without bounds checks.
    std::vector<uint32_t> L((n + 1) * w, 0);
    // Filled from the end so that the walk afterwards can run forward from the first line and emit
    // operations in order.
    for (size_t i = n; i-- > 0;) {
      const uint32_t* below = &L[(i + 1) * w];
      uint32_t* row = &L[i * w];
      const uint32_t id = oldIds[i];
      for (size_t j = m; j-- > 0;) {
        row[j] = id == newIds[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
      }
    }
    size_t i = 0, j = 0;
    while (i < n && j < m) {
      if (oldIds[i] == newIds[j]) {
        ops.push_back({' ', oldLine(i)});
        i++;
        j++;
      } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) {
        // A tie deletes first: turning a, b into b, a gives "-a", " b", "+a".
        ops.push_back({'-', oldLine(i)});
        i++;
      } else {
        ops.push_back({'+', newLine(j)});
        j++;
      }
    }
    for (; i < n; i++) ops.push_back({'-', oldLine(i)});
    for (; j < m; j++) ops.push_back({'+', newLine(j)});
  }

  for (size_t i = a.size() - s; i < a.size(); i++) ops.push_back({' ', a[i]});
  return ops;
}

void writeUnified(std::string& out, const fileChange& change, const std::vector<diffOp>& ops) {
  std::string oldName = change.status == "added" ? "/dev/null" : "a/" + change.path;
  std::string newName = change.status == "deleted" ? "/dev/null" : "b/" + change.path;
  out += "--- " + oldName + "\n+++ " + newName + "\n";

  const size_t total = ops.size();
  // Lines of the old and the new text before each position.
  size_t oldBefore = 0, newBefore = 0, counted = 0;
  // Moves forward only, so it must be called with rising positions. Hunks never overlap, which
  // guarantees that and keeps the counting linear over the whole diff.
  auto countUpTo = [&](size_t pos) {
    for (; counted < pos; counted++) {
      if (ops[counted].kind != '+') oldBefore++;
      if (ops[counted].kind != '-') newBefore++;
    }
  };

  size_t i = 0;
  while (i < total) {
    if (ops[i].kind == ' ') {
      i++;
      continue;
    }
    // `i` is the first changed line of a hunk; up to three shared lines before it are taken in.
    size_t start = i >= kContext ? i - kContext : 0;
    size_t j = i;
    size_t end;
    while (true) {
      while (j < total && ops[j].kind != ' ') j++;
      if (j == total) {
        end = total;
        break;
      }
      size_t k = j;
      while (k < total && ops[k].kind == ' ') k++;
      // Six shared lines are exactly the trailing and leading context of two changes, so the hunk
      // goes on. With seven, one line would lie in neither context, and the hunk ends.
      if (k < total && k - j <= 2 * kContext) {
        j = k;
        continue;
      }
      end = std::min(j + kContext, total);
      break;
    }

    countUpTo(start);
    size_t oldCount = 0, newCount = 0;
    for (size_t x = start; x < end; x++) {
      if (ops[x].kind != '+') oldCount++;
      if (ops[x].kind != '-') newCount++;
    }
    // Line numbers start at 1, but a side without lines is given as the line before it: an added
    // file of two lines gets "@@ -0,0 +1,2 @@".
    size_t oldStart = oldBefore + 1, newStart = newBefore + 1;
    if (oldCount == 0) oldStart--;
    if (newCount == 0) newStart--;
    fmt::format_to(std::back_inserter(out), "@@ -{},{} +{},{} @@\n", oldStart, oldCount, newStart,
                   newCount);
    for (size_t x = start; x < end; x++) {
      out += ops[x].kind;
      out.append(ops[x].text);
      out += '\n';
    }
    i = end;
  }
}

void addDiffMeta(Json& meta, const std::vector<fileChange>& changes) {
  if (!meta.is_object()) meta = Json::object();
  Json files = Json::array();
  std::string diff;
  for (const fileChange& change : changes) {
    // The split vectors are temporaries, but the operations hold views into `change` itself and
    // stay valid after this statement.
    auto ops = diffLines(diffSplitLines(change.before), diffSplitLines(change.after));
    int64_t additions = 0, deletions = 0;
    for (const diffOp& op : ops) {
      if (op.kind == '+') additions++;
      if (op.kind == '-') deletions++;
    }
    Json entry = Json::object();
    entry["path"] = change.path;
    entry["status"] = change.status;
    entry["additions"] = additions;
    entry["deletions"] = deletions;
    files.push_back(std::move(entry));
    writeUnified(diff, change, ops);
  }
  meta["files"] = std::move(files);
  meta["diff"] = std::move(diff);
}

}  // namespace kestrix
