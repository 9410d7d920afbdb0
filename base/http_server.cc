// The HTTP server: its listeners' accept loops, the bound on connections being served, and
// shutdown. Each connection is served by http_connection.cc on a thread of its own.
#include "base/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/http_server_internal.h"
#include "base/log.h"
#include "base/sync.h"

namespace base::http {


const base::Error kServerClosed = base::Error::Sentinel("http: Server closed");
const base::Error kRequestBodyTooLarge = base::Error::Sentinel("http: request body too large", 413);

using internal::ServerCore;
using internal::Watcher;

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;

  base::Error Serve(Listener& l);
  base::Result<void> Shutdown(const base::Context& ctx);
  void Close();
  void ConnDone(uint64_t id);
  // At the connection limit, waits until a connection may be accepted on `l`. False when the
  // server is shutting down or `l` was closed.
  bool WaitForRoom(Listener& l);
  // Joins the threads of connections that have ended.
  void Reap();
  // Waits for every connection to end and joins its thread.
  void WaitAll();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Listener*> listeners;
  struct Entry {
    std::thread thread;
    std::shared_ptr<internal::Connection> conn;
  };
  std::map<uint64_t, Entry> conns;
  std::vector<uint64_t> finished;
  size_t live = 0;
  uint64_t next_id = 1;
};

// --- Server

base::Error Server::Impl::Serve(Listener& l) {
  {
    std::lock_guard lock(mu);
    if (shutting_down) return kServerClosed;
    if (!watcher) {
      auto w = Watcher::Create();
      if (!w) return w.error();
      watcher = std::move(*w);
    }
    listeners.push_back(&l);
  }
  std::optional<base::Error> failure;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    if (!WaitForRoom(l)) break;
    Reap();
    auto accepted = l.Accept();
    if (!accepted) {
      if (!shutting_down) failure = accepted.error();
      break;
    }
    auto [fd, peer] = std::move(*accepted);
    if (l.network() == "tcp") {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::optional<base::Error> not_started;
    {
      std::lock_guard lock(mu);
      if (shutting_down) {
        ::close(fd);
        break;
      }
      uint64_t id = next_id++;
      auto conn = internal::NewConnection(this, id, fd, peer);
      auto thread = base::StartThread([this, id, conn] {
        conn->Run();
        ConnDone(id);
      });
      if (thread) {
        conns[id] = Entry{std::move(*thread), std::move(conn)};
        ++live;
      } else {
        ::close(fd);
        not_started = thread.error();
      }
    }
    if (!not_started) {
      backoff = std::chrono::milliseconds(5);
      continue;
    }
    // The process is at its thread limit: the client is let go, and the next ones wait in the
    // backlog a little, in the hope that threads end meanwhile.
    base::Logf("http: closing a connection from {}: {}; accepting again in {}ms", peer,
               not_started->message(), backoff.count());
    std::unique_lock lock(mu);
    cv.wait_for(lock, backoff, [&] { return shutting_down.load(); });
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
  {
    std::lock_guard lock(mu);
    listeners.erase(std::remove(listeners.begin(), listeners.end(), &l), listeners.end());
  }
  if (failure) return *failure;
  WaitAll();
  return kServerClosed;
}

bool Server::Impl::WaitForRoom(Listener& l) {
  const size_t max = options.max_connections;
  if (max == 0) return true;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (shutting_down) return false;
      if (live < max) return true;
    }
    if (!l.WaitPending()) return false;
    // A client waits. Every connection that waits for a request with nothing sent closes now,
    // and the next one to finish a request closes instead of waiting for another.
    make_room = true;
    std::vector<std::shared_ptr<internal::Connection>> open;
    {
      std::lock_guard lock(mu);
      for (auto& [id, entry] : conns) open.push_back(entry.conn);
    }
    for (auto& conn : open) {
      if (conn->CloseIfIdle()) make_room = false;
    }
    open.clear();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return live < max || shutting_down; });
    make_room = false;
  }
}

base::Result<void> Server::Impl::Shutdown(const base::Context& ctx) {
  shutting_down = true;
  { std::lock_guard lock(mu); }
  cv.notify_all();  // an accept loop waiting for room
  auto wake = ctx.AfterDone([this] {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  });
  std::vector<std::shared_ptr<internal::Connection>> open;
  {
    std::lock_guard lock(mu);
    for (Listener* l : listeners) l->Close();
    for (auto& [id, entry] : conns) open.push_back(entry.conn);
  }
  for (auto& conn : open) conn->CloseIfIdle();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return live == 0 || ctx.Done(); });
    if (live == 0) return {};
  }
  Close();
  return base::Fail(ctx.Err().value_or(base::kCanceled));
}

void Server::Impl::Close() {
  shutting_down = true;
  std::vector<std::shared_ptr<internal::Connection>> open;
  {
    std::lock_guard lock(mu);
    for (Listener* l : listeners) l->Close();
    for (auto& [id, entry] : conns) open.push_back(entry.conn);
  }
  base_cancel();
  for (auto& conn : open) conn->ForceClose();
  { std::lock_guard lock(mu); }
  cv.notify_all();
}

void Server::Impl::ConnDone(uint64_t id) {
  {
    std::lock_guard lock(mu);
    finished.push_back(id);
    --live;
  }
  cv.notify_all();
}

void Server::Impl::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    for (uint64_t id : finished) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      done.push_back(std::move(it->second.thread));
      conns.erase(it);
    }
    finished.clear();
  }
  for (std::thread& t : done) t.join();
}

void Server::Impl::WaitAll() {
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return live == 0; });
  }
  Reap();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  impl_->Close();
  impl_->WaitAll();
  impl_->watcher.reset();
}

base::Error Server::Serve(Listener& listener) { return impl_->Serve(listener); }

base::Result<void> Server::Shutdown(const base::Context& ctx) { return impl_->Shutdown(ctx); }

void Server::Close() { impl_->Close(); }

}  // namespace base::http
