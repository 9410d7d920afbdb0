// Making the data home's token file and claiming its socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/api.h"
#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"

namespace ruvo::api {

namespace {

// True when something accepts connections on the unix socket `path`.
bool Answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

}  // namespace

base::Result<std::string> EnsureToken(const std::string& dir) {
  const std::string path = TokenPath(dir);
  auto content = ReadToken(dir);
  if (content) {
    std::string token(base::TrimSpace(*content));
    if (!token.empty()) return token;
    // An empty token would let "Bearer " with nothing after it through: replace it.
    base::Logf("api: {} held no token; writing a new one", path);
  } else if (!base::Is(content.error(), base::kErrNotExist)) {
    return base::Fail(content.error());
  }
  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  std::string token = base::RandomHex(32);
  // A new file renamed into place: a blank file left with a looser mode never holds the secret.
  if (auto written = base::WriteFileAtomic(path, token + "\n", {.mode = 0600, .temp_pattern = ""});
      !written) {
    return base::Fail(written.error());
  }
  return token;
}

base::Result<std::unique_ptr<base::http::Listener>> Listen(const std::string& dir) {
  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  const std::string path = SocketPath(dir);
  if (Answers(path)) return base::Failf("ruvod already running on {}", path);
  // A stale socket, a plain file or an empty folder: out of the way.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ::rmdir(path.c_str());
  return base::http::ListenUnix(path, 0600);
}

}  // namespace ruvo::api
