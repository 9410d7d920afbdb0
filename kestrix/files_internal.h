// File-system helpers shared by the library's built-in tools: resolving links, paths relative
// to a searched folder, the walk over a folder's regular files, and creating a file's parent
// folders. Not part of the library's public interface.
//
// Stateless; safe to call from any thread.
#ifndef RUVO_KESTRIX_FILES_INTERNAL_H_
#define RUVO_KESTRIX_FILES_INTERNAL_H_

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

// Calls `onFile` with the path of every regular file under `root` (or `root` itself when it is
// one), depth first, the entries of each folder in byte order of their names; each path is the
// root joined with the names below it. Symbolic links are neither listed nor followed (a root
// that is a link yields nothing), folders named "node_modules" or ".git" below the root are not
// entered, and a folder already entered (the same device and inode, as through a bind mount) is
// not entered again, so the walk always ends. What cannot be read is skipped silently.
void walkFiles(const std::string& root, const std::function<void(std::string path)>& onFile);

// Creates the missing parent folders of `path` (0755 before the creation mask). A failure is
// left for the write that follows to report.
void makeParents(const std::string& path);

}  // namespace kestrix::internal

#endif  // RUVO_KESTRIX_FILES_INTERNAL_H_
