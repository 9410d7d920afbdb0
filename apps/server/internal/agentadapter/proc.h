// The child-process layer of the warm executors: a program started with pipes, its standard
// output read as lines into a bounded queue, the end of its error output kept for messages, a
// kill, the error for a process that went away, and the spacing of restarts after failures.
#ifndef RUVO_AGENTADAPTER_PROC_H_
#define RUVO_AGENTADAPTER_PROC_H_

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/sync.h"
#include "kestrix/jsonrpc.h"

namespace ruvo::agentadapter {

// Keeps the last `max` bytes written to it. Safe across threads.
class tailBuffer {
 public:
  explicit tailBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view p);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string b_;
};

// The room of a process's line queue, and the longest line it reads.
inline constexpr size_t kLineQueueSize = 64;
inline constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;
inline constexpr size_t kTailBytes = 4096;

// One running child, the leader of a process group of its own. Its standard output arrives as
// lines in `lines` (closed when the output ends); after kill the rest of the output is read and
// dropped, so the child never blocks on a full pipe. Whatever the child starts in its group ends
// with it: when it exits, by itself or killed, the rest of the group is killed too. Safe across
// threads. Destroying it kills the child.
class proc {
 public:
  // Starts `program` (a bare name is looked up on PATH) directly, without a shell. `env` entries
  // are added to the service's environment; an empty `folder` is the service's own.
  // Errors: "start PROGRAM: CAUSE".
  static base::Result<std::shared_ptr<proc>> start(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env,
                                                   const std::string& folder, std::string tag);
  ~proc();
  proc(const proc&) = delete;
  proc& operator=(const proc&) = delete;

  // SIGKILL to the child's whole group; closes its standard input. Any number of calls, from any
  // thread.
  void kill();
  // True until the child has exited and its output has ended. Never blocks.
  bool alive() const;
  // Writes b and a line feed as one write, giving up when ctx ends (the stream is then broken:
  // the owner kills the process).
  base::Result<void> write(const base::Context& ctx, std::string_view b);
  // "NAME: the process stopped", with " (STATUS)" when the child has exited within 2 seconds and
  // failed, and "; stderr: TAIL" when it wrote anything to standard error. When the lines ended
  // because the child wrote one longer than kMaxLineBytes (it may still run), "NAME: the process
  // wrote more than 64 MiB in one line" instead.
  base::Error exitErr(std::string_view name);
  // Ends at the first kill; lets waiting parties give up.
  const base::Context& quit() const { return quit_; }
  // The exit error once the child has exited (nullopt for status 0 or while it runs).
  std::optional<base::Error> err() const;
  // Waits for the exit at most `timeout`; true when it has exited.
  bool waitExit(base::Duration timeout);

  const std::shared_ptr<base::Queue<std::string>> lines;
  const std::string tag;

 private:
  proc(std::shared_ptr<base::Queue<std::string>> q, std::shared_ptr<tailBuffer> tail,
       std::string tag);

  std::shared_ptr<tailBuffer> tail_;
  // Set by the reader, before it closes `lines`, when a line passed kMaxLineBytes.
  const std::shared_ptr<std::atomic<bool>> line_too_long_ = std::make_shared<std::atomic<bool>>();
  std::optional<base::Process> process_;
  std::once_flag once_;
  base::Context quit_;
  base::CancelFunc quit_cancel_;
};

// The restart back-off: 250 ms after the first failure, doubling per further failure, at most
// 10 s. Not locked: its owner guards it. The clock can be replaced in tests.
struct backoff {
  int fails = 0;
  base::Clock::time_point until{};
  std::function<base::Clock::time_point()> now = [] { return base::Clock::now(); };

  void failed();
  void ok();
  // Waits until `until` or the end of ctx (its error).
  base::Result<void> wait(const base::Context& ctx);
  // How long a new start would have to wait now.
  base::Duration remaining() const;
};

// The connection's view of a process: its line queue as the input, its standard input as the
// output. Reading ends with kEOF when the output has ended and with kClosed at the kill, so a
// helper the program left behind holding its output keeps nothing of ours waiting. The process
// serves this one connection: closing the transport kills it.
class procTransport final : public kestrix::jsonrpc::Transport {
 public:
  explicit procTransport(std::shared_ptr<proc> p) : p_(std::move(p)) {}
  base::Result<std::string> Read(const base::Context& ctx) override;
  // Gives up at the kill.
  base::Result<void> Write(std::string_view message) override;
  base::Result<void> WriteWithin(const base::Context& ctx, std::string_view message) override;
  void Close() override { p_->kill(); }

 private:
  const std::shared_ptr<proc> p_;
};

// A JSON-RPC 2.0 connection with one codex app-server process, one message per line, read
// leniently. Responses go to the calls that wait for them, notifications to the turn that
// listens on their thread, and every request of the server is refused. Lives until the
// process's output ends or the process is killed, whichever comes first. Destroying it kills
// the process. Safe across threads.
class codexConn {
 public:
  // Starts reading `p`'s output; fails (and kills `p`) when no thread can be started for it.
  static base::Result<std::shared_ptr<codexConn>> open(std::shared_ptr<proc> p);
  ~codexConn();
  codexConn(const codexConn&) = delete;
  codexConn& operator=(const codexConn&) = delete;

  // Sends a notification, giving up when ctx ends (and then killing the process, whose input
  // may hold part of the line).
  base::Result<void> send(const base::Context& ctx, const std::string& method);
  // A request and its raw "result" text; "codex: METHOD: MESSAGE" for an error response, the
  // process's exit error when it goes away, the context's error when ctx ends. The request is
  // written within ctx, as send writes.
  base::Result<std::string> call(const base::Context& ctx, const std::string& method,
                                 const nlohmann::ordered_json& params);
  // Starts a turn on a thread and waits for its completion; the final agent message.
  base::Result<std::string> turn(const base::Context& ctx, const std::string& thread_id,
                                 const std::string& prompt);

  const std::shared_ptr<proc> p;

 private:
  using notes = base::Queue<kestrix::jsonrpc::Message>;
  void route(const kestrix::jsonrpc::Message& notification);
  // A context that ends with ctx or when the connection has stopped.
  std::pair<base::Context, base::CancelFunc> watch(const base::Context& ctx);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<notes>> subs_;  // by thread id
  base::Context dead_;
  base::CancelFunc dead_cancel_;
  explicit codexConn(std::shared_ptr<proc> p);

  std::unique_ptr<kestrix::jsonrpc::Conn> rpc_;
  std::thread reader_;
};

// The answer of a "turn/completed" notification's params, given the message of the turn's last
// "error" notification.
base::Result<std::string> codexAnswer(const nlohmann::ordered_json& params,
                                      const std::string& last_error);

}  // namespace ruvo::agentadapter

#endif  // RUVO_AGENTADAPTER_PROC_H_
