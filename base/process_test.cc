#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/opener.h"
#include "base/sync.h"
#include "base/text.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Context Bg() { return Context::Background(); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Writes an executable-or-not shell script `name` (folders made as needed) under `dir`.
std::string ScriptFile(const base::TempDir& dir, const std::string& name, mode_t mode) {
  std::string p = dir.Join(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << "#!/bin/sh\nexit 0\n";
  chmod(p.c_str(), mode);
  return p;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// True when pid no longer runs (gone, or a zombie waiting for its new parent).
bool Gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.substr(paren + 2, 1) == "Z";
}

// Polls `cond` until it holds or a generous limit passes; true when it held.
template <typename F>
bool Eventually(F cond) {
  auto limit = Clock::now() + 60s;
  while (!cond()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RunTest, ArgumentsReachTheProgramVerbatim) {
  // No shell in between: nothing is split, expanded or unquoted.
  std::vector<std::string> words = {"two words", "\"quoted\"", "it's",        "$HOME",    "a;b|c&",
                                    "*",         "",           "back\\slash", "tab\there"};
  Command cmd{.path = "printf", .args = {"%s\\n"}};
  cmd.args.insert(cmd.args.end(), words.begin(), words.end());
  RunResult r = base::Run(Bg(), cmd);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_THAT(Lines(r.stdout_data), ElementsAreArray(words));
  EXPECT_EQ(r.stderr_data, "");
  EXPECT_EQ(r.status.code, 0);
}

TEST(RunTest, Environment) {
  ScopedEnv inherited("RUVO_PROC_INHERITED", "parent");
  struct Case {
    std::vector<std::string> env;
    bool clear_env;
    std::vector<std::string> want;  // RUVO_PROC_* / ONLY entries, in order
  };
  const Case cases[] = {
      {{}, false, {"RUVO_PROC_INHERITED=parent"}},
      {{"RUVO_PROC_A=1", "RUVO_PROC_B=2", "RUVO_PROC_A=3"},
       false,
       {"RUVO_PROC_INHERITED=parent", "RUVO_PROC_B=2", "RUVO_PROC_A=3"}},
      {{"RUVO_PROC_INHERITED=child"}, false, {"RUVO_PROC_INHERITED=child"}},
      {{"ONLY=1", "ONLY=2"}, true, {"ONLY=2"}},
  };
  for (const Case& c : cases) {
    RunResult r = base::Run(Bg(), Command{.path = "env", .env = c.env, .clear_env = c.clear_env});
    ASSERT_TRUE(r.ok()) << r.error->message();
    std::vector<std::string> got;
    for (const std::string& line : Lines(r.stdout_data)) {
      if (line.starts_with("RUVO_PROC_") || line.starts_with("ONLY=")) got.push_back(line);
    }
    EXPECT_EQ(got, c.want) << "env " << ::testing::PrintToString(c.env);
    if (c.clear_env) {
      EXPECT_EQ(r.stdout_data, "ONLY=2\n");
    }
  }
}

TEST(RunTest, WorkingFolder) {
  base::TempDir dir("proc_test.");
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  RunResult r = base::Run(
      Bg(),
      Command{.path = "sh", .args = {"-c", "pwd -P; printf '%s\\n' \"$PWD\""}, .dir = dir.path()});
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_THAT(Lines(r.stdout_data), ElementsAre(std::string(real), dir.path()));
}

TEST(RunTest, LargeOutputsOnBothPipesAndStdinDoNotDeadlock) {
  // tee writes every block to stdout and then stderr, each far larger than a pipe's buffer,
  // while its stdin is still being fed: only concurrent draining of all three gets through.
  std::string input;
  for (int i = 0; input.size() < 4'000'000; i++) input += "line " + std::to_string(i) + "\n";
  RunResult r = base::Run(Bg(), Command{.path = "tee",
                                        .args = {"/dev/stderr"},
                                        .stdin_mode = StdinMode::kBytes,
                                        .stdin_data = input});
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.stdout_data.size(), input.size());
  EXPECT_TRUE(r.stdout_data == input);
  EXPECT_TRUE(r.stderr_data == input);
}

// A capture keeps at most its limit. A child that writes more is ended at once (its helpers too,
// with a group of its own) and the run fails with an error naming the stream and the limit,
// whatever the status; output up to the limit is an ordinary run.
TEST(RunTest, CaptureLimitEndsAFloodingChild) {
  constexpr size_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    Command cmd;
    const char* error;  // empty: the run succeeds
    size_t out, err;    // bytes kept
  };
  const Case cases[] = {
      {"stdout flood", Command{.path = "yes", .stdout_sink = Sink::Capture(kLimit)},
       "standard output exceeds 64 KiB", kLimit, 0},
      {"stderr flood from a helper in the group",
       Command{.path = "sh",
               .args = {"-c", "yes >&2 & wait"},
               .new_process_group = true,
               .stderr_sink = Sink::Capture(1000)},
       "standard error exceeds 1000 bytes", 0, 1000},
      {"exactly the limit",
       Command{.path = "head",
               .args = {"-c", std::to_string(kLimit), "/dev/zero"},
               .stdout_sink = Sink::Capture(kLimit)},
       "", kLimit, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = base::Run(Bg(), c.cmd);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.stdout_data.size(), c.out);
    EXPECT_EQ(r.stderr_data.size(), c.err);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << r.error->message();
      continue;
    }
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_TRUE(Is(*r.error, kErrOutputLimit));
    EXPECT_EQ(r.status.signal, SIGKILL);
  }
}

