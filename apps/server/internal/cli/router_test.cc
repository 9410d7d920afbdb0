/*
 * Drives the router command through routerCmd, as the command line would, and checks the printed
 * text, the returned errors and the files left on disk. The fixture points RUVO_HOME at a
 * temporary directory for each test, so nothing carries over from one to the next. Tests that need
 * command cards are skipped when the built-in catalogue is empty. Some tests also call the
 * commands library directly, to learn file paths and counts or to see that what the command wrote
 * takes effect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cli/cli.h"
#include "commands/commands.h"
#include "commands/router.h"
#include "commands/testmodel.h"

namespace ruvo::cli {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Written out in full rather than built with RouterUsage, so a change in wording or column width
// shows up as a failed comparison.
const char kUsage[] =
    "usage:\n"
    "  ruvo router try \"<text>\"          show the top 3 commands for text\n"
    "  ruvo router add \"<text>\" <id>     teach it: text means command <id> (used at once; "
    "trained on next time)\n"
    "  ruvo router test \"<text>\" <id>    add a test case (never trained on)\n"
    "  ruvo router eval                  score the router on every test case\n"
    "  ruvo router ids [word]            list command ids";

// Runs `ruvo router` with a data home of its own.
class RouterCmdTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so tests of this fixture cannot run side by side in
  // threads.
  void SetUp() override { setenv("RUVO_HOME", home_.path().c_str(), 1); }
  void TearDown() override { unsetenv("RUVO_HOME"); }

  // Empties the output first, so Out() holds only what the latest run printed.
  base::Result<void> Run(std::vector<std::string> args) {
    out_.str("");
    return routerCmd(args, out_);
  }
  std::string Out() const { return out_.str(); }
  static bool HaveCatalog() { return !commands::Catalog().empty(); }

  base::TempDir home_;
  std::ostringstream out_;
};

// Covers no arguments, an unknown subcommand, and too few or too many arguments. All give the same
// usage text as the error.
TEST_F(RouterCmdTest, UsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"nope"}, {"try"}, {"add", "text"}, {"add", "a", "b", "c"}, {"test", "x"}}) {
    base::Result<void> r = Run(args);
    ASSERT_FALSE(r) << base::Join(args, " ");
    EXPECT_EQ(r.error().message(), kUsage);
  }
  // Every description starts in the 37th character.
  for (const std::string& line : base::Split(kUsage, "\n")) {
    // The heading is shorter than 36 characters, so indexing it like the others would run past its
    // end.
    if (line != "usage:") {
      EXPECT_EQ(line[35], ' ') << line;
      EXPECT_NE(line[36], ' ') << line;
    }
  }
}

// The text comes as two arguments and must appear joined with one blank in the heading line.
TEST_F(RouterCmdTest, TryShowsTheTopThree) {
  if (!HaveCatalog()) GTEST_SKIP() << "this build has no built-in catalogue";
  ASSERT_TRUE(Run({"try", "play", "jazz"}));
  std::vector<std::string> lines = base::Split(Out(), "\n");
  ASSERT_GE(lines.size(), 2u);
  // The duration varies from run to run, so only its form is matched. "model none" is expected
  // because the fresh data home holds no model.
  EXPECT_THAT(lines[0], MatchesRegex(R"(play jazz \([0-9.]+(ns|µs|ms|s), model none\))"));
  EXPECT_THAT(lines[1], MatchesRegex(R"(  [a-z0-9-]+ +0\.0[0-9]{3}  .+)"));
  EXPECT_EQ(lines[1].find_first_not_of(' ', 2) , 2u);
  // Two leading blanks and a 32-character column fill indexes 0 to 33, so index 34 is the
  // separator before the score.
  EXPECT_EQ(lines[1][34], ' ');  // the id padded to 32 characters
}

// A model in the data home that cannot be used (a FIFO or a device in place of a file, a
// dimension whose vectors would take gigabytes, NaN values) leaves the keyword router, and
// `try` says why before its results. A FIFO in place of the examples file is passed over too.
TEST_F(RouterCmdTest, TrySaysWhyTheModelIsNotUsed) {
  if (!HaveCatalog()) GTEST_SKIP() << "this build has no built-in catalogue";
  const std::string dir = home_.path() + "/models/ruvo-router";
  const std::string model = dir + "/model.safetensors";
  const std::string tokenizer = commands::testmodel::TokenizerJSON({"[UNK]", "mute"}, "[UNK]");
  // mkfifo does not create parent directories, so the examples file's directory must exist first.
  ASSERT_TRUE(base::MkdirAll(home_.path() + "/router"));
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here: a
  // loader that simply opened the file would hang the test.
  ASSERT_EQ(::mkfifo(commands::UserExamplesFile(home_.path()).c_str(), 0600), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<void()> install;
    std::string why;  // after "the model in <dir> is not used: "
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0); },
       "read " + model + ": not a regular file (named pipe)"},
      {"device", [&] { ASSERT_EQ(::symlink("/dev/zero", model.c_str()), 0); },
       "read " + model + ": not a regular file (character device)"},
      {"huge dimension",
       [&] {
         // A single vector of 2000000 four-byte floats is about 8 MB, small enough to write in a
         // test; the size becomes a problem only when there is one for each of many texts.
         ASSERT_TRUE(base::WriteFile(
             model, commands::testmodel::SafetensorsF32(commands::testmodel::Model{
                        .dim = 2000000, .values = std::vector<float>(2000000, 0.5f)})));
       },
       "model.safetensors: dimension 2000000 is too large: "},
      {"NaN",
       [&] {
         // Four values at dimension 2 make two vectors, matching the tokenizer's two tokens. The
         // NaN sits in the second one, so looking at the first alone would not find it.
         ASSERT_TRUE(base::WriteFile(
             model, commands::testmodel::SafetensorsF32(
                        commands::testmodel::Model{.dim = 2, .values = {1, 0, nan, 1}})));
       },
       "model.safetensors: embeddings hold a value that is not a finite number"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty directory: mkfifo and symlink fail if the name is already
    // taken by the case before.
    ASSERT_TRUE(base::RemoveAll(dir));
    ASSERT_TRUE(base::MkdirAll(dir));
    ASSERT_TRUE(base::WriteFile(dir + "/tokenizer.json", tokenizer));
    // A failed ASSERT inside install returns from the lambda only, so the lines below still run
    // and may fail as well.
    c.install();
    ASSERT_TRUE(Run({"try", "mute"})) << c.name;
    std::vector<std::string> lines = base::Split(Out(), "\n");
    ASSERT_GE(lines.size(), 3u) << c.name;
    // Only the start is compared, which leaves room for details after the reason.
    EXPECT_THAT(lines[0], StartsWith("the model in " + dir + " is not used: " + c.why)) << c.name;
    EXPECT_THAT(lines[1], MatchesRegex(R"(mute \([0-9.]+(ns|µs|ms|s), model none\))")) << c.name;
    // The reason takes the first line, which moves the heading and the first match down by one.
    EXPECT_THAT(lines[2], StartsWith("  mute ")) << c.name;
  }
}

// The steps build on each other: the refused id must come first, while the directory does not
// exist yet, and the last check needs the phrase taught in the middle.
TEST_F(RouterCmdTest, AddAndTestAppendToTheirFiles) {
  if (!HaveCatalog()) GTEST_SKIP() << "this build has no built-in catalogue";
  std::string examples = commands::UserExamplesFile(home_.path());
  std::string tests = commands::UserTestsFile(home_.path());

  base::Result<void> r = Run({"add", "crank it", "no-such-card"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no command \"no-such-card\" (ruvo router ids <word> lists them)");
  // The id is rejected before anything is created, so even the directory must be absent.
  EXPECT_FALSE(base::Exists(home_.path() + "/router"));

  // Blanks and the tab around both arguments are trimmed away, while the angle brackets inside the
  // text are kept and show up escaped in the file.
  ASSERT_TRUE(Run({"add", "  crank <the> boombox ", " set-volume\t"}));
  EXPECT_EQ(Out(), "added to " + examples + "\n");
  ASSERT_TRUE(Run({"add", "hush", "mute"}));
  EXPECT_EQ(base::ReadFile(examples).value(),
            "{\"id\":\"set-volume\",\"query\":\"crank \\u003cthe\\u003e boombox\"}\n"
            "{\"id\":\"mute\",\"query\":\"hush\"}\n");
  // Teaching must not touch the test cases, which are kept apart from what is trained on.
  EXPECT_FALSE(base::Exists(tests));
  struct stat st;
  ASSERT_EQ(stat((home_.path() + "/router").c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(examples.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(Run({"test", "shhh", "mute"}));
  EXPECT_EQ(Out(), "added to " + tests + "\n");
  EXPECT_EQ(base::ReadFile(tests).value(), "{\"id\":\"mute\",\"query\":\"shhh\"}\n");
  // The taught phrase reaches the router at once.
  commands::Loaded l = commands::Load(home_.path());
  // The query leaves out "<the>", so the match does not depend on repeating the taught phrase word
  // for word.
  std::vector<commands::Match> ms = l.router->Route("crank boombox", 1);
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms[0].Card.ID, "set-volume");
}

TEST_F(RouterCmdTest, EvalScoresEveryTestCase) {
  if (!HaveCatalog()) GTEST_SKIP() << "this build has no built-in catalogue";
  // Counted before a case is added, so that eval must report exactly one more.
  size_t builtin = commands::Tests(home_.path()).size();
  ASSERT_TRUE(Run({"test", "zzzz qqqq", "mute"}));
  // The extra argument shows that eval takes no notice of what follows it.
  ASSERT_TRUE(Run({"eval", "ignored"}));
  // The quoted query is 11 characters, so padding to 40 adds 29 blanks; the one before "want"
  // comes from the format.
  EXPECT_THAT(Out(), HasSubstr("  miss  " + std::string("\"zzzz qqqq\"") + std::string(29, ' ') +
                               " want mute\n"));
  EXPECT_THAT(Out(), ContainsRegex(std::to_string(builtin + 1) +
                                   R"( tests, model none: top1 [0-9]+\.[0-9]%  top3 [0-9]+\.[0-9]%)"));
  EXPECT_THAT(Out(), ::testing::EndsWith("%\n"));
}

// The line count is checked even with an empty catalogue, where both sides are zero; the checks on
// particular cards come after the early return.
TEST_F(RouterCmdTest, IDsListsTheCatalogue) {
  ASSERT_TRUE(Run({"ids"}));
  std::string all = Out();
  size_t lines = static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
  EXPECT_EQ(lines, commands::Catalog().size());
  if (!HaveCatalog()) return;
  // "play-youtube" is 12 characters: 28 blanks pad it to 40 and one more separates it from the
  // title.
  EXPECT_THAT(all, StartsWith("play-youtube" + std::string(29, ' ') + "Play on YouTube\n"));
  ASSERT_TRUE(Run({"ids", "VOLUME"}));
  std::string upper = Out();
  // Lower case and a surplus word must give the same list as "VOLUME" did.
  ASSERT_TRUE(Run({"ids", "volume", "more"}));
  EXPECT_EQ(Out(), upper);
  EXPECT_THAT(upper, HasSubstr("set-volume"));
}

}  // namespace
}  // namespace ruvo::cli
