/*
 * Exercises the base file helpers against a real file system: each test that touches disk works in
 * its own TempDir and checks modes, bytes, leftover entries and exact error texts. PermOf and
 * Names use raw system calls, so they judge results independently, while Slurp goes through
 * ReadFile and therefore relies on it. Several tests change state that belongs to the whole
 * process: the umask, HOME, the working folder, the file-size limit, a signal action and the
 * OpenBeneath fallback switch. That state has to be put back before the next test runs, either by
 * a scoped object or by an explicit call. Failures come back as values, so a test first asserts
 * has_value() and only then reads the value or the error.
 */
#include "base/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets the process's file-creation mask for one scope.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, so one call both installs the new mask and saves the old
  // one. The mask belongs to the process, so it also affects files that other threads create
  // meanwhile.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Sets an environment variable for one scope, or removes it when value is null, and restores the
// earlier state at the end. The environment is shared by the process, so scopes for the same name
// must nest.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The text is copied because the pointer from getenv may stop being valid once setenv or
    // unsetenv changes the variable.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Held as a bare pointer and used again in the destructor, so the name must outlive this object;
  // a string literal does.
  const char* name_;
  // No value means the variable was not set at all, which differs from being set to an empty text:
  // the first is restored with unsetenv, the second with setenv.
  std::optional<std::string> old_;
};

// Uses lstat, so a symlink reports its own mode rather than its target's. The mask 07777 drops the
// file-type bits and keeps the permission bits together with setuid, setgid and sticky.
mode_t PermOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists a folder without the helpers under test. Dot files are included, so a forgotten temporary
// file such as ".config.json.tmp-..." shows up in the result.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr);
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir gives no particular order; sorting lets callers compare with ElementsAre, which is
  // sensitive to order.
  std::sort(names.begin(), names.end());
  return names;
}

// A failed read is recorded as a test failure but does not stop the caller, which goes on with the
// fallback text.
std::string Slurp(const std::string& path) {
  auto data = ReadFile(path);
  EXPECT_TRUE(data.has_value()) << path;
  return data.value_or("");
}

// Reads Linux's /proc. The listing itself holds a descriptor open on that folder and counts it
// too, so the number is only meaningful when compared with another call's result.
int CountOpenFds() { return static_cast<int>(Names("/proc/self/fd").size()); }

TEST(FilesTest, ModesDoNotDependOnUmask) {
  // Only the last mask would show up in the results if it were applied: 0700 & ~0277 is 0500 and
  // 0600 & ~0277 is 0400, whereas 022 and 077 take nothing from 0700 or 0600. An intermediate
  // folder left at 0500 would also stop an ordinary user from creating the next level in it.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // Declared before the mask object, so the folder is created under the surrounding mask and
    // removed after that mask is back.
    TempDir tmp;
    ScopedUmask scoped(mask);
    const std::string deep = tmp.Join("a/b/c");
    ASSERT_TRUE(MkdirAll(deep).has_value());
    // Each level that MkdirAll had to create is checked, not just the last one.
    for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(PermOf(tmp.Join(dir)), 0700u) << dir;

    const std::string file = deep + "/token";
    ASSERT_TRUE(WriteFile(file, "abc\n").has_value());
    EXPECT_EQ(PermOf(file), 0600u);
    EXPECT_EQ(Slurp(file), "abc\n");

    const std::string line_file = deep + "/qa.jsonl";
    ASSERT_TRUE(AppendLine(line_file, "{}").has_value());
    EXPECT_EQ(PermOf(line_file), 0600u);

    const std::string config = deep + "/config.json";
    ASSERT_TRUE(WriteFileAtomic(config, "{}\n").has_value());
    EXPECT_EQ(PermOf(config), 0600u);
  }
}

TEST(FilesTest, UmaskApplyLeavesTheMaskInPlace) {
  TempDir tmp;
  ScopedUmask scoped(077);
  // With Umask::kApply the requested mode is reduced as in a plain mkdir or open: 0755 & ~077
  // gives 0700 here, and 0644 & ~077 gives 0600 for the file below.
  ASSERT_TRUE(MkdirAll(tmp.Join("x/y"), 0755, Umask::kApply).has_value());
  EXPECT_EQ(PermOf(tmp.Join("x")), 0700u);
  ASSERT_TRUE(WriteFile(tmp.Join("x/y/f"), "", 0644, Umask::kApply).has_value());
  EXPECT_EQ(PermOf(tmp.Join("x/y/f")), 0600u);
}

