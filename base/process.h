// Child processes, started directly from an argument list: never through a shell unless the
// caller runs "/bin/sh" "-c" itself. The texts follow Go's os/exec, because callers quote them in
// their own messages: "exit status 2", "signal: killed",
// `exec: "x": executable file not found in $PATH`, "fork/exec /bin/x: no such file or directory".
//
// Two ways in:
//   - Run(ctx, cmd): one-shot; waits for the child and returns its captured output and status.
//   - Process::Start(ctx, cmd): a handle on a running child, for long-lived children that are
//     fed through a stdin pipe and read line by line, or stopped in two stages.
//
// A wait ends with the child itself, never with whatever it left behind: once the child has
// exited (on its own, or through Kill, Stop or its context's end), its output pipes are drained
// for at most Command::wait_delay and then closed, even while a descendant that inherited them
// still runs. The descendant lives on; nothing here waits for it.
//
// Every descriptor this file opens is close-on-exec, and a child starts with only 0, 1 and 2
// open, an empty signal mask and the standard signals at their defaults (SIGPIPE included),
// whatever the parent holds.
#ifndef RUVO_BASE_PROCESS_H_
#define RUVO_BASE_PROCESS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "base/sync.h"

namespace base {

// Identity errors of LookPath (and of Start, which reports LookPath's error unchanged).
extern const Error kErrNotFound;  // "executable file not found in $PATH"
extern const Error kErrDot;       // "cannot run executable found relative to current directory"
// Identity of the error a capture past its limit ends with (Sink::Capture's max_bytes).
extern const Error kErrOutputLimit;  // "output limit exceeded"

// Finds an executable the way Go's exec.LookPath does. A name containing "/" is returned as it
// is when it names an executable file (no PATH search). Otherwise each PATH entry is tried in
// order, an empty entry meaning "."; the first executable regular file wins. A match that is a
// relative path (found through "." or a relative entry) is refused with kErrDot.
// Errors read `exec: "NAME": CAUSE`, for example
// `exec: "jux": executable file not found in $PATH` (Is kErrNotFound) or
// `exec: "./x": permission denied`.
Result<std::string> LookPath(std::string_view name);

// A ByteSource over descriptor `fd` (blocking or not) that waits with poll on `fd` and on
// `wake_fd` together, so that a reader blocked on a silent peer can be stopped. Whenever
// `wake_fd` is readable (it is looked at before `fd`), `on_wake` says what happens: true ends the
// input there (the read returns 0), false goes on waiting (the wake was meant for an earlier
// wait), an error fails the read with it. `on_wake` drains `wake_fd` when it should not wake the
// next wait too. A negative `wake_fd` is not watched. Read errors read "`what`: CAUSE".
ByteSource FdSource(int fd, int wake_fd, std::function<Result<bool>()> on_wake,
                    std::string what = "read");

// Sets SIGPIPE to ignored for the whole process, so a write to a pipe whose reader went away
// fails with EPIPE instead of ending the process. Call it at start-up; Process::Start calls it
// too. Idempotent and thread-safe. Children still start with SIGPIPE at its default.
void IgnoreSigpipe();

// Where a child's standard input comes from.
enum class StdinMode {
  kNull,   // the null device
  kBytes,  // Command::stdin_data, written by a background task, then closed
  kPipe,   // a pipe that the caller writes with Process::Write and ends with CloseStdin
};

// How long the output pipes are drained after the child's exit unless told otherwise: long
// enough for a well-behaved child's last bytes, short enough that a helper it left behind
// holding the pipes costs a caller at most this.
inline constexpr Duration kDefaultWaitDelay = std::chrono::seconds(1);

// The longest line a line sink accepts unless told otherwise (Go's bufio.MaxScanTokenSize).
inline constexpr size_t kDefaultMaxLine = 64 * 1024;

// What happens to one of the child's output streams. Use the factories.
//
// Sinks that call back (kChunks, kLines) do so on the process's reader task for that stream, one
// call at a time, in order. A callback must not throw, destroy the Process or wait for it; it may
// call Kill, Signal, Write and CloseStdin. Process::Wait returns only after the last callback.
struct Sink {
  enum class Kind {
    kDiscard,  // the null device
    kCapture,  // kept in memory (up to max_bytes): RunResult, Process::TakeStdout / TakeStderr
    kChunks,   // each piece as read, to on_chunk
    kLines,    // each line to on_line, or pushed onto queue
    kMerge,    // stderr only: the same pipe as stdout, so both keep the order they were written in
    kFile,     // an open descriptor of the caller's (a file): no pipe, so nothing waits on it
  };
  Kind kind = Kind::kCapture;
  std::function<void(std::string_view)> on_chunk{};
  std::function<void(std::string)> on_line{};
  std::shared_ptr<Queue<std::string>> queue{};
  size_t max_line = kDefaultMaxLine;
  int fd = -1;  // kFile
  // kCapture: the most bytes kept; 0 keeps everything. A child that writes more is killed (its
  // group with new_process_group) and its stream no longer read: the first max_bytes are kept
  // and Process::CaptureError (RunResult::error) says which stream passed which limit.
  size_t max_bytes = 0;
  // kChunks and kLines: called once after the last chunk or line, with nullopt at the end of the
  // output, or the error that ended the reading: "bufio.Scanner: token too long" for a line
  // longer than max_line, or a read error. The rest of the output is then read and dropped, so
  // the child never blocks on a full pipe.
  std::function<void(std::optional<Error>)> on_end{};

