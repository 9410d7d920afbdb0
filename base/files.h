// Files and folders as the service keeps them: folders 0700 and files 0600 whatever the
// process's file-creation mask, atomic replacement, append-only line files, whole-file reads,
// and errors with the platform's texts ("open /x: no such file or directory").
//
// Every descriptor opened here is close-on-exec. The functions keep no shared state and are safe
// to call from any thread; two writers of one file must still agree on their own locking.
#ifndef RUVO_BASE_FILES_H_
#define RUVO_BASE_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Identity errors found along the cause chain of file errors (test with base::Is).
extern const Error kErrNotExist;    // "file does not exist": ENOENT
extern const Error kErrExist;       // "file already exists": EEXIST, ENOTEMPTY
extern const Error kErrPermission;  // "permission denied": EACCES, EPERM
extern const Error kErrTooLarge;    // "file too large": ReadFile's size cap was exceeded
extern const Error kErrNotRegular;  // "not a regular file": a FIFO, device, socket or folder was refused
extern const Error kErrNotBeneath;  // "path leaves the folder": OpenBeneath refused a way out

// An error whose text is ErrnoText(errnum) (base/error.h) and whose chain holds the matching identity above.
Error ErrnoError(int errnum);
// "op path: text" (for example "open /x: no such file or directory") wrapping ErrnoError.
Error PathError(std::string_view op, std::string_view path, int errnum);

