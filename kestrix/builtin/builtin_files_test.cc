/*
 * Runs the three file tools on real files in a temporary folder and compares output text, metadata
 * and the bytes left on disk. The fixture supplies the environment and short helpers that build a
 * tool, call it and unwrap the result. Tables cover the line windows and the read failures, while
 * the write and edit tests are sequences in which later steps rely on the file an earlier step
 * left.
 */
#include "kestrix/builtin/builtin_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"

namespace kestrix {
namespace {

// Gives each test its own temporary folder as baseDir. Confinement stays off, so absolute paths
// such as /dev/zero reach the tool.
class FileToolsTest : public ::testing::Test {
 protected:
  FileToolsTest() {
    auto e = std::make_shared<builtinEnv>();
    e->baseDir = tmp_.path();
    env_ = e;
  }

  // A tool reports its own failures inside the ToolResult, so the outer Result must hold a value
  // even when an error is expected. Callers check IsError or the text themselves.
  ToolResult Call(const Tool& tool, const Json& args) {
    auto r = tool.Execute(args, nullptr);
    EXPECT_TRUE(r);
    return r ? *r : ToolResult{};
  }
  ToolResult Read(const Json& args) { return Call(readTool(env_), args); }
  ToolResult Write(const Json& args) { return Call(writeTool(env_), args); }
  ToolResult Edit(const Json& args) { return Call(editTool(env_), args); }

  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, and
  // the test itself goes on.
  void Put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(base::WriteFile(tmp_.Join(name), content));
  }
  // The marker keeps a file that can't be read apart from one that is empty.
  std::string Get(const std::string& name) { return base::ReadFile(tmp_.Join(name)).value_or("<none>"); }

  base::TempDir tmp_;
  std::shared_ptr<const builtinEnv> env_;
};

TEST_F(FileToolsTest, ReadWholeFilesAndWindows) {
  Put("abc", "a\nb\nc\n");
  Put("abc-open", "a\nb\nc");
  Put("empty", "");
  struct Case {
    const char* label;
    Json args;
    std::string output;
    Json meta;
  };
  // Builds the metadata of a cut window. Windows that reach the last line expect a null Json
  // instead.
  auto trunc = [](int total, int next) {
    return Json{{"truncated", true}, {"totalLines", total}, {"nextOffset", next}};
  };
  const Case cases[] = {
      {"whole", {{"path", "abc"}}, "a\nb\nc\n", Json()},
      {"empty file", {{"path", "empty"}}, "", Json()},
      {"null offset takes the window path", {{"path", "abc"}, {"offset", nullptr}}, "a\nb\nc\n", Json()},
      {"text offset counts as none", {{"path", "abc"}, {"offset", "2"}}, "a\nb\nc\n", Json()},
      {"first two", {{"path", "abc"}, {"offset", 1}, {"limit", 2}}, "a\nb", trunc(3, 3)},
      {"first two, no final newline", {{"path", "abc-open"}, {"offset", 1}, {"limit", 2}}, "a\nb", trunc(3, 3)},
      {"last line takes the final piece", {{"path", "abc"}, {"offset", 3}, {"limit", 5}}, "c\n", Json()},
      {"past the end", {{"path", "abc"}, {"offset", 10}}, "", Json()},
      {"offset 0 starts at 1", {{"path", "abc"}, {"offset", 0}, {"limit", 1}}, "a", trunc(3, 2)},
      {"offset 2.9 starts at 2", {{"path", "abc"}, {"offset", 2.9}, {"limit", 1}}, "b", trunc(3, 3)},
      {"limit 0", {{"path", "abc"}, {"offset", 2}, {"limit", 0}}, "", trunc(3, 2)},
      {"negative limit", {{"path", "abc"}, {"limit", -4}}, "", trunc(3, 1)},
      {"huge limit", {{"path", "abc"}, {"offset", 2}, {"limit", 1e300}}, "b\nc\n", Json()},
  };
  for (const Case& c : cases) {
    // Adds the label to any failure in this round, which would otherwise not tell the cases apart.
    SCOPED_TRACE(c.label);
    ToolResult r = Read(c.args);
    EXPECT_FALSE(r.IsError) << r.Output;
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.Metadata, c.meta);
  }
}

