/*
 * Exercises the library's C entry points in one process, with a real service in a temporary data
 * home. The running service, RUVO_HOME and RUVO_SERVE_ADDR all belong to the whole process, so a
 * test that starts the service also stops it and unsets both variables before it ends. The service
 * works on its own thread, so its progress is seen from outside, through its socket file and the
 * captured log.
 */
#include "apps/server/cmd/libruvo/libruvo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "api/api.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sync.h"

namespace {

using namespace std::chrono_literals;

// Polls for about 10 seconds (1000 times 10 ms), then returns false, so that a service that never
// gets there fails the expectation and does not hang the test.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(LibruvoTest, VersionIsANewCopyEachCall) {
  char* a = RuvoVersion();
  char* b = RuvoVersion();
  EXPECT_STREQ(a, "dev");
  EXPECT_NE(a, b);
  std::free(a);
  std::free(b);
}

TEST(LibruvoTest, MainDropsTheProgramName) {
  testing::internal::CaptureStderr();
  // No arguments at all and the program name alone both leave the tool an empty list, hence the
  // same status 2.
  EXPECT_EQ(RuvoMain(0, nullptr), 2);
  char prog[] = "ruvo";
  char* only_name[] = {prog};
  EXPECT_EQ(RuvoMain(1, only_name), 2);
  testing::internal::GetCapturedStderr();
  char version[] = "version";
  char* args[] = {prog, version};
  testing::internal::CaptureStdout();
  EXPECT_EQ(RuvoMain(2, args), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "dev\n");
}

TEST(LibruvoTest, StartStopLifecycle) {
  base::TempDir tmp;
  std::string home = tmp.Join("home");
  ::setenv("RUVO_SERVE_ADDR", "off", 1);
  ::unsetenv("RUVO_HOME");
  std::string sock = home + "/ruvod.sock";

  RuvoStop();  // without a start: nothing happens
  ASSERT_EQ(RuvoStart(home.c_str()), 0);
  EXPECT_STREQ(std::getenv("RUVO_HOME"), home.c_str());
  EXPECT_TRUE(WaitFor([&] { return base::Exists(sock); }));
  // The refused start returns before it touches RUVO_HOME, which the next check relies on.
  EXPECT_EQ(RuvoStart("/elsewhere"), 1);
  EXPECT_STREQ(std::getenv("RUVO_HOME"), home.c_str());
  RuvoStop();
  RuvoStop();
  // No polling here: RuvoStop returns only after the service's run has ended.
  EXPECT_FALSE(base::Exists(sock));

  // Another service answers on the socket: the new one ends by itself, but counts as started.
  auto other = ruvo::api::Listen(home);
  ASSERT_TRUE(other.has_value());
  base::ScopedLogCapture log;
  // A null home leaves RUVO_HOME as the first start set it, so this service meets the listener
  // opened above.
  ASSERT_EQ(RuvoStart(nullptr), 0);
  EXPECT_TRUE(WaitFor([&] { return log.Text().find("ruvod: ") != std::string::npos; }));
  EXPECT_THAT(log.Text(), testing::HasSubstr("ruvod: ruvod already running on " + sock));
  EXPECT_EQ(RuvoStart(nullptr), 1);
  RuvoStop();
  (*other)->Close();

  ASSERT_EQ(RuvoStart(""), 0);  // a fresh service after the stop
  EXPECT_TRUE(WaitFor([&] { return base::Exists(sock); }));
  RuvoStop();

  // A failure after the socket was opened closes it again, so the next start can take it.
  // (the memory folder is a plain file, so its log cannot be opened)
  ASSERT_TRUE(base::WriteFile(home + "/memory", "not a folder").has_value());
  base::ScopedLogCapture failing;
  ASSERT_EQ(RuvoStart(""), 0);
  EXPECT_TRUE(WaitFor([&] { return failing.Text().find("ruvod: ") != std::string::npos; }));
  // The failure is logged after daemon::Run has returned, so the socket is already gone once the
  // text shows up.
  EXPECT_FALSE(base::Exists(sock));
  RuvoStop();
  ASSERT_TRUE(base::RemoveAll(home + "/memory").has_value());
  ASSERT_EQ(RuvoStart(""), 0);
  EXPECT_TRUE(WaitFor([&] { return base::Exists(sock); }));
  RuvoStop();
  ::unsetenv("RUVO_HOME");
  ::unsetenv("RUVO_SERVE_ADDR");
}

TEST(LibruvoTest, AServiceWhoseTaskCannotStartIsLoggedAndCountsAsStarted) {
  base::TempDir tmp;
  std::string home = tmp.Join("home");
  ::setenv("RUVO_SERVE_ADDR", "off", 1);
  base::ScopedLogCapture log;
  base::FailThreadStartsForTest(1);
  ASSERT_EQ(RuvoStart(home.c_str()), 0);
  EXPECT_THAT(log.Text(),
              testing::HasSubstr("ruvod: start thread: Resource temporarily unavailable"));
  EXPECT_EQ(RuvoStart(nullptr), 1);
  // There is no thread to join, and done was already fired by the failed start, so this stop
  // returns without waiting.
  RuvoStop();
  ASSERT_EQ(RuvoStart(nullptr), 0);  // the next start runs the service
  EXPECT_TRUE(WaitFor([&] { return base::Exists(home + "/ruvod.sock"); }));
  RuvoStop();
  ::unsetenv("RUVO_HOME");
  ::unsetenv("RUVO_SERVE_ADDR");
}

}  // namespace