TEST(RunTest, ExitStatusTexts) {
  struct Case {
    const char* script;
    const char* want_error;  // "" for success
    int code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", "", 0, 0},
      {"echo oops >&2; exit 3", "exit status 3", 3, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -INT $$", "signal: interrupt", -1, SIGINT},
  };
  for (const Case& c : cases) {
    RunResult r = base::Run(Bg(), Command{.path = "/bin/sh", .args = {"-c", c.script}});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.error ? r.error->message() : "", c.want_error) << c.script;
    EXPECT_EQ(r.status.String(), *c.want_error ? c.want_error : "exit status 0");
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.status.signal, c.signal) << c.script;
  }
  EXPECT_EQ(base::Run(Bg(), Command{.path = "/bin/sh", .args = {"-c", "echo oops >&2; exit 3"}})
                .stderr_data,
            "oops\n");
}

TEST(RunTest, StartFailures) {
  base::TempDir dir("proc_test.");
  std::string plain = ScriptFile(dir, "plain", 0644);
  struct Case {
    Command cmd;
    std::string want;
  };
  const Case cases[] = {
      {{.path = "/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{.path = "ruvo-no-such-program"},
       "exec: \"ruvo-no-such-program\": executable file not found in $PATH"},
      {{.path = ""}, "exec: no command"},
      {{.path = plain}, "fork/exec " + plain + ": permission denied"},
      {{.path = "/bin/sh", .dir = "/nonexistent-dir"},
       "chdir /nonexistent-dir: no such file or directory"},
      {{.path = "/bin/echo", .args = {std::string("a\0b", 3)}},
       "fork/exec /bin/echo: invalid argument"},
      {{.path = "/bin/echo", .env = {std::string("A=\0", 3)}},
       "exec: environment variable contains NUL"},
  };
  for (const Case& c : cases) {
    RunResult r = base::Run(Bg(), c.cmd);
    EXPECT_FALSE(r.started) << c.want;
    ASSERT_TRUE(r.error.has_value()) << c.want;
    EXPECT_EQ(r.error->message(), c.want);
  }
  EXPECT_TRUE(Is(*base::Run(Bg(), Command{.path = "ruvo-no-such-program"}).error, kErrNotFound));
}

TEST(RunTest, ContextDeadlineKillsTheChild) {
  auto [ctx, cancel] = WithTimeout(Bg(), 200ms);
  auto deadline = Clock::now() + 200ms;
  RunResult r = base::Run(ctx, Command{.path = "sleep", .args = {"100"}});
  auto late = Clock::now() - deadline;
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.error->message(), "signal: killed");
  EXPECT_EQ(r.status.signal, SIGKILL);
  // The caller tells a deadline from a failure through the context, as with Go.
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  // Generous bound: without the kill the child would run for 100 seconds.
  EXPECT_LT(late, 5s);

  // A context that has already ended starts nothing.
  RunResult again = base::Run(ctx, Command{.path = "/bin/true"});
  EXPECT_FALSE(again.started);
  EXPECT_EQ(again.error->message(), "context deadline exceeded");
  cancel();
}

