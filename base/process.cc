#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/text.h"

extern char** environ;

namespace base {

const Error kErrNotFound = Error::Sentinel("executable file not found in $PATH");
const Error kErrDot = Error::Sentinel("cannot run executable found relative to current directory");
const Error kErrOutputLimit = Error::Sentinel("output limit exceeded");

namespace {

constexpr size_t kReadSize = 64 * 1024;

// Go's names of the Linux signals, as ProcessState.String prints them.
std::string SignalText(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

// Go's findExecutable: nullopt when `file` is an executable file, else why not.
std::optional<Error> CheckExecutable(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    return Errorf("stat {}: {}", file, ErrnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) return Error(ErrnoText(EISDIR));
  if (faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  int err = errno;
  // Some sandboxes refuse the access check itself; fall back to the mode bits then.
  if (err != ENOSYS && err != EPERM) return Error(ErrnoText(err));
  if ((st.st_mode & 0111) != 0) return std::nullopt;
  return Error("permission denied");
}

std::string JoinPath(std::string dir, std::string_view file) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  dir += file;
  return dir;
}

// Go's dedupEnv: removes duplicate names, keeping the last entry of each in its place; entries
// without "=" are kept as they are (empty ones dropped).
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (size_t n = env.size(); n > 0; n--) {
    const std::string& kv = env[n - 1];
    size_t eq = kv.find('=');
    if (eq == 0) {
      size_t next = kv.find('=', 1);
      eq = next;
    }
    if (eq == std::string::npos) {
      if (!kv.empty()) out.push_back(kv);
      continue;
    }
    if (!seen.insert(std::string_view(kv).substr(0, eq)).second) continue;
    out.push_back(kv);
  }
  return {out.rbegin(), out.rend()};
}

Result<std::vector<std::string>> ChildEnv(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    // With the environment inherited unchanged, keep PWD true to the new working folder.
    if (cmd.env.empty() && !cmd.dir.empty()) {
      std::string pwd = cmd.dir;
      if (pwd[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) pwd = JoinPath(cwd, pwd);
      }
      if (pwd[0] == '/') env.push_back("PWD=" + pwd);
    }
  }
  env.insert(env.end(), cmd.env.begin(), cmd.env.end());
  for (const std::string& kv : env) {
    if (kv.find('\0') != std::string::npos) {
      return Fail(Error("exec: environment variable contains NUL"));
    }
  }
  return DedupEnv(env);
}

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Keeps our descriptors off 0, 1 and 2 (free when the parent closed its standard streams), so
// that placing the child's streams with dup2 cannot overwrite one of them.
Result<Fd> AboveStdio(int fd) {
  Fd owned(fd);
  if (fd > 2) return owned;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Failf("fcntl: {}", ErrnoText(errno));
  return Fd(moved);
}

struct PipeFds {
  Fd read;
  Fd write;
};

// A close-on-exec pipe; the parent's end (`parent_write` tells which) is non-blocking.
Result<PipeFds> MakePipe(bool parent_write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe2: {}", ErrnoText(errno));
  Fd r(fds[0]), w(fds[1]);
  auto rr = AboveStdio(r.Release());
  auto ww = AboveStdio(w.Release());
  if (!rr) return Fail(rr.error());
  if (!ww) return Fail(ww.error());
  int parent = parent_write ? ww->get() : rr->get();
  fcntl(parent, F_SETFL, fcntl(parent, F_GETFL) | O_NONBLOCK);
  return PipeFds{std::move(*rr), std::move(*ww)};
}

Result<Fd> MakeEventFd() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Failf("eventfd: {}", ErrnoText(errno));
  return AboveStdio(fd);
}

void Poke(int fd) {
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;  // a full counter is still readable, which is all the waiters look at
}

}  // namespace

