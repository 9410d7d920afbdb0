// Line diffs and unified diffs of the changes the file tools make. Each tool that changes files
// hands its changes (old and new text of each file) to addDiffMeta, which sets the result
// metadata "files" (one summary per change) and "diff" (the unified diffs, three lines of
// context, back to back).
//
// The diff is a longest-common-subsequence diff over whole lines after the common first and
// last lines are set aside; a differing middle whose size product exceeds 4,000,000 is listed
// as all deletions followed by all additions instead.
//
// Pure functions; safe from any thread.
#ifndef RUVO_KESTRIX_BUILTIN_BUILTIN_DIFF_H_
#define RUVO_KESTRIX_BUILTIN_BUILTIN_DIFF_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/builtin/builtin_env.h"
#include "kestrix/types.h"

namespace kestrix {

// One changed file: the path shown, "added", "modified" or "deleted", and both texts.
struct fileChange {
  std::string path;
  std::string status;
  std::string before;
  std::string after;
};

// One line of a diff: ' ' shared, '-' only in the old text, '+' only in the new text.
struct diffOp {
  char kind;
  std::string_view text;
};

// The content of `path` and true, or the empty text and false when it cannot be read (missing,
// a folder, not a regular file, no permission, too large).
std::pair<std::string, bool> readIfExists(const std::string& path);

// The path under which a changed file is shown: relative to the base folder when the
// environment has one (lexically, "../x" for a file outside it), else `given` unchanged.
std::string diffPath(const builtinEnv* env, const std::string& given, const std::string& resolved);

// The lines of `text`: none for the empty text; one final "\n" is dropped before splitting.
// The views point into `text`.
std::vector<std::string_view> diffSplitLines(std::string_view text);

// The line operations turning `a` into `b`. Views point into the inputs.
std::vector<diffOp> diffLines(const std::vector<std::string_view>& a,
                              const std::vector<std::string_view>& b);

// Appends the unified diff of one change ("--- a/path", "+++ b/path", hunks) to `out`.
void writeUnified(std::string& out, const fileChange& change, const std::vector<diffOp>& ops);

// Sets meta["files"] and meta["diff"] for `changes` (other keys are kept). `meta` becomes an
// object when it was null.
void addDiffMeta(Json& meta, const std::vector<fileChange>& changes);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_BUILTIN_DIFF_H_
