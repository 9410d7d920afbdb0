// File-system helpers shared by the library's built-in tools: resolving links, paths relative
// to a searched folder, the walk over a folder's regular files, creating a file's parent
// folders, and opening, reading and writing a toolPath inside its base folder. Not part of the
// library's public interface.
//
// Stateless; safe to call from any thread.
#ifndef RUVO_KESTRIX_BUILTIN_FILES_INTERNAL_H_
#define RUVO_KESTRIX_BUILTIN_FILES_INTERNAL_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "kestrix/builtin/builtin_env.h"

namespace kestrix::internal {

// The absolute path of `p` with every symbolic link, "." and ".." resolved (realpath(3)), or
// nullopt when some element does not exist or cannot be searched.
std::optional<std::string> realPath(const std::string& p);

// `path` relative to `root` by lexical processing ("." for the root itself), or `path` itself
// when no relative form exists (one absolute and the other not).
std::string relTo(const std::string& root, const std::string& path);

// What a folder walk makes of symbolic links.
enum class Links {
  // Neither listed nor followed; a root that is itself a link yields nothing.
  kSkip,
  // Taken for what they point to, the root included: a link to a regular file is listed, a link
  // to a folder entered. A link whose target cannot be read is passed over.
  kFollow,
};

// Calls `onFile` with the path of every regular file under `root` (or `root` itself, as given,
// when it is one), depth first, the entries of each folder in byte order of their names. Each
// path is the root joined with the names below it, cleaned as base::JoinPath cleans. Folders
// named "node_modules" or ".git" below the root are not entered. A folder is marked when its
// parent is listed and is not entered through a second path (the same device and inode, as
// through a folder link or a bind mount), so the walk always ends; the root itself is not
// marked, so a way back to it enters it once more and its files show again under that path.
// What cannot be read is skipped silently. Iterative: no depth limit and no deep recursion.
void walkFiles(const std::string& root, const std::function<void(std::string path)>& onFile,
               Links links = Links::kSkip);

// The same walk from a path resolved for a tool: with confinement on, the root and every folder
// below it are opened with base::OpenBeneath from the base folder, never by name, and no link is
// followed (Links::kSkip), so a folder swapped for a link while the walk runs is skipped, not
// entered. A file handed to `onFile` must be opened the same way (openTool of
// root.child(relative path)), since it too may be swapped before it is opened.
void walkFiles(const toolPath& root, const std::function<void(std::string path)>& onFile);

// Creates the missing parent folders of `path` (0755 before the creation mask). A failure is
// left for the write that follows to report.
void makeParents(const std::string& path);
// The same for a tool's path: with confinement on each missing folder is made with mkdirat(2)
// in its parent, opened with base::OpenBeneath, so none is made outside the base folder.
void makeParents(const toolPath& path);

// Opens `p` with open(2) `flags` and `mode`: by name without confinement, else with
// base::OpenBeneath below the base folder. Errors name p.path ("open <path>: ..."); a way out of
// the base folder fails with "%s resolves outside baseDir %s" (the path as given, the base
// folder as configured).
base::Result<base::UniqueFd> openTool(const toolPath& p, int flags, mode_t mode = 0);

// The whole content of the regular file at `p`, as base::ReadRegularFile reads it (no FIFO or
// device; at most kMaxToolFileBytes), opened with openTool.
base::Result<std::string> readToolFile(const toolPath& p);

// Writes `data` to the file at `p`, opened with openTool: a new file is made with 0644 before
// the creation mask; an existing one is emptied first and keeps its mode. Anything but a regular
// file (a FIFO, a device) is refused with "<path> is not a regular file" before it is written,
// a folder fails with "open <path>: is a directory".
base::Result<void> writeToolFile(const toolPath& p, std::string_view data);

// Removes the file or empty folder at `p`, as remove(3) does: by name without confinement, else
// with unlinkat(2) in its folder opened with base::OpenBeneath. Fails with "remove <path>: ...",
// or with openTool's refusal.
base::Result<void> removeToolFile(const toolPath& p);

}  // namespace kestrix::internal

#endif  // RUVO_KESTRIX_BUILTIN_FILES_INTERNAL_H_
