/*
 * Runs apply_patch in a temporary folder and calls parsePatch and applyUpdate directly for the
 * finer text rules. Put sets up the files, Apply runs a patch through the tool, and Get reads the
 * outcome back from disk. The tests go from a mixed patch with its full diff, through hunk
 * matching and parse errors, to refusals that must leave the files alone and to folders and links.
 */
#include "kestrix/builtin/builtin_patch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"

namespace kestrix {
namespace {

class PatchTest : public ::testing::Test {
 protected:
  // With baseDir set to the temporary folder, relative paths in the patches resolve there, and
  // error messages show them as tmp_.Join gives them.
  PatchTest() {
    auto e = std::make_shared<builtinEnv>();
    e->baseDir = tmp_.path();
    env_ = e;
  }
  // A refused patch still counts as a successful call here: the refusal is in the ToolResult, with
  // IsError set and the message in Output.
  ToolResult Apply(const std::string& patch) {
    auto r = applyPatchTool(env_).Execute(Json{{"patchText", patch}}, nullptr);
    EXPECT_TRUE(r);
    return r ? *r : ToolResult{};
  }
  void Put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(base::WriteFile(tmp_.Join(name), content));
  }
  std::string Get(const std::string& name) {
    return base::ReadFile(tmp_.Join(name)).value_or("<none>");
  }
  base::TempDir tmp_;
  std::shared_ptr<const builtinEnv> env_;
};

TEST_F(PatchTest, AddUpdateDeleteWithDiff) {
  Put("upd.txt", "one\ntwo\nthree\n");
  Put("gone.txt", "bye\n");
  // Also exercises what the parser tolerates: a blank line first, blanks around the Begin marker,
  // a section name after "@@" and text behind the End marker.
  ToolResult r = Apply(
      "\n  *** Begin Patch  \n"
      "*** Add File: new/dir/a.txt\n+a\n+b\n"
      "*** Update File: upd.txt\n@@ section\n one\n-two\n+TWO\n"
      "*** Delete File: gone.txt\n"
      "*** End Patch\ntrailing text is ignored");
  ASSERT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Applied patch: 3 file operations");
  // No line feed at the end, because the body lines are joined and nothing follows "+b".
  EXPECT_EQ(Get("new/dir/a.txt"), "a\nb");
  EXPECT_EQ(Get("upd.txt"), "one\nTWO\nthree\n");
  EXPECT_FALSE(base::Exists(tmp_.Join("gone.txt")));
  EXPECT_EQ(r.Metadata["added"], 1);
  EXPECT_EQ(r.Metadata["updated"], 1);
  EXPECT_EQ(r.Metadata["deleted"], 1);
  EXPECT_EQ(r.Metadata["files"][0], (Json{{"path", "new/dir/a.txt"}, {"status", "added"}, {"additions", 2}, {"deletions", 0}}));
  // The diff keeps the order of the patch, and /dev/null stands for the side that does not exist.
  EXPECT_EQ(r.Metadata["diff"],
            "--- /dev/null\n+++ b/new/dir/a.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n"
            "--- a/upd.txt\n+++ b/upd.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n"
            "--- a/gone.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-bye\n");

  // A patch without sections is valid and changes nothing.
  ToolResult empty = Apply("*** Begin Patch\n*** End Patch");
  EXPECT_EQ(empty.Output, "Applied patch: 0 file operations");
  EXPECT_EQ(empty.Metadata["diff"], "");
}

TEST_F(PatchTest, UpdateMatchingRules) {
  struct Case {
    const char* label;
    std::string before;
    std::vector<std::string> body;
    std::string after;
  };
  // The search for "foo" hits the start of "foobar", so the later word stays. The body made of
  // "@@" lines holds only empty hunks, and "same" does not even gain a final line feed. In the
  // last case "p" has no leading blank and is matched as it stands.
  const Case cases[] = {
      {"substring, first occurrence only", "foobar foo", {"-foo", "+X"}, "Xbar foo"},
      {"only added lines append after a newline", "x", {"+y", "+z"}, "x\ny\nz"},
      {"no hunks leaves the text", "same", {"@@", "@@ more"}, "same"},
      {"context lines without a marker", "p\nq\n", {"p", "-q", "+Q"}, "p\nQ\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = applyUpdate(c.before, c.body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.after);
  }
  // The second hunk is searched in the text the first one made.
  auto sequential = applyUpdate("a\n", {"-a", "+b", "@@", "-b", "+c"});
  ASSERT_TRUE(sequential);
  EXPECT_EQ(*sequential, "c\n");
  EXPECT_EQ(applyUpdate("abc", {"-zzz"}).error().message(), "hunk does not match file contents");

  auto add = parsePatch("*** Begin Patch\n*** Add File: f\n+a\n+b\n\n*** End Patch");
  ASSERT_TRUE(add);
  EXPECT_EQ((*add)[0].content, "a\nb\n");  // a blank last body line gives a final newline
}

TEST_F(PatchTest, ParseErrors) {
  struct Case {
    std::string patch, output;
  };
  // File headers are strict where the Begin and End markers are not: no indentation, a blank after
  // the colon and a path behind it. The message quotes the line untrimmed, which explains the two
  // blanks after "unexpected line:" in the third case.
  const Case cases[] = {
      {"nothing here", "apply_patch: missing '*** Begin Patch'"},
      {"*** Begin Patch\n*** Add File: x\n+a\n", "apply_patch: missing '*** End Patch'"},
      {"*** Begin Patch\n *** Add File: x\n*** End Patch", "apply_patch: unexpected line:  *** Add File: x"},
      {"*** Begin Patch\n*** Update File: \n*** End Patch", "apply_patch: unexpected line: *** Update File: "},
      {"*** Begin Patch\n*** Update File:x\n*** End Patch", "apply_patch: unexpected line: *** Update File:x"},
      {"", "apply_patch: patchText is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(c.patch).Output, c.output) << c.patch;
}

TEST_F(PatchTest, ChecksEverythingBeforeWriting) {
  Put("a.txt", "alpha\n");
  Put("b.txt", "beta\n");
  struct Case {
    std::string patch, output;
  };
  // In the first case the new text of a.txt is already computed when b.txt fails, so it shows that
  // nothing is written early. In the second, the delete of a.txt comes first in the patch but must
  // not have happened. The update of c.txt fails because the add before it is still only pending.
  const Case cases[] = {
      {"*** Begin Patch\n*** Update File: a.txt\n-alpha\n+ALPHA\n*** Update File: b.txt\n-nope\n+x\n*** End Patch",
       "apply_patch: hunk does not match file contents"},
      {"*** Begin Patch\n*** Delete File: a.txt\n*** Add File: b.txt\n+x\n*** End Patch",
       "apply_patch: file already exists: " + tmp_.Join("b.txt")},
      {"*** Begin Patch\n*** Delete File: missing.txt\n*** End Patch",
       "apply_patch: file not found: " + tmp_.Join("missing.txt")},
      {"*** Begin Patch\n*** Add File: c.txt\n+c\n*** Update File: c.txt\n+more\n*** End Patch",
       "apply_patch: open " + tmp_.Join("c.txt") + ": no such file or directory"},
      {"*** Begin Patch\n*** Update File: a.txt\n-alpha\n+one\n*** Update File: ./a.txt\n+two\n*** End Patch",
       "apply_patch: more than one update of " + tmp_.Join("a.txt")},
  };
  // The cases share one folder, so the files are checked after each of them; a change left behind
  // would also spoil the cases that follow.
  for (const Case& c : cases) {
    ToolResult r = Apply(c.patch);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_TRUE(r.Metadata.is_null());
    EXPECT_EQ(Get("a.txt"), "alpha\n");
    EXPECT_EQ(Get("b.txt"), "beta\n");
    EXPECT_FALSE(base::Exists(tmp_.Join("c.txt")));
  }
}

TEST_F(PatchTest, FoldersAndLinks) {
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("empty")));
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("full")));
  // One file inside is enough to make the removal fail, after the checks have already passed.
  Put("full/x", "x");
  // A delete also removes an empty folder, and a single operation is reported in the singular.
  ToolResult empty = Apply("*** Begin Patch\n*** Delete File: empty\n*** End Patch");
  EXPECT_EQ(empty.Output, "Applied patch: 1 file operation");
  EXPECT_FALSE(base::Exists(tmp_.Join("empty")));
  // A deletion that fails is a failure, not a success that counts it.
  ToolResult full = Apply("*** Begin Patch\n*** Delete File: full\n*** End Patch");
  EXPECT_TRUE(full.IsError);
  // The closing note is fixed text that goes with a failed removal, so it appears even though this
  // patch had no other change.
  EXPECT_EQ(full.Output, "apply_patch: remove " + tmp_.Join("full") +
                             ": directory not empty (the patch's other changes were applied)");

  // A dangling link counts as existing for an add: writing through it would land elsewhere.
  ASSERT_EQ(symlink(tmp_.Join("elsewhere").c_str(), tmp_.Join("link").c_str()), 0);
  // The target of the link does not exist, so only a check that does not follow links finds an
  // entry here.
  ToolResult link = Apply("*** Begin Patch\n*** Add File: link\n+x\n*** End Patch");
  EXPECT_EQ(link.Output, "apply_patch: file already exists: " + tmp_.Join("link"));
  EXPECT_FALSE(base::Exists(tmp_.Join("elsewhere")));
}

}  // namespace
}  // namespace kestrix
