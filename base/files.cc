#include "base/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace base {

const Error kErrNotExist = Error::Sentinel("file does not exist");
const Error kErrExist = Error::Sentinel("file already exists");
const Error kErrPermission = Error::Sentinel("permission denied");
const Error kErrTooLarge = Error::Sentinel("file too large");
const Error kErrNotRegular = Error::Sentinel("not a regular file");
const Error kErrNotBeneath = Error::Sentinel("path leaves the folder");

namespace {

std::string Dir(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

// Writes all of `data`, retrying after signals and short writes. Returns 0 or the errno.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Closes `fd`; returns 0 or the errno (EINTR counts as closed, as on Linux it is).
int CloseFd(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

// Opens `path` for writing, creating it with exactly `mode` (or `mode` minus the umask) when it
// is missing. `*created` says which happened.
int OpenForWrite(const std::string& path, int flags, mode_t mode, Umask umask, bool* created) {
  for (int attempt = 0;; ++attempt) {
    // A dangling symbolic link fails both calls below forever; after a few rounds let open(2)
    // create the file it points to, as a plain O_CREAT would.
    const int excl = attempt < 3 ? O_EXCL : 0;
    int fd = ::open(path.c_str(), flags | O_CREAT | excl | O_CLOEXEC, mode);
    if (fd >= 0) {
      *created = true;
      if (umask == Umask::kIgnore && ::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = err;
        return -1;
      }
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return -1;
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
      *created = false;
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != ENOENT) return -1;
    // Removed between the two calls: try creating it again.
  }
}

// Makes the entries of folder `dir` durable (a new or renamed file). The content is in place
// already, so a folder that cannot be synced (some file systems refuse) fails nothing.
void SyncDir(const std::string& dir) {
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

FileInfo InfoFrom(std::string_view path, const struct stat& st) {
  FileInfo info;
  info.name = std::string(Base(path));
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

// Removes `path` and what lies below it; records the first failure in `*first`. With
// `make_writable`, folders get owner rwx first so that removal can go inside them.
void RemoveTree(const std::string& path, bool make_writable, std::optional<Error>* first) {
  const auto fail = [&](std::string_view op, const std::string& p, int err) {
    if (!first->has_value()) *first = PathError(op, p, err);
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) fail("lstat", path, errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("unlinkat", path, errno);
    return;
  }
  if (make_writable) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  // A folder removed meanwhile lists as missing: nothing to do below it.
  auto names = ReadDirNames(path);
  if (!names && !Is(names.error(), kErrNotExist) && !first->has_value()) *first = names.error();
  if (names) {
    for (const std::string& name : *names) RemoveTree(path + "/" + name, make_writable, first);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) fail("unlinkat", path, errno);
}

}  // namespace

Error ErrnoError(int errnum) {
  std::string text = ErrnoText(errnum);
  switch (errnum) {
    case ENOENT:
      return Wrap(kErrNotExist, std::move(text));
    case EEXIST:
    case ENOTEMPTY:
      return Wrap(kErrExist, std::move(text));
    case EACCES:
    case EPERM:
      return Wrap(kErrPermission, std::move(text));
    default:
      return Error(std::move(text));
  }
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  Error cause = ErrnoError(errnum);
  return Wrap(cause, fmt::format("{} {}: {}", op, path, cause.message()));
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode) {
  const std::string p(path);
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Fail(PathError("open", path, errno));
  }
}

namespace {

std::atomic<bool> beneath_fallback{false};

// Whether the kernel offers openat2(2), and so RESOLVE_BENEATH: probed once. Any failure means no:
// ENOSYS before Linux 5.6, EPERM (or whatever else) from a seccomp filter; the walk that stands
// in is stricter, never looser, so a wrong "no" costs nothing but the links it refuses.
bool KernelHasOpenat2() {
  static const bool has = [] {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;  // RESOLVE_BENEATH came with the call itself
    long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }();
  return has;
}

Error NotBeneath(std::string_view shown) {
  return Wrap(kErrNotBeneath, fmt::format("open {}: path leaves the folder", shown));
}

// Whether the entry `name` of the folder `dirfd` is a symbolic link.
bool IsLinkAt(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// OpenBeneath without openat2: one element at a time, following nothing.
Result<UniqueFd> OpenBeneathByWalk(int dirfd, std::string_view path, int flags, mode_t mode,
                                   std::string_view shown) {
  if (path.starts_with('/')) return Fail(NotBeneath(shown));
  std::vector<std::string> names;
  for (size_t i = 0; i < path.size();) {
    size_t slash = std::min(path.find('/', i), path.size());
    std::string_view name = path.substr(i, slash - i);
    if (name == "..") return Fail(NotBeneath(shown));
    if (!name.empty() && name != ".") names.emplace_back(name);
    i = slash + 1;
  }
  if (names.empty()) names.emplace_back(".");
  UniqueFd held;  // the folder reached so far, once below `dirfd`
  int at = dirfd;
  for (size_t i = 0; i + 1 < names.size(); i++) {
    int fd = ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if ((err == ENOTDIR || err == ELOOP) && IsLinkAt(at, names[i])) {
        return Fail(NotBeneath(shown));
      }
      return Fail(PathError("open", shown, err));
    }
    held.reset(fd);
    at = fd;
  }
  const std::string& last = names.back();
  for (;;) {
    int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // With O_PATH a link opens as itself instead of failing.
      struct stat st;
      if ((flags & O_PATH) != 0 && (flags & O_NOFOLLOW) == 0 && ::fstat(fd, &st) == 0 &&
          S_ISLNK(st.st_mode)) {
        ::close(fd);
        return Fail(NotBeneath(shown));
      }
      return UniqueFd(fd);
    }
    int err = errno;
    if (err == EINTR) continue;
    if ((flags & O_NOFOLLOW) == 0 && (err == ELOOP || err == ENOTDIR) && IsLinkAt(at, last)) {
      return Fail(NotBeneath(shown));
    }
    return Fail(PathError("open", shown, err));
  }
}

}  // namespace

bool OpenBeneathHasOpenat2() { return !beneath_fallback.load() && KernelHasOpenat2(); }

void SetOpenBeneathFallbackForTesting(bool fallback) { beneath_fallback.store(fallback); }

Result<UniqueFd> OpenBeneath(int dirfd, std::string_view path, int flags, mode_t mode,
                             std::string_view shown) {
  if (shown.empty()) shown = path;
  const std::string p = path.empty() ? std::string(".") : std::string(path);
  if (!OpenBeneathHasOpenat2()) return OpenBeneathByWalk(dirfd, p, flags, mode, shown);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere on the system raced a ".." in the path; the kernel asks to retry.
  for (int again = 0;;) {
    long fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int err = errno;
    if (err == EINTR || (err == EAGAIN && ++again < 1000)) continue;
    if (err == EXDEV) return Fail(NotBeneath(shown));
    return Fail(PathError("open", shown, err));
  }
}

Result<void> MkdirAll(std::string_view path, mode_t mode, Umask umask) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", p, ENOTDIR));
  }
  // Make the parent first.
  size_t slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(std::string_view(p).substr(0, slash), mode, umask); !parent) {
      return parent;
    }
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", p, err));
  }
  if (umask == Umask::kIgnore && ::chmod(p.c_str(), mode) != 0) {
    return Fail(PathError("chmod", p, errno));
  }
  return {};
}