TEST(ProcessTest, ContextEndKillsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Bg());
  auto lines = std::make_shared<Queue<std::string>>();
  auto p = Process::Start(ctx, Command{.path = "sh",
                                       .args = {"-c", "sleep 100 & echo $!; wait"},
                                       .new_process_group = true,
                                       .stdout_sink = Sink::LineQueue(lines)});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Pgid(), p->Pid());
  auto grandchild = lines->Pop();
  ASSERT_TRUE(grandchild.has_value());
  cancel();
  // The kill reaches the grandchild, which holds stdout open, too.
  ExitStatus status = p->Wait();
  EXPECT_EQ(status.String(), "signal: killed");
  int pid = std::stoi(*grandchild);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  EXPECT_EQ(p->Kill().error().message(), "os: process already finished");
}

// With end_group_on_exit, what a child started in its group ends as soon as the child exits by
// itself (here a helper that holds the child's output); without it, the helper outlives the
// child.
TEST(ProcessTest, AGroupEndedOnExitTakesTheChildsHelpersWithIt) {
  for (const bool end_group : {true, false}) {
    SCOPED_TRACE(end_group ? "ended on exit" : "kept");
    auto lines = std::make_shared<Queue<std::string>>();
    auto p = Process::Start(Command{.path = "sh",
                                    .args = {"-c", "sleep 100 & echo $!; read -r x; exit 0"},
                                    .new_process_group = true,
                                    .end_group_on_exit = end_group,
                                    .stdin_mode = StdinMode::kPipe,
                                    .stdout_sink = Sink::LineQueue(lines),
                                    .wait_delay = Duration(60s)});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    auto helper = lines->Pop();
    ASSERT_TRUE(helper.has_value());
    const int pid = std::stoi(*helper);
    ASSERT_FALSE(Gone(pid));
    ASSERT_TRUE(p->CloseStdin().has_value());  // the child reads the end of its input and exits
    ASSERT_TRUE(Eventually([&] { return Gone(p->Pid()); }));
    if (end_group) {
      EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
    } else {
      EXPECT_FALSE(Gone(pid));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    EXPECT_TRUE(p->Wait().Success());
  }
}

TEST(ProcessTest, TwoStageStop) {
  struct Case {
    const char* script;
    Duration grace;  // long where SIGTERM must be enough, short where it cannot be
    bool kill_sent;
    const char* status;
  };
  const Case cases[] = {
      {"echo ready; sleep 100 & wait", Duration(20s), false, "signal: terminated"},
      // The ignored SIGTERM is inherited by the sleep: only SIGKILL ends the group.
      {"trap '' TERM; echo ready; sleep 100 & wait", Duration(300ms), true, "signal: killed"},
  };
  for (const Case& c : cases) {
    auto lines = std::make_shared<Queue<std::string>>();
    auto p = Process::Start(Command{.path = "/bin/sh",
                                    .args = {"-c", c.script},
                                    .new_process_group = true,
                                    .stdout_sink = Sink::LineQueue(lines)});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(lines->Pop(), "ready");
    StopResult stop = p->Stop(c.grace);
    EXPECT_TRUE(stop.term_delivered) << c.script;
    EXPECT_EQ(stop.kill_sent, c.kill_sent) << c.script;
    EXPECT_EQ(stop.kill_delivered, c.kill_sent) << c.script;
    EXPECT_EQ(stop.status.String(), c.status) << c.script;
    EXPECT_EQ(stop.status.code, -1);
    EXPECT_TRUE(p->Done());
  }
}

TEST(ProcessTest, LinesFromALongLivedChild) {
  // The shape of a JSON-RPC child: requests written to stdin, replies read as lines.
  auto lines = std::make_shared<Queue<std::string>>(64);
  auto p = Process::Start(Command{.path = "cat",
                                  .stdin_mode = StdinMode::kPipe,
                                  .stdout_sink = Sink::LineQueue(lines, 16 << 20)});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(p->Write("{\"id\":1}\n").has_value());
  EXPECT_EQ(lines->Pop(), "{\"id\":1}");
  ASSERT_TRUE(p->Write("crlf\r\n\nlast without newline").has_value());
  EXPECT_EQ(lines->Pop(), "crlf");
  EXPECT_EQ(lines->Pop(), "");
  ASSERT_TRUE(p->CloseStdin().has_value());
  EXPECT_EQ(lines->Pop(), "last without newline");
  EXPECT_EQ(lines->Pop(), std::nullopt);  // closed at the end of the output
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_EQ(p->Write("x").error().message(), "write |1: file already closed");
  EXPECT_EQ(p->CloseStdin().error().message(), "close |1: file already closed");

  auto gone = Process::Start(Command{.path = "/bin/true", .stdin_mode = StdinMode::kPipe});
  ASSERT_TRUE(gone.has_value());
  gone->Wait();
  EXPECT_EQ(gone->Write("x").error().message(), "write |1: broken pipe");
}

TEST(ProcessTest, OverlongLineEndsTheLinesAndTheRestIsDrained) {
  std::vector<std::string> got;
  std::optional<Error> end_error;
  int ends = 0;
  Sink sink = Sink::Lines([&](std::string line) { got.push_back(std::move(line)); }, 100);
  sink.on_end = [&](std::optional<Error> err) {
    end_error = std::move(err);
    ends++;
  };
  // 2 MB on one line: had the reading stopped, the child would block on the full pipe forever.
  RunResult r =
      base::Run(Bg(), Command{.path = "sh",
                              .args = {"-c",
                                       "echo short; head -c 2000000 /dev/zero | tr '\\0' a; "
                                       "echo; echo after"},
                              .stdout_sink = sink});
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_THAT(got, ElementsAre("short"));
  EXPECT_EQ(ends, 1);
  ASSERT_TRUE(end_error.has_value());
  EXPECT_EQ(end_error->message(), "bufio.Scanner: token too long");
}

TEST(ProcessTest, LineLimitLeavesTheLineEndOut) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
    bool too_long;
  };
  const Case cases[] = {
      {"12345678\n", {"12345678"}, false},
      {"12345678\r\n", {"12345678"}, false},
      {"12345678", {"12345678"}, false},  // the last line, without a line feed
      {"12345678\r", {"12345678"}, false},
      {"ok\n123456789\nnext\n", {"ok"}, true},
      {"12345678\r\r\n", {}, true},
      {"123456789", {}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    std::optional<Error> end_error;
    Sink sink = Sink::Lines([&](std::string line) { got.push_back(std::move(line)); }, 8);
    sink.on_end = [&](std::optional<Error> err) { end_error = std::move(err); };
    RunResult r = base::Run(
        Bg(), Command{.path = "printf", .args = {"%s", c.output}, .stdout_sink = sink});
    ASSERT_TRUE(r.ok()) << r.error->message();
    EXPECT_EQ(got, c.lines) << c.output;
    ASSERT_EQ(end_error.has_value(), c.too_long) << c.output;
    if (c.too_long) {
      EXPECT_EQ(end_error->message(), "bufio.Scanner: token too long");
    }
  }
}