  static Sink Discard();
  // Keeps the output in memory; with max_bytes (not 0) at most that much, see max_bytes.
  static Sink Capture(size_t max_bytes = 0);
  static Sink Chunks(std::function<void(std::string_view)> on_chunk);
  // Lines end at "\n"; a "\r" right before it is removed; a last line without "\n" is delivered
  // too (an empty remainder is not). Lines are at most max_line bytes, line ending excluded.
  static Sink Lines(std::function<void(std::string)> on_line, size_t max_line = kDefaultMaxLine);
  // Like Lines, but each line is pushed onto `queue` (waiting while it is full), and the queue
  // is closed at the end of the output. After Kill (or the context's end), and once the wait
  // delay after the child's exit has passed, lines are dropped instead and the output is
  // drained. Until then a full queue holds the reader, and so the child (once the pipe fills).
  static Sink LineQueue(std::shared_ptr<Queue<std::string>> queue,
                        size_t max_line = kDefaultMaxLine);
  static Sink Merge();
  // The stream goes straight to `fd` (duplicated into the child; the caller keeps it and closes
  // it when it likes). Nothing reads it, so it never holds Wait.
  static Sink File(int fd);
};

// What to start. A plain aggregate: Command{.path = "jux", .args = {"window", "list"}}.
struct Command {
  // The program: a path (used as is) or a bare name looked up with LookPath at start.
  // It is also the child's argv[0].
  std::string path{};
  // The arguments after argv[0], passed verbatim.
  std::vector<std::string> args{};
  // Extra "NAME=value" entries added after the current environment; for a name given twice the
  // later entry wins. With clear_env, env is the child's whole environment instead.
  std::vector<std::string> env{};
  bool clear_env = false;
  // Working folder; empty: the parent's.
  std::string dir{};
  // Make the child the leader of a new process group (group id = its pid), so that Kill,
  // SignalGroup, Stop and the context's end reach everything it starts in that group.
  bool new_process_group = false;
  // With new_process_group: once the child has exited (by itself, or by Kill, Stop or the
  // context's end), SIGKILL goes to whatever is left of its group, before the child is reaped,
  // so that what it started ends with it.
  bool end_group_on_exit = false;
  StdinMode stdin_mode = StdinMode::kNull;
  std::string stdin_data{};  // StdinMode::kBytes
  Sink stdout_sink{};        // default: captured
  Sink stderr_sink{};        // default: captured
  // Once the child has exited, how long Wait keeps draining its output pipes (a descendant may
  // hold them open) and writing StdinMode::kBytes input; then they are closed and the output so
  // far is kept. Zero or less means kDefaultWaitDelay: there is no unbounded wait.
  Duration wait_delay{kDefaultWaitDelay};
};

// How a child ended.
struct ExitStatus {
  int code = -1;             // the exit code; -1 when ended by a signal
  int signal = 0;            // the signal that ended it; 0 when it exited
  bool core_dumped = false;  // with a signal
  // Set when the wait itself failed (another part of the program reaped the child).
  std::optional<Error> failure{};

  bool Success() const { return !failure && signal == 0 && code == 0; }
  // Go's ProcessState text: "exit status 3", "signal: killed", "signal: aborted (core dumped)".
  std::string String() const;
  // Go's Wait error: nullopt on success, else an error with String()'s text (or the failure).
  std::optional<Error> Err() const;
};

// The outcome of Run.
struct RunResult {
  std::string stdout_data{};  // captured standard output (empty unless the sink captures)
  std::string stderr_data{};  // captured standard error
  bool started = false;       // false: the child never ran and `error` says why
  ExitStatus status{};        // meaningful when started
  // nullopt when the child exited with status 0. Otherwise the start error, the
  // Process::CaptureError of a capture past its limit ("standard output exceeds 16 MiB", whatever
  // the status), or Go's text of the status ("exit status 1", "signal: killed"). A child killed
  // because ctx ended reports "signal: killed"; the caller tells a deadline from a failure by
  // checking ctx.Err(), as with Go's CommandContext.
  std::optional<Error> error{};

