#include "base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/timefmt.h"

namespace base {
namespace {

// True when `s` starts with a "2006/01/02 15:04:05 " stamp.
bool HasStamp(std::string_view s) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = Split(text, "\n");
  EXPECT_EQ(lines.back(), "") << "text does not end in a newline";
  lines.pop_back();
  return lines;
}

TEST(LogTest, LineFormat) {
  ScopedLogCapture capture;
  const std::string before = Time::Now().Format(kLogTime);
  Log("ruvod listening on /tmp/x.sock");
  Logf("config: {} (using defaults)", "bad json");
  Log("already ends in a newline\n");
  Log("");
  const std::string after = Time::Now().Format(kLogTime);

  const std::vector<std::string> lines = Lines(capture.Text());
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    ASSERT_TRUE(HasStamp(line)) << line;
    // The stamp is the local time when the line was written.
    const std::string stamp = line.substr(0, 19);
    EXPECT_TRUE(stamp >= before && stamp <= after) << stamp;
  }
  EXPECT_EQ(lines[0].substr(20), "ruvod listening on /tmp/x.sock");
  EXPECT_EQ(lines[1].substr(20), "config: bad json (using defaults)");
  EXPECT_EQ(lines[2].substr(20), "already ends in a newline");
  EXPECT_EQ(lines[3].substr(20), "");
}

TEST(LogTest, PrefixComesBeforeTheDate) {
  ScopedLogCapture capture;
  Logger kestrix("[kestrix] ");
  kestrix.Logf("duplicate tool name {} — keeping first", Quote("bash"));
  const std::vector<std::string> lines = Lines(capture.Text());
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].starts_with("[kestrix] ")) << lines[0];
  EXPECT_TRUE(HasStamp(lines[0].substr(10))) << lines[0];
  EXPECT_EQ(lines[0].substr(30), "duplicate tool name \"bash\" — keeping first");
}

TEST(LogTest, LoggerWithOwnSinkBypassesTheProcessSink) {
  ScopedLogCapture capture;
  std::string own;
  Logger logger("", [&own](std::string_view line) { own.append(line); });
  logger.Log("to my sink");
  EXPECT_EQ(capture.Text(), "");
  EXPECT_TRUE(own.ends_with(" to my sink\n")) << own;
}

TEST(LogTest, CaptureRestoresPreviousSink) {
  std::string outer;
  LogSink previous = SetLogSink([&outer](std::string_view line) { outer.append(line); });
  {
    ScopedLogCapture inner;
    Log("inner");
    EXPECT_TRUE(inner.Text().ends_with(" inner\n"));
  }
  Log("outer");
  SetLogSink(std::move(previous));
  EXPECT_TRUE(outer.ends_with(" outer\n")) << outer;
  EXPECT_EQ(outer.find("inner"), std::string::npos);
}

// Lines written at once from many threads to the real standard error arrive whole.
TEST(LogTest, ConcurrentLinesToStderrNeverMix) {
  char path[] = "/tmp/ruvo-log-XXXXXX";
  const int file = mkostemp(path, O_CLOEXEC);
  ASSERT_GE(file, 0);
  unlink(path);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string filler(300, 'x');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &filler] {
        Logger logger(fmt::format("[t{}] ", t));
        for (int i = 0; i < kLines; ++i) logger.Logf("line {} {}", i, filler);
      });
    }
  }
  ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
  close(saved);

  std::string text;
  char buf[65536];
  ssize_t n;
  ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
  while ((n = read(file, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(file);

  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_EQ(line[0], '[') << line;
    const int t = line[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const std::string prefix = fmt::format("[t{}] ", t);
    ASSERT_TRUE(HasStamp(std::string_view(line).substr(prefix.size()))) << line;
    // Each thread's lines come in its own order, each whole.
    EXPECT_EQ(line.substr(prefix.size() + 20), fmt::format("line {} {}", next[t]++, filler));
  }
}

}  // namespace
}  // namespace base