ByteSource FdSource(int fd, int wake_fd, std::function<Result<bool>()> on_wake,
                    std::string what) {
  return [fd, wake_fd, on_wake = std::move(on_wake), what = std::move(what)](
             char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Failf("{}: {}", what, ErrnoText(errno));
      }
      if (p[1].revents != 0) {
        auto ends = on_wake();
        if (!ends) return Fail(ends.error());
        if (*ends) return size_t{0};
        continue;
      }
      if (p[0].revents == 0) continue;
      ssize_t got = read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Failf("{}: {}", what, ErrnoText(errno));
    }
  };
}

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  auto fail = [&](const Error& cause) {
    return Fail(Wrap(cause, "exec: " + Quote(file) + ": " + cause.message()));
  };
  if (file.find('/') != std::string::npos) {
    if (auto err = CheckExecutable(file)) return fail(*err);
    return file;
  }
  const char* path_env = getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  if (!path.empty()) {
    size_t start = 0;
    while (true) {
      size_t colon = path.find(':', start);
      std::string_view entry = path.substr(start, colon - start);
      std::string candidate = JoinPath(entry.empty() ? "." : std::string(entry), file);
      if (!CheckExecutable(candidate)) {
        if (candidate[0] != '/') return fail(kErrDot);
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return fail(kErrNotFound);
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

Sink Sink::Discard() { return Sink{.kind = Kind::kDiscard}; }
Sink Sink::Capture(size_t max_bytes) {
  return Sink{.kind = Kind::kCapture, .max_bytes = max_bytes};
}
Sink Sink::Chunks(std::function<void(std::string_view)> on_chunk) {
  return Sink{.kind = Kind::kChunks, .on_chunk = std::move(on_chunk)};
}
Sink Sink::Lines(std::function<void(std::string)> on_line, size_t max_line) {
  return Sink{.kind = Kind::kLines, .on_line = std::move(on_line), .max_line = max_line};
}
Sink Sink::LineQueue(std::shared_ptr<Queue<std::string>> queue, size_t max_line) {
  return Sink{.kind = Kind::kLines, .queue = std::move(queue), .max_line = max_line};
}
Sink Sink::Merge() { return Sink{.kind = Kind::kMerge}; }
Sink Sink::File(int fd) { return Sink{.kind = Kind::kFile, .fd = fd}; }

std::string ExitStatus::String() const {
  if (failure) return failure->message();
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string text = "signal: " + SignalText(signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

std::optional<Error> ExitStatus::Err() const {
  if (failure) return failure;
  if (Success()) return std::nullopt;
  return Error(String());
}

// Shared by the handle and its tasks: the waiter (reaps the child), one reader per piped
// output, and the writer of StdinMode::kBytes. The tasks are joined before it is destroyed.
struct Process::State {
  pid_t pid = -1;
  bool group = false;
  bool end_group = false;  // the group is killed when the child exits
  Duration wait_delay = kDefaultWaitDelay;
  StdinMode stdin_mode = StdinMode::kNull;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;      // guarded by mu; once true the pid may be reused: no more kill(pid)
  bool done = false;        // guarded by mu; every task has finished
  int pending = 0;          // guarded by mu; tasks still running
  ExitStatus status;        // guarded by mu; set when reaped
  std::string captured[2];  // guarded by mu
  std::optional<Error> capture_error;  // guarded by mu; the first capture past its limit

  // Writes to stdin take turns: one writer at a time holds `writing`, so that a writer waiting
  // for its turn can still give up when its context ends.
  std::mutex write_mu;
  std::condition_variable write_cv;
  bool writing = false;  // guarded by write_mu
  int stdin_fd = -1;     // guarded by write_mu; used outside it only by the writer holding its turn
  std::atomic<bool> stdin_closed{false};
  int stdin_wake = -1;  // readable once CloseStdin begins: wakes a blocked write
  int abort_fd = -1;    // readable once the tasks must stop reading and writing at once
  int ctx_wake = -1;    // poked when the context of the writer holding its turn ends
  std::atomic<bool> aborted{false};

  // Ended by Kill: LineQueue sinks stop waiting for room.
  std::pair<Context, CancelFunc> killed = WithCancel(Context::Background());
  AfterDoneHandle ctx_watch;
  std::vector<std::thread> tasks;
  int out_fds[2] = {-1, -1};

  ~State() {
    for (int fd : {stdin_fd, stdin_wake, abort_fd, ctx_wake, out_fds[0], out_fds[1]}) {
      if (fd >= 0) close(fd);
    }
    killed.second();
  }

  void TaskDone() {
    {
      std::lock_guard lock(mu);
      if (--pending == 0) done = true;
    }
    cv.notify_all();
  }

  // Stops the readers and the writers at once: a blocked write fails, lines no longer wait
  // for room in a full queue, and the output pipes are closed.
  void Abort() {
    aborted = true;
    Poke(abort_fd);
    killed.second();
  }

  Result<void> SignalChild(int sig) {
    std::lock_guard lock(mu);
    if (reaped) return Fail(Error("os: process already finished"));
    if (kill(pid, sig) != 0) return Fail(Error(ErrnoText(errno)));
    return {};
  }

  // The group keeps its id while any member lives, even after the leader has been reaped, so
  // it may be signalled until every pipe has closed.
  Result<void> SignalGroup(int sig) {
    if (!group) return Fail(Error("exec: no process group"));
    std::lock_guard lock(mu);
    if (done) return Fail(Error("os: process already finished"));
    if (kill(-pid, sig) != 0) return Fail(Error(ErrnoText(errno)));
    return {};
  }

  Result<void> Kill() {
    killed.second();
    return group ? SignalGroup(SIGKILL) : SignalChild(SIGKILL);
  }

  void WaitChild() {
    // Wait without reaping first, so that a concurrent kill(pid) never hits a recycled pid: the
    // pid stays ours (a zombie) until it is reaped below under the lock.
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // The group's id is surely its own while its leader is an unreaped zombie: whatever the
    // child left in it is ended now, before the id can be given to anything else.
    if (end_group) kill(-pid, SIGKILL);
    {
      std::lock_guard lock(mu);
      int st = 0;
      pid_t r;
      do {
        r = waitpid(pid, &st, 0);
      } while (r < 0 && errno == EINTR);
      if (r == pid) {
        if (WIFEXITED(st)) {
          status.code = WEXITSTATUS(st);
        } else if (WIFSIGNALED(st)) {
          status.signal = WTERMSIG(st);
          status.core_dumped = WCOREDUMP(st);
        }
      } else {
        status.failure = Errorf("wait: {}", ErrnoText(errno));
      }
      reaped = true;
    }
    cv.notify_all();
    // The child is gone. What it left behind may keep the pipes open for as long as it likes:
    // give the output a short bound to arrive, then stop.
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, wait_delay, [&] { return pending == 1; })) {
        lock.unlock();
        Abort();
      }
    }
    // A write to the input of a child that is gone is pointless: wake a blocked one (a helper
    // may hold the pipe open without reading it) and fail the later ones that would block.
    Poke(abort_fd);
    TaskDone();
  }

  Result<void> WriteStdin(const Context& ctx, std::string_view data) {
    const Error closed("write |1: file already closed");
    if (auto err = ctx.Err()) return Fail(*err);
    // Wake this writer when ctx ends, whether it waits for its turn or for room in the pipe.
    AfterDoneHandle wake = ctx.AfterDone([this] {
      Poke(ctx_wake);
      { std::lock_guard lock(write_mu); }
      write_cv.notify_all();
    });
    {
      std::unique_lock lock(write_mu);
      write_cv.wait(lock, [&] { return !writing || stdin_closed || ctx.Done(); });
      if (stdin_fd < 0 || stdin_closed || aborted) return Fail(closed);
      if (auto err = ctx.Err()) return Fail(*err);
      writing = true;
    }
    auto result = WriteTurn(ctx, data);
    {
      std::lock_guard lock(write_mu);
      writing = false;
    }
    write_cv.notify_all();
    return result;
  }

  // The body of a write, run by the writer holding its turn.
  Result<void> WriteTurn(const Context& ctx, std::string_view data) {
    const Error closed("write |1: file already closed");
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(stdin_fd, data.data() + off, data.size() - off);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Failf("write |1: {}", ErrnoText(errno));
      pollfd p[4] = {{stdin_fd, POLLOUT, 0},
                     {stdin_wake, POLLIN, 0},
                     {abort_fd, POLLIN, 0},
                     {ctx_wake, POLLIN, 0}};
      if (poll(p, 4, -1) < 0 && errno != EINTR) return Failf("write |1: {}", ErrnoText(errno));
      if (p[1].revents != 0 || p[2].revents != 0) return Fail(closed);
      if (p[3].revents != 0) {
        // Possibly left over from an earlier writer's context: only ours counts.
        uint64_t count;
        (void)read(ctx_wake, &count, sizeof count);
        if (auto err = ctx.Err()) return Fail(*err);
      }
    }
    return {};
  }

  Result<void> CloseStdin() {
    if (stdin_closed.exchange(true)) return Fail(Error("close |1: file already closed"));
    Poke(stdin_wake);
    std::unique_lock lock(write_mu);
    write_cv.notify_all();
    write_cv.wait(lock, [&] { return !writing; });
    if (stdin_fd >= 0) close(stdin_fd);
    stdin_fd = -1;
    return {};
  }

  void FeedStdin(const std::string& data) {
    // A child that stops reading early is not an error; one that has exited while something it
    // left behind holds its input open is given up after the wait delay (Abort).
    (void)WriteStdin(Context::Background(), data);
    (void)CloseStdin();
    TaskDone();
  }

  // Appends `data` to the capture of stream `index` unless that would pass `max_bytes` (0: no
  // limit); then keeps what fits, records the error and returns false.
  bool Keep(int index, size_t max_bytes, std::string_view data) {
    std::lock_guard lock(mu);
    std::string& kept = captured[index];
    if (max_bytes == 0 || data.size() <= max_bytes - kept.size()) {
      kept.append(data);
      return true;
    }
    kept.append(data.substr(0, max_bytes - kept.size()));
    if (!capture_error) {
      std::string limit = fmt::format("{} bytes", max_bytes);
      if (max_bytes % (1 << 20) == 0) {
        limit = fmt::format("{} MiB", max_bytes >> 20);
      } else if (max_bytes % (1 << 10) == 0) {
        limit = fmt::format("{} KiB", max_bytes >> 10);
      }
      const char* stream = index == 0 ? "standard output" : "standard error";
      capture_error = Wrap(kErrOutputLimit, fmt::format("{} exceeds {}", stream, limit));
    }
    return false;
  }

  void ReadOutput(int index, Sink sink) {
    const int fd = out_fds[index];
    bool ended = false;  // kChunks, kLines: on_end has been called
    auto end = [&](std::optional<Error> err) {
      if (ended) return;
      ended = true;
      if (sink.on_end) sink.on_end(std::move(err));
      if (sink.queue) sink.queue->Close();
    };
    // The pipe until its end, or until Abort: then the output ends where it stands.
    ByteSource source = FdSource(fd, abort_fd, [] { return Result<bool>(true); }, "read |0");
    std::optional<Error> read_err;
    bool chunks = true;  // the output (or the rest of it) is read in chunks below
    if (sink.kind == Sink::Kind::kLines) {
      LineReader lines(source, sink.max_line, LineReader::Limit::kLine);
      while (lines.Scan()) {
        if (sink.queue) {
          (void)sink.queue->Push(std::string(lines.line()), killed.first);  // dropped once killed
        } else if (sink.on_line) {
          sink.on_line(std::string(lines.line()));
        }
      }
      read_err = lines.err();
      chunks = read_err && Is(*read_err, kLineTooLong);
      if (chunks) {
        // The lines end here; the rest is read and dropped below, so the child never blocks on
        // a full pipe.
        end(std::move(read_err));
        read_err.reset();
      }
    }
    std::vector<char> buf(chunks ? kReadSize : 0);
    while (chunks) {
      auto got = source(buf.data(), buf.size());
      if (!got) read_err = got.error();
      if (!got || *got == 0) break;
      if (sink.kind == Sink::Kind::kCapture) {
        if (!Keep(index, sink.max_bytes, std::string_view(buf.data(), *got))) {
          // Past the limit: the child is ended and the rest of this stream is not read (closing
          // the pipe below fails its further writes).
          (void)Kill();
          break;
        }
      } else if (sink.kind == Sink::Kind::kChunks && sink.on_chunk) {
        sink.on_chunk(std::string_view(buf.data(), *got));
      }
    }
    // Closed now rather than with the handle: a descendant still writing to the pipe gets
    // EPIPE instead of blocking on it. Nothing else uses this descriptor once its reader runs.
    close(fd);
    out_fds[index] = -1;
    end(std::move(read_err));
    TaskDone();
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}

Process::Process(Process&& other) noexcept : state_(std::move(other.state_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() { Release(); }

void Process::Release() {
  if (!state_) return;
  State& s = *state_;
  s.ctx_watch.Stop();
  bool done;
  {
    std::lock_guard lock(s.mu);
    done = s.done;
  }
  if (!done) {
    (void)s.Kill();
    // A descendant outside the group may hold the pipes open: stop reading now.
    s.Abort();
  }
  if (s.stdin_mode == StdinMode::kPipe) (void)s.CloseStdin();
  for (std::thread& t : s.tasks) {
    if (t.joinable()) t.join();
  }
  state_.reset();
}

namespace {

// What execve needs for cmd, checked the way Process::Start reports it.
struct ExecSpec {
  std::string path;                    // as resolved
  std::vector<std::string> argv_text;  // argv[0] first
  std::vector<std::string> env_text;
};

Result<ExecSpec> PrepareExec(const Command& cmd) {
  if (cmd.path.empty()) return Fail(Error("exec: no command"));
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return Fail(found.error());
    path = std::move(*found);
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(cmd.path);
  argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
  for (const std::string& arg : argv_text) {
    if (arg.find('\0') != std::string::npos) return Failf("fork/exec {}: invalid argument", path);
  }
  auto env_text = ChildEnv(cmd);
  if (!env_text) return Fail(env_text.error());

  if (!cmd.dir.empty()) {
    struct stat st;
    if (stat(cmd.dir.c_str(), &st) != 0) return Failf("chdir {}: {}", cmd.dir, ErrnoText(errno));
  }

  return ExecSpec{std::move(path), std::move(argv_text), std::move(*env_text)};
}

}  // namespace

Result<Process> Process::Start(const Command& cmd) { return Start(Context::Background(), cmd); }

Result<Process> Process::Start(const Context& ctx, const Command& cmd) {
  IgnoreSigpipe();
  if (ctx.Done()) return Fail(*ctx.Err());
  if (cmd.path.empty()) return Fail(Error("exec: no command"));
  using Kind = Sink::Kind;
  if (cmd.stdout_sink.kind == Kind::kMerge) {
    return Fail(Error("exec: stdout cannot be merged into itself"));
  }

  auto spec = PrepareExec(cmd);
  if (!spec) return Fail(spec.error());
  std::string& path = spec->path;
  std::vector<std::string>& argv_text = spec->argv_text;
  std::vector<std::string>* env_text = &spec->env_text;

  // The child's three streams, and the parent's ends of the pipes.
  Fd devnull;
  auto null_fd = [&]() -> Result<int> {
    if (devnull.get() < 0) {
      int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return Failf("open /dev/null: {}", ErrnoText(errno));
      auto moved = AboveStdio(fd);
      if (!moved) return Fail(moved.error());
      devnull = std::move(*moved);
    }
    return devnull.get();
  };
  int child_fd[3] = {-1, -1, -1};
  PipeFds in_pipe, out_pipe[2];
  Fd file_fd[2];

  if (cmd.stdin_mode == StdinMode::kNull) {
    auto fd = null_fd();
    if (!fd) return Fail(fd.error());
    child_fd[0] = *fd;
  } else {
    auto p = MakePipe(/*parent_write=*/true);
    if (!p) return Fail(p.error());
    in_pipe = std::move(*p);
    child_fd[0] = in_pipe.read.get();
  }
  const Sink* sinks[2] = {&cmd.stdout_sink, &cmd.stderr_sink};
  for (int i = 0; i < 2; i++) {
    if (sinks[i]->kind == Kind::kMerge) {
      child_fd[2] = child_fd[1];
    } else if (sinks[i]->kind == Kind::kFile) {
      // A copy of our own above 2, so that placing the child's streams cannot overwrite it.
      int copy = sinks[i]->fd < 0 ? -1 : fcntl(sinks[i]->fd, F_DUPFD_CLOEXEC, 3);
      if (copy < 0) return Failf("exec: output file: {}", ErrnoText(sinks[i]->fd < 0 ? EBADF : errno));
      file_fd[i].Reset(copy);
      child_fd[i + 1] = copy;
    } else if (sinks[i]->kind == Kind::kDiscard) {
      auto fd = null_fd();
      if (!fd) return Fail(fd.error());
      child_fd[i + 1] = *fd;
    } else {
      auto p = MakePipe(/*parent_write=*/false);
      if (!p) return Fail(p.error());
      out_pipe[i] = std::move(*p);
      child_fd[i + 1] = out_pipe[i].write.get();
    }
  }
  auto stdin_wake = MakeEventFd();
  if (!stdin_wake) return Fail(stdin_wake.error());
  auto abort_fd = MakeEventFd();
  if (!abort_fd) return Fail(abort_fd.error());
  auto ctx_wake = MakeEventFd();
  if (!ctx_wake) return Fail(ctx_wake.error());

  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : *env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Only 0, 1 and 2 reach the program: everything else is closed in the child, whatever flags
  // other parts of the program opened it with. Signals start at their defaults, unblocked.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; i++) posix_spawn_file_actions_adddup2(&actions, child_fd[i], i);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("fork/exec {}: {}", path, ErrnoText(rc));

  auto state = std::make_unique<State>();
  State& s = *state;
  s.pid = pid;
  s.group = cmd.new_process_group;
  s.end_group = cmd.new_process_group && cmd.end_group_on_exit;
  s.wait_delay = cmd.wait_delay > Duration::zero() ? cmd.wait_delay : kDefaultWaitDelay;
  s.stdin_mode = cmd.stdin_mode;
  s.stdin_fd = in_pipe.write.Release();
  s.stdin_wake = stdin_wake->Release();
  s.abort_fd = abort_fd->Release();
  s.ctx_wake = ctx_wake->Release();
  for (int i = 0; i < 2; i++) s.out_fds[i] = out_pipe[i].read.Release();
  // The child's ends close here (Fd destructors), so end of output is seen when it exits.

  s.pending = 1 + (s.out_fds[0] >= 0) + (s.out_fds[1] >= 0) + (cmd.stdin_mode == StdinMode::kBytes);
  Process process(std::move(state));
  // The tasks: the waiter, a reader per captured stream, the feeder of the input bytes.
  std::vector<std::function<void()>> tasks = {[&s] { s.WaitChild(); }};
  for (int i = 0; i < 2; i++) {
    if (s.out_fds[i] >= 0) tasks.push_back([&s, i, sink = *sinks[i]] { s.ReadOutput(i, sink); });
  }
  if (cmd.stdin_mode == StdinMode::kBytes) {
    tasks.push_back([&s, data = cmd.stdin_data] { s.FeedStdin(data); });
  }
  for (auto& task : tasks) {
    auto thread = StartThread(std::move(task));
    if (thread) {
      s.tasks.push_back(std::move(*thread));
      continue;
    }
    // Out of threads: end the child; the handle's destructor joins the tasks that did start.
    (void)s.Kill();
    s.Abort();
    if (s.tasks.empty()) {  // no waiter: reap here
      std::lock_guard lock(s.mu);
      waitpid(pid, nullptr, 0);
      s.reaped = s.done = true;
    }
    return Fail(Prefix("exec: start task", thread.error()));
  }
  s.ctx_watch = ctx.AfterDone([&s] { (void)s.Kill(); });
  return process;
}

int Process::Pid() const { return state_->pid; }

int Process::Pgid() const { return state_->group ? state_->pid : 0; }

Result<void> Process::Write(const Context& ctx, std::string_view data) {
  if (state_->stdin_mode != StdinMode::kPipe) return Fail(Error("exec: stdin is not a pipe"));
  return state_->WriteStdin(ctx, data);
}

Result<void> Process::Write(std::string_view data) { return Write(Context::Background(), data); }

Result<void> Process::CloseStdin() {
  if (state_->stdin_mode != StdinMode::kPipe) return Fail(Error("exec: stdin is not a pipe"));
  return state_->CloseStdin();
}

Result<void> Process::Signal(int sig) { return state_->SignalChild(sig); }

Result<void> Process::SignalGroup(int sig) { return state_->SignalGroup(sig); }

Result<void> Process::Kill() { return state_->Kill(); }

StopResult Process::Stop(Duration grace) {
  StopResult result;
  State& s = *state_;
  result.term_delivered = (s.group ? s.SignalGroup(SIGTERM) : s.SignalChild(SIGTERM)).has_value();
  if (!WaitFor(grace)) {
    result.kill_sent = true;
    result.kill_delivered = s.Kill().has_value();
  }
  result.status = Wait();
  return result;
}

ExitStatus Process::Wait() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.done; });
  return s.status;
}

std::optional<ExitStatus> Process::WaitFor(Duration timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, timeout, [&] { return s.done; })) return std::nullopt;
  return s.status;
}