TEST(ProcessTest, KillDrainsOutputPastAFullQueue) {
  auto lines = std::make_shared<Queue<std::string>>(1);
  auto p = Process::Start(Command{.path = "yes", .stdout_sink = Sink::LineQueue(lines)});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(lines->Pop(), "y");  // nobody pops after this: the reader blocks on the full queue
  ASSERT_TRUE(p->Kill().has_value());
  EXPECT_EQ(p->Wait().String(), "signal: killed");
  EXPECT_TRUE(lines->Closed());
}

TEST(ProcessTest, MergedStderrKeepsTheWriteOrder) {
  std::string chunks;
  std::mutex mu;
  const char* script = "echo out1; echo err1 >&2; echo out2; exit 4";
  RunResult r = base::Run(Bg(), Command{.path = "sh",
                                        .args = {"-c", script},
                                        .stdout_sink = Sink::Chunks([&](std::string_view c) {
                                          std::lock_guard lock(mu);
                                          chunks.append(c);
                                        }),
                                        .stderr_sink = Sink::Merge()});
  EXPECT_EQ(r.error->message(), "exit status 4");
  EXPECT_EQ(chunks, "out1\nerr1\nout2\n");

  RunResult captured =
      base::Run(Bg(), Command{.path = "sh", .args = {"-c", script}, .stderr_sink = Sink::Merge()});
  EXPECT_EQ(captured.stdout_data, "out1\nerr1\nout2\n");
  EXPECT_EQ(captured.stderr_data, "");
}

