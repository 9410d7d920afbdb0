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

// Levels the sound server holds that jux does not set itself: above 100%, and a different level
// on each channel (set here with pactl, as a mixer would).
TEST_F(AudioTest, AStepMovesFromTheLevelWithItsSignAndKeepsTheBalance) {
  auto pactl = [&](std::vector<std::string> args) {
    base::Command cmd{.path = "pactl", .args = std::move(args), .env = {pulse_.Env()}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    base::RunResult r = base::Run(ctx, cmd);
    cancel();
    EXPECT_TRUE(r.status.Success()) << r.stderr_data;
    return r.stdout_data;
  };
  // The channels' levels in percent, as the sound server reports them.
  auto channels = [&] {
    std::vector<int> out;
    std::string text = pactl({"get-sink-volume", "jux_test"});
    text = text.substr(0, text.find("balance"));
    for (size_t pct = text.find('%'); pct != std::string::npos; pct = text.find('%', pct + 1)) {
      size_t start = text.find_last_not_of("0123456789", pct - 1) + 1;
      out.push_back(std::stoi(text.substr(start, pct - start)));
    }
    return out;
  };

  pactl({"set-sink-volume", "jux_test", "130%"});
  EXPECT_EQ(Run({"audio", "volume"}).out, "130\n");
  JuxRun r = Run({"audio", "volume", "+5"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "130\n");  // a step up never lowers
  EXPECT_EQ(channels(), (std::vector<int>{130, 130}));
  EXPECT_EQ(Run({"audio", "volume", "-5"}).out, "125\n");
  EXPECT_EQ(channels(), (std::vector<int>{125, 125}));

  pactl({"set-sink-volume", "jux_test", "30%", "60%"});
  EXPECT_EQ(Run({"audio", "volume"}).out, "60\n");  // the louder channel
  EXPECT_EQ(Run({"audio", "volume", "+10"}).out, "70\n");
  EXPECT_EQ(channels(), (std::vector<int>{35, 70}));
  EXPECT_EQ(Run({"audio", "volume", "20"}).out, "20\n");
  EXPECT_EQ(channels(), (std::vector<int>{10, 20}));
}

// A sound server that is there but silent is told from one that is not there.
TEST_F(AudioTest, AStoppedSoundServerDoesNotAnswer) {
  ASSERT_EQ(Run({"audio", "volume"}).code, 0);
  ASSERT_TRUE(pulse_.Freeze());
  for (auto args : {std::vector<std::string>{"audio", "volume"}, {"audio", "mute"}}) {
    JuxRun r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "jux: " + base::Join(args, " ") + ": the sound server does not answer\n");
  }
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
