#include "kestrix/builtin/files_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
    std::string rel;  // below the root ("." for the root)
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

// How one walk reaches its folders: by name, or below a tool's root with base::OpenBeneath.
struct Walk {
  Links links;
  const toolPath* root = nullptr;  // set: confined, every open goes through it

  // The folder at `path` (`rel` below the root), opened for listing; nothing when it cannot be
  // opened or is no folder (a link, with Links::kSkip).
  std::optional<base::UniqueFd> openFolder(const std::string& path, const std::string& rel) const {
    const int flags = O_RDONLY | O_DIRECTORY | (links == Links::kSkip ? O_NOFOLLOW : 0);
    auto fd = root != nullptr ? openTool(root->child(rel), flags) : base::OpenFile(path, flags);
    if (!fd) return std::nullopt;
    return std::move(*fd);
  }
};

// The entries of the folder `dir` that the walk visits: regular files, and folders not marked
// yet (which are marked now). Nothing when the folder cannot be listed. Entries are looked at
// through the folder's descriptor, not by name.
Frame listFolder(const Walk& walk, const std::string& dir, const std::string& rel,
                 Visited& visited) {
  Frame frame;
  auto fd = walk.openFolder(dir, rel);
  if (!fd) return frame;
  auto entries = base::ReadDirFd(fd->get(), dir);
  if (!entries) return frame;
  frame.items.reserve(entries->size());
  for (const base::DirEntry& entry : *entries) {
    std::string path = joinName(dir, entry.name);
    std::string below = joinName(rel, entry.name);
    mode_t type = entry.type;
    if (type == S_IFREG) {
      frame.items.push_back({std::move(path), std::move(below), false});
      continue;
    }
    if (type != 0 && type != S_IFDIR && (type != S_IFLNK || walk.links == Links::kSkip)) continue;
    struct stat st {};
    const int follow = walk.links == Links::kFollow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(fd->get(), entry.name.c_str(), &st, follow) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      frame.items.push_back({std::move(path), std::move(below), false});
    } else if (S_ISDIR(st.st_mode)) {
      if (entry.name == "node_modules" || entry.name == ".git") continue;
      if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
      frame.items.push_back({std::move(path), std::move(below), true});
    }
  }
  return frame;
}

// The walk from the root `root`, whose status is `st`.
void walkFrom(const Walk& walk, const std::string& root, const struct stat& st,
              const std::function<void(std::string path)>& onFile) {
  if (S_ISREG(st.st_mode)) {
    onFile(root);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  Visited visited;
  std::vector<Frame> stack;
  stack.push_back(listFolder(walk, base::CleanPath(root), ".", visited));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    Frame::Item& item = top.items[top.next++];
    if (item.folder) {
      // `top` is invalid after the push.
      Frame below = listFolder(walk, item.path, item.rel, visited);
      stack.push_back(std::move(below));
    } else {
      onFile(std::move(item.path));
    }
  }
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
  if ((links == Links::kFollow ? ::stat(root.c_str(), &st) : ::lstat(root.c_str(), &st)) != 0) {
    return;
  }
  walkFrom(Walk{links}, root, st, onFile);
}

void walkFiles(const toolPath& root, const std::function<void(std::string path)>& onFile) {
  if (!root.base) {
    walkFiles(root.path, onFile, Links::kSkip);
    return;
  }
  struct stat st {};
  auto fd = openTool(root, O_PATH | O_NOFOLLOW);
  if (!fd || ::fstat(fd->get(), &st) != 0) return;
  walkFrom(Walk{Links::kSkip, &root}, root.path, st, onFile);
}

void makeParents(const std::string& path) {
  auto abs = absolutePath(path);
  if (!abs) return;
  size_t slash = abs->rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  (void)base::MkdirAll(abs->substr(0, slash), 0755, base::Umask::kApply);
}

void makeParents(const toolPath& path) {
  if (!path.base) {
    makeParents(path.path);
    return;
  }
  size_t slash = path.below.rfind('/');
  if (slash == std::string::npos) return;  // directly in the base folder
  const std::string parent = path.below.substr(0, slash);
  int at = path.base->get();
  base::UniqueFd held;
  for (size_t i = 0; i <= parent.size();) {
    size_t end = std::min(parent.find('/', i), parent.size());
    const std::string name = parent.substr(i, end - i);
    const std::string upTo = parent.substr(0, end);
    i = end + 1;
    if (name.empty() || name == ".") continue;
    const int flags = O_PATH | O_DIRECTORY;
    auto next = base::OpenBeneath(path.base->get(), upTo, flags);
    if (!next && base::Is(next.error(), base::kErrNotExist)) {
      // mkdirat(2) follows no link in the name it makes: the folder lands in `at`, inside.
      if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) return;
      next = base::OpenBeneath(path.base->get(), upTo, flags);
    }
    if (!next) return;
    held = std::move(*next);
    at = held.get();
  }
}

base::Result<base::UniqueFd> openTool(const toolPath& p, int flags, mode_t mode) {
  if (!p.base) return base::OpenFile(p.path, flags, mode);
  auto fd = base::OpenBeneath(p.base->get(), p.below, flags, mode, p.path);
  if (!fd && base::Is(fd.error(), base::kErrNotBeneath)) {
    return base::Fail(base::Errorf("{} resolves outside baseDir {}", p.given, p.baseDir));
  }
  return fd;
}

base::Result<std::string> readToolFile(const toolPath& p) {
  // Non-blocking, so that opening a FIFO never waits for a writer.
  auto fd = openTool(p, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  return base::ReadRegularFd(fd->get(), p.path, kMaxToolFileBytes);
}

base::Result<void> writeToolFile(const toolPath& p, std::string_view data) {
  auto notRegular = [&p] { return base::Fail(base::Error(p.path + " is not a regular file")); };
  struct stat st {};
  // Opening a FIFO or a device for writing can wait for ever or set it going: only files and
  // folders (which fail below) are opened for writing.
  if (auto there = openTool(p, O_PATH); there && ::fstat(there->get(), &st) == 0 &&
                                        !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return notRegular();
  }
  auto fd = openTool(p, O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
  if (!fd) return base::Fail(fd.error());
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", p.path, errno));
  if (!S_ISREG(st.st_mode)) return notRegular();  // swapped in since the look above
  if (::ftruncate(fd->get(), 0) != 0) return base::Fail(base::PathError("truncate", p.path, errno));
  if (auto written = base::WriteFd(fd->get(), data, p.path); !written) return written;
  if (::close(fd->release()) != 0 && errno != EINTR) {
    return base::Fail(base::PathError("close", p.path, errno));
  }
  return {};
}

base::Result<void> removeToolFile(const toolPath& p) {
  if (!p.base) {
    if (std::remove(p.path.c_str()) != 0) return base::Fail(base::PathError("remove", p.path, errno));
    return {};
  }
  const size_t slash = p.below.rfind('/');
  const std::string name = slash == std::string::npos ? p.below : p.below.substr(slash + 1);
  toolPath parent = p;
  parent.below = slash == std::string::npos ? "." : p.below.substr(0, slash);
  auto folder = openTool(parent, O_PATH | O_DIRECTORY);
  if (!folder) return base::Fail(folder.error());
  if (::unlinkat(folder->get(), name.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == EISDIR && ::unlinkat(folder->get(), name.c_str(), AT_REMOVEDIR) == 0) return {};
  if (err == EISDIR) err = errno;
  return base::Fail(base::PathError("remove", p.path, err));
}

}  // namespace kestrix::internal