std::optional<ExitStatus> Process::Wait(const Context& ctx) {
  State& s = *state_;
  auto wake = ctx.AfterDone([&s] {
    { std::lock_guard lock(s.mu); }
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.done || ctx.Done(); });
  if (!s.done) return std::nullopt;
  return s.status;
}

bool Process::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::string Process::TakeStdout() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->captured[0], {});
}

std::string Process::TakeStderr() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->captured[1], {});
}

std::optional<Error> Process::CaptureError() const {
  std::lock_guard lock(state_->mu);
  return state_->capture_error;
}

RunResult Run(const Context& ctx, const Command& cmd) {
  RunResult result;
  auto process = Process::Start(ctx, cmd);
  if (!process) {
    result.error = process.error();
    return result;
  }
  result.started = true;
  result.status = process->Wait();
  result.stdout_data = process->TakeStdout();
  result.stderr_data = process->TakeStderr();
  result.error = process->CaptureError();
  if (!result.error) result.error = result.status.Err();
  return result;
}

Result<void> StartDetached(const Command& cmd) {
  IgnoreSigpipe();
  auto spec = PrepareExec(cmd);
  if (!spec) return Fail(spec.error());
  std::vector<char*> argv, envp;
  for (std::string& a : spec->argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : spec->env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* path = spec->path.c_str();
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();

  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Failf("open /dev/null: {}", ErrnoText(errno));
  Fd devnull(null_fd);
  // The exec's outcome: the grandchild writes errno here when it cannot run the program; the
  // end closes on a successful exec, and the parent reads end of file.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Failf("pipe2: {}", ErrnoText(errno));
  Fd report_read(report[0]), report_write(report[1]);

  // Between fork and exec only async-signal-safe calls: the parent has other threads.
  pid_t middle = fork();
  if (middle < 0) return Failf("fork/exec {}: {}", spec->path, ErrnoText(errno));
  if (middle == 0) {
    setsid();
    pid_t pid = fork();
    if (pid != 0) {
      if (pid < 0) {
        int err = errno;
        (void)!write(report_write.get(), &err, sizeof err);
      }
      _exit(0);  // the program, if started, is handed to the system's reaper
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < 32; sig++) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    int fd = devnull.get();
    int err = 0;
    if (dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) err = errno;
    if (err == 0 && dir != nullptr && chdir(dir) != 0) err = -errno;  // negative: the folder
    if (err == 0) {
      // Nothing of ours but 0, 1 and 2 reaches the program (the report pipe closes at exec).
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(path, argv.data(), envp.data());
      err = errno;
    }
    (void)!write(report_write.get(), &err, sizeof err);
    _exit(127);
  }
  report_write.Reset();
  int st;
  while (waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    if (err < 0) return Failf("chdir {}: {}", cmd.dir, ErrnoText(-err));
    return Failf("fork/exec {}: {}", spec->path, ErrnoText(err));
  }
  return {};
}

}  // namespace base
