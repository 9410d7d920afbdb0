#include "kestrix/builtin/files_internal.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include "base/files.h"
#include "kestrix/builtin/builtin_env.h"

namespace kestrix::internal {
namespace {

// Folders already marked, by device and inode.
using Visited = std::set<std::pair<dev_t, ino_t>>;

// One listed folder on the walk's stack: its entries that are still to be handled.
struct Frame {
  struct Item {
    std::string path;
    bool folder;
  };
  std::vector<Item> items;
  size_t next = 0;
};

// `name` joined onto the clean path `dir` the way base::JoinPath joins ("." adds nothing).
std::string joinName(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

// The status of `path` as the walk sees it: the link itself or what it points to.
bool statFor(const std::string& path, Links links, struct stat* st) {
  return (links == Links::kFollow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st)) == 0;
}

// The entries of the folder `dir` that the walk visits: regular files, and folders not marked
// yet (which are marked now). Nothing when the folder cannot be listed.
Frame listFolder(const std::string& dir, Links links, Visited& visited) {
  Frame frame;
  auto entries = base::ReadDir(dir);
  if (!entries) return frame;
  frame.items.reserve(entries->size());
  for (const base::DirEntry& entry : *entries) {
    std::string path = joinName(dir, entry.name);
    mode_t type = entry.type;
    if (type == S_IFREG) {
      frame.items.push_back({std::move(path), false});
      continue;
    }
    if (type != 0 && type != S_IFDIR && (type != S_IFLNK || links == Links::kSkip)) continue;
    struct stat st {};
    if (!statFor(path, links, &st)) continue;
    if (S_ISREG(st.st_mode)) {
      frame.items.push_back({std::move(path), false});
    } else if (S_ISDIR(st.st_mode)) {
      if (entry.name == "node_modules" || entry.name == ".git") continue;
      if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
      frame.items.push_back({std::move(path), true});
    }
  }
  return frame;
}

}  // namespace

std::optional<std::string> realPath(const std::string& p) {
  char* resolved = realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  free(resolved);
  return out;
}

std::string relTo(const std::string& root, const std::string& path) {
  return relativePath(root, path).value_or(path);
}

void walkFiles(const std::string& root, const std::function<void(std::string path)>& onFile,
               Links links) {
  struct stat st {};
  if (!statFor(root, links, &st)) return;
  if (S_ISREG(st.st_mode)) {
    onFile(root);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  Visited visited;
  std::vector<Frame> stack;
  stack.push_back(listFolder(base::CleanPath(root), links, visited));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    Frame::Item& item = top.items[top.next++];
    if (item.folder) {
      Frame below = listFolder(item.path, links, visited);  // `top` is invalid after the push
      stack.push_back(std::move(below));
    } else {
      onFile(std::move(item.path));
    }
  }
}

void makeParents(const std::string& path) {
  auto abs = absolutePath(path);
  if (!abs) return;
  size_t slash = abs->rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  (void)base::MkdirAll(abs->substr(0, slash), 0755, base::Umask::kApply);
}

}  // namespace kestrix::internal