TEST(FilesTest, ExistingFoldersAndFilesKeepTheirModes) {
  TempDir tmp;
  ScopedUmask scoped(022);
  // Made with the raw call, so it exists beforehand with 0755 & ~022 = 0755. MkdirAll must then
  // leave it alone and give its own default, 0700, only to the "notes" level it adds.
  ASSERT_EQ(::mkdir(tmp.Join("home").c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(tmp.Join("home/notes")).has_value());
  EXPECT_EQ(PermOf(tmp.Join("home")), 0755u);
  EXPECT_EQ(PermOf(tmp.Join("home/notes")), 0700u);
  ASSERT_TRUE(MkdirAll(tmp.Join("home/notes/")).has_value());  // already there

  const std::string note = tmp.Join("home/notes/n.md");
  // Under mask 022 the file starts out as 0644. The second write asks for the default mode, which
  // applies on creation only, so 0644 has to survive.
  ASSERT_TRUE(WriteFile(note, "long first version", 0644, Umask::kApply).has_value());
  ASSERT_TRUE(WriteFile(note, "second").has_value());
  EXPECT_EQ(PermOf(note), 0644u);
  EXPECT_EQ(Slurp(note), "second");  // truncated, not overwritten in part
}

TEST(FilesTest, MkdirAllThroughAFileFails) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.Join("file"), "x").has_value());
  auto got = MkdirAll(tmp.Join("file/sub"));
  ASSERT_FALSE(got.has_value());
  // The error names the element that blocked the way, "file", and not the full path "file/sub"
  // that was asked for.
  EXPECT_EQ(got.error().message(), "mkdir " + tmp.Join("file") + ": not a directory");
  // An existing last element counts as success only if it is a folder; a regular file there gives
  // the same error as one in the middle of the path.
  got = MkdirAll(tmp.Join("file"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "mkdir " + tmp.Join("file") + ": not a directory");
}

TEST(FilesTest, AtomicReplace) {
  TempDir tmp;
  const std::string config = tmp.Join("config.json");
  ASSERT_TRUE(WriteFile(config, "old\n", 0644, Umask::kApply).has_value());
  AtomicWriteOptions options;
  options.temp_pattern = ".config-*.json";
  ASSERT_TRUE(WriteFileAtomic(config, "new\n", options).has_value());
  EXPECT_EQ(Slurp(config), "new\n");
  // Unlike WriteFile, which keeps the mode of an existing file, the atomic write puts a new file
  // in its place, so the old 0644 gives way to the default 0600.
  EXPECT_EQ(PermOf(config), 0600u);
  // The temporary file made from the pattern has been renamed over the target, so no second entry
  // remains.
  EXPECT_THAT(Names(tmp.path()), ElementsAre("config.json"));

  // A new file in the working folder (a path without a folder part), with its own mode.
  char cwd[4096];
  // The working folder is process-wide, so its path is saved before the change.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  AtomicWriteOptions page_options;
  page_options.mode = 0640;
  auto page = WriteFileAtomic("page.md", "# page\n", page_options);
  // Going back comes before the check of the write's result: a failed ASSERT returns from the test
  // at once and would leave the process inside a folder that TempDir is about to remove.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(PermOf(tmp.Join("page.md")), 0640u);
  EXPECT_THAT(Names(tmp.path()), ElementsAre("config.json", "page.md"));

  AtomicWriteOptions bad_options;
  // The pattern is a file name, not a path; a slash in it is rejected when the temporary file is
  // to be created, and the error quotes the pattern as given.
  bad_options.temp_pattern = "a/b*";
  auto bad = WriteFileAtomic(config, "x", bad_options);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "createtemp a/b*: pattern contains path separator");
}

