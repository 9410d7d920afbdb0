// The built-in `apply_patch` tool: changes several files in one call from a patch text between
// "*** Begin Patch" and "*** End Patch" whose sections add a file ("*** Add File: p", lines
// with "+"), update one through hunks of context, "-" and "+" lines placed by exact text search
// ("*** Update File: p", hunks separated by lines starting with "@@"), or delete one
// ("*** Delete File: p"). Every operation is checked and every new content computed before
// anything is written; the result carries the diff of the whole change.
//
// Stateless; calls are not coordinated with each other.
#ifndef RUVO_KESTRIX_BUILTIN_BUILTIN_PATCH_H_
#define RUVO_KESTRIX_BUILTIN_BUILTIN_PATCH_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kestrix/builtin/builtin_env.h"
#include "kestrix/types.h"

namespace kestrix {

// One parsed file section.
struct patchOp {
  std::string kind;  // "add", "update" or "delete"
  std::string path;  // as written in the header
  std::string content;            // add: the new file's content
  std::vector<std::string> body;  // update: the body's lines, untrimmed
};

// The operations of a patch text, in order, or "missing '*** Begin Patch'", "missing '*** End
// Patch'", or "unexpected line: <line>".
base::Result<std::vector<patchOp>> parsePatch(std::string_view text);

// `text` with the hunks of an update body applied in order, or "hunk does not match file
// contents".
base::Result<std::string> applyUpdate(std::string text, const std::vector<std::string>& body);

Tool applyPatchTool(std::shared_ptr<const builtinEnv> env);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_BUILTIN_PATCH_H_
