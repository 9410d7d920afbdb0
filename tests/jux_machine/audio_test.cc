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

// A level asked for, from a level the output had: what jux answers, and what it then reads.
struct Level {
  const char* from;
  const char* arg;
  const char* out;
};

void PrintTo(const Level& c, std::ostream* os) { *os << c.from << " then " << c.arg; }

class VolumeTest : public AudioTest, public ::testing::WithParamInterface<Level> {};

TEST_P(VolumeTest, IsSetAndReadAsABareInteger) {
  const Level& c = GetParam();
  ASSERT_EQ(Run({"audio", "volume", c.from}).code, 0);
  EXPECT_EQ(Run({"audio", "volume"}).out, std::string(c.from) + "\n");
  JuxRun set = Run({"audio", "volume", c.arg});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, c.out);
  EXPECT_EQ(Run({"audio", "volume"}).out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Levels, VolumeTest,
                         ::testing::Values(Level{"50", "30", "30\n"}, Level{"30", "+10", "40\n"},
                                           Level{"40", "-45", "0\n"}, Level{"0", "150", "100\n"},
                                           Level{"98", "+5", "100\n"}),
                         [](const ::testing::TestParamInfo<Level>& info) {
                           return "case" + std::to_string(info.index);
                         });

TEST_F(AudioTest, AWordThatIsNoLevelChangesNothing) {
  ASSERT_EQ(Run({"audio", "volume", "7"}).code, 0);
  for (const char* bad : {"loud", "1000"}) {
    JuxRun r = Run({"audio", "volume", bad});
    EXPECT_EQ(r.code, 2) << bad;
  }
  EXPECT_EQ(Run({"audio", "volume"}).out, "7\n");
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
