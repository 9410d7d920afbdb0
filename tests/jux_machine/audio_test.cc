// The default output's volume and mute against a real PulseAudio daemon with a null sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/jux_machine/peers.h"

namespace ruvo::testing {
namespace {

using ::testing::StartsWith;

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_.error.empty()) GTEST_SKIP() << "no PulseAudio daemon could start: " << pulse_.error;
  }
  JuxRun Run(std::vector<std::string> args) { return Jux(args, home_.path(), {pulse_.Env()}); }

  PulseServer pulse_;
  base::TempDir home_{"jux-home-"};
};

TEST_F(AudioTest, VolumeIsReadAsABareIntegerAndSet) {
  struct Case {
    const char* arg;
    const char* out;  // of the setting run and of the reading after it
  } cases[] = {{"30", "30\n"}, {"+10", "40\n"}, {"-45", "0\n"}, {"150", "100\n"}, {"7", "7\n"}};
  for (const Case& c : cases) {
    JuxRun set = Run({"audio", "volume", c.arg});
    EXPECT_EQ(set.code, 0) << c.arg << ": " << set.err;
    EXPECT_EQ(set.out, c.out) << c.arg;
    EXPECT_EQ(Run({"audio", "volume"}).out, c.out) << c.arg;
  }
  for (const char* bad : {"loud", "1000"}) {
    JuxRun r = Run({"audio", "volume", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_EQ(Run({"audio", "volume"}).out, "7\n") << bad;  // unchanged
  }
}

TEST_F(AudioTest, MuteAndAVolumeAboveZeroUnmutes) {
  ASSERT_EQ(Run({"audio", "volume", "50"}).code, 0);
  struct Case {
    const char* arg;
    const char* out;
  } cases[] = {{"on", "mute: on\n"},
               {"toggle", "mute: off\n"},
               {"off", "mute: off\n"},
               {"toggle", "mute: on\n"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Run({"audio", "mute", c.arg}).out, c.out) << c.arg;
    EXPECT_EQ(Run({"audio", "mute"}).out, c.out) << c.arg;
  }
  // Muted at 50: the level is still 50; asking for a level means wanting to hear it.
  EXPECT_EQ(Run({"audio", "volume"}).out, "50\n");
  EXPECT_EQ(Run({"audio", "volume", "35"}).out, "35\n");
  EXPECT_EQ(Run({"audio", "mute"}).out, "mute: off\n");
  EXPECT_EQ(Run({"audio", "mute", "loudly"}).code, 2);
}

TEST(AudioWithoutServerTest, NoSoundServerIsSaidPlainly) {
  base::TempDir home{"jux-home-"};
  for (auto args : {std::vector<std::string>{"audio", "volume"}, {"audio", "mute", "on"}}) {
    JuxRun r = Jux(args, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("jux: " + std::string(args[0]) + " " + args[1] +
                                  ": no sound server to talk to"));
  }
}

}  // namespace
}  // namespace ruvo::testing
