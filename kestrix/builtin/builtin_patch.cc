/*
 * Applies a patch of several files in two passes. parsePatch turns the text into a list of
 * operations; runPatch then resolves each path, checks which targets exist and computes each new
 * content through applyUpdate, all in memory. Only then does it write the new contents and, last,
 * remove the deleted files. A failed check therefore returns before any file is written or
 * removed.
 */
#include "kestrix/builtin/builtin_patch.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "kestrix/builtin/builtin_diff.h"
#include "kestrix/builtin/files_internal.h"

namespace kestrix {
namespace {

// Matches a whole section header and captures its kind and path. Indentation is not accepted, and
// at least one character must follow the blank after the colon. The static local compiles the
// pattern once, on first use.
const RE2& fileMarkerRe() {
  static const RE2 re(R"(^\*\*\* (Add|Update|Delete) File: (.+)$)");
  return re;
}

bool isBlank(std::string_view line) { return base::TrimSpace(line).empty(); }
// Compared after trimming, so blanks around the end marker do no harm, unlike around a file
// header.
bool isEnd(std::string_view line) { return base::TrimSpace(line) == "*** End Patch"; }

// Puts line feeds between the lines only. A final one appears just when the last element is empty:
// "a", "b", "" gives "a\nb\n".
std::string joinLines(const std::vector<std::string>& lines) { return base::Join(lines, "\n"); }


// A new content held back until the checks are over. The path is borrowed from the paths vector in
// runPatch.
struct pendingWrite {
  const toolPath* path;
  std::string content;
};

base::Result<ToolResult> runPatch(const builtinEnv* env, const Json& args) {
  std::string text = argText(args, "patchText");
  if (text.empty()) return bErr("apply_patch: patchText is required");
  auto ops = parsePatch(text);
  if (!ops) return bErr("apply_patch: " + ops.error().message());

  // Every file is reached through its toolPath: below the base folder's descriptor when
  // confined, so a folder swapped for a link after the checks leads nowhere outside.
  std::vector<toolPath> paths;
  std::vector<std::string> display;
  std::set<std::string> updated;
  for (patchOp& op : *ops) {
    // Only an add sets makeBase; an update or a delete needs a target that is already there.
    auto resolved = builtinEnv::resolveBeneath(env, op.path, /*makeBase=*/op.kind == "add");
    if (!resolved) return bErr("apply_patch: " + resolved.error().message());
    // Must run before op.path is overwritten on the next line, since it takes the path as the
    // patch wrote it. From then on op.path is the resolved path that the error messages show.
    display.push_back(diffPath(env, op.path, resolved->path));
    op.path = resolved->path;
    paths.push_back(std::move(*resolved));
    if (op.kind == "update") {
      // A second update of one file would be computed from the same old text and silently
      // undo the first.
      std::string key = absolutePath(op.path).value_or(op.path);
      // The key is an absolute path, so a.txt and ./a.txt count as the same file.
      if (!updated.insert(key).second) {
        return bErr("apply_patch: more than one update of " + op.path);
      }
    }
  }

  // paths is complete by now and must not grow any more: writes and deletions keep pointers to its
  // elements.
  std::vector<pendingWrite> writes;
  std::vector<const toolPath*> deletions;
  std::vector<fileChange> changes;
  int added = 0, updates = 0, deleted = 0;
  for (size_t i = 0; i < ops->size(); i++) {
    const patchOp& op = (*ops)[i];
    const toolPath& at = paths[i];
    // The entry itself, a link not followed.
    const bool exists = internal::openTool(at, O_PATH | O_NOFOLLOW).has_value();
    if (op.kind == "add") {
      // A link counts as existing even when it dangles: writing through it could leave the
      // base folder.
      if (exists) return bErr("apply_patch: file already exists: " + op.path);
      writes.push_back({&at, op.content});
      changes.push_back({display[i], "added", "", op.content});
      added++;
    } else if (op.kind == "delete") {
      if (!exists) return bErr("apply_patch: file not found: " + op.path);
      deletions.push_back(&at);
      // A failed read is no error here, so an entry without readable text, such as an empty
      // folder, can be deleted too; its diff just has no old text.
      changes.push_back({display[i], "deleted", internal::readToolFile(at).value_or(""), ""});
      deleted++;
    } else {
      // Reads the disk, not the pending writes, so updating a file that the same patch adds fails
      // with "no such file or directory".
      auto old = internal::readToolFile(at);
      if (!old) return bErr("apply_patch: " + old.error().message());
      auto next = applyUpdate(*old, op.body);
      if (!next) return bErr("apply_patch: " + next.error().message());
      // Copies the text; the line after moves it away. Swapping the two would queue a moved-from
      // string for writing.
      writes.push_back({&at, *next});
      changes.push_back({display[i], "modified", std::move(*old), std::move(*next)});
      updates++;
    }
  }

  // Writes go before removals whatever order the patch lists them in. A failed write ends the call
  // here, so nothing is deleted when a new content could not be stored.
  for (const pendingWrite& w : writes) {
    internal::makeParents(*w.path);
    if (auto ok = internal::writeToolFile(*w.path, w.content); !ok) {
      return bErr("apply_patch: " + ok.error().message());
    }
  }
  // One failed removal does not stop the others; the messages are collected, and as the writes are
  // already done the reply says so.
  std::vector<std::string> failed;
  for (const toolPath* path : deletions) {
    if (auto ok = internal::removeToolFile(*path); !ok) failed.push_back(ok.error().message());
  }
  if (!failed.empty()) {
    return bErr("apply_patch: " + base::Join(failed, "; ") +
                " (the patch's other changes were applied)");
  }

  Json meta = Json::object();
  meta["added"] = added;
  meta["updated"] = updates;
  meta["deleted"] = deleted;
  addDiffMeta(meta, changes);
  size_t n = ops->size();
  return bOk(fmt::format("Applied patch: {} file operation{}", n, n == 1 ? "" : "s"),
             std::move(meta));
}

}  // namespace

// Walks the lines with a single index. The inner loop stops at the next header or end marker
// without consuming it, which leaves it for the next round of the outer loop. The end marker is
// the only way to succeed, and text after it is not looked at.
base::Result<std::vector<patchOp>> parsePatch(std::string_view text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  size_t i = 0;
  while (i < lines.size() && isBlank(lines[i])) i++;
  if (i >= lines.size() || base::TrimSpace(lines[i]) != "*** Begin Patch") {
    return base::Fail(base::Error("missing '*** Begin Patch'"));
  }
  i++;
  std::vector<patchOp> ops;
  while (true) {
    if (i >= lines.size()) return base::Fail(base::Error("missing '*** End Patch'"));
    const std::string& line = lines[i];
    if (isEnd(line)) return ops;
    // Reached only ahead of the first header; after that, the body of the open section takes blank
    // lines in.
    if (isBlank(line)) {
      i++;
      continue;
    }
    std::string kind, path;
    if (!RE2::FullMatch(line, fileMarkerRe(), &kind, &path)) {
      return base::Fail(base::Error("unexpected line: " + line));
    }
    i++;
    std::vector<std::string> body;
    while (i < lines.size() && !isEnd(lines[i]) && !RE2::FullMatch(lines[i], fileMarkerRe())) {
      body.push_back(lines[i]);
      i++;
    }
    patchOp op;
    op.path = std::string(base::TrimSpace(path));
    if (kind == "Add") {
      op.kind = "add";
      // Drops one plus per line, so "++x" becomes "+x". A line without a plus is kept as it is,
      // which lets a blank last line give the file its final line feed.
      for (std::string& l : body) {
        if (!l.empty() && l.front() == '+') l.erase(0, 1);
      }
      op.content = joinLines(body);
    } else if (kind == "Update") {
      op.kind = "update";
      op.body = std::move(body);
    } else {
      op.kind = "delete";
    }
    ops.push_back(std::move(op));
  }
}

// Works on its own copy of the text, so a hunk that does not match leaves the caller's string as
// it was.
base::Result<std::string> applyUpdate(std::string text, const std::vector<std::string>& body) {
  // Starts with one open hunk, so lines ahead of the first "@@" count as well. Whatever follows
  // "@@" on its line is ignored.
  std::vector<std::vector<std::string>> hunks(1);
  for (const std::string& line : body) {
    if (line.starts_with("@@")) {
      hunks.emplace_back();
    } else {
      hunks.back().push_back(line);
    }
  }
  for (const auto& hunk : hunks) {
    // A body that opens with "@@" leaves the first hunk empty. Without this check it would reach
    // the append branch below and could add a line feed to the file.
    if (hunk.empty()) continue;
    std::vector<std::string> oldLines, newLines;
    for (const std::string& line : hunk) {
      char c = line.empty() ? '\0' : line.front();
      if (c == '-') {
        oldLines.push_back(line.substr(1));
      } else if (c == '+') {
        newLines.push_back(line.substr(1));
      } else {
        // One leading blank is the context marker and is cut off. A line without it is taken
        // whole, and so is an empty line.
        std::string context = c == ' ' ? line.substr(1) : line;
        oldLines.push_back(context);
        newLines.push_back(std::move(context));
      }
    }
    std::string oldText = joinLines(oldLines), newText = joinLines(newLines);
    // There is nothing to search for, so the new lines go to the end, on a line of their own: "x"
    // with added "y" and "z" becomes "x\ny\nz".
    if (oldText.empty()) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += newText;
      continue;
    }
    // A plain text search, not tied to line starts, that takes the first match. A hunk meant for a
    // later occurrence must carry enough context to tell it apart.
    size_t at = text.find(oldText);
    if (at == std::string::npos) return base::Fail(base::Error("hunk does not match file contents"));
    text.replace(at, oldText.size(), newText);
  }
  return text;
}

Tool applyPatchTool(std::shared_ptr<const builtinEnv> env) {
  Json props = Json::object();
  props["patchText"] = prop("string", "The patch text in Begin/End Patch format");
  // The lambda shares ownership of env, so the raw pointer given to runPatch stays valid for as
  // long as the tool exists.
  return builtin("apply_patch",
                 "Apply a patch (Begin/End Patch grammar: Add/Update/Delete File). Atomic — a "
                 "non-matching hunk aborts with no writes.",
                 objectSchema(std::move(props), {"patchText"}),
                 [env](const Json& args, const ToolContext*) { return runPatch(env.get(), args); });
}

}  // namespace kestrix
