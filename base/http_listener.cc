// Listening sockets: a unix socket file made safely, a TCP address, and accepting clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/http_server.h"
#include "base/http_server_internal.h"
#include "base/log.h"

namespace base::http {

namespace {
const base::Error kListenerClosed("use of closed network connection");
}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

namespace {

std::string PeerText(const sockaddr_storage& addr) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "@";
}

// Accept failures that pass (descriptor or memory shortage): wait and try again.
bool TemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

struct Listener::State {
  std::mutex mu;
  int fd = -1;
  int wake_fd = -1;  // an eventfd that Close signals to end a waiting Accept
  bool closed = false;
  bool accepting = false;
  // The socket file to remove on Close, and its identity, so that a file someone else put there
  // since is left alone.
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  // Waits until a client waits on the listening socket, Close is called or poll fails. False once
  // closed (the descriptor is closed then). Otherwise `*pending` tells whether a client waits and
  // `*err` is a failed poll's errno (0 if none); a Close that came meanwhile is for the caller to
  // see under `mu`, or for the next call.
  bool Poll(bool* pending, int* err) {
    pollfd fds[2];
    {
      std::lock_guard lock(mu);
      if (closed) {
        if (fd >= 0) {
          ::close(fd);
          fd = -1;
        }
        return false;
      }
      accepting = true;  // Close leaves the descriptor to us
      fds[0] = {fd, POLLIN, 0};
      fds[1] = {wake_fd, POLLIN, 0};
    }
    int ready = ::poll(fds, 2, -1);
    *err = ready < 0 ? errno : 0;
    *pending = ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    std::lock_guard lock(mu);
    accepting = false;
    return true;
  }
};

Listener::~Listener() {
  Close();
  if (state_) {
    if (state_->fd >= 0) ::close(state_->fd);
    if (state_->wake_fd >= 0) ::close(state_->wake_fd);
  }
}

void Listener::Close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  if (!state_->path.empty()) {
    struct stat st;
    if (::lstat(state_->path.c_str(), &st) == 0 && st.st_dev == state_->dev &&
        st.st_ino == state_->ino) {
      ::unlink(state_->path.c_str());
    }
  }
  // A waiting Accept owns the descriptor until it wakes; it closes it then.
  if (!state_->accepting && state_->fd >= 0) {
    ::close(state_->fd);
    state_->fd = -1;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
}

base::Result<std::pair<int, std::string>> Listener::Accept() {
  State& st = *state_;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    bool pending = false;
    int err = 0;
    if (!st.Poll(&pending, &err)) {
      return base::Fail(base::Wrap(kListenerClosed, fmt::format("accept {} {}: {}", network_, addr_,
                                                                kListenerClosed.message())));
    }
    int fd = -1;
    sockaddr_storage peer{};
    {
      std::lock_guard lock(st.mu);
      if (st.closed) continue;  // the next Poll closes the descriptor
      if (pending) {
        socklen_t len = sizeof peer;
        fd = ::accept4(st.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) err = errno;
      }
    }
    if (fd >= 0) return std::pair<int, std::string>(fd, PeerText(peer));
    if (err == 0 || err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) {
      continue;
    }
    if (!TemporaryAcceptError(err)) {
      return base::Failf("accept {} {}: {}", network_, addr_, ErrnoText(err));
    }
    base::Logf("http: Accept error: accept {} {}: {}; retrying in {}ms", network_, addr_,
               ErrnoText(err), backoff.count());
    // Wait on the wake descriptor alone, so that Close still ends the wait.
    pollfd wake{st.wake_fd, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(backoff.count()));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

bool Listener::WaitPending() {
  for (;;) {
    bool pending = false;
    int err = 0;
    if (!state_->Poll(&pending, &err)) return false;
    if (pending || (err != 0 && err != EINTR)) return true;  // a failing poll is Accept's to tell
  }
}

base::Result<int> internal::MakeWakeFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Failf("eventfd: {}", ErrnoText(errno));
  return fd;
}

base::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, int mode) {
  auto fail = [&](std::string_view op, int err) {
    return base::Failf("listen unix {}: {}: {}", path, op, ErrnoText(err));
  };
  sockaddr_un sa{};
  if (path.empty() || path.size() >= sizeof sa.sun_path) return fail("bind", EINVAL);

  // The socket is bound inside a fresh folder of mode 0700 beside `path`, given its mode there,
  // and then moved into place: nobody can connect before the mode is set, and no process-wide
  // umask has to change under other threads.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string tmp_dir = (dir == "/" ? "" : dir) + "/.sockXXXXXX";
  if (::mkdtemp(tmp_dir.data()) == nullptr) return fail("bind", errno);
  std::string tmp_sock = tmp_dir + "/s";
  int dir_fd = -1;
  int fd = -1;
  auto cleanup = [&] {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp_sock.c_str());
    if (dir_fd >= 0) ::close(dir_fd);
    ::rmdir(tmp_dir.c_str());
  };
  std::string bind_path = tmp_sock;
  if (bind_path.size() >= sizeof sa.sun_path) {
    // The folder's name made the path too long for a socket address: reach it through its
    // descriptor instead.
    dir_fd = ::open(tmp_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      int err = errno;
      cleanup();
      return fail("bind", err);
    }
    bind_path = "/proc/self/fd/" + std::to_string(dir_fd) + "/s";
  }
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int err = errno;
    cleanup();
    return fail("socket", err);
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, bind_path.c_str(), bind_path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::chmod(tmp_sock.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    int err = errno;
    cleanup();
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    cleanup();
    return fail("listen", err);
  }
  if (::renameat2(AT_FDCWD, tmp_sock.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without no-replace renames: a hard link also refuses to replace.
      err = ::link(tmp_sock.c_str(), path.c_str()) == 0 ? 0 : errno;
    }
    if (err != 0) {
      cleanup();
      return fail("bind", err == EEXIST ? EADDRINUSE : err);
    }
  }
  ::unlink(tmp_sock.c_str());
  if (dir_fd >= 0) ::close(dir_fd);
  ::rmdir(tmp_dir.c_str());

  auto wake = internal::MakeWakeFd();
  if (!wake) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(wake.error());
  }
  std::unique_ptr<Listener> l(new Listener());
  l->state_ = std::make_unique<Listener::State>();
  l->state_->fd = fd;
  l->state_->wake_fd = *wake;
  l->state_->path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    l->state_->dev = st.st_dev;
    l->state_->ino = st.st_ino;
  }
  l->network_ = "unix";
  l->addr_ = path;
  return l;
}