Result<void> WriteFile(std::string_view path, std::string_view data, mode_t mode, Umask umask) {
  const std::string p(path);
  bool created = false;
  int fd = OpenForWrite(p, O_WRONLY | O_TRUNC, mode, umask, &created);
  if (fd < 0) return Fail(PathError("open", p, errno));
  if (int err = WriteAll(fd, data); err != 0) {
    ::close(fd);
    return Fail(PathError("write", p, err));
  }
  if (int err = CloseFd(fd); err != 0) return Fail(PathError("close", p, err));
  return {};
}

Result<void> WriteFileAtomic(std::string_view path, std::string_view data,
                             const AtomicWriteOptions& options) {
  const std::string target(path);
  const std::string dir = Dir(target);
  std::string pattern = options.temp_pattern;
  if (pattern.empty()) pattern = "." + std::string(Base(target)) + ".tmp-*";
  if (pattern.find('/') != std::string::npos) {
    return Fail(Error(fmt::format("createtemp {}: pattern contains path separator", pattern)));
  }
  std::string prefix = pattern, suffix;
  if (size_t star = pattern.find_last_of('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  const std::string dir_slash = dir == "/" ? dir : dir + "/";
  std::string tmp = dir_slash + prefix + "XXXXXX" + suffix;
  int fd = ::mkostemps(tmp.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("createtemp", dir_slash + pattern, errno));

  // From here on every failure removes the temporary file.
  const auto abandon = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, tmp, err));
  };
  if (::fchmod(fd, options.mode) != 0) return abandon("chmod", errno);
  if (int err = WriteAll(fd, data); err != 0) return abandon("write", err);
  if (::fsync(fd) != 0) return abandon("sync", errno);
  int close_err = CloseFd(fd);
  fd = -1;
  if (close_err != 0) return abandon("close", close_err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    Error cause = ErrnoError(err);
    return Fail(Wrap(cause, fmt::format("rename {} {}: {}", tmp, target, cause.message())));
  }
  // Make the rename itself durable.
  SyncDir(dir);
  return {};
}

