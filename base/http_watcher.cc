// The hang-up watcher of the HTTP server (see Watcher in http_server_internal.h).
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "base/http_server_internal.h"
#include "base/sync.h"

namespace base::http::internal {

base::Result<std::unique_ptr<Watcher>> Watcher::Create() {
  std::unique_ptr<Watcher> w(new Watcher());
  w->epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (w->epfd_ < 0) return base::Failf("epoll_create1: {}", ErrnoText(errno));
  auto wake = MakeWakeFd();
  if (!wake) return base::Fail(wake.error());
  w->evfd_ = *wake;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connection ids start at 1
  ::epoll_ctl(w->epfd_, EPOLL_CTL_ADD, w->evfd_, &ev);
  // Started last, since Loop reads epfd_ without a lock. The raw pointer stays good when `w` is
  // returned, because the Watcher itself does not move.
  auto thread = base::StartThread([p = w.get()] { p->Loop(); });
  if (!thread) return base::Fail(thread.error());
  w->thread_ = std::move(*thread);
  return w;
}

// The write makes evfd_ readable, Loop sees id 0 and returns, and the join ends. The descriptors
// are closed after that because Loop waits on them until then.
Watcher::~Watcher() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(evfd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (epfd_ >= 0) ::close(epfd_);
  if (evfd_ >= 0) ::close(evfd_);
}

// The entry and the epoll registration are made under one lock, so Loop cannot look up an id
// before its entry is there.
void Watcher::Watch(uint64_t id, int fd, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  entries_[id] = Entry{fd, std::move(cancel)};
  epoll_event ev{};
  // EPOLLHUP and EPOLLERR are always reported.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
}

void Watcher::Unwatch(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // Loop may have removed the entry already, after a hang-up.
  if (it == entries_.end()) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void Watcher::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) return;
      base::CancelFunc cancel;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        // Unwatch may have run between epoll_wait and the lock; the event is then stale.
        if (it == entries_.end()) continue;
        cancel = std::move(it->second.cancel);
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        entries_.erase(it);
      }
      // Called without mu_, so that a callback may itself call Unwatch without a deadlock.
      if (cancel) cancel();
    }
  }
}

}  // namespace base::http::internal
