/*
 * Runs the glob and grep tools on small file trees and compares their full output text and
 * metadata with what is expected. A test first writes files through the fixture, which points the
 * tools' environment at the same temporary folder, then calls a tool with JSON arguments. The
 * first tests spell out the expected text. The later ones run an independent reference grep on the
 * same tree and arguments, so a difference in order, marks or counts shows up without a literal.
 */
#include "kestrix/builtin/builtin_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "kestrix/builtin/testdata/grep_reference.h"

namespace kestrix {
namespace {

class SearchTest : public ::testing::Test {
 protected:
  // With baseDir set to the temporary folder, a call that gives no "path" searches exactly the
  // files that the test wrote.
  SearchTest() {
    auto e = std::make_shared<builtinEnv>();
    e->baseDir = tmp_.path();
    env_ = e;
  }
  // Writing a name again replaces its content, which the context cases rely on. A failed ASSERT
  // here leaves only this helper, not the calling test.
  void Put(const std::string& name, const std::string& content) {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
      ASSERT_TRUE(base::MkdirAll(tmp_.Join(name.substr(0, slash))));
    }
    ASSERT_TRUE(base::WriteFile(tmp_.Join(name), content));
  }
  // A refused argument still arrives as a ToolResult with IsError set, so a failed Result is
  // unexpected even in the error cases. EXPECT is used because ASSERT cannot stand in a function
  // that returns a value.
  ToolResult Call(const Tool& t, const Json& args) {
    auto r = t.Execute(args, nullptr);
    EXPECT_TRUE(r);
    return r ? *r : ToolResult{};
  }
  ToolResult Grep(const Json& args) { return Call(grepTool(env_), args); }
  ToolResult Glob(const Json& args) { return Call(globTool(env_), args); }
  base::TempDir tmp_;
  std::shared_ptr<const builtinEnv> env_;
};

TEST(GlobTest, Matching) {
  struct Case {
    const char *path, *pattern;
    bool match;
  };
  const Case cases[] = {
      {"main.c", "*.c", true},           {"src/util/main.c", "*.c", true},
      {"src/main.c", "src/*.c", true},   {"src/util/main.c", "src/*.c", false},
      {"src/main.c", "src/**/*.c", true}, {"src/util/main.c", "src/**/*.c", true},
      {"x.c", "**/x.c", true},           {"a/b/x.c", "**/x.c", true},
      {"ax.c", "**/x.c", true},          {"[ab].c", "[ab].c", true},
      {"a.c", "[ab].c", false},          {"{a,b}.c", "{a,b}.c", true},
      {"src/abc", "src/a?c", true},      {"src/a/c", "src/a?c", false},
      {"src/aéc", "src/a?c", true},      {"a.c", "./a.c", false},
      {"a\\b", "a\\b", true},            {"ab", "a***", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchGlob(c.path, c.pattern), c.match) << c.path << " ~ " << c.pattern;
  }
  // "**" and the slash after it are consumed together into ".*", "?" turns into "[^/]", and the
  // dot and parentheses are escaped.
  EXPECT_EQ(globToRegExp("src/**/a?.(c)"), "^src/.*a[^/]\\.\\(c\\)$");
}

TEST_F(SearchTest, WalkSkipsLinksAndPrunedFolders) {
  Put("a.txt", "");
  Put("B.txt", "");
  Put("a/b.txt", "");
  Put(".env", "");
  Put(".git/config", "");
  Put("node_modules/m/index.js", "");
  Put("sub/.git", "");  // a regular file named .git is listed
  ASSERT_EQ(symlink(tmp_.Join("a.txt").c_str(), tmp_.Join("link.txt").c_str()), 0);
  ASSERT_EQ(symlink(tmp_.Join("a").c_str(), tmp_.Join("linkdir").c_str()), 0);

  ToolResult all = Glob({{"pattern", "**"}});
  // Byte order puts "." (0x2E) before "B" (0x42) before "a" (0x61), and "a.txt" before "a/b.txt"
  // because "." is one below "/" (0x2F).
  EXPECT_EQ(all.Output, ".env\nB.txt\na.txt\na/b.txt\nsub/.git");
  EXPECT_EQ(all.Metadata, (Json{{"count", 5}}));
  // "*" has no slash, so it is tested on the last path element and matches all five files; the
  // limit cuts the list after sorting.
  EXPECT_EQ(Glob({{"pattern", "*"}, {"limit", 2}}).Output, ".env\nB.txt");
  // Pruning applies to folders met during the walk, not to the one the search starts from.
  EXPECT_EQ(Glob({{"pattern", "*.js"}, {"path", "node_modules"}}).Output, "m/index.js");
  EXPECT_EQ(Glob({{"pattern", "*"}, {"path", "linkdir"}}).Output, "");
  // A folder that does not exist gives an empty result rather than an error.
  EXPECT_EQ(Glob({{"pattern", "*"}, {"path", "missing"}}).Metadata, (Json{{"count", 0}}));
  EXPECT_EQ(Glob(Json::object()).Output, "glob: pattern is required");
}

TEST_F(SearchTest, GrepPlainSortedAndLimited) {
  Put("b.txt", "hit one\nmiss\nhit two\n");
  // Three lines: "hit" with a carriage return, an empty one, and a last one that has no newline to
  // end it.
  Put("a.txt", "hit\r\n\nlast hit");
  Put("c.md", "hit in markdown\n");
  ToolResult r = Grep({{"pattern", "hit"}});
  EXPECT_EQ(r.Output,
            "a.txt:1:hit\r\na.txt:3:last hit\nb.txt:1:hit one\nb.txt:3:hit two\nc.md:1:hit in markdown");
  EXPECT_EQ(r.Metadata, (Json{{"count", 5}}));

  ToolResult limited = Grep({{"pattern", "hit"}, {"limit", 2}});
  EXPECT_EQ(limited.Output, "a.txt:1:hit\r\na.txt:3:last hit");
  // "count" is capped at the limit while "total" still includes hits in files whose lines were
  // dropped. Both extra keys appear only when the total exceeds the limit.
  EXPECT_EQ(limited.Metadata, (Json{{"count", 2}, {"truncated", true}, {"total", 5}}));
  // Zero is a real limit that keeps nothing but still counts; only a negative or absent limit
  // falls back to 100.
  ToolResult zero = Grep({{"pattern", "hit"}, {"limit", 0}});
  EXPECT_EQ(zero.Output, "");
  EXPECT_EQ(zero.Metadata, (Json{{"count", 0}, {"truncated", true}, {"total", 5}}));

  EXPECT_EQ(Grep({{"pattern", "hit"}, {"include", "*.md"}}).Output, "c.md:1:hit in markdown");
  // When "path" names a file, its path relative to itself is printed as ".".
  EXPECT_EQ(Grep({{"pattern", "hit$"}, {"path", "a.txt"}}).Output, ".:3:last hit");  // \r stays
  EXPECT_EQ(Grep({{"pattern", "^$"}}).Output, "a.txt:2:");  // no line after a final newline
  EXPECT_EQ(Grep({{"pattern", "(?i)HIT ONE"}}).Output, "b.txt:1:hit one");

  ToolResult bad = Grep({{"pattern", "("}});
  EXPECT_TRUE(bad.IsError);
  EXPECT_THAT(bad.Output, ::testing::StartsWith("grep: invalid regex: "));
  EXPECT_EQ(Grep({{"pattern", ""}}).Output, "grep: pattern is required");

  auto confined = std::make_shared<builtinEnv>();
  confined->baseDir = tmp_.path();
  confined->confine = true;
  EXPECT_EQ(Call(grepTool(confined), {{"pattern", "x"}, {"path", "/"}}).Output,
            "grep: / resolves outside baseDir " + tmp_.path());
}

TEST_F(SearchTest, GrepContextGroups) {
  std::string ten;
  for (int i = 1; i <= 10; i++) ten += "l" + std::to_string(i) + "\n";
  auto withHits = [&](std::initializer_list<int> lines) {
    std::string text = ten;
    for (int l : lines) {
      std::string from = "l" + std::to_string(l) + "\n";
      text.replace(text.find(from), from.size(), "X" + std::to_string(l) + "\n");
    }
    return text;
  };
  struct Case {
    const char* label;
    std::string text;
    Json extra;
    std::string output;
  };
  // With context 1, hits 3 and 6 have windows 2-4 and 5-7; 5 is directly after 4, so they join
  // without a separator. Hits 3 and 9 give 2-4 and 8-10, which leaves a gap and so prints "--".
  const Case cases[] = {
      {"3 and 5 make one group", withHits({3, 5}), {{"context", 1}},
       "f-2-l2\nf:3:X3\nf-4-l4\nf:5:X5\nf-6-l6"},
      {"3 and 6 touch and join", withHits({3, 6}), {{"context", 1}},
       "f-2-l2\nf:3:X3\nf-4-l4\nf-5-l5\nf:6:X6\nf-7-l7"},
      {"3 and 9 make two groups", withHits({3, 9}), {{"context", 1}},
       "f-2-l2\nf:3:X3\nf-4-l4\n--\nf-8-l8\nf:9:X9\nf-10-l10"},
      {"before 0 overrides context", withHits({3}), {{"context", 2}, {"before", 0}},
       "f:3:X3\nf-4-l4\nf-5-l5"},
      {"windows stop at the file's ends", withHits({1, 10}), {{"after", 5}},
       "f:1:X1\nf-2-l2\nf-3-l3\nf-4-l4\nf-5-l5\nf-6-l6\n--\nf:10:X10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Overwrites the one file, so no hits from the previous case remain.
    Put("f", c.text);
    Json args = c.extra;
    args["pattern"] = "X";
    EXPECT_EQ(Grep(args).Output, c.output);
  }
  // A later file's group always starts with a separator; hits cut by the limit are not marked.
  Put("f", withHits({2, 3}));
  Put("g", withHits({1}));
  EXPECT_EQ(Grep({{"pattern", "X"}, {"after", 1}}).Output,
            "f:2:X2\nf:3:X3\nf-4-l4\n--\ng:1:X1\ng-2-l2");
  EXPECT_EQ(Grep({{"pattern", "X"}, {"after", 1}, {"limit", 1}}).Output, "f:2:X2\nf-3-X3");
}

// The search over whole files on several threads answers exactly as the first, line-by-line
// grep did: same lines, order, marks, separators, counts and truncation.
class GrepSameAsReferenceTest : public SearchTest {
 protected:
  // Both results must hold a value before they are dereferenced. The dumped arguments name the
  // failing combination, since this runs inside nested loops.
  void Compare(const std::shared_ptr<const builtinEnv>& env, const Json& args) {
    auto want = reference::grep(env.get(), args);
    auto got = grepTool(env).Execute(args, nullptr);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->Output, want->Output) << args.dump();
    EXPECT_EQ(got->Metadata, want->Metadata) << args.dump();
    EXPECT_EQ(got->IsError, want->IsError) << args.dump();
  }
};

TEST_F(GrepSameAsReferenceTest, FixtureTree) {
  Put("a.txt", "one\ntwo\r\nthree\n\nfour five\nfoo bar\nfoo\nbar\n");
  Put("a.c", "int a;\n// foo\nint foo(void) { return 1; }\n\n\nlast line without newline");
  Put("sub/b.txt", "aaa\nabab\n\nb\na\nb\nend\n");
  Put("sub/deep/c.txt", "x\n");
  Put("sub/deep/d.txt", "");
  Put("sub/e.txt", "\n\n\n");
  // Sorts before "sub/b.txt" although a walk by folder name reaches "sub" first, so output order
  // cannot simply follow the order in which files are found.
  Put("sub.txt", "foo\nfoo\nfoo\n");
  Put("crlf.txt", "foo\r\nbar\r\n");
  Put("utf8.txt", "caf\xc3\xa9\nna\xefve\n\xff\xfe bad bytes foo\n");
  Put(".hidden", "foo hidden\n");
  Put("node_modules/x.js", "foo\n");
  std::string many;
  // Numbers 3, 10, up to 297 get "foo": 43 hits, just over the limit of 40 used below. The doubled
  // file adds 86, which also passes the default of 100.
  for (int i = 0; i < 300; i++) many += (i % 7 == 3 ? "foo " : "bar ") + std::to_string(i) + "\n";
  Put("many/m.txt", many);
  Put("many/n.txt", many + many);

  // "\\A", "\\z" and "(?-m)" force the line-by-line search. "o\\nb" and "a\\s+b" can match across
  // a line end in the whole-file search, and such a match counts only if the line alone matches
  // too. The empty pattern compares the error results.
  const char* patterns[] = {"foo",        "^$",          "",           "o\\nb",
                            "(?s)o.b",    "\\Aone",      "(?-m)^foo",  "foo$",
                            "\\bfoo\\b",  "[^x]+",       "(?i)FOO",    "b$",
                            "a\\s+b",     "caf\xc3\xa9", ".",          "^b",
                            "\\z",        "^",           "$",          "(?m:^two)",
                            "\\d+$",      "e\\n",        "x*",         "foo|^\\s*$"};
  // The context of 1e300 must be clamped before it is added to a line number; the window then
  // spans the whole file.
  const Json shapes[] = {
      Json::object(),
      {{"limit", 0}},
      {{"limit", 1}},
      {{"limit", 3}},
      {{"limit", 40}},
      {{"context", 1}},
      {{"context", 2}, {"limit", 5}},
      {{"before", 3}},
      {{"after", 2}, {"limit", 7}},
      {{"context", 1e300}},
      {{"context", 2}, {"before", 0}},
      {{"include", "*.txt"}},
      {{"include", "sub/**"}, {"context", 1}},
      {{"path", "sub"}, {"after", 1}},
      {{"path", "a.txt"}, {"context", 1}},
  };
  for (const char* pattern : patterns) {
    for (const Json& shape : shapes) {
      Json args = shape;
      args["pattern"] = pattern;
      Compare(env_, args);
    }
  }
}

TEST_F(GrepSameAsReferenceTest, SystemHeaders) {
  const std::string root = "/usr/include/linux";
  // The headers depend on the host, so the test is skipped where they are not installed.
  if (!base::Exists(root)) GTEST_SKIP() << root << " is not there";
  auto env = std::make_shared<builtinEnv>();
  env->baseDir = root;
  // Limits of 500 and 1000 exceed the default of 100, so many more lines are compared.
  const Json cases[] = {
      {{"pattern", "struct \\w+ \\{"}},
      {{"pattern", "#define\\s+\\w+_H\\b"}, {"limit", 1000}},
      {{"pattern", "^#include"}, {"context", 1}},
      {{"pattern", "(?i)ioctl"}, {"context", 3}, {"limit", 500}},
      {{"pattern", "__u32"}, {"after", 2}, {"include", "*.h"}, {"limit", 20}},
      {{"pattern", "^$"}, {"limit", 300}},
  };
  for (const Json& args : cases) Compare(env, args);
}

}  // namespace
}  // namespace kestrix
