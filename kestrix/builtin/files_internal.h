// File-system helpers shared by the library's built-in tools: resolving links, paths relative
// to a searched folder, the walk over a folder's regular files, and creating a file's parent
// folders. Not part of the library's public interface.
//
// Stateless; safe to call from any thread.
#ifndef RUVO_KESTRIX_BUILTIN_FILES_INTERNAL_H_
#define RUVO_KESTRIX_BUILTIN_FILES_INTERNAL_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Creates the missing parent folders of `path` (0755 before the creation mask). A failure is
// left for the write that follows to report.
void makeParents(const std::string& path);

}  // namespace kestrix::internal

#endif  // RUVO_KESTRIX_BUILTIN_FILES_INTERNAL_H_