// A write that fails half-way (the file-size limit stands in for a full disk) leaves the old
// file as it was and no temporary file behind.
TEST(FilesTest, AtomicReplaceFailedWriteLeavesNothingBehind) {
  TempDir tmp;
  const std::string config = tmp.Join("config.json");
  ASSERT_TRUE(WriteFile(config, "old content\n").has_value());

  struct sigaction ignore {
  }, old_action{};
  // Going over the file-size limit raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored, the write fails with EFBIG instead, and the helper can report it. This has to
  // be in place before the limit is lowered.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit drops; the hard limit stays, so an unprivileged process may raise the soft
  // one again. With 4096 bytes to write and a limit of 16, the data can never be written in full.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto got = WriteFileAtomic(config, std::string(4096, 'x'));
  // The limit goes back before the signal action, so the default action is never active under the
  // small limit. Both are restored before the result is checked, since the limit would also hit
  // test output that goes to a file.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  ASSERT_FALSE(got.has_value());
  // The failing path is that of the temporary file, which lies beside the target and is named
  // after it by the default pattern: "config.json" gives ".config.json.tmp-" plus a generated
  // part.
  EXPECT_THAT(got.error().message(), StartsWith("write " + tmp.Join(".config.json.tmp-")));
  EXPECT_THAT(got.error().message(), HasSubstr(": file too large"));
  EXPECT_EQ(Slurp(config), "old content\n");
  EXPECT_THAT(Names(tmp.path()), ElementsAre("config.json"));
}

TEST(FilesTest, AtomicReplaceFailedRenameLeavesNothingBehind) {
  TempDir tmp;
  const std::string target = tmp.Join("wiki");
  // A regular file cannot be renamed onto a folder, so creating and writing the temporary file
  // succeed and only the last step fails. That leaves a complete temporary file to clean up.
  ASSERT_TRUE(MkdirAll(target + "/apps").has_value());  // a folder where the file should go
  auto got = WriteFileAtomic(target, "page");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("rename " + tmp.Join(".wiki.tmp-")));
  // A rename error carries both paths, the temporary one first and then the target.
  EXPECT_THAT(got.error().message(), HasSubstr(" " + target + ": "));
  EXPECT_THAT(Names(tmp.path()), ElementsAre("wiki"));
}

TEST(FilesTest, AtomicReplaceInUnwritableFolder) {
  // Root bypasses the permission bits, so the write would succeed and the checks below would not
  // hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.Join("ro")).has_value());
  ASSERT_TRUE(WriteFile(tmp.Join("ro/config.json"), "old").has_value());
  // Mode 0500 still allows listing and entering the folder but not adding entries, so creating the
  // temporary file is the step that fails. The old file's own 0600 does not matter, because a
  // replacement needs write access to the folder.
  ASSERT_EQ(::chmod(tmp.Join("ro").c_str(), 0500), 0);
  auto got = WriteFileAtomic(tmp.Join("ro/config.json"), "new");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrPermission));
  // No temporary name exists yet when creation fails, so the message shows the pattern with its
  // star.
  EXPECT_EQ(got.error().message(),
            "createtemp " + tmp.Join("ro/.config.json.tmp-*") + ": permission denied");
  EXPECT_THAT(Names(tmp.Join("ro")), ElementsAre("config.json"));
  EXPECT_EQ(Slurp(tmp.Join("ro/config.json")), "old");
}

