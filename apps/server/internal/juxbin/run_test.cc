#include "juxbin/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/process.h"

namespace ruvo::juxbin {
namespace {

using namespace std::chrono_literals;

const std::string kHungJux = std::string(JUXBIN_TESTDATA) + "/hungjux";

// True when pid no longer runs (gone, or a zombie waiting for its new parent).
bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.substr(paren + 2, 1) == "Z";
}

// Polls for the pid that the hung jux writes, with a generous limit; 0 when it never comes.
int WaitForHelper(const std::string& file) {
  auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    if (auto text = base::ReadFile(file)) return std::stoi(*text);
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

TEST(JuxRunTest, JuxLinesAreJuxsOwnWithoutALibrarysChatter) {
  struct Case {
    const char* err;
    const char* lines;
  } cases[] = {
      {"", ""},
      {"no such window\n", ""},
      {"jux: tab list: timed out\n", "jux: tab list: timed out"},
      {"\n(process:4166): dbind-WARNING **: 10:01:02.123: Error in GetItems\r\n"
       "jux: tab list: timed out\r\n",
       "jux: tab list: timed out"},
      {"jux: clipboard paste: cut to its first 10 of 20 bytes\nwarning\njux: second",
       "jux: clipboard paste: cut to its first 10 of 20 bytes\njux: second"},
      {"  jux: indented is not jux's line\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JuxLines(c.err), c.lines) << c.err;
}

TEST(JuxRunTest, KeepsTheOutputAndTheEndOfTheErrors) {
  Output r = juxbin::Run(base::Context::Background(), "/bin/sh",
                         {"-c",
                          "head -c 1000 /dev/zero | tr '\\0' a; i=0; "
                          "while [ $i -lt 2000 ]; do echo err$i >&2; i=$((i+1)); done; exit 2"},
                         base::Duration::zero(), 1000);
  EXPECT_TRUE(r.started);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "exit status 2");
  EXPECT_EQ(r.out, std::string(1000, 'a'));
  EXPECT_EQ(r.err.size(), kMaxErrorOutput);
  EXPECT_TRUE(r.err.ends_with("err1998\nerr1999\n")) << r.err.substr(r.err.size() - 40);

  Output missing = juxbin::Run(base::Context::Background(), "ruvo-no-such-jux", {"version"});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error->message(),
            "exec: \"ruvo-no-such-jux\": executable file not found in $PATH");
}

// A program that prints without end is ended once it passes the output limit, with no time limit
// or context to end it: the run fails saying so and keeps the output up to the limit.
TEST(JuxRunTest, AFloodOfOutputEndsTheProgramAtTheLimit) {
  struct Case {
    size_t max_output;
    std::string limit_text;
  };
  const Case cases[] = {{1000, "1000 bytes"}, {kMaxOutput, "4 MiB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit_text);
    Output r = juxbin::Run(base::Context::Background(), "/bin/sh",
                           {"-c", "echo starting >&2; exec yes flood"}, base::Duration::zero(),
                           c.max_output);
    EXPECT_TRUE(r.started);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(base::Is(*r.error, base::kErrOutputLimit));
    EXPECT_EQ(r.error->message(), "standard output exceeds " + c.limit_text);
    EXPECT_EQ(r.out.size(), c.max_output);
    EXPECT_TRUE(r.out.starts_with("flood\nflood\n"));
    EXPECT_EQ(r.err, "starting\n");
  }
}

// A jux that hangs and leaves a helper holding its output, outside its group: the run ends at
// its limit or with its context, and the helper, still running, holds nothing up.
TEST(JuxRunTest, EndsAtItsLimitOrContextWhateverTheProgramLeaves) {
  for (bool by_limit : {true, false}) {
    SCOPED_TRACE(by_limit ? "time limit" : "context");
    base::TempDir dir("juxrun_test.");
    const std::string helper_file = dir.Join("helper");
    setenv("JUX_HELPER_FILE", helper_file.c_str(), 1);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Output r;
    std::thread run([&, ctx = ctx] {
      r = juxbin::Run(ctx, kHungJux, {"version"},
                      by_limit ? base::Duration(1s) : base::Duration::zero());
    });
    // The context is cancelled once the helper is up; the limit falls when it falls (on a busy
    // machine possibly before the helper is up, which still shows the limit holding).
    int helper = by_limit ? 0 : WaitForHelper(helper_file);
    if (!by_limit) cancel();
    run.join();
    unsetenv("JUX_HELPER_FILE");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), "signal: killed");
    if (by_limit) {
      if (auto text = base::ReadFile(helper_file)) helper = std::stoi(*text);
    } else {
      ASSERT_NE(helper, 0);
    }
    if (helper != 0) {
      EXPECT_FALSE(ProcessGone(helper));  // the run did not wait for it
      kill(helper, SIGKILL);
    }
    cancel();
  }
}

}  // namespace
}  // namespace ruvo::juxbin
