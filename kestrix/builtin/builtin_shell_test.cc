/*
 * Runs the shell tools against real /bin/sh processes in a temporary folder and compares their
 * output and metadata with exact expectations. The fixture builds the environment, with or without
 * a background registry, and Run executes a tool and unwraps its result. Where timing matters,
 * commands and tests signal each other through marker files and Eventually polls for them, so few
 * checks depend on how fast the machine is. The output buffer is also tested alone, with a tiny
 * cap, and the registry's destruction both in a test and at program exit.
 */
#include "kestrix/builtin/builtin_shell.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/text.h"

namespace kestrix {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Polls `cond` for up to a minute.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 6000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, since the condition may have come true during it.
  return cond();
}

// Each test gets a fresh folder, which is the base folder of its environments and thus the default
// working directory of its commands. Marker files that commands create by relative name are found
// through tmp_.
class ShellTest : public ::testing::Test {
 protected:
  // A null registry leaves the background features off.
  std::shared_ptr<builtinEnv> Env(std::shared_ptr<BackgroundShells> bg = nullptr) {
    auto e = std::make_shared<builtinEnv>();
    e->shell = {"/bin/sh", "-c"};
    e->baseDir = tmp_.path();
    e->bg = std::move(bg);
    return e;
  }
  // A tool's own errors arrive as results with IsError set, so the outer result must hold a value
  // in every case here. If it does not, the test is marked failed and goes on with an empty
  // result.
  ToolResult Run(const Tool& tool, const Json& args, const ToolContext* tc = nullptr) {
    auto r = tool.Execute(args, tc);
    EXPECT_TRUE(r);
    return r ? *r : ToolResult{};
  }
  base::TempDir tmp_;
};