TEST_F(FileToolsTest, ReadMediaAndFailures) {
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("docs")));
  // Only the extension decides, in either case of letters: these 16 bytes of plain text still come
  // back as image/png.
  Put("Photo.PNG", "not really a png");
  Put("docs/spec.pdf", "%PDF");
  // Neither byte can occur in UTF-8, and the name has no extension, so both ways of reading the
  // file are closed.
  Put("bin", std::string("\xff\xfe", 2));

  ToolResult image = Read({{"path", "Photo.PNG"}});
  EXPECT_EQ(image.Output, "Photo.PNG (image/png, 16 bytes)");
  ASSERT_EQ(image.Parts.size(), 1u);
  EXPECT_EQ(image.Parts[0].Type, "image");
  EXPECT_EQ(image.Parts[0].MimeType, "image/png");
  EXPECT_EQ(image.Parts[0].Data, "bm90IHJlYWxseSBhIHBuZw==");
  // The name is set only on parts of type "file", as the pdf below shows.
  EXPECT_EQ(image.Parts[0].Name, "");

  ToolResult pdf = Read({{"path", "docs/spec.pdf"}});
  ASSERT_EQ(pdf.Parts.size(), 1u);
  EXPECT_EQ(pdf.Parts[0].Type, "file");
  EXPECT_EQ(pdf.Parts[0].Name, "spec.pdf");

  struct Case {
    Json args;
    std::string output;
  };
  // A path that is not a string counts as missing. /dev/zero never ends, so it has to be refused
  // by its file type before an attempt to read it whole.
  const Case cases[] = {
      {Json::object(), "read: path is required"},
      {{{"path", 5}}, "read: path is required"},
      {{{"path", "bin"}}, "read: bin is not valid UTF-8 text and its extension is not a recognised media type"},
      {{{"path", "missing"}}, "read: open " + tmp_.Join("missing") + ": no such file or directory"},
      {{{"path", "docs"}}, "read: read " + tmp_.Join("docs") + ": is a directory"},
      {{{"path", "/dev/zero"}}, "read: read /dev/zero: not a regular file (character device)"},
  };
  for (const Case& c : cases) {
    ToolResult r = Read(c.args);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_TRUE(r.Metadata.is_null());
  }
}

TEST_F(FileToolsTest, WriteCreatesFoldersAndReportsTheChange) {
  ToolResult created = Write({{"path", "new/deep/f.txt"}, {"content", "a\nb\n"}});
  ASSERT_FALSE(created.IsError) << created.Output;
  EXPECT_EQ(created.Output, "Wrote 4 bytes to new/deep/f.txt");
  EXPECT_EQ(Get("new/deep/f.txt"), "a\nb\n");
  EXPECT_EQ(created.Metadata["bytes"], 4);
  EXPECT_EQ(created.Metadata["files"],
            Json::array({Json{{"path", "new/deep/f.txt"}, {"status", "added"}, {"additions", 2}, {"deletions", 0}}}));
  EXPECT_EQ(created.Metadata["diff"],
            "--- /dev/null\n+++ b/new/deep/f.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  struct stat st {};
  ASSERT_EQ(stat(tmp_.Join("new/deep/f.txt").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 a new file gets 0644, with 077 it gets 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  // Writing the same text again is still a modification; the diff then has its two header lines
  // and no hunk.
  ToolResult same = Write({{"path", "new/deep/f.txt"}, {"content", "a\nb\n"}});
  EXPECT_EQ(same.Metadata["files"][0]["status"], "modified");
  EXPECT_EQ(same.Metadata["diff"], "--- a/new/deep/f.txt\n+++ b/new/deep/f.txt\n");

  // An existing file keeps its mode.
  ASSERT_EQ(chmod(tmp_.Join("new/deep/f.txt").c_str(), 0600), 0);
  // The number 7 is not a string, so it reads as empty content and the file is emptied.
  ToolResult emptied = Write({{"path", "new/deep/f.txt"}, {"content", 7}});
  EXPECT_EQ(emptied.Output, "Wrote 0 bytes to new/deep/f.txt");
  EXPECT_EQ(Get("new/deep/f.txt"), "");
  ASSERT_EQ(stat(tmp_.Join("new/deep/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reading the folder as old content fails quietly; the error reported is the one from the write.
  ToolResult folder = Write({{"path", "new"}, {"content", "x"}});
  EXPECT_TRUE(folder.IsError);
  EXPECT_EQ(folder.Output, "write: open " + tmp_.Join("new") + ": is a directory");
  EXPECT_EQ(Write(Json::object()).Output, "write: path is required");
  // Opening a FIFO for writing normally blocks until a reader appears, so without the refusal this
  // call could hang.
  ASSERT_EQ(mkfifo(tmp_.Join("fifo").c_str(), 0600), 0);
  EXPECT_EQ(Write({{"path", "fifo"}, {"content", "x"}}).Output,
            "write: " + tmp_.Join("fifo") + " is not a regular file");
}

TEST_F(FileToolsTest, EditReplacesExactText) {
  Put("f", "aaa");
  ToolResult once = Edit({{"path", "f"}, {"oldString", "aa"}, {"newString", "X"}});
  ASSERT_FALSE(once.IsError) << once.Output;
  EXPECT_EQ(once.Output, "Edited f (1 replacement)");
  EXPECT_EQ(Get("f"), "Xa");
  EXPECT_EQ(once.Metadata["replacements"], 1);
  EXPECT_EQ(once.Metadata["diff"], "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-aaa\n+Xa\n");

  Put("g", "x.x.x\r\n");
  ToolResult notUnique = Edit({{"path", "g"}, {"oldString", "x"}, {"newString", "y"}});
  EXPECT_TRUE(notUnique.IsError);
  EXPECT_EQ(notUnique.Output, "edit: oldString is not unique in g (3 occurrences); use replaceAll");
  // A refused edit must leave every byte in place, the carriage return included.
  EXPECT_EQ(Get("g"), "x.x.x\r\n");
  // Only a real boolean turns replaceAll on. The text "true" leaves it off, and the three matches
  // are refused again.
  ToolResult textFlag = Edit({{"path", "g"}, {"oldString", "x"}, {"replaceAll", "true"}});
  EXPECT_TRUE(textFlag.IsError);
  ToolResult all = Edit({{"path", "g"}, {"oldString", "x"}, {"replaceAll", true}});
  EXPECT_EQ(all.Output, "Edited g (3 replacements)");
  EXPECT_EQ(Get("g"), "..\r\n");  // a missing newString deletes

  // The file now holds "..\r\n", which doesn't contain "..\n": line ends are compared as they
  // stand, with no conversion.
  ToolResult crlf = Edit({{"path", "g"}, {"oldString", "..\n"}, {"newString", "z"}});
  EXPECT_EQ(crlf.Output, "edit: oldString not found in g");

  // Equal old and new text is not an error; the replacement is counted although the diff has no
  // hunk.
  ToolResult same = Edit({{"path", "g"}, {"oldString", ".."}, {"newString", ".."}});
  EXPECT_EQ(same.Output, "Edited g (1 replacement)");
  EXPECT_EQ(same.Metadata["diff"], "--- a/g\n+++ b/g\n");

  EXPECT_EQ(Edit({{"path", "f"}}).Output, "edit: oldString is required");
  EXPECT_EQ(Edit({{"oldString", "a"}}).Output, "edit: path is required");
  ToolResult missing = Edit({{"path", "nope"}, {"oldString", "a"}});
  EXPECT_EQ(missing.Output, "edit: open " + tmp_.Join("nope") + ": no such file or directory");
  // Unlike write, edit must not create the file it fails to find.
  EXPECT_FALSE(base::Exists(tmp_.Join("nope")));
}

TEST_F(FileToolsTest, ConfinementRefusesPathsOutside) {
  // Needs an environment of its own, because the fixture's is not confined. The message repeats
  // the path as the caller gave it.
  auto e = std::make_shared<builtinEnv>();
  e->baseDir = tmp_.path();
  e->confine = true;
  ToolResult r = Call(writeTool(e), {{"path", "../escape"}, {"content", "x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "write: ../escape resolves outside baseDir " + tmp_.path());
}

}  // namespace
}  // namespace kestrix
