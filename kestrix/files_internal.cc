/*
 * Resolves paths, walks the regular files of a tree and creates parent folders. The walk starts
 * from an lstat of the root and recurses with one set of visited folders that lasts for that walk,
 * handing each file to the callback. Unreadable entries are skipped without an error.
 */
#include "kestrix/files_internal.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include "base/files.h"
#include "kestrix/builtin_env.h"

namespace kestrix::internal {
namespace {

// Folders already entered, by device and inode.
using Visited = std::set<std::pair<dev_t, ino_t>>;

// False both for a folder seen before and for one that cannot be examined; the caller skips
// either.
bool firstVisit(const std::string& dir, Visited& visited) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return visited.insert({st.st_dev, st.st_ino}).second;
}

void walkDir(const std::string& dir, Visited& visited,
             const std::function<void(std::string)>& onFile) {
  if (!firstVisit(dir, visited)) return;
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const base::DirEntry& entry : *entries) {
    // Avoids a doubled slash: root "/" and name "etc" give "/etc".
    std::string path = dir.ends_with('/') ? dir + entry.name : dir + "/" + entry.name;
    mode_t type = entry.type;
    // Zero means the listing did not report a type. Lstat then keeps a link a link, which matches
    // neither branch below.
    if (type == 0) {
      auto info = base::Lstat(path);
      if (!info) continue;
      type = info->mode & S_IFMT;
    }
    if (type == S_IFDIR) {
      if (entry.name == "node_modules" || entry.name == ".git") continue;
      walkDir(path, visited, onFile);
    } else if (type == S_IFREG) {
      onFile(std::move(path));
    }
  }
}

}  // namespace

std::optional<std::string> realPath(const std::string& p) {
  // With a null buffer, realpath allocates the result, which must be freed here.
  char* resolved = realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  free(resolved);
  return out;
}

std::string relTo(const std::string& root, const std::string& path) {
  return relativePath(root, path).value_or(path);
}

void walkFiles(const std::string& root, const std::function<void(std::string path)>& onFile) {
  auto info = base::Lstat(root);
  if (!info) return;
  if (info->IsRegular()) {
    onFile(root);
  } else if (info->IsDir()) {
    Visited visited;
    walkDir(root, visited, onFile);
  }
}

void makeParents(const std::string& path) {
  auto abs = absolutePath(path);
  if (!abs) return;
  size_t slash = abs->rfind('/');
  // A parent of "/" needs no creating. For "/a/b/c.txt" the folder made is "/a/b".
  if (slash == std::string::npos || slash == 0) return;
  (void)base::MkdirAll(abs->substr(0, slash), 0755, base::Umask::kApply);
}

}  // namespace kestrix::internal