TEST(ProcessTest, ChildGetsOnlyStdioAndDefaultSignals) {
  IgnoreSigpipe();
  int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(dup2(leaked, 100), 100);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);

  RunResult fds = base::Run(Bg(), Command{.path = "ls", .args = {"-1", "/proc/self/fd"}});
  RunResult sigs = base::Run(
      Bg(), Command{.path = "grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(100);
  close(leaked);
  ASSERT_TRUE(fds.ok()) << fds.error->message();
  EXPECT_THAT(Lines(fds.stdout_data), ElementsAre("0", "1", "2", "3"));  // 3: ls's own listing
  ASSERT_TRUE(sigs.ok()) << sigs.error->message();
  std::vector<std::string> masks = Lines(sigs.stdout_data);
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks[0], "SigBlk:\t0000000000000000");
  // Standard signals (1 to 31) only: the C library's spawn leaves its two private real-time
  // signals ignored, and its programs install their own handlers for them when needed.
  ASSERT_TRUE(masks[1].starts_with("SigIgn:\t"));
  EXPECT_EQ(std::stoull(masks[1].substr(8), nullptr, 16) & 0x7fffffffu, 0u) << masks[1];
}

TEST(ProcessTest, DestroyingTheHandleKillsAndReapsTheChild) {
  int pid;
  {
    auto p = Process::Start(Command{.path = "sleep", .args = {"100"}});
    ASSERT_TRUE(p.has_value());
    pid = p->Pid();
    EXPECT_FALSE(p->Done());
    EXPECT_EQ(p->Pgid(), 0);
  }
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: not even a zombie is left
  EXPECT_EQ(errno, ESRCH);
}

// The children of this process, zombies included, from every thread's list.
std::set<std::string> Children() {
  std::set<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string pid; in >> pid;) out.insert(pid);
  }
  return out;
}

// A start runs up to four tasks (the waiter, two readers, the input feeder). Whichever of them
// cannot start, the start fails with the reason, and the child is killed and reaped.
TEST(ProcessTest, ARefusedTaskFailsTheStartAndLeavesNoChild) {
  const std::set<std::string> before = Children();
  for (int after = 0; after < 4; ++after) {
    SCOPED_TRACE(after);
    FailThreadStartsForTest(1, after);
    auto p = Process::Start(Command{
        .path = "sleep", .args = {"100"}, .stdin_mode = StdinMode::kBytes, .stdin_data = "input"});
    FailThreadStartsForTest(0);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(),
              "exec: start task: start thread: Resource temporarily unavailable");
    EXPECT_TRUE(Eventually([&] { return Children() == before; }));
  }
  auto ok = base::Run(Bg(), Command{.path = "/bin/echo", .args = {"fine"}});
  EXPECT_EQ(ok.stdout_data, "fine\n");
}

