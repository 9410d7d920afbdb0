// The built-in shell tools: `bash` runs one command through the configured shell in a process
// group of its own, with standard output and standard error captured together, a time limit
// (60 s unless asked otherwise) and a two-stage stop of the whole group (SIGTERM, then SIGKILL
// after the kill grace). With a background registry, `bash` can start a command in the
// background instead; `bash_output` then reads what it wrote since the last read and
// `kill_shell` stops it.
//
// Captured output is held in memory up to 2 MiB per command; beyond that only the latest 1 MiB
// or more is kept and the text says how many earlier bytes were cut.
#ifndef RUVO_KESTRIX_BUILTIN_BUILTIN_SHELL_H_
#define RUVO_KESTRIX_BUILTIN_BUILTIN_SHELL_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "kestrix/builtin/builtin_env.h"
#include "kestrix/types.h"

namespace kestrix {

// The output of one shell child, written by its reader task and read by the tools. Keeps the
// latest output once more than `max` bytes arrived (at most `keep` bytes, never starting inside
// a character) and counts what it dropped. Thread-safe.
class lockedBuffer {
 public:
  static constexpr size_t kMaxBytes = size_t{2} << 20;
  static constexpr size_t kKeepBytes = size_t{1} << 20;

  explicit lockedBuffer(size_t max = kMaxBytes, size_t keep = kKeepBytes)
      : max_(max), keep_(keep) {}

  // Appends `bytes`; never fails.
  void Write(std::string_view bytes);
  // Everything kept, preceded by a line saying how many bytes were cut, if any.
  std::string String() const;
  // What was written after the absolute byte `offset` (preceded by a line saying how many of
  // those bytes were cut, if any); `*end` becomes the absolute end of what was written.
  std::string Since(uint64_t offset, uint64_t* end) const;

 private:
  mutable std::mutex mu_;
  std::string data_;
  uint64_t dropped_ = 0;
  size_t max_;
  size_t keep_;
};

// Starts `cmd` as the leader of a new process group.
base::Result<base::Process> startJob(base::Command cmd);
// SIGTERM (graceful) or SIGKILL to the child's whole process group; false when it reached
// nothing (the group is gone).
bool signalJob(base::Process& proc, bool graceful);

// One background job. Thread-safe.
class bgJob {
 public:
  struct Info {
    std::string id;
    std::string command;
    std::chrono::system_clock::time_point started;
    bool running = false;
    int exitCode = 0;
    bool killed = false;
  };

  const std::string& id() const { return id_; }
  Info info() const;
  bool running() const;
  // Stops the job when it runs (SIGTERM to its group, SIGKILL after its grace) and returns true
  // once it has ended; false at once when it was not running.
  bool kill();
  // The output since the previous call (disjoint pieces for overlapping calls).
  std::string readNew();

 private:
  friend class BackgroundShells;
  std::string id_;
  std::string command_;
  std::chrono::system_clock::time_point started_;
  std::chrono::milliseconds grace_{0};
  std::shared_ptr<lockedBuffer> buf_;
  mutable std::mutex mu_;
  uint64_t read_ = 0;                      // guarded by mu_
  bool killed_ = false;                    // guarded by mu_
  std::shared_ptr<base::Process> proc_;    // guarded by mu_; reset when a stop gave up waiting
};

// "running", "killed" or "exited with code N".
std::string bgStatus(const bgJob::Info& info);

// The registry of background shell jobs, supplied by the embedding program. Jobs are numbered
// "bg1", "bg2", ... and stay listed for the registry's life. Destroying the registry kills the
// jobs that still run (their whole process groups). Thread-safe.
class BackgroundShells {
 public:
  BackgroundShells() = default;
  BackgroundShells(const BackgroundShells&) = delete;
  BackgroundShells& operator=(const BackgroundShells&) = delete;
  ~BackgroundShells();

  // Starts `command` through `shell` in `dir`; a failed start uses up no id.
  base::Result<std::shared_ptr<bgJob>> start(const std::vector<std::string>& shell,
                                             const std::string& command, const std::string& dir,
                                             std::chrono::milliseconds grace);
  // The job of that id, or null.
  std::shared_ptr<bgJob> get(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  int64_t next_ = 0;
  std::map<std::string, std::shared_ptr<bgJob>> jobs_;
};

Tool bashTool(std::shared_ptr<const builtinEnv> env);
Tool bashOutputTool(std::shared_ptr<const builtinEnv> env);
Tool killShellTool(std::shared_ptr<const builtinEnv> env);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_BUILTIN_SHELL_H_