// Owns one file descriptor and closes it when destroyed. Movable, not copyable; not for sharing
// between threads without a lock.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor (-1 when none).
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (errors ignored) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` with open(2) `flags` (O_CLOEXEC is always added) and, when the call creates the
// file, `mode` (minus the file-creation mask). Fails with "open <path>: <text>".
Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode = 0600);

// Opens `path` below the folder open as `dirfd` (O_PATH is enough) so that the whole resolution
// stays inside it, also while others rename and relink entries meanwhile: "..", absolute paths
// and symbolic links that would leave the folder fail with an error that Is kErrNotBeneath
// ("open <path>: path leaves the folder"). With openat(2) `flags` (O_CLOEXEC is always added)
// and `mode` for a file the call creates (minus the file-creation mask). Errors name `shown`
// when given (the whole path the caller knows the file by), else `path`.
// Uses openat2(2) with RESOLVE_BENEATH where the kernel has it (Linux 5.6 on): a relative link
// that stays below the folder is followed. Where it is missing (an older kernel, or a seccomp
// filter refusing it) the path is walked one element at a time without following anything, so
// the promise holds there too, more strictly: every symbolic link met and every ".." fail as
// leaving the folder.
Result<UniqueFd> OpenBeneath(int dirfd, std::string_view path, int flags, mode_t mode = 0,
                             std::string_view shown = {});
// Whether OpenBeneath uses openat2(2) here. Tests may make it walk as without (`fallback`).
bool OpenBeneathHasOpenat2();
void SetOpenBeneathFallbackForTesting(bool fallback);

// Whether a newly created file or folder gets exactly the mode asked for (kIgnore: the
// process's file-creation mask is overridden) or the mode minus that mask (kApply, as open(2)
// and mkdir(2) do by themselves).
enum class Umask { kIgnore, kApply };

// Creates the folder `path` and its missing parents with `mode`. Folders that exist keep their
// mode. Succeeds when `path` is a folder already; fails with "mkdir <path>: not a directory"
// when it or a parent is something else, or with the failing mkdir's error.
Result<void> MkdirAll(std::string_view path, mode_t mode = 0700, Umask umask = Umask::kIgnore);

// Writes `data` to `path`, creating the file with `mode` or truncating the file that is there
// (which keeps its mode). Errors: "open <path>: ...", "write <path>: ...", "close <path>: ...".
Result<void> WriteFile(std::string_view path, std::string_view data, mode_t mode = 0600,
                       Umask umask = Umask::kIgnore);

struct AtomicWriteOptions {
  // The mode of the new file (exactly; the creation mask does not apply).
  mode_t mode = 0600;
  // The temporary file's name in the target's folder: the last "*" is replaced by a random part
  // (appended when there is no "*"). Empty: "." + the target's name + ".tmp-*".
  std::string temp_pattern;
};

// Replaces `path` by a file holding `data`, so that readers see the old or the new content,
// never a mix: writes a temporary file in the same folder, syncs it, renames it over `path`,
// then syncs the folder. On failure the target is untouched and the temporary file removed.
// Errors: "createtemp <dir>/<pattern>: ...", "write <tmp>: ...", "sync <tmp>: ...",
// "close <tmp>: ...", "rename <tmp> <path>: ...".
Result<void> WriteFileAtomic(std::string_view path, std::string_view data,
                             const AtomicWriteOptions& options = {});

// Appends `line` and a newline to `path` in one write, creating the file with `mode` (exactly)
// when missing. When the file's last byte is not a newline (an earlier write was cut short), a
// newline goes first, so records never run into each other. `line` should hold no newline.
// Only a regular file is written to: anything else in its place is left alone, unwritten and
// without waiting on it, with "open <path>: not a regular file (named pipe)" (or "character
// device", ..., or "open <path>: is a directory"), which Is kErrNotRegular.
// With `sync`, the line is on the disk when this returns (fdatasync; a file just created also
// gets its folder synced); a failed sync fails with "sync <path>: ...".
Result<void> AppendLine(std::string_view path, std::string_view line, mode_t mode = 0600,
                        bool sync = false);

// The whole content of `path`. With `max_bytes`, a longer file fails with
// "read <path>: file too large (more than N bytes)", which Is kErrTooLarge.
Result<std::string> ReadFile(std::string_view path, std::optional<size_t> max_bytes = std::nullopt);

// The whole content of the regular file `path` (a link is followed), for files that anyone may
// have put there: the data home's settings, definitions and models, user folders. The file is
// opened without waiting (a FIFO never blocks the caller) and refused unless it is a regular
// file: "read <path>: not a regular file (named pipe)" (or "character device", "socket", ...)
// or "read <path>: is a directory", which Is kErrNotRegular. A file of more than `max_bytes`
// fails as ReadFile's cap does, before anything is read when its size says so.
Result<std::string> ReadRegularFile(std::string_view path, size_t max_bytes);

// ReadRegularFile's checks and read for a file opened already (for reading, best without
// waiting: O_NONBLOCK); the errors name `path`. The descriptor stays open.
Result<std::string> ReadRegularFd(int fd, std::string_view path, size_t max_bytes);

// Writes all of `data` at the descriptor's position, past signals and short writes; fails with
// "write <path>: ...".
Result<void> WriteFd(int fd, std::string_view data, std::string_view path);

// Opens the regular file `path` (a link is followed) for reading, as ReadRegularFile does, for
// callers that read it piece by piece: without waiting, and refusing anything else with
// ReadRegularFile's errors. With `info`, the file's status is stored there.
Result<UniqueFd> OpenRegularFile(std::string_view path, struct stat* info = nullptr);

// What stat(2) says of a path.
struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  std::chrono::system_clock::time_point mod_time;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  mode_t Perm() const { return mode & 07777; }
};

// The file's status, following symbolic links (Stat) or not (Lstat). Fails with
// "stat <path>: ..." or "lstat <path>: ..."; a missing file Is kErrNotExist.
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);

// True when stat(2) of `path` succeeds.
bool Exists(std::string_view path);

// Removes `path` and everything below it. A missing path is success. Keeps going past failures
// and returns the first ("unlinkat <path>: ...").
Result<void> RemoveAll(std::string_view path);

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  // The entry's file type bits (S_IFDIR, S_IFREG, S_IFLNK, ...) as the listing reports them, the
  // link itself for a link; 0 when the file system does not say (ask Lstat).
  mode_t type = 0;
};

// The entries of folder `path` without "." and "..", sorted by name (byte order). Fails with
// "open <path>: ..." (a missing folder Is kErrNotExist; a file gives "not a directory") or, when
// reading the listing fails part way, "readdirent <path>: ...".
Result<std::vector<DirEntry>> ReadDir(std::string_view path);
// ReadDir for the folder open as `fd` (for reading, or O_PATH); the descriptor stays open and its
// position is not used. Errors name `path` ("open <path>: ..." when `fd` is no folder).
Result<std::vector<DirEntry>> ReadDirFd(int fd, std::string_view path);
// The names of ReadDir's entries, in the same order and with the same errors.
Result<std::vector<std::string>> ReadDirNames(std::string_view path);

// The shortest path naming the same file by lexical processing alone: repeated slashes become
// one, "." elements go, ".." elements go with the element before them (a ".." right after the
// root goes alone; leading ".." of a relative path stay), trailing slashes go except for "/".
// Nothing left gives ".". Links are not looked at: "a/link/.." becomes "a".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and then cleaned by CleanPath; "" when every element
// is empty. JoinPath({"a", "", "../b"}) is "b"; JoinPath({"/x", "y/"}) is "/x/y".
std::string JoinPath(std::initializer_list<std::string_view> elems);

// The user's home folder: HOME when set and not empty, else the password database's entry for
// the user. Fails with "$HOME is not defined" when neither gives one.
Result<std::string> HomeDir();

// `path` with a leading "~" (alone or followed by "/") replaced by the home folder; any other
// path unchanged. Fails only when the path needs the home folder and HomeDir fails.
Result<std::string> ExpandHome(std::string_view path);

// A new empty folder (mode 0700) under $TMPDIR (else /tmp), removed with its content when the
// object is destroyed, even where tests took away write permission. For tests. Movable.
// Creation failing aborts the process with a message: nothing useful can run without it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ruvo-");
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace base

#endif  // RUVO_BASE_FILES_H_