TEST(FilesTest, AppendLine) {
  TempDir tmp;
  const std::string log = tmp.Join("qa.jsonl");
  ASSERT_TRUE(AppendLine(log, R"({"id":"1"})").has_value());
  ASSERT_TRUE(AppendLine(log, R"({"id":"2"})").has_value());
  EXPECT_EQ(Slurp(log), "{\"id\":\"1\"}\n{\"id\":\"2\"}\n");

  // A record cut short by an earlier failure does not swallow the next one.
  ASSERT_TRUE(WriteFile(log, R"({"id":"1"}
{"id":"2","answ)")
                  .has_value());
  // The last byte of the file is not a newline, so one is written first: the broken record ends as
  // its own line and the new record starts on the next.
  ASSERT_TRUE(AppendLine(log, R"({"id":"3"})").has_value());
  EXPECT_EQ(Slurp(log), "{\"id\":\"1\"}\n{\"id\":\"2\",\"answ\n{\"id\":\"3\"}\n");

  // An empty file gets no leading newline.
  ASSERT_TRUE(WriteFile(log, "").has_value());
  ASSERT_TRUE(AppendLine(log, "x").has_value());
  EXPECT_EQ(Slurp(log), "x\n");

  // Synced appends write the same bytes, to a file that exists or not.
  ASSERT_TRUE(AppendLine(log, "y", 0600, true).has_value());
  EXPECT_EQ(Slurp(log), "x\ny\n");
  ASSERT_TRUE(AppendLine(tmp.Join("synced.jsonl"), "z", 0600, true).has_value());
  EXPECT_EQ(Slurp(tmp.Join("synced.jsonl")), "z\n");

  // Missing parent folders are not created; the caller sees the open fail.
  auto missing = AppendLine(tmp.Join("no/such/qa.jsonl"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
}

// Only a regular file is appended to: a FIFO (with or without a reader), a device or a folder
// in its place is refused at once and gets nothing.
TEST(FilesTest, AppendLineRefusesWhatIsNotARegularFile) {
  TempDir tmp;
  const std::string fifo = tmp.Join("qa.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string null = tmp.Join("null.jsonl");
  // The link is followed, so the refusal is decided by the type of what it points to, a character
  // device.
  ASSERT_EQ(::symlink("/dev/null", null.c_str()), 0);
  const std::string dir = tmp.Join("dir.jsonl");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The folder has its own wording, "is a directory", yet it matches kErrNotRegular like the
  // others, so callers can test for one identity.
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "open " + fifo + ": not a regular file (named pipe)"},
      {null, "open " + null + ": not a regular file (character device)"},
      {dir, "open " + dir + ": is a directory"},
  };
  for (const auto& [path, want] : cases) {
    for (bool read_only : {false, true}) {  // a file we may only write to is opened write-only
      if (read_only) {
        // Mode 0200 lets the owner write but not read, so this pass takes the write-only route for
        // an ordinary user.
        ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
      }
      auto got = AppendLine(path, "{}", 0600, /*sync=*/true);
      ASSERT_FALSE(got.has_value()) << path;
      EXPECT_EQ(got.error().message(), want);
      EXPECT_TRUE(Is(got.error(), kErrNotRegular)) << path;
      if (read_only) {
        // Read access must return after the pass: the FIFO is opened for reading further down.
        ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
      }
      // chmod follows symlinks, so a second pass would change /dev/null itself. Leaving after the
      // first pass keeps the loop from ever reaching chmod for this entry.
      if (path == null) break;  // the device's mode is not ours to change
    }
  }

  // A reader waiting on the FIFO gets nothing.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(AppendLine(fifo, "{}").has_value());
  char c;
  // Zero means end of file: nothing is buffered and no writer has the FIFO open. A writer still
  // holding it would make this non-blocking read fail with EAGAIN, returning -1.
  EXPECT_EQ(::read(reader, &c, 1), 0);  // no byte, and no writer left holding it
  ::close(reader);
}

TEST(FilesTest, ReadFileErrorsAndCap) {
  TempDir tmp;
  const std::string missing = tmp.Join("token");
  auto got = ReadFile(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(got.error(), kErrNotExist));
  EXPECT_FALSE(Is(got.error(), kErrPermission));

  // A folder can be opened for reading but not read, which is why this error begins with "read"
  // where the missing file's begins with "open".
  got = ReadFile(tmp.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read " + tmp.path() + ": is a directory");

  const std::string big = tmp.Join("big");
  const std::string content(100000, 'z');
  ASSERT_TRUE(WriteFile(big, content).has_value());
  EXPECT_EQ(ReadFile(big).value_or(""), content);
  // The cap is inclusive: 100000 bytes pass with a cap of 100000. With 99999 the call fails
  // outright rather than returning the first 99999 bytes.
  EXPECT_EQ(ReadFile(big, 100000).value_or(""), content);
  got = ReadFile(big, 99999);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrTooLarge));
  EXPECT_EQ(got.error().message(), "read " + big + ": file too large (more than 99999 bytes)");
}

// Files that anyone can put into the data home: a FIFO (which would block a plain open until a
// writer comes), a link to an endless device, a folder, and files at and over the cap.
TEST(FilesTest, ReadRegularFileRefusesWhatIsNotAPlainFileOfBoundedSize) {
  TempDir tmp;
  const std::string fifo = tmp.Join("config.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = tmp.Join("model.safetensors");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string file = tmp.Join("AGENT.md");
  ASSERT_TRUE(WriteFile(file, std::string(1000, 'a')).has_value());
  const std::string link = tmp.Join("link.md");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  // One path and cap with the expected outcome. The pair of caps on the 1000-byte file marks the
  // boundary, 999 refused and 1000 accepted, and the link to that file shows that symlinks to
  // regular files are followed.
  struct Case {
    std::string path;
    size_t cap;
    std::string want_error;  // empty: the content is read
    // Points at the shared error value that the result must match through Is(); null where a read
    // is expected to succeed.
    const Error* identity;
  } cases[] = {
      {fifo, 1 << 20, "read " + fifo + ": not a regular file (named pipe)", &kErrNotRegular},
      {zero, 1 << 20, "read " + zero + ": not a regular file (character device)", &kErrNotRegular},
      {tmp.path(), 1 << 20, "read " + tmp.path() + ": is a directory", &kErrNotRegular},
      {tmp.Join("none"), 1 << 20, "open " + tmp.Join("none") + ": no such file or directory",
       &kErrNotExist},
      {file, 999, "read " + file + ": file too large (more than 999 bytes)", &kErrTooLarge},
      {file, 1000, "", nullptr},
      {link, 1000, "", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ReadRegularFile(c.path, c.cap);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, std::string(1000, 'a'));
      // Success cases have no error to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.want_error);
    if (c.identity != nullptr) {
      EXPECT_TRUE(Is(got.error(), *c.identity)) << c.path;
    }
  }

  // A FIFO that a writer holds open is refused all the same, without reading from it.
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto got = ReadRegularFile(fifo, 1 << 20);
  ::close(writer);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrNotRegular));
}