namespace {

// What kind of file a non-regular st_mode describes.
std::string_view KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// The refusal of a file that is not a regular one: "op path: is a directory" or
// "op path: not a regular file (named pipe)", either of which Is kErrNotRegular.
Error NotRegular(std::string_view op, std::string_view path, mode_t mode) {
  if (S_ISDIR(mode)) return Wrap(kErrNotRegular, PathError(op, path, EISDIR).message());
  return Wrap(kErrNotRegular, fmt::format("{} {}: not a regular file ({})", op, path, KindOf(mode)));
}

}  // namespace

Result<void> AppendLine(std::string_view path, std::string_view line, mode_t mode, bool sync) {
  const std::string p(path);
  bool created = false;
  // Read access lets us look at the last byte; a file we may only write to is appended blind.
  // Opened without waiting, so that a FIFO put in the file's place never blocks the caller; it
  // is refused below, unwritten.
  bool readable = true;
  int fd = OpenForWrite(p, O_RDWR | O_APPEND | O_NONBLOCK, mode, Umask::kIgnore, &created);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = OpenForWrite(p, O_WRONLY | O_APPEND | O_NONBLOCK, mode, Umask::kIgnore, &created);
  }
  struct stat st;
  if (fd < 0) {
    // A FIFO without a reader refuses a write-only open with ENXIO, a folder any open for
    // writing with EISDIR.
    if ((errno == ENXIO || errno == EISDIR) && ::stat(p.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode)) {
      return Fail(NotRegular("open", p, st.st_mode));
    }
    return Fail(PathError("open", p, errno));
  }
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(NotRegular("open", p, st.st_mode));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  std::string record;
  record.reserve(line.size() + 2);
  if (!created && readable && ::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') record.push_back('\n');
  }
  record.append(line);
  record.push_back('\n');
  if (int err = WriteAll(fd, record); err != 0) {
    ::close(fd);
    return Fail(PathError("write", p, err));
  }
  if (sync && ::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("sync", p, err));
  }
  if (int err = CloseFd(fd); err != 0) return Fail(PathError("close", p, err));
  if (sync && created) SyncDir(Dir(p));
  return {};
}

