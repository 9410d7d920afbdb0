#include "juxbin/juxbin.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ruvo::juxbin {
namespace {

constexpr char kName[] = "jux";

// The running executable's absolute path as the kernel reports it; empty when unknown.
std::string ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel marks a replaced or removed executable this way.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      if (path.empty()) return "";
      if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return "";
        path = std::string(cwd) + "/" + path;
      }
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string Path() {
  const char* env = std::getenv("RUVO_JUX");
  if (env != nullptr && *env != '\0') return env;
  return internal::BesideExecutable(ExecutablePath());
}

namespace internal {

std::string BesideExecutable(std::string_view exe) {
  size_t slash = exe.rfind('/');
  if (slash == std::string_view::npos) return kName;  // also an empty path
  std::string candidate(exe.substr(0, slash + 1));
  candidate += kName;
  struct stat st;
  if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  return kName;
}

}  // namespace internal
}  // namespace ruvo::juxbin