  bool ok() const { return !error; }
};

// Runs cmd to completion: starts it, writes its stdin, collects stdout and stderr concurrently
// (no deadlock, whatever their sizes), and waits. When ctx ends first, the child is killed with
// SIGKILL (its whole group with new_process_group). A ctx that has already ended starts nothing
// and returns its error. Blocks the calling thread.
RunResult Run(const Context& ctx, const Command& cmd);

// Starts cmd as a program of its own and returns at once: it runs in a new session with its
// three streams on the null device, and it is not our child (it is handed to the system's
// reaper at once), so nothing here waits for it, kills it or leaves a zombie behind. For
// programs that only hand something on and may run for long, such as a desktop opener from a
// command that exits right after. Only cmd's path, args, env, clear_env and dir are used.
// Returns once the program has been executed, or the start error as Process::Start words it.
Result<void> StartDetached(const Command& cmd);

// What Process::Stop did.
struct StopResult {
  bool term_delivered = false;  // SIGTERM reached the target
  bool kill_sent = false;       // the grace ran out and SIGKILL was sent
  bool kill_delivered = false;  // ... and reached the target
  ExitStatus status{};
};

// A started child and the tasks that serve its pipes and wait for it.
//
// Thread-safe: every method may be called from any thread, concurrently, except that the handle
// must not be moved or destroyed while another thread uses it. Ownership: the handle owns the
// child. Destroying a handle whose child is still running kills it (SIGKILL, its group with
// new_process_group), reaps it and stops the reader tasks, so neither the child nor a zombie
// nor a thread outlives the handle. Keep the handle for as long as the child should run.
// A moved-from handle may only be destroyed or assigned to.
class Process {
 public:
  // Starts cmd; the child is not tied to any context. Errors: the LookPath error for a bare
  // name, "exec: no command", "chdir DIR: CAUSE", "fork/exec PATH: CAUSE" (PATH as resolved),
  // "exec: environment variable contains NUL", pipe creation failures.
  static Result<Process> Start(const Command& cmd);
  // Like Start(cmd), and the child is killed as by Kill() when ctx ends. A ctx that has already
  // ended starts nothing and returns its error ("context canceled" / "... deadline exceeded").
  static Result<Process> Start(const Context& ctx, const Command& cmd);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The child's process id.
  int Pid() const;
  // The id of the child's own process group (its pid) with new_process_group, else 0.
  int Pgid() const;

  // Writes all of data to the child's stdin (StdinMode::kPipe) in one go; concurrent writes do
  // not interleave. Blocks while the pipe is full (and while another write is under way) until
  // the data is written, ctx ends, CloseStdin is called, or the child has exited and its wait
  // delay has passed. Errors: ctx's error ("context canceled" / "context deadline exceeded")
  // when it ends first, in which case part of data may have been written and the stream should
  // be given up; "write |1: broken pipe" when the child no longer reads it;
  // "write |1: file already closed" after CloseStdin or once the pipes have been closed.
  Result<void> Write(const Context& ctx, std::string_view data);
  // Write without a context of its own: bounded only by the child's exit, CloseStdin, Kill and
  // the handle's end. Prefer Write(ctx, data) wherever the caller has a time limit.
  Result<void> Write(std::string_view data);
  // Closes the child's stdin (end of input), waking a Write that is blocked on it.
  // A second call returns "close |1: file already closed".
  Result<void> CloseStdin();

  // Sends sig to the child only. Error: "os: process already finished" once it has been
  // reaped, else the system's text.
  Result<void> Signal(int sig);
  // Sends sig to the child's whole process group (kill(-pgid)). Error: "exec: no process
  // group" without new_process_group, "os: process already finished" once Wait is complete.
  Result<void> SignalGroup(int sig);
  // SIGKILL to the group with new_process_group, else to the child; from now on a LineQueue
  // sink drops its lines. Wait then returns at most wait_delay after the child's death, whatever
  // descendants outside the group hold. Errors as for Signal/SignalGroup.
  Result<void> Kill();
  // Two-stage stop: SIGTERM to the group (or the child without one); if the child is not done
  // within `grace`, SIGKILL to the same target; then waits for it (the output bounded by
  // Command::wait_delay) and returns what happened. Takes at most about grace + wait_delay.
  StopResult Stop(Duration grace);

  // Blocks until the child has been reaped and its output delivered (pipes at their end or
  // closed after wait_delay, on_end called, queues closed, kBytes input written or given up);
  // returns how it ended. Any number of calls.
  ExitStatus Wait();
  // Like Wait, giving up after `timeout` (nullopt) or when ctx ends (nullopt).
  std::optional<ExitStatus> WaitFor(Duration timeout);
  std::optional<ExitStatus> Wait(const Context& ctx);
  // True once Wait would return at once. Never blocks.
  bool Done() const;

  // The captured output so far (Sink::kCapture); moves it out of the handle.
  std::string TakeStdout();
  std::string TakeStderr();
  // Set once a captured stream has passed its Sink::max_bytes (the child is then killed):
  // "standard output exceeds 16 MiB" or "standard error exceeds 64 KiB" (the limit in bytes when
  // it is no whole number of KiB), which Is kErrOutputLimit. The first stream to pass wins.
  std::optional<Error> CaptureError() const;

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  void Release();
  std::unique_ptr<State> state_;
};

}  // namespace base

#endif  // RUVO_BASE_PROCESS_H_
