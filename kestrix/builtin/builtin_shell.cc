/*
 * Runs shell commands for the tools, either waiting for the end or handing the process to a
 * registry. Both ways build the command with shellCommand, start it through startJob as leader of
 * its own process group and stop it through signalJob. Output flows from the child into a
 * lockedBuffer shared by the sink and the reading side. A background job adds a read position and
 * a mutex of its own, while the registry's mutex covers the id counter and the map.
 */
#include "kestrix/builtin/builtin_shell.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>

#include "base/context.h"
#include "base/text.h"

namespace kestrix {
namespace {

// After SIGKILL, how long a stop waits for the output to close: a descendant that left the
// process group may hold it open for ever.
constexpr std::chrono::seconds kAfterKillWait{5};

// The note is made at read time and never stored in the buffer, so its bytes do not disturb the
// absolute offsets.
std::string cutNote(uint64_t bytes) {
  return fmt::format("…({} bytes of earlier output cut)\n", bytes);
}

// Needs a non-empty `shell`: its first element is the program, the rest come before the command.
// {"/bin/sh", "-c"} with "true" runs /bin/sh with the arguments "-c" and "true". The sink holds
// its own reference to `buf`, so late output still has somewhere to go.
base::Command shellCommand(const std::vector<std::string>& shell, const std::string& command,
                           const std::string& dir, const std::shared_ptr<lockedBuffer>& buf) {
  base::Command cmd;
  cmd.path = shell.front();
  cmd.args.assign(shell.begin() + 1, shell.end());
  cmd.args.push_back(command);
  cmd.dir = dir;
  cmd.stdin_mode = base::StdinMode::kNull;
  cmd.stdout_sink = base::Sink::Chunks([buf](std::string_view chunk) { buf->Write(chunk); });
  cmd.stderr_sink = base::Sink::Merge();
  return cmd;
}

// The exit code of a finished child: its status, or -1 when a signal ended it.
int exitCodeOf(const base::ExitStatus& st) {
  // A failure of the process handling counts as -1 too. Callers that must tell it from a signal
  // look at `failure` first, as runBash does.
  if (st.failure || st.signal != 0) return -1;
  return st.code;
}

Json idSchema() {
  Json props = Json::object();
  props["id"] = prop("string", "The background shell id bash returned");
  return objectSchema(std::move(props), {"id"});
}

// Checks the arguments, then takes the background or the foreground path. A foreground command
// either ends by itself within the limit, which leaves `status` set, or is stopped in two stages
// and reported as timed out or cancelled.
base::Result<ToolResult> runBash(const builtinEnv* env, const Json& args, const ToolContext* tc) {
  std::string command = argText(args, "command");
  if (command.empty()) return bErr("bash: command is required");
  auto shell = builtinEnv::shellArgv(env);
  if (!shell) return bErr("bash: " + shell.error().message());
  std::string workdir = argText(args, "workdir");
  if (workdir.empty()) {
    workdir = builtinEnv::dir(env);
  } else {
    auto resolved = builtinEnv::resolvePath(env, workdir);
    if (!resolved) return bErr("bash: " + resolved.error().message());
    workdir = *resolved;
  }
  const std::string label = base::Join(*shell, " ");

  // Without a registry the flag is ignored and the command runs in the foreground. The call's
  // context is not handed to the job, so cancelling the call later does not stop it.
  if (env != nullptr && env->bg && argBool(args, "run_in_background")) {
    auto job = env->bg->start(*shell, command, workdir, builtinEnv::killGrace(env));
    if (!job) return bErr("bash: " + job.error().message(), Json{{"shell", label}});
    Json meta = Json::object();
    meta["shell"] = label;
    meta["backgroundId"] = (*job)->id();
    return bOk(fmt::format("Started background shell {}. Read its output with bash_output, stop "
                           "it with kill_shell.",
                           (*job)->id()),
               std::move(meta));
  }

  int64_t limitMs = 60000;
  if (auto timeout = argNumber(args, "timeout")) {
    // The clamp also drops the fraction: 200.9 becomes 200. Zero and negative limits are kept, so
    // that the message can repeat them as given.
    limitMs = clampInt(*timeout, -kMaxWaitMs, kMaxWaitMs);
  }
  const int64_t waitMs = std::min(limitMs, kMaxWaitMs);
  base::Context parent =
      tc != nullptr && tc->Ctx ? *tc->Ctx : base::Context::Background();

  Json meta = Json::object();
  meta["shell"] = label;
  auto buf = std::make_shared<lockedBuffer>();
  auto started = startJob(shellCommand(*shell, command, workdir, buf));
  if (!started) return bErr("bash: " + started.error().message(), std::move(meta));
  // Held in an optional so that the handle can be ended before the output is read.
  std::optional<base::Process> proc(std::move(*started));

  std::optional<base::ExitStatus> status;
  // With a limit of zero or less, or a call already cancelled, the wait is skipped; the command
  // has been started by then, and the stop below ends it.
  if (limitMs > 0 && !parent.Done()) {
    auto [limited, cancel] = base::WithTimeout(parent, std::chrono::milliseconds(waitMs));
    status = proc->Wait(limited);
    cancel();
  }
  if (status) {
    proc.reset();
    std::string text = buf->String();
    // A failure here is not an exit status: it is reported without an exitCode, and output
    // captured so far is left out.
    if (status->failure) {
      Json shellOnly = Json::object();
      shellOnly["shell"] = label;
      return bErr("bash: " + status->failure->message(), std::move(shellOnly));
    }
    int code = exitCodeOf(*status);
    meta["exitCode"] = code;
    if (code == 0 && status->signal == 0) return bOk(std::move(text), std::move(meta));
    return bErr(fmt::format("{}\nbash: command exited with code {}", text, code), std::move(meta));
  }

  // Stopped: the limit passed or the call was cancelled.
  const bool timedOut = !parent.Done();
  // The reason was settled before any waiting, so a cancel that arrives during the grace does not
  // turn a timeout into a cancellation.
  bool reached = signalJob(*proc, true);
  if (!proc->WaitFor(builtinEnv::killGrace(env))) {
    // Either signal reaching the group is enough for killedTree to be true.
    if (signalJob(*proc, false)) reached = true;
    (void)proc->WaitFor(kAfterKillWait);
  }
  proc.reset();  // stops reading what a departed descendant may still hold open
  meta["timedOut"] = timedOut;
  meta["killedTree"] = reached;
  // Read after the stop, so what the command wrote during the grace is included.
  std::string text = buf->String();
  if (!timedOut) return bErr("bash: command cancelled\n" + text, std::move(meta));
  return bErr(fmt::format("bash: command timed out after {}ms\n{}", limitMs, text),
              std::move(meta));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void lockedBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  data_.append(bytes);
  // Trimming goes down to keep_, not just to max_, so that many more writes fit before the data
  // has to be moved again.
  if (data_.size() <= max_) return;
  // The tail begins on a whole character, so the cut can exceed size minus keep_. With "abcdefg€"
  // (10 bytes), max 8 and keep 4, the tail is "g€" and 6 bytes go; with keep 2 the "€" does not
  // fit and all 10 go.
  const size_t cut = data_.size() - base::TruncateBytesFront(data_, keep_).size();
  data_.erase(0, cut);
  // Keeps the invariant that dropped_ plus data_.size() is the number of bytes ever written, on
  // which the offsets in Since rest.
  dropped_ += cut;
}

std::string lockedBuffer::String() const {
  std::lock_guard lock(mu_);
  if (dropped_ == 0) return data_;
  return cutNote(dropped_) + data_;
}

std::string lockedBuffer::Since(uint64_t offset, uint64_t* end) const {
  std::lock_guard lock(mu_);
  *end = dropped_ + data_.size();
  // With 6 bytes dropped and "g€" kept, the end is 10. Offset 10 gives nothing, offset 2 gives a
  // note of 4 cut bytes and then "g€", and offset 7 skips one kept byte and gives "€".
  if (offset >= *end) return "";
  if (offset < dropped_) return cutNote(dropped_ - offset) + data_;
  return data_.substr(static_cast<size_t>(offset - dropped_));
}

base::Result<base::Process> startJob(base::Command cmd) {
  // Processes the shell starts inherit the group, so one signal reaches a whole pipeline. A
  // process that moves to another group is out of reach.
  cmd.new_process_group = true;
  return base::Process::Start(cmd);
}

bool signalJob(base::Process& proc, bool graceful) {
  return proc.SignalGroup(graceful ? SIGTERM : SIGKILL).has_value();
}

// ---------------------------------------------------------------------------------------------

bool bgJob::running() const {
  std::lock_guard lock(mu_);
  return proc_ != nullptr && !proc_->Done();
}

// One lock spans the whole snapshot, so its fields agree with each other. exitCode stays -1 while
// the job runs and when the handle is gone.
bgJob::Info bgJob::info() const {
  std::lock_guard lock(mu_);
  Info info;
  info.id = id_;
  info.command = command_;
  info.started = started_;
  info.killed = killed_;
  info.running = proc_ != nullptr && !proc_->Done();
  info.exitCode = -1;
  if (!info.running && proc_ != nullptr) info.exitCode = exitCodeOf(proc_->Wait());
  return info;
}

// The lock is held just to mark the job and copy the handle. The waits, up to the grace plus
// kAfterKillWait, run without it, so info and readNew keep answering meanwhile.
bool bgJob::kill() {
  std::shared_ptr<base::Process> proc;
  {
    std::lock_guard lock(mu_);
    if (proc_ == nullptr || proc_->Done()) return false;
    // Set before the signal goes out, so a reader that sees the job ended by it finds the mark
    // already there.
    killed_ = true;
    proc = proc_;
  }
  (void)signalJob(*proc, true);
  if (!proc->WaitFor(grace_)) {
    (void)signalJob(*proc, false);
    if (!proc->WaitFor(kAfterKillWait)) {
      // A descendant outside the group holds the output: give up on it (the handle's end
      // stops the reading).
      std::lock_guard lock(mu_);
      // With proc_ null the job counts as not running. The local copy keeps the handle until this
      // function returns, so it is not destroyed under the lock.
      proc_.reset();
    }
  }
  return true;
}

std::string bgJob::readNew() {
  // Held across both the read and the move of read_; otherwise two overlapping calls could return
  // the same bytes.
  std::lock_guard lock(mu_);
  uint64_t end = 0;
  std::string text = buf_->Since(read_, &end);
  read_ = end;
  return text;
}

// `running` is tested first: a job still in its grace after a kill reads "running", and "killed"
// only once it has ended.
std::string bgStatus(const bgJob::Info& info) {
  if (info.running) return "running";
  if (info.killed) return "killed";
  return fmt::format("exited with code {}", info.exitCode);
}

BackgroundShells::~BackgroundShells() {
  std::map<std::string, std::shared_ptr<bgJob>> jobs;
  {
    // The map is emptied under the lock, and the processes are then ended without it.
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
  }
  // Each job's handle kills its process group when it goes (unless a tool still holds the job).
  for (auto& [id, job] : jobs) {
    std::lock_guard lock(job->mu_);
    // Resets the handle rather than just dropping the job, because someone else may still hold the
    // job.
    job->proc_.reset();
  }
}

base::Result<std::shared_ptr<bgJob>> BackgroundShells::start(const std::vector<std::string>& shell,
                                                             const std::string& command,
                                                             const std::string& dir,
                                                             std::chrono::milliseconds grace) {
  // shellCommand takes the first element unchecked, so an empty shell must stop here.
  if (shell.empty()) return base::Fail(base::Error("exec: no command"));
  auto job = std::make_shared<bgJob>();
  job->command_ = command;
  job->started_ = std::chrono::system_clock::now();
  job->grace_ = grace;
  job->buf_ = std::make_shared<lockedBuffer>();
  auto proc = startJob(shellCommand(shell, command, dir, job->buf_));
  if (!proc) return base::Fail(proc.error());
  job->proc_ = std::make_shared<base::Process>(std::move(*proc));
  // Taken only after the process has started, so a slow start does not block get. The id is drawn
  // here, past the failure return, and the job is complete before others can find it.
  std::lock_guard lock(mu_);
  job->id_ = "bg" + std::to_string(++next_);
  jobs_[job->id_] = job;
  return job;
}

std::shared_ptr<bgJob> BackgroundShells::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------

Tool bashTool(std::shared_ptr<const builtinEnv> env) {
  Json props = Json::object();
  props["command"] = prop("string", "The shell command to run");
  props["workdir"] = prop("string", "Working directory (default: process cwd)");
  props["timeout"] = prop("number", "Timeout in milliseconds (default 60000)");
  props["description"] = prop("string", "Human-readable description of the command");
  // The same condition as in runBash, so the switch is offered just where it works.
  if (env && env->bg) {
    props["run_in_background"] =
        prop("boolean",
             "Start the command and return at once with a background shell id; read it with "
             "bash_output, stop it with kill_shell. No timeout applies.");
  }
  return builtin("bash",
                 "Run a shell command and return its combined stdout+stderr. Non-zero exit is an "
                 "error.",
                 objectSchema(std::move(props), {"command"}),
                 [env](const Json& args, const ToolContext* tc) {
                   // The captured pointer keeps the environment, and with it the registry, alive
                   // as long as the tool exists.
                   return runBash(env.get(), args, tc);
                 });
}

Tool bashOutputTool(std::shared_ptr<const builtinEnv> env) {
  return builtin(
      "bash_output",
      "Read the output a background bash command (started with run_in_background) produced "
      "since the last read, and whether it is still running.",
      idSchema(), [env](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
        std::string id = argText(args, "id");
        auto job = env && env->bg ? env->bg->get(id) : nullptr;
        if (!job) return bErr("bash_output: no background shell " + base::Quote(id));
        // Output is taken before the status: bytes written between the two calls stay for the next
        // read, even when this one reports the end.
        std::string text = job->readNew();
        bgJob::Info info = job->info();
        std::string status = bgStatus(info);
        Json meta = Json::object();
        meta["id"] = id;
        // Keeps the first word: "exited with code 4" becomes "exited", while "running" has no
        // space and stays whole.
        meta["status"] = status.substr(0, status.find(' '));
        if (!info.running && !info.killed) meta["exitCode"] = info.exitCode;
        return bOk(text + "\n[status: " + status + "]", std::move(meta));
      });
}

Tool killShellTool(std::shared_ptr<const builtinEnv> env) {
  return builtin(
      "kill_shell", "Stop a background bash command and everything it started.", idSchema(),
      [env](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
        std::string id = argText(args, "id");
        auto job = env && env->bg ? env->bg->get(id) : nullptr;
        if (!job) return bErr("kill_shell: no background shell " + base::Quote(id));
        Json meta = Json::object();
        meta["id"] = id;
        // False means the job had ended before the call, which is answered as an ordinary result
        // with "killed" false, not as an error.
        if (job->kill()) {
          meta["killed"] = true;
          return bOk("Killed background shell " + id, std::move(meta));
        }
        meta["killed"] = false;
        return bOk("Background shell " + id + " had already " + bgStatus(job->info()),
                   std::move(meta));
      });
}

}  // namespace kestrix