base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return base::Failf("listen tcp: address {}: {}", addr, why);
  };
  auto split = base::url::SplitHostPort(addr);
  if (!split) return base::Fail(base::Prefix("listen tcp", split.error()));
  const auto& [host, port] = *split;
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) > 65535) {
    return bad("invalid port");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return base::Failf("listen tcp: lookup {}: {}", host, gai_strerror(rc));
  // A named host listens on its first IPv4 address, like Go; no host means every interface,
  // IPv6 and IPv4 together where the system allows it.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (host.empty() ? a->ai_family == AF_INET6 : a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int err = errno;
    ::freeaddrinfo(found);
    return base::Failf("listen tcp {}: socket: {}", addr, ErrnoText(err));
  }
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    ::freeaddrinfo(found);
    return base::Failf("listen tcp {}: bind: {}", addr, ErrnoText(err));
  }
  ::freeaddrinfo(found);
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Failf("listen tcp {}: listen: {}", addr, ErrnoText(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  auto wake = internal::MakeWakeFd();
  if (!wake) {
    ::close(fd);
    return base::Fail(wake.error());
  }
  std::unique_ptr<Listener> l(new Listener());
  l->state_ = std::make_unique<Listener::State>();
  l->state_->fd = fd;
  l->state_->wake_fd = *wake;
  l->network_ = "tcp";
  l->addr_ = PeerText(bound);
  return l;
}

}  // namespace base::http
