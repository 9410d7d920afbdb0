// What the parts of the HTTP server share (listener, hang-up watcher, connections); not for use
// outside base/http_*.cc.
#ifndef RUVO_BASE_HTTP_SERVER_INTERNAL_H_
#define RUVO_BASE_HTTP_SERVER_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"

namespace base::http::internal {

// How much is read from a socket (or a request body) at a time.
inline constexpr size_t kReadChunk = 32 * 1024;

// A new non-blocking, close-on-exec eventfd, for waking a thread that waits in poll or epoll.
// Fails with "eventfd: <errno text>".
base::Result<int> MakeWakeFd();

// Watches the sockets of requests whose handlers are running and cancels a request's context when
// its client hangs up (an end of input, a reset). Only the hang-up is watched, never arriving
// bytes: a client that sends more (the rest of a body, a next request) is still watched until it
// leaves. One thread for the whole server, so a request costs two epoll calls instead of a thread.
// Safe to use from any thread.
class Watcher {
 public:
  // A watcher with its thread started; fails when epoll, the eventfd or the thread fails.
  static base::Result<std::unique_ptr<Watcher>> Create();
  // Stops the thread; no cancel function runs after it returns.
  ~Watcher();

  // Starts watching `fd` of connection `id`; `cancel` runs once when its peer goes away.
  void Watch(uint64_t id, int fd, base::CancelFunc cancel);

  // Stops watching connection `id`; after it returns, its cancel function is not called.
  void Unwatch(uint64_t id);

 private:
  struct Entry {
    int fd;
    base::CancelFunc cancel;
  };

  Watcher() = default;
  void Loop();

  int epfd_ = -1;
  int evfd_ = -1;
  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::thread thread_;
};

// What connections need of their server (the server's own state is in Server::Impl).
struct ServerCore {
  ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base_ctx = std::move(ctx);
    base_cancel = std::move(cancel);
  }

  const Handler handler;
  const ServerOptions options;
  base::Context base_ctx = base::Context::Background();  // parent of every request's context
  base::CancelFunc base_cancel;
  std::atomic<bool> shutting_down{false};
  // Set while a client waits for a free slot: the next connection to fall idle closes instead.
  std::atomic<bool> make_room{false};
  std::unique_ptr<Watcher> watcher;  // set before the first connection starts
};

// One accepted connection, as its server sees it (the rest is in http_connection.cc).
class Connection {
 public:
  virtual ~Connection() = default;
  // Serves the connection's requests until either side closes, then closes its socket.
  virtual void Run() = 0;
  // Ends the connection now, whatever it is doing.
  virtual void ForceClose() = 0;
  // Closes the connection if it waits for a request with nothing of one read yet; says whether
  // it did.
  virtual bool CloseIfIdle() = 0;
};

// A connection on accepted socket `fd` (which it then owns) from `remote`, served for `server`.
std::shared_ptr<Connection> NewConnection(ServerCore* server, uint64_t id, int fd,
                                          std::string remote);

}  // namespace base::http::internal

#endif  // RUVO_BASE_HTTP_SERVER_INTERNAL_H_