namespace {

Error TooLarge(std::string_view path, size_t max_bytes) {
  return Wrap(kErrTooLarge,
              fmt::format("read {}: file too large (more than {} bytes)", path, max_bytes));
}

// The rest of the open file `fd` (whose status is `st`), at most `max_bytes` of it.
Result<std::string> ReadAll(int fd, const struct stat& st, std::string_view path,
                            std::optional<size_t> max_bytes) {
  std::string out;
  if (st.st_size > 0) {
    size_t hint = static_cast<size_t>(st.st_size);
    if (max_bytes && hint > *max_bytes) hint = *max_bytes;
    out.reserve(hint + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (max_bytes && out.size() > *max_bytes) return Fail(TooLarge(path, *max_bytes));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(std::string_view path, std::optional<size_t> max_bytes) {
  auto file = OpenFile(path, O_RDONLY);
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) st.st_size = 0;
  return ReadAll(file->get(), st, path, max_bytes);
}

namespace {

// The status of the open file `fd`, which must be a regular file; the errors name `path`.
Result<struct stat> StatRegular(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular("read", path, st.st_mode));
  return st;
}

// Reads the regular file open as `fd`, whose status is `st`, up to `max_bytes`.
Result<std::string> ReadRegular(int fd, const struct stat& st, std::string_view path,
                                size_t max_bytes) {
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Fail(TooLarge(path, max_bytes));
  }
  return ReadAll(fd, st, path, max_bytes);
}

}  // namespace

Result<UniqueFd> OpenRegularFile(std::string_view path, struct stat* info) {
  // Non-blocking, so that opening a FIFO never waits for a writer; a regular file ignores it.
  auto file = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!file) return Fail(file.error());
  auto st = StatRegular(file->get(), path);
  if (!st) return Fail(st.error());
  if (info != nullptr) *info = *st;
  return std::move(*file);
}

Result<std::string> ReadRegularFile(std::string_view path, size_t max_bytes) {
  struct stat st {};
  auto file = OpenRegularFile(path, &st);
  if (!file) return Fail(file.error());
  return ReadRegular(file->get(), st, path, max_bytes);
}

Result<std::string> ReadRegularFd(int fd, std::string_view path, size_t max_bytes) {
  auto st = StatRegular(fd, path);
  if (!st) return Fail(st.error());
  return ReadRegular(fd, *st, path, max_bytes);
}

Result<void> WriteFd(int fd, std::string_view data, std::string_view path) {
  if (int err = WriteAll(fd, data); err != 0) return Fail(PathError("write", path, err));
  return {};
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

Result<FileInfo> Stat(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", p, errno));
  return InfoFrom(p, st);
}

Result<FileInfo> Lstat(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Fail(PathError("lstat", p, errno));
  return InfoFrom(p, st);
}

bool Exists(std::string_view path) {
  const std::string p(path);
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Result<void> RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  std::optional<Error> first;
  RemoveTree(std::string(path), false, &first);
  if (first) return Fail(*first);
  return {};
}

namespace {

// The entries of the folder open as `own`, which this takes over and closes.
Result<std::vector<DirEntry>> ListDir(int own, std::string_view path) {
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int err = errno;
    ::close(own);
    return Fail(PathError("open", path, err));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir(3) returns null both at the end and on failure; only a failure sets errno.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return Fail(PathError("readdirent", path, err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::string(name), static_cast<mode_t>(DTTOIF(entry->d_type))});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  auto fd = OpenFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  return ListDir(fd->release(), path);
}

Result<std::vector<DirEntry>> ReadDirFd(int fd, std::string_view path) {
  // The listing reads through a descriptor of its own, opened afresh (an O_PATH one cannot be
  // read), so the caller's stays open and untouched.
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return Fail(PathError("open", path, errno));
  return ListDir(own, path);
}

Result<std::vector<std::string>> ReadDirNames(std::string_view path) {
  auto entries = ReadDir(path);
  if (!entries) return Fail(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  if (rooted) out.push_back('/');
  // out[0, dotdot) is never taken back by a "..": the root, or leading ".." elements.
  size_t dotdot = out.size();
  size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (path[r] == '/') {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;  // "."
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;  // "..": drop the last element, or keep it when there is none to drop
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view elem : elems) {
    if (elem.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(elem);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

Result<std::string> HomeDir() {
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail(Error("$HOME is not defined"));
}

Result<std::string> ExpandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = HomeDir();
  if (!home) return home;
  return *home + std::string(path.substr(1));
}

TempDir::TempDir(std::string_view prefix) {
  std::string root = "/tmp";
  if (const char* tmp = ::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') root = tmp;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string tmpl = root + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", tmpl.c_str(), ErrnoText(errno).c_str());
    std::abort();
  }
  ::chmod(tmpl.c_str(), 0700);  // whatever the file-creation mask took away
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::optional<Error> ignored;
  RemoveTree(path_, true, &ignored);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace base
