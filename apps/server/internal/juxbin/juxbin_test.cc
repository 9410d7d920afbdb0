#include "juxbin/juxbin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/files.h"

namespace ruvo::juxbin {
namespace {

namespace fs = std::filesystem;

// Sets or clears RUVO_JUX for one test and puts the old value back afterwards.
class ScopedJuxEnv {
 public:
  explicit ScopedJuxEnv(std::optional<std::string> value) {
    if (const char* old = getenv("RUVO_JUX")) old_ = old;
    if (value) {
      setenv("RUVO_JUX", value->c_str(), 1);
    } else {
      unsetenv("RUVO_JUX");
    }
  }
  ~ScopedJuxEnv() {
    if (old_) {
      setenv("RUVO_JUX", old_->c_str(), 1);
    } else {
      unsetenv("RUVO_JUX");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(PathTest, EnvironmentWinsUnchecked) {
  for (const char* value : {"/nowhere/at/all/jux", "relative/jux", "  spaced  "}) {
    ScopedJuxEnv env(value);
    EXPECT_EQ(Path(), value);
  }
}

TEST(PathTest, EmptyEnvironmentCountsAsUnset) {
  // Nothing named jux sits beside the test program, so both fall through to the bare name.
  ScopedJuxEnv env{std::string()};
  EXPECT_EQ(Path(), "jux");
  ScopedJuxEnv unset(std::nullopt);
  EXPECT_EQ(Path(), "jux");
}

TEST(PathTest, EnvironmentChangeTakesEffectAtNextCall) {
  ScopedJuxEnv env("/first/jux");
  EXPECT_EQ(Path(), "/first/jux");
  setenv("RUVO_JUX", "/second/jux", 1);
  EXPECT_EQ(Path(), "/second/jux");
}

TEST(BesideExecutableTest, Cases) {
  base::TempDir tmp("juxbin-");
  const fs::path dir = tmp.path();
  const fs::path exe = dir / "ruvo";
  const std::string beside = (dir / "jux").string();

  // Nothing there.
  EXPECT_EQ(internal::BesideExecutable(exe.string()), "jux");

  // A folder named jux is ignored.
  fs::create_directory(beside);
  EXPECT_EQ(internal::BesideExecutable(exe.string()), "jux");
  fs::remove(beside);

  // A plain file, executable or not, is taken as its absolute path.
  std::ofstream(beside) << "#!/bin/sh\n";
  chmod(beside.c_str(), 0644);
  EXPECT_EQ(internal::BesideExecutable(exe.string()), beside);
  fs::remove(beside);

  // A symbolic link is followed: to a file it counts, to a folder or to nothing it does not.
  const fs::path target_file = dir / "real-jux";
  std::ofstream(target_file) << "x";
  fs::create_symlink(target_file, beside);
  EXPECT_EQ(internal::BesideExecutable(exe.string()), beside);
  fs::remove(beside);

  const fs::path target_dir = dir / "real-dir";
  fs::create_directory(target_dir);
  fs::create_directory_symlink(target_dir, beside);
  EXPECT_EQ(internal::BesideExecutable(exe.string()), "jux");
  fs::remove(beside);

  fs::create_symlink(dir / "missing", beside);
  EXPECT_EQ(internal::BesideExecutable(exe.string()), "jux");
}

TEST(BesideExecutableTest, UnknownExecutableGivesBareName) {
  EXPECT_EQ(internal::BesideExecutable(""), "jux");
}

}  // namespace
}  // namespace ruvo::juxbin