TEST(FilesTest, ErrorTexts) {
  Error e = PathError("open", "/x", EEXIST);
  EXPECT_EQ(e.message(), "open /x: file exists");
  EXPECT_TRUE(Is(e, kErrExist));
  // EPERM leads to the same identity as the EACCES that the unwritable folder produces, so callers
  // test kErrPermission for both.
  EXPECT_TRUE(Is(PathError("mkdir", "/x", EPERM), kErrPermission));
  EXPECT_FALSE(Is(PathError("mkdir", "/x", EIO), kErrNotExist));
  // Wrapping keeps the identity reachable.
  EXPECT_TRUE(Is(Prefix("memory record", PathError("open", "/x", ENOENT)), kErrNotExist));
}

TEST(FilesTest, DescriptorsAreCloseOnExecAndNeverLeak) {
  TempDir tmp;
  const std::string path = tmp.Join("f");
  auto fd = OpenFile(path, O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.has_value());
  // The caller did not pass O_CLOEXEC; OpenFile adds it, so the descriptor is not inherited by
  // programs the process executes.
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  // Moving hands over ownership: the source becomes invalid, so the descriptor is closed once and
  // not twice.
  UniqueFd moved = std::move(*fd);
  EXPECT_FALSE(fd->valid());
  EXPECT_TRUE(moved.valid());
  moved.reset();

  // Taken after moved.reset() has closed the descriptor from above, so the baseline holds nothing
  // this test still has to release.
  const int before = CountOpenFds();
  // The results are discarded because only the descriptor count matters. The calls mix successes
  // with failures at different steps, and one leaked descriptor in any round makes the final count
  // differ.
  for (int i = 0; i < 3; ++i) {
    (void)WriteFile(path, "data");
    (void)WriteFile(tmp.Join("missing/f"), "data");
    (void)WriteFileAtomic(path, "data");
    (void)WriteFileAtomic(tmp.Join("missing/f"), "data");
    (void)WriteFileAtomic(tmp.path(), "data");  // rename onto a folder fails
    (void)AppendLine(path, "line");
    (void)ReadFile(path);
    (void)ReadFile(path, 1);
    (void)ReadFile(tmp.Join("missing"));
    (void)OpenFile(tmp.Join("missing"), O_RDONLY);
    (void)ReadDir(tmp.path());
    (void)ReadDir(tmp.Join("missing"));
    // Both ways of opening beneath a folder have their own descriptors to release, so each is
    // driven with a relative and an absolute path.
    for (bool fallback : {false, true}) {
      SetOpenBeneathFallbackForTesting(fallback);
      (void)OpenBeneath(AT_FDCWD, "f", O_RDONLY);
      (void)OpenBeneath(AT_FDCWD, "/x/y", O_RDONLY);
    }
    SetOpenBeneathFallbackForTesting(false);
  }
  EXPECT_EQ(CountOpenFds(), before);
}

// OpenBeneath keeps every open inside its folder, with the kernel's openat2 and with the walk
// that stands in for it; the walk follows no link and no ".." at all.
TEST(FilesTest, OpenBeneathStaysInsideItsFolder) {
  TempDir tmp;
  const std::string w = tmp.Join("w"), out = tmp.Join("out");
  ASSERT_TRUE(MkdirAll(w + "/d"));
  ASSERT_TRUE(MkdirAll(out));
  ASSERT_TRUE(WriteFile(w + "/d/f", "in"));
  ASSERT_TRUE(WriteFile(w + "/top", "top"));
  ASSERT_TRUE(WriteFile(out + "/f", "out"));
  // The links cover the combinations of relative or absolute with inside or outside, plus one
  // whose outside target does not exist.
  ASSERT_EQ(::symlink("d", (w + "/rel-in").c_str()), 0);
  ASSERT_EQ(::symlink((w + "/d").c_str(), (w + "/abs-in").c_str()), 0);
  ASSERT_EQ(::symlink("../out", (w + "/rel-out").c_str()), 0);
  ASSERT_EQ(::symlink(out.c_str(), (w + "/abs-out").c_str()), 0);
  ASSERT_EQ(::symlink((out + "/new").c_str(), (w + "/dangling").c_str()), 0);
  // An O_PATH descriptor cannot be used to read the folder, but it is enough as the starting point
  // for opens relative to it.
  auto folder = OpenFile(w, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(folder);

  const std::string escapes = "escapes";
  struct Case {
    std::string path;
    std::string openat2;   // content read, "escapes", or the error's text
    std::string fallback;  // the same without openat2
  };
  // Where the two columns differ, the path does end inside the folder: "d/../top" goes down, back
  // up and reaches "top", which openat2 accepts, while the walk stops at "..". "abs-in" points
  // inside as well but is refused both times, because an absolute link starts again from the root.
  const Case cases[] = {
      {"d/f", "in", "in"},
      {"./d//f", "in", "in"},
      {"top", "top", "top"},
      {"d/../top", "top", escapes},
      {"rel-in/f", "in", escapes},
      {"abs-in/f", escapes, escapes},
      {"rel-out/f", escapes, escapes},
      {"abs-out/f", escapes, escapes},
      {"../out/f", escapes, escapes},
      {out + "/f", escapes, escapes},
      {"d/missing", "open d/missing: no such file or directory",
       "open d/missing: no such file or directory"},
      {"top/x", "open top/x: not a directory", "open top/x: not a directory"},
  };
  for (bool fallback : {false, true}) {
    SetOpenBeneathFallbackForTesting(fallback);
    for (const Case& c : cases) {
      std::string got;
      auto fd = OpenBeneath(folder->get(), c.path, O_RDONLY);
      if (fd) {
        got = ReadRegularFd(fd->get(), c.path, 100).value_or("unreadable");
        EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
      } else if (Is(fd.error(), kErrNotBeneath)) {
        got = escapes;
        EXPECT_EQ(fd.error().message(), "open " + c.path + ": path leaves the folder");
      } else {
        got = fd.error().message();
      }
      EXPECT_EQ(got, fallback ? c.fallback : c.openat2) << c.path << (fallback ? " (walk)" : "");
    }
    // Creating: inside works; through a link to outside, or a dangling one, nothing is made.
    auto made = OpenBeneath(folder->get(), "d/new", O_WRONLY | O_CREAT, 0600, "/shown/d/new");
    // The file remains for the second pass. O_CREAT without O_EXCL opens an existing file, so the
    // call succeeds there too.
    EXPECT_TRUE(made);
    for (const char* path : {"abs-out/new", "rel-out/new", "dangling"}) {
      // The last argument replaces the path in error texts: the message below says "/shown" and
      // not the link that was opened.
      auto refused = OpenBeneath(folder->get(), path, O_WRONLY | O_CREAT, 0600, "/shown");
      ASSERT_FALSE(refused) << path;
      EXPECT_TRUE(Is(refused.error(), kErrNotBeneath)) << path;
      EXPECT_EQ(refused.error().message(), "open /shown: path leaves the folder");
    }
    // Checked from outside the folder: had one of the links been followed, a file named "new"
    // would be listed here.
    EXPECT_THAT(*ReadDirNames(out), ElementsAre("f"));
    // The folder itself, and with O_NOFOLLOW a link opens as itself under O_PATH.
    EXPECT_TRUE(OpenBeneath(folder->get(), ".", O_RDONLY | O_DIRECTORY));
    auto link = OpenBeneath(folder->get(), "abs-out", O_PATH | O_NOFOLLOW);
    ASSERT_TRUE(link);
    // fstat works on an O_PATH descriptor and shows that it refers to the link, not to the folder
    // "abs-out" points at.
    struct stat st {};
    ASSERT_EQ(::fstat(link->get(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  // The switch outlives this test, so later tests would run on the walk if it stayed on.
  SetOpenBeneathFallbackForTesting(false);
}

TEST(FilesTest, StatAndExists) {
  TempDir tmp;
  const std::string file = tmp.Join("f.txt");
  ASSERT_TRUE(WriteFile(file, "12345").has_value());
  ASSERT_EQ(::symlink(file.c_str(), tmp.Join("link").c_str()), 0);

  auto info = Stat(tmp.Join("link"));
  ASSERT_TRUE(info.has_value());
  // The name comes from the path that was asked for, while size, type and mode come from the
  // link's target: the five bytes of f.txt.
  EXPECT_EQ(info->name, "link");
  EXPECT_EQ(info->size, 5);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->Perm(), 0600u);
  EXPECT_LE(info->mod_time, std::chrono::system_clock::now());

  // Lstat describes the link itself, so the same path now reports a symlink.
  info = Lstat(tmp.Join("link"));
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->IsSymlink());
  EXPECT_TRUE(Stat(tmp.path())->IsDir());

  EXPECT_TRUE(Exists(file));
  EXPECT_FALSE(Exists(tmp.Join("nope")));
  auto missing = Stat(tmp.Join("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "stat " + tmp.Join("nope") + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
}

TEST(FilesTest, RemoveAllAndTempDir) {
  std::string kept;
  {
    TempDir tmp("files-test-");
    // Copied out because the path is needed after the inner scope has destroyed the TempDir.
    kept = tmp.path();
    EXPECT_THAT(kept, HasSubstr("/files-test-"));
    EXPECT_EQ(PermOf(kept), 0700u);
    ASSERT_TRUE(MkdirAll(tmp.Join("a/b")).has_value());
    ASSERT_TRUE(WriteFile(tmp.Join("a/b/f"), "x").has_value());
    ASSERT_EQ(::symlink("/", tmp.Join("a/root").c_str()), 0);  // never followed
    // Unlinking "f" needs write access to its folder, which 0500 denies an ordinary user, so
    // removal has to restore that access before it can empty the folder.
    ASSERT_EQ(::chmod(tmp.Join("a/b").c_str(), 0500), 0);      // read-only content goes too
    ASSERT_TRUE(MkdirAll(tmp.Join("c/d")).has_value());
    ASSERT_TRUE(RemoveAll(tmp.Join("c")).has_value());
    EXPECT_FALSE(Exists(tmp.Join("c")));
    // Removing what does not exist is a success, so callers need not check first.
    EXPECT_TRUE(RemoveAll(tmp.Join("never-there")).has_value());
  }
  EXPECT_FALSE(Exists(kept));
  EXPECT_TRUE(Exists("/"));
}

TEST(FilesTest, ReadDirSortsByteWiseAndSaysWhatEachEntryIs) {
  TempDir tmp;
  // Created out of order, so the sorted result cannot merely reflect the order of creation.
  for (const char* name : {"b", "a", ".hidden", "B", "\xc3\xa9"}) {
    ASSERT_TRUE(WriteFile(tmp.Join(name), "").has_value()) << name;
  }
  ASSERT_TRUE(MkdirAll(tmp.Join("dir/inner")).has_value());
  ASSERT_EQ(::symlink("dir", tmp.Join("link").c_str()), 0);

  auto names = ReadDirNames(tmp.path());
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // Byte order: upper case before lower case, UTF-8 after ASCII; nothing below "dir".
  EXPECT_THAT(*names, ElementsAre(".hidden", "B", "a", "b", "dir", "link", "\xc3\xa9"));

  auto entries = ReadDir(tmp.path());
  ASSERT_TRUE(entries.has_value());
  // Must stop the test on a mismatch, because the loop indexes both lists with the same position.
  ASSERT_EQ(entries->size(), names->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    const DirEntry& e = (*entries)[i];
    EXPECT_EQ(e.name, (*names)[i]);
    // 0 is allowed: some file systems do not tell the type in the listing.
    const mode_t want = e.name == "dir" ? S_IFDIR : e.name == "link" ? S_IFLNK : S_IFREG;
    EXPECT_TRUE(e.type == want || e.type == 0) << e.name << " " << e.type;
  }

  auto empty = ReadDirNames(tmp.Join("dir/inner"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // A link to a folder lists the folder.
  EXPECT_THAT(ReadDirNames(tmp.Join("link")).value_or(std::vector<std::string>{}),
              ElementsAre("inner"));
}

TEST(FilesTest, ReadDirErrors) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.Join("file"), "").has_value());

  auto missing = ReadDirNames(tmp.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + tmp.Join("missing") + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));

  // A regular file is rejected at the open, so the message starts with "open" and no listing is
  // attempted.
  auto file = ReadDir(tmp.Join("file"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "open " + tmp.Join("file") + ": not a directory");
  EXPECT_FALSE(Is(file.error(), kErrNotExist));
}

TEST(FilesTest, CleanPath) {
  // Cleaning works on the text alone. In "abc/def/../../.." the first two ".." cancel "def" and
  // "abc" and the third has nothing left to cancel, so ".." stays; with a leading slash it is
  // dropped at the root, giving "/".
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      // Already clean.
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Names that merely start with dots are ordinary elements.
      {"...", "..."},
      {".a/..b/a..", ".a/..b/a.."},
      {"a/.../..", "a"},
      // Trailing slashes.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Repeated slashes.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"///", "/"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./abc", "abc"},
      {"/.", "/"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"../abc/../..", "../.."},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "CleanPath(\"" << c.in << "\")";
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(c.want), c.want) << c.want;
  }
}

// Elements are joined with slashes and the result is cleaned. "a/" and "/b/" collapse to "a/b",
// and "a" with "../../b" becomes "../b", so a joined path can climb above its first element.
TEST(FilesTest, JoinPath) {
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({""}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"a"}), "a");
  EXPECT_EQ(JoinPath({"a", ""}), "a");
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  EXPECT_EQ(JoinPath({"a", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"a/", "/b/"}), "a/b");
  EXPECT_EQ(JoinPath({"/", "a"}), "/a");
  EXPECT_EQ(JoinPath({"/", ""}), "/");
  EXPECT_EQ(JoinPath({"", "/a"}), "/a");
  EXPECT_EQ(JoinPath({"a", "/b"}), "a/b");  // a later absolute element does not restart the path
  EXPECT_EQ(JoinPath({"a", "../../b"}), "../b");
  EXPECT_EQ(JoinPath({"/home/u", "x/./y/.."}), "/home/u/x");
  std::string owned = "/srv";
  // String, string_view and literal can be mixed in one list.
  EXPECT_EQ(JoinPath({owned, std::string_view("data"), "f"}), "/srv/data/f");
}

TEST(FilesTest, HomeAndExpansion) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(HomeDir().value_or(""), "/home/someone");
    EXPECT_EQ(ExpandHome("~").value_or(""), "/home/someone");
    EXPECT_EQ(ExpandHome("~/.ruvo/skills").value_or(""), "/home/someone/.ruvo/skills");
    // Only "~" alone or before a slash is expanded; another user's "~other" and a tilde later in
    // the path come back unchanged, and that is not an error.
    EXPECT_EQ(ExpandHome("~other/x").value_or(""), "~other/x");
    EXPECT_EQ(ExpandHome("/abs/~/x").value_or(""), "/abs/~/x");
    // The fallback differs from the expected text, so an error could not pass for a successful
    // result.
    EXPECT_EQ(ExpandHome("").value_or("?"), "");
  }
  {
    // Without HOME the password database answers.
    ScopedEnv home("HOME", nullptr);
    auto dir = HomeDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    EXPECT_FALSE(dir->empty());
  }
}

}  // namespace
}  // namespace base