TEST(ProcessTest, WaitDelayBoundsPipesHeldByDescendants) {
  // The shell exits at once, but its background sleep keeps stdout open.
  RunResult r = base::Run(
      Bg(), Command{.path = "sh", .args = {"-c", "sleep 100 & echo $!"}, .wait_delay = 200ms});
  ASSERT_TRUE(r.ok()) << r.error->message();
  int grandchild = std::stoi(r.stdout_data);
  EXPECT_FALSE(Gone(grandchild));
  kill(grandchild, SIGKILL);
}

// A child that leaves a helper behind holding one of its pipes: the wait ends with the child
// (on its own or through its context), never with the helper. The helper is a `sleep 1000` outside
// the child's group; it is still running when the wait is over, which shows nothing waited for it.
TEST(ProcessTest, WaitEndsWithTheChildWhateverItsHelperHolds) {
  enum class Feed { kNone, kBytes, kWrite };
  struct Case {
    const char* name;
    // Prints the helper's pid on stdout, then exits or (for `cancel`) stays until killed.
    std::string script;
    Feed feed;
    bool cancel;  // the child does not exit on its own: its context ends while the wait is on
  };
  const std::string holds_stdout = "sleep 1000 2>/dev/null & echo $!";
  const std::string holds_stderr = "sleep 1000 >/dev/null & echo $!";
  // A helper that holds the input and never reads it (a background job's input is otherwise
  // the null device).
  const std::string holds_stdin = "exec 3<&0; sleep 1000 <&3 3<&- >/dev/null 2>&1 & echo $!";
  const std::string stays = "; exec sleep 1000";
  const Case cases[] = {
      {"exit, helper holds stdout", holds_stdout, Feed::kNone, false},
      {"exit, helper holds stderr", holds_stderr, Feed::kNone, false},
      {"exit, helper never reads 1 MiB of input bytes", holds_stdin, Feed::kBytes, false},
      {"exit, helper never reads 1 MiB written", holds_stdin, Feed::kWrite, false},
      {"cancel, helper holds stdout", holds_stdout + stays, Feed::kNone, true},
      {"cancel, helper holds stderr", holds_stderr + stays, Feed::kNone, true},
      {"cancel, 1 MiB of input bytes never read", holds_stdin + stays, Feed::kBytes, true},
      {"cancel, 1 MiB written never read", holds_stdin + stays, Feed::kWrite, true},
  };
  const std::string mib(1 << 20, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Bg());
    auto lines = std::make_shared<Queue<std::string>>();
    Command cmd{.path = "/bin/sh", .args = {"-c", c.script}, .stdout_sink = Sink::LineQueue(lines)};
    if (c.feed == Feed::kBytes) {
      cmd.stdin_mode = StdinMode::kBytes;
      cmd.stdin_data = mib;
    } else if (c.feed == Feed::kWrite) {
      cmd.stdin_mode = StdinMode::kPipe;
    }
    auto p = Process::Start(ctx, cmd);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    auto helper_line = lines->Pop();
    ASSERT_TRUE(helper_line.has_value());
    int helper = std::stoi(*helper_line);
    if (c.feed == Feed::kWrite) {
      // The cancel case gives the write a deadline, which falls while it is blocked on the full
      // pipe; the exit case has the pipe given up after the wait delay.
      auto [write_ctx, write_cancel] = c.cancel ? WithTimeout(ctx, 300ms) : WithCancel(ctx);
      auto written = p->Write(write_ctx, mib);
      write_cancel();
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().message(),
                c.cancel ? "context deadline exceeded" : "write |1: file already closed");
    }
    if (c.cancel) cancel();  // the child still runs: its helper is up, its input may be blocked
    auto status = p->WaitFor(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->String(), c.cancel ? "signal: killed" : "exit status 0");
    EXPECT_EQ(lines->Pop(), std::nullopt);  // the output was closed and its queue with it
    EXPECT_FALSE(Gone(helper));             // the wait did not depend on the helper
    kill(helper, SIGKILL);
    cancel();
  }
}