// Covers the ways a foreground call ends without being stopped. Metadata is compared whole, so a
// key too many fails just as a missing one does.
TEST_F(ShellTest, ForegroundResults) {
  Tool bash = bashTool(Env());
  struct Case {
    const char* label;
    Json args;
    bool isError;
    std::string output;
    Json meta;
  };
  // The exit line follows the output after a line break of its own: "exit 3" prints nothing and
  // gives a leading newline, while "x\n" before a signal gives "x\n\nbash: ...". A command of the
  // wrong type, here the number 3, counts as missing and is refused before the metadata is built.
  const Case cases[] = {
      {"both streams in order", {{"command", "printf one; printf ' two' >&2; printf ' three'"}},
       false, "one two three", {{"shell", "/bin/sh -c"}, {"exitCode", 0}}},
      {"silent success", {{"command", "true"}}, false, "", {{"shell", "/bin/sh -c"}, {"exitCode", 0}}},
      {"exit status", {{"command", "exit 3"}}, true, "\nbash: command exited with code 3",
       {{"shell", "/bin/sh -c"}, {"exitCode", 3}}},
      {"ended by a signal", {{"command", "echo x; kill -9 $$"}}, true,
       "x\n\nbash: command exited with code -1", {{"shell", "/bin/sh -c"}, {"exitCode", -1}}},
      {"workdir against the base folder", {{"command", "pwd"}, {"workdir", "."}}, false,
       tmp_.path() + "\n", {{"shell", "/bin/sh -c"}, {"exitCode", 0}}},
      {"background without a registry runs in the foreground",
       {{"command", "echo fg"}, {"run_in_background", true}}, false, "fg\n",
       {{"shell", "/bin/sh -c"}, {"exitCode", 0}}},
      {"missing command", {{"command", 3}}, true, "bash: command is required", Json()},
      {"workdir missing", {{"command", "true"}, {"workdir", "nope"}}, true,
       "bash: chdir " + tmp_.Join("nope") + ": no such file or directory", {{"shell", "/bin/sh -c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ToolResult r = Run(bash, c.args);
    EXPECT_EQ(r.IsError, c.isError);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.Metadata, c.meta);
  }
  // Env() has no registry, so the schema must not offer the switch, although the table shows that
  // passing it anyway does no harm.
  EXPECT_FALSE(bash.InputSchema["properties"].contains("run_in_background"));
}

TEST_F(ShellTest, TimeLimitStopsTheWholeGroup) {
  Tool bash = bashTool(Env());
  // The pipeline's second process is in the same group and goes with it.
  ToolResult r = Run(bash, {{"command", "sleep 30 | sleep 30"}, {"timeout", 200.9}});
  EXPECT_TRUE(r.IsError);
  // The limit of 200.9 is cut to whole milliseconds before it is used and printed. The first sleep
  // would hold the call for 30 seconds if the limit failed.
  EXPECT_EQ(r.Output, "bash: command timed out after 200ms\n");
  EXPECT_EQ(r.Metadata, (Json{{"shell", "/bin/sh -c"}, {"timedOut", true}, {"killedTree", true}}));

  // Zero and negative limits stop the command at once, and the message repeats the number as
  // given.
  ToolResult zero = Run(bash, {{"command", "sleep 30"}, {"timeout", 0}});
  EXPECT_EQ(zero.Output, "bash: command timed out after 0ms\n");
  ToolResult negative = Run(bash, {{"command", "sleep 30"}, {"timeout", -5}});
  EXPECT_EQ(negative.Output, "bash: command timed out after -5ms\n");
  // A huge limit is clamped instead of overflowing, so the short command simply finishes.
  ToolResult huge = Run(bash, {{"command", "echo ok"}, {"timeout", 1e300}});
  EXPECT_EQ(huge.Output, "ok\n");
}

TEST_F(ShellTest, CancelKeepsOutputAndKillsWhatIgnoresTerm) {
  auto env = Env();
  // A short grace keeps the test quick, since the command will sit through all of it.
  env->killGraceMs = 100;
  Tool bash = bashTool(env);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ToolContext tc;
  tc.Ctx = ctx;
  // The command creates this file after setting its trap and printing, so the cancel cannot come
  // before either.
  const std::string marker = tmp_.Join("started");
  // The thread works on its own copy of `cancel` but refers to `marker` on this stack, so it must
  // be joined before the test returns.
  std::thread canceller([&, cancel = cancel] {
    Eventually([&] { return base::Exists(marker); });
    cancel();
  });
  // The shell and its sleep ignore SIGTERM: only SIGKILL after the grace ends them.
  ToolResult r = Run(bash, {{"command", "trap '' TERM; echo before; touch started; sleep 30"}}, &tc);
  canceller.join();
  EXPECT_TRUE(r.IsError);
  // Output written before the cancel is kept and follows the message. timedOut false is what tells
  // a cancel from a limit that passed.
  EXPECT_EQ(r.Output, "bash: command cancelled\nbefore\n");
  EXPECT_EQ(r.Metadata, (Json{{"shell", "/bin/sh -c"}, {"timedOut", false}, {"killedTree", true}}));
}

TEST_F(ShellTest, AnEscapedDescendantHoldingTheOutputDoesNotHoldTheCall) {
  auto env = Env();
  env->killGraceMs = 100;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ToolContext tc;
  tc.Ctx = ctx;
  // The command creates "done" only after the descendant has written its process id, so by the
  // time of the cancel that process has left the group.
  std::thread canceller([&, cancel = cancel] {
    Eventually([&] { return base::Exists(tmp_.Join("done")); });
    cancel();
  });
  // The descendant leaves the process group but keeps the output pipe open; after the stop the
  // call waits a bounded time for it, then returns what it has.
  ToolResult r = Run(bashTool(env),
                     {{"command",
                       "setsid sh -c 'echo $$ > escaped; exec sleep 60' & "
                       "while [ ! -s escaped ]; do sleep 0.01; done; echo started; touch done"}},
                     &tc);
  canceller.join();
  // The group's signals do not reach the descendant, so the test ends it by the id it wrote. The
  // check for empty text matters because std::stoi throws on it.
  std::string pid = base::ReadFile(tmp_.Join("escaped")).value_or("");
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "bash: command cancelled\nstarted\n");
  EXPECT_EQ(r.Metadata["timedOut"], false);
}

TEST_F(ShellTest, OutputBeyondTheCapKeepsTheLatestAndSaysSo) {
  Tool bash = bashTool(Env());
  // Writes 3,000,000 times "a" and then "END\n", 3,000,004 bytes in all, which is beyond the cap
  // of 2,097,152.
  ToolResult r = Run(bash, {{"command", "head -c 3000000 /dev/zero | tr '\\0' a; echo END"}});
  ASSERT_FALSE(r.IsError);
  ASSERT_TRUE(r.Output.starts_with("…("));
  size_t close = r.Output.find(" bytes of earlier output cut)\n");
  ASSERT_NE(close, std::string::npos);
  // std::stoull stops at the space after the number. The ellipsis takes several bytes, so the
  // offset comes from the string's size and not from a count of characters.
  uint64_t dropped = std::stoull(r.Output.substr(std::string("…(").size()));
  std::string kept = r.Output.substr(close + std::string(" bytes of earlier output cut)\n").size());
  // Dropped and kept bytes must add up to everything written, however the output was split into
  // chunks.
  EXPECT_EQ(dropped + kept.size(), 3000004u);
  EXPECT_LE(kept.size(), lockedBuffer::kMaxBytes);
  EXPECT_GE(kept.size(), lockedBuffer::kKeepBytes);
  EXPECT_TRUE(kept.ends_with("aaaEND\n"));
}

// The cut keeps whole characters and counts the bytes of a character it drops; stray bytes that
// are no part of a character are kept like any other byte.
TEST(LockedBufferTest, CutsOnCharacterBoundaries) {
  // `kept` is the tail expected to survive; the dropped count follows from the two lengths.
  struct Case {
    std::string written;
    size_t keep;
    std::string kept;
  };
  const Case cases[] = {
      {"abcdefg\u20AC", 4, "g\u20AC"},
      {"abcdefg\u20AC", 3, "\u20AC"},
      {"abcdefg\u20AC", 2, ""},
      {"abcdefgh\xE2\x82", 4, "gh\xE2\x82"},
      {std::string(10, '\x80'), 3, std::string(3, '\x80')},
  };
  for (const Case& c : cases) {
    // Every input is 10 bytes long and the cap is 8, so a single write always causes the cut.
    lockedBuffer buf(8, c.keep);
    buf.Write(c.written);
    uint64_t end = 0;
    // The offset equals the number of dropped bytes, the earliest position still held, so the text
    // must come back without a note. For "abcdefg€" with keep 4 that is offset 6.
    std::string since = buf.Since(c.written.size() - c.kept.size(), &end);
    EXPECT_EQ(end, c.written.size());
    EXPECT_EQ(since, c.kept) << base::Quote(c.written) << " " << c.keep;
    EXPECT_EQ(buf.String(), fmt::format("…({} bytes of earlier output cut)\n", c.written.size() -
                                                                               c.kept.size()) +
                                c.kept);
  }
}

TEST_F(ShellTest, NoShellAndFailedStarts) {
  auto noShell = std::make_shared<builtinEnv>();
  // With no shell set, the stored error is what the tool reports.
  noShell->shellErr = base::Error("no shell interpreter found (tried: x)");
  EXPECT_EQ(Run(bashTool(noShell), {{"command", "true"}}).Output,
            "bash: no shell interpreter found (tried: x)");
  auto missing = Env();
  // Here a shell is configured but cannot be started. Its name still appears in the metadata.
  missing->shell = {"/nonexistent/sh", "-c"};
  ToolResult r = Run(bashTool(missing), {{"command", "true"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("bash: fork/exec /nonexistent/sh: no such file or directory"));
  EXPECT_EQ(r.Metadata, (Json{{"shell", "/nonexistent/sh -c"}}));
}

// Follows several jobs through one registry, so the ids asserted here depend on the order of the
// starts.
TEST_F(ShellTest, BackgroundJobsReadDisjointPiecesAndStop) {
  auto bg = std::make_shared<BackgroundShells>();
  auto env = Env(bg);
  env->killGraceMs = 100;
  Tool bash = bashTool(env), output = bashOutputTool(env), kill = killShellTool(env);
  EXPECT_TRUE(bash.InputSchema["properties"].contains("run_in_background"));

  // The job blocks until the file "go" exists, so the test can observe it running with just its
  // first line written.
  ToolResult started = Run(bash, {{"command", "echo one; while [ ! -e go ]; do sleep 0.02; done; echo two; exit 4"},
                                  {"run_in_background", true}});
  ASSERT_FALSE(started.IsError) << started.Output;
  EXPECT_EQ(started.Output,
            "Started background shell bg1. Read its output with bash_output, stop it with kill_shell.");
  EXPECT_EQ(started.Metadata, (Json{{"shell", "/bin/sh -c"}, {"backgroundId", "bg1"}}));

  std::string seen;
  ToolResult last;
  ASSERT_TRUE(Eventually([&] {
    last = Run(output, {{"id", "bg1"}});
    // Cuts off the status trailer. Searching from the end finds the tool's own trailer even if the
    // command printed similar text.
    seen += last.Output.substr(0, last.Output.rfind("\n[status: "));
    return seen == "one\n";
  }));
  EXPECT_EQ(last.Metadata, (Json{{"id", "bg1"}, {"status", "running"}}));
  EXPECT_THAT(last.Output, ::testing::EndsWith("\n[status: running]"));

  ASSERT_TRUE(base::WriteFile(tmp_.Join("go"), ""));
  ASSERT_TRUE(Eventually([&] {
    last = Run(output, {{"id", "bg1"}});
    seen += last.Output.substr(0, last.Output.rfind("\n[status: "));
    return last.Metadata["status"] == "exited";
  }));
  EXPECT_EQ(seen, "one\ntwo\n");  // every byte exactly once
  EXPECT_THAT(last.Output, ::testing::EndsWith("\n[status: exited with code 4]"));
  EXPECT_EQ(last.Metadata["exitCode"], 4);
  EXPECT_EQ(Run(kill, {{"id", "bg1"}}).Output, "Background shell bg1 had already exited with code 4");

  // A job that ignores SIGTERM is killed after the grace.
  ToolResult sleeper = Run(bash, {{"command", "trap '' TERM; sleep 30"}, {"run_in_background", true}});
  EXPECT_EQ(sleeper.Metadata["backgroundId"], "bg2");
  // The kill returns only after the job has ended or was given up on, so the next read needs no
  // polling.
  ToolResult killed = Run(kill, {{"id", "bg2"}});
  EXPECT_EQ(killed.Output, "Killed background shell bg2");
  EXPECT_EQ(killed.Metadata, (Json{{"id", "bg2"}, {"killed", true}}));
  ToolResult after = Run(output, {{"id", "bg2"}});
  EXPECT_EQ(after.Output, "\n[status: killed]");
  // A killed job reports no exitCode, unlike one that exited.
  EXPECT_EQ(after.Metadata, (Json{{"id", "bg2"}, {"status", "killed"}}));
  ToolResult again = Run(kill, {{"id", "bg2"}});
  EXPECT_EQ(again.Output, "Background shell bg2 had already killed");
  EXPECT_EQ(again.Metadata, (Json{{"id", "bg2"}, {"killed", false}}));

  // A job ended from outside reports -1.
  ToolResult self = Run(bash, {{"command", "kill -9 $$"}, {"run_in_background", true}});
  EXPECT_EQ(self.Metadata["backgroundId"], "bg3");
  ASSERT_TRUE(Eventually([&] { return Run(output, {{"id", "bg3"}}).Metadata["status"] == "exited"; }));
  EXPECT_EQ(Run(output, {{"id", "bg3"}}).Output, "\n[status: exited with code -1]");

  // An id that is not a string is looked up as empty text, hence the empty quotes.
  EXPECT_EQ(Run(output, {{"id", 1}}).Output, "bash_output: no background shell \"\"");
  EXPECT_EQ(Run(kill, {{"id", "bg9"}}).Output, "kill_shell: no background shell \"bg9\"");

  // A failed start uses up no id.
  auto broken = Env(bg);
  // This environment shares the registry, so a start that fails here would show up as a gap in the
  // ids: the next job must be bg4.
  broken->shell = {"/nonexistent/sh", "-c"};
  ToolResult failed = Run(bashTool(broken), {{"command", "true"}, {"run_in_background", true}});
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(failed.Metadata, (Json{{"shell", "/nonexistent/sh -c"}}));
  EXPECT_EQ(Run(bash, {{"command", "true"}, {"run_in_background", true}}).Metadata["backgroundId"], "bg4");
}

TEST_F(ShellTest, OverlappingReadsReturnDisjointPieces) {
  auto bg = std::make_shared<BackgroundShells>();
  auto env = Env(bg);
  Tool bash = bashTool(env), output = bashOutputTool(env);
  ToolResult started = Run(bash, {{"command", "i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done"},
                                  {"run_in_background", true}});
  ASSERT_FALSE(started.IsError);
  // The digits add 10 + 180 + 2,700 + 8,000 bytes to the 5 fixed ones per line, 25,890 in all.
  // That is far below the cap, so no note about cut bytes can enter the count.
  size_t expected = 0;
  for (int i = 0; i < 3000; i++) expected += ("line" + std::to_string(i) + "\n").size();

  std::atomic<size_t> total{0};
  auto reader = [&] {
    while (true) {
      auto r = output.Execute(Json{{"id", "bg1"}}, nullptr);
      if (!r) return;
      const std::string& out = r->Output;
      // The trailer's position is the length of the piece before it.
      total += out.rfind("\n[status: ");
      if (r->Metadata["status"] == "exited") return;
    }
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  // Whatever is left after both saw the end, then every byte counted exactly once.
  ToolResult rest = Run(output, {{"id", "bg1"}});
  total += rest.Output.rfind("\n[status: ");
  EXPECT_EQ(total.load(), expected);
}

TEST_F(ShellTest, DestroyingTheRegistryKillsItsJobs) {
  auto bg = std::make_shared<BackgroundShells>();
  Tool bash = bashTool(Env(bg));
  // `exec` replaces the shell, so the number written is also the id of the sleep.
  ToolResult started = Run(bash, {{"command", "echo $$ > pid; exec sleep 30"}, {"run_in_background", true}});
  ASSERT_FALSE(started.IsError);
  std::string pidText;
  ASSERT_TRUE(Eventually([&] {
    pidText = base::ReadFile(tmp_.Join("pid")).value_or("");
    // The final newline shows that the number was written in full.
    return !pidText.empty() && pidText.back() == '\n';
  }));
  pid_t pid = std::stoi(pidText);
  // Signal 0 delivers nothing and only asks whether the process exists.
  ASSERT_EQ(::kill(pid, 0), 0);
  bash = Tool{};  // the tool held the environment and with it the registry
  bg.reset();
  // A child that was killed but not yet collected would still answer signal 0, so this also checks
  // that the process was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

// A registry held in a global is destroyed at exit after the library's own globals: stopping
// its jobs then must not touch anything already gone.
BackgroundShells gRegistryAtExit;

TEST(BackgroundShellsExitTest, RegistryDestroyedAtExitStopsItsJobsSafely) {
  // In this style the child runs the test binary afresh instead of carrying on from a fork of a
  // process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit destroys globals but not locals, so `job` still holds a reference when the
  // registry's destructor runs. Code 3 would show that the job never started.
  EXPECT_EXIT(
      {
        auto job = gRegistryAtExit.start({"/bin/sh", "-c"}, "exec sleep 30", ".",
                                         std::chrono::seconds(2));
        std::exit(job ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrix
