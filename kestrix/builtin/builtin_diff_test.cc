/*
 * Checks the diff metadata mostly through addDiffMeta, comparing whole diff strings so that
 * headers, hunk ranges and line order are all pinned down. diffLines is called directly where the
 * number and kind of operations matter, and the path, splitting and reading helpers have their own
 * test. Lines builds numbered input, and Meta runs the changes over metadata that already holds a
 * key.
 */
#include "kestrix/builtin/builtin_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"

namespace kestrix {
namespace {

// Both ends are included: Lines(1, 3) is "l1\nl2\nl3\n".
std::string Lines(int from, int to, const std::string& prefix = "l") {
  std::string out;
  for (int i = from; i <= to; i++) out += prefix + std::to_string(i) + "\n";
  return out;
}

// Starts from an object with a "bytes" key so that tests can see addDiffMeta leave unrelated keys
// alone.
Json Meta(std::vector<fileChange> changes) {
  Json meta = Json{{"bytes", 3}};
  addDiffMeta(meta, changes);
  return meta;
}

TEST(DiffTest, UnifiedTextByteForByte) {
  struct Case {
    const char* label;
    fileChange change;
    std::string diff;
    int additions, deletions;
  };
  std::string twenty = Lines(1, 20);
  std::string twentyChanged = twenty;
  twentyChanged.replace(twentyChanged.find("l5\n"), 3, "five\n");
  const Case cases[] = {
      {"added", {"f.txt", "added", "", "a\nb\n"}, "--- /dev/null\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n", 2, 0},
      {"deleted", {"f.txt", "deleted", "a\nb", ""}, "--- a/f.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n", 0, 2},
      {"identical", {"f", "modified", "x\n", "x\n"}, "--- a/f\n+++ b/f\n", 0, 0},
      {"final newline only", {"f", "modified", "x", "x\n"}, "--- a/f\n+++ b/f\n", 0, 0},
      {"swap", {"f", "modified", "a\nb\n", "b\na\n"}, "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\n b\n+a\n", 1, 1},
      {"context of three",
       {"f", "modified", twenty, twentyChanged},
       "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+five\n l6\n l7\n l8\n", 1, 1},
      {"carriage returns are part of lines", {"f", "modified", "a\r\n", "a\n"}, "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-a\r\n+a\n", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json meta = Meta({c.change});
    // Identical texts, and texts differing only in the final line feed, still expect the two file
    // header lines but no hunk.
    EXPECT_EQ(meta["diff"], c.diff);
    EXPECT_EQ(meta["files"], Json::array({Json{{"path", c.change.path},
                                               {"status", c.change.status},
                                               {"additions", c.additions},
                                               {"deletions", c.deletions}}}));
    EXPECT_EQ(meta["bytes"], 3);
  }
}

TEST(DiffTest, HunksJoinAcrossSixSharedLinesAndSplitAtSeven) {
  // Builds two changed lines with `gap` shared lines between them and six more after, enough for
  // full context behind the second change. Returns the hunk count with the diff, which is printed
  // on failure.
  auto hunks = [](int gap) {
    std::string before = "x\n" + Lines(1, gap) + "y\n" + Lines(100, 105);
    std::string after = "X\n" + Lines(1, gap) + "Y\n" + Lines(100, 105);
    std::string diff = Meta({{"f", "modified", before, after}})["diff"];
    size_t count = 0;
    // Counts hunk openings only: the closing "@@" of a header is followed by a line feed and does
    // not match.
    for (size_t at = diff.find("@@ -"); at != std::string::npos; at = diff.find("@@ -", at + 1)) {
      count++;
    }
    return std::make_pair(count, diff);
  };
  auto [six, sixText] = hunks(6);
  EXPECT_EQ(six, 1u) << sixText;
  // One hunk of 11 lines: the first change, six shared lines, the second change and three lines of
  // context.
  EXPECT_THAT(sixText, ::testing::HasSubstr("@@ -1,11 +1,11 @@\n"));
  auto [seven, sevenText] = hunks(7);
  EXPECT_EQ(seven, 2u) << sevenText;
  EXPECT_THAT(sevenText, ::testing::HasSubstr("@@ -1,4 +1,4 @@\n-x\n+X\n l1\n l2\n l3\n"
                                              "@@ -6,7 +6,7 @@\n l5\n l6\n l7\n-y\n+Y\n"));
}

TEST(DiffTest, LargeMiddlesAreListedWhole) {
  auto middle = [](int n, const std::string& prefix) { return Lines(1, n, prefix); };
  // 2001 x 2000 is above the bound: all deletions, then all additions, even for shared lines.
  std::string before = middle(2001, "o") + "same\n";
  // The new middle has 1000 + 1 + 999 = 2000 lines. "o1" also opens the old text, but it is no
  // common first or last line, so only the table could pair it.
  std::string after = middle(1000, "n") + "o1\n" + middle(999, "m") + "same\n";
  auto ops = diffLines(diffSplitLines(before), diffSplitLines(after));
  // 2001 deletions, 2000 additions and the shared "same", which is set aside as a common last line
  // before the size is tested.
  ASSERT_EQ(ops.size(), 4002u);
  EXPECT_EQ(ops[0].kind, '-');
  EXPECT_EQ(ops[2000].kind, '-');
  EXPECT_EQ(ops[2001].kind, '+');
  EXPECT_EQ(ops[4001].kind, ' ');
  // 2000 x 2000 still gets the common-subsequence diff, which finds the shared line.
  std::string before2 = middle(2000, "o");
  std::string after2 = middle(1000, "n") + "o1\n" + middle(999, "m");
  auto ops2 = diffLines(diffSplitLines(before2), diffSplitLines(after2));
  EXPECT_EQ(std::count_if(ops2.begin(), ops2.end(), [](const diffOp& op) { return op.kind == ' '; }),
            1);
}

// Names are passed in reverse alphabetical order, so sorting anywhere would fail the test.
TEST(DiffTest, SeveralChangesKeepTheirOrder) {
  Json meta = Meta({{"b", "added", "", "1\n"}, {"a", "deleted", "2\n", ""}});
  EXPECT_EQ(meta["files"][0]["path"], "b");
  EXPECT_EQ(meta["files"][1]["path"], "a");
  EXPECT_EQ(meta["diff"],
            "--- /dev/null\n+++ b/b\n@@ -0,0 +1,1 @@\n+1\n--- a/a\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-2\n");
  Json empty;
  // Without changes both keys are still set, and null metadata becomes an object.
  addDiffMeta(empty, {});
  EXPECT_EQ(empty, (Json{{"files", Json::array()}, {"diff", ""}}));
}

// The display paths are worked out from the text alone, so "/w" and "/x" need not exist.
TEST(DiffTest, DisplayPathAndSplitting) {
  builtinEnv env;
  env.baseDir = "/w";
  EXPECT_EQ(diffPath(&env, "src/a.txt", "/w/src/a.txt"), "src/a.txt");
  EXPECT_EQ(diffPath(&env, "/x/b.txt", "/x/b.txt"), "../x/b.txt");
  EXPECT_EQ(diffPath(&env, "/w", "/w"), ".");
  EXPECT_EQ(diffPath(nullptr, "given", "/w/given"), "given");
  builtinEnv none;
  EXPECT_EQ(diffPath(&none, "given", "/abs/given"), "given");

  EXPECT_TRUE(diffSplitLines("").empty());
  // A lone line feed is one empty line, unlike the empty text, which has none.
  EXPECT_EQ(diffSplitLines("\n"), std::vector<std::string_view>{""});
  EXPECT_EQ(diffSplitLines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));

  base::TempDir tmp;
  EXPECT_EQ(readIfExists(tmp.Join("missing")), std::make_pair(std::string(), false));
  // A folder is reported like a missing file.
  EXPECT_EQ(readIfExists(tmp.path()), std::make_pair(std::string(), false));
  ASSERT_TRUE(base::WriteFile(tmp.Join("f"), "hi"));
  EXPECT_EQ(readIfExists(tmp.Join("f")), std::make_pair(std::string("hi"), true));
}

}  // namespace
}  // namespace kestrix