TEST(ProcessTest, WriteHonoursItsContext) {
  // A child that never reads: a write blocks on the full pipe until its context ends, and so
  // does a writer waiting for its turn behind a blocked one.
  auto p = Process::Start(Command{.path = "sleep", .args = {"1000"}, .stdin_mode = StdinMode::kPipe});
  ASSERT_TRUE(p.has_value());
  const std::string mib(1 << 20, 'a');
  auto [full_ctx, cancel_full] = WithTimeout(Bg(), 100ms);
  auto filled = p->Write(full_ctx, mib);
  ASSERT_FALSE(filled.has_value());
  EXPECT_EQ(filled.error().message(), "context deadline exceeded");

  auto [first_ctx, cancel_first] = WithCancel(Bg());
  std::optional<Result<void>> first;
  std::thread writer([&, ctx = first_ctx] { first = p->Write(ctx, mib); });
  auto [second_ctx, cancel_second] = WithTimeout(Bg(), 100ms);
  auto second = p->Write(second_ctx, "b");
  cancel_first();
  writer.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "context deadline exceeded");
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().message(), "context canceled");
  // An ended context writes nothing.
  EXPECT_EQ(p->Write(first_ctx, "c").error().message(), "context canceled");
  ASSERT_TRUE(p->Kill().has_value());
  EXPECT_EQ(p->Wait().String(), "signal: killed");
  cancel_full();
  cancel_second();
}

TEST(ProcessTest, WaitWithContext) {
  auto p = Process::Start(Command{.path = "sleep", .args = {"100"}});
  ASSERT_TRUE(p.has_value());
  auto [ctx, cancel] = WithTimeout(Bg(), 50ms);
  EXPECT_EQ(p->Wait(ctx), std::nullopt);
  EXPECT_EQ(p->WaitFor(10ms), std::nullopt);
  ASSERT_TRUE(p->Signal(SIGTERM).has_value());
  EXPECT_EQ(p->Wait(Bg())->String(), "signal: terminated");
  EXPECT_EQ(p->Signal(SIGTERM).error().message(), "os: process already finished");
  EXPECT_EQ(p->SignalGroup(SIGTERM).error().message(), "exec: no process group");
  cancel();
}

TEST(StartDetachedTest, ReturnsAtOnceAndLeavesNoChild) {
  base::TempDir dir("proc_test.");
  std::string out = dir.Join("out");
  // The program stays; the call does not wait for it, and it is not our child.
  ASSERT_TRUE(StartDetached(Command{.path = "/bin/sh",
                                    .args = {"-c", "echo $$ $PPID > out.tmp; "
                                                   "mv out.tmp out; exec sleep 1000"},
                                    .dir = dir.path()})
                  .has_value());
  std::string text;
  ASSERT_TRUE(Eventually([&] {
    auto read = base::ReadFile(out);
    if (read) text = *read;
    return read.has_value();
  }));
  std::vector<std::string> words = base::Split(std::string(base::TrimSpace(text)), " ");
  ASSERT_GE(words.size(), 2u) << text;
  int pid = std::stoi(words[0]);
  EXPECT_NE(std::stoi(words[1]), getpid());
  EXPECT_NE(getsid(pid), getsid(0));  // a session of its own
  EXPECT_FALSE(Gone(pid));
  kill(pid, SIGKILL);

  struct Case {
    Command cmd;
    std::string want;
  };
  const Case cases[] = {
      {{.path = "/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{.path = "ruvo-no-such-program"},
       "exec: \"ruvo-no-such-program\": executable file not found in $PATH"},
      {{.path = "/bin/sh", .dir = "/nonexistent-dir"},
       "chdir /nonexistent-dir: no such file or directory"},
      {{.path = "/bin/sh", .args = {std::string("a\0b", 3)}}, "fork/exec /bin/sh: invalid argument"},
  };
  for (const Case& c : cases) {
    auto r = StartDetached(c.cmd);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(OpenerTest, EndsWithTheOpenerWhateverItLeavesRunning) {
  // An opener that starts a "browser" holding its output and error output, then exits: the call
  // returns with the opener and still tells its failure with what it printed.
  base::TempDir dir("proc_test.");
  const std::string script =
      "#!/bin/sh\n"
      "sleep 1000 &\n"
      "echo $! > \"$(dirname \"$0\")/helper\"\n"
      "case \"$1\" in fail) echo 'no method available' >&2; exit 3;; esac\n"
      "exit 0\n";
  ASSERT_TRUE(base::WriteFile(dir.Join("xdg-open"), script, 0755).has_value());
  ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  auto opener = SystemOpener();
  for (const std::string target : {"https://example.org/", "fail"}) {
    SCOPED_TRACE(target);
    auto opened = opener->Open(target);
    if (target == "fail") {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message(), "xdg-open: exit status 3: no method available");
    } else {
      EXPECT_TRUE(opened.has_value()) << opened.error().message();
    }
    auto helper = base::ReadFile(dir.Join("helper"));
    ASSERT_TRUE(helper.has_value());
    int pid = std::stoi(*helper);
    EXPECT_FALSE(Gone(pid));
    kill(pid, SIGKILL);
  }
}

TEST(LookPathTest, GoRules) {
  base::TempDir dir("proc_test.");
  const std::string& d = dir.path();
  ScriptFile(dir, "a/tool", 0644);
  ScriptFile(dir, "b/tool", 0755);
  std::filesystem::create_directories(d + "/b/dirtool");
  ScriptFile(dir, "cwd/here", 0755);
  char old_cwd[PATH_MAX];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir((d + "/cwd").c_str()), 0);

  struct Case {
    std::string path_env;
    std::string name;
    std::string want;  // the path found, or the error text
  };
  const Case cases[] = {
      {d + "/a:" + d + "/b", "tool", d + "/b/tool"},  // a/tool is not executable
      {d + "/a:" + d + "/b", "missing", "exec: \"missing\": executable file not found in $PATH"},
      {d + "/b", "dirtool", "exec: \"dirtool\": executable file not found in $PATH"},
      {"", "tool", "exec: \"tool\": executable file not found in $PATH"},
      {d + "/a", d + "/b/tool", d + "/b/tool"},  // a name with "/" is not searched
      {d + "/b", d + "/a/tool", "exec: \"" + d + "/a/tool\": permission denied"},
      {d + "/b", d + "/b/dirtool", "exec: \"" + d + "/b/dirtool\": is a directory"},
      {d + "/b", "./nope", "exec: \"./nope\": stat ./nope: no such file or directory"},
      {d + "/b", "./here", "./here"},
      {":" + d + "/b", "here",
       "exec: \"here\": cannot run executable found relative to current directory"},
      // The name in the error is quoted with escapes for quotes, controls and invalid bytes.
      {d + "/b", "t\"é\t\xff", "exec: \"t\\\"é\\t\\xff\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path_env);
    auto got = LookPath(c.name);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << "PATH=" << c.path_env;
  }
  {
    ScopedEnv path("PATH", d + "/b");
    EXPECT_TRUE(Is(LookPath("missing").error(), kErrNotFound));
  }
  {
    ScopedEnv path("PATH", ":" + d + "/b");
    EXPECT_TRUE(Is(LookPath("here").error(), kErrDot));
  }
  ASSERT_EQ(chdir(old_cwd), 0);
}

}  // namespace
}  // namespace base
