/*
 * Tests the built-in tools as a set: which ones a configuration selects, that file tools stay
 * below the base folder, that extreme numbers are tolerated, and how a toolkit combines built-ins
 * with the host's tools. Most tests build the tools from a BuiltinsConfig, put them in a map by
 * name and run a table of calls through it. Some change process-wide state, namely the list of
 * shell candidates or the switch between openat2 and its fallback, and set it back, so they must
 * not overlap with others in one process.
 */
#include "kestrix/builtin/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "kestrix/builtin/builtin_env.h"
#include "kestrix/builtin/builtin_shell.h"
#include "kestrix/toolkit.h"

namespace kestrix {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keeps the order of the tools, so the comparisons below check order as well as membership.
std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const Tool& t : tools) out.push_back(t.Name);
  return out;
}

// A refused selection fails the test and yields an empty list. As an empty list is also the right
// answer for some inputs, the check on `tools` is what tells the two apart.
std::vector<std::string> Selected(const std::optional<BuiltinsValue>& value) {
  auto tools = SelectBuiltinsChecked(value);
  EXPECT_TRUE(tools) << tools.error().message();
  return tools ? Names(*tools) : std::vector<std::string>{};
}

// Makes shell detection find nothing for the life of the object.
struct NoShell {
  // `saved` is initialised before the body runs, so it holds the earlier list. The assignment
  // works because shellCandidates() gives access to the list itself.
  NoShell() : saved(shellCandidates()) { shellCandidates() = {{"/nonexistent/sh", "-c"}}; }
  ~NoShell() { shellCandidates() = saved; }
  std::vector<std::vector<std::string>> saved;
};

// The default set in its fixed order; with bash left out, nine remain.
const std::vector<std::string> kTen = {"bash", "read",     "write",    "edit",        "grep",
                                       "glob", "webfetch", "question", "apply_patch", "todowrite"};

TEST(BuiltinSetTest, SelectionBySwitches) {
  // No value at all and a plain true both mean the defaults.
  EXPECT_THAT(Selected(std::nullopt), ElementsAreArray(kTen));
  EXPECT_THAT(Selected(true), ElementsAreArray(kTen));
  EXPECT_THAT(Selected(false), ElementsAre());
  // When both switches are set, "disabled" wins.
  EXPECT_THAT(Selected(Json{{"enabled", true}, {"disabled", true}}), ElementsAre());
  // Switching websearch on by name adds nothing here, as no search function is configured, while
  // read is taken out and the others keep their places.
  EXPECT_THAT(Selected(Json{{"tools", {{"websearch", true}, {"read", false}}}}),
              ElementsAre("bash", "write", "edit", "grep", "glob", "webfetch", "question",
                          "apply_patch", "todowrite"));
  auto notebook = Selected(Json{{"notebookEdit", true}});
  ASSERT_EQ(notebook.size(), 11u);
  EXPECT_EQ(notebook.back(), "notebook_edit");

  // Turns on everything optional: the registry brings bash_output and kill_shell, the search
  // function brings websearch and the flag brings notebook_edit, so 10 + 4 = 14 tools.
  BuiltinsConfig full;
  full.Background = std::make_shared<BackgroundShells>();
  full.WebSearch = [](const base::Context&, const std::string&, int) {
    return base::Result<std::vector<WebSearchResult>>(std::vector<WebSearchResult>{});
  };
  full.NotebookEdit = true;
  auto all = SelectBuiltinsChecked(full);
  ASSERT_TRUE(all);
  std::vector<std::string> fourteen = kTen;
  for (const char* n : {"bash_output", "kill_shell", "websearch", "notebook_edit"}) fourteen.push_back(n);
  EXPECT_THAT(Names(*all), ElementsAreArray(fourteen));
  for (const Tool& t : *all) {
    // Asserted first because the lines below dereference the hints.
    ASSERT_TRUE(t.Hints) << t.Name;
    ToolHints want = builtinHints(t.Name);
    EXPECT_EQ(t.Hints->ReadOnly, want.ReadOnly) << t.Name;
    EXPECT_EQ(t.Hints->Destructive, want.Destructive) << t.Name;
    EXPECT_EQ(t.Hints->OpenWorld, want.OpenWorld) << t.Name;
    EXPECT_EQ(t.Source, "builtin");
  }
}

TEST(BuiltinSetTest, ShellCheck) {
  NoShell none;
  // The default selection includes bash, so finding no shell refuses the whole set and not just
  // that tool.
  auto refused = SelectBuiltinsChecked(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "no shell interpreter found (tried: /nonexistent/sh); set Builtins.Shell, or disable "
            "the bash builtin with Builtins.Tools{\"bash\": false}");
  // Without bash no shell is needed, and the other nine are selected.
  EXPECT_EQ(Selected(Json{{"tools", {{"bash", false}}}}).size(), 9u);
  // A configured shell is taken at its word: "my-shell" need not be among the candidates. An empty
  // list, by contrast, is refused.
  EXPECT_THAT(Selected(Json{{"shell", Json::array({"my-shell"})}}), ElementsAreArray(kTen));
  EXPECT_FALSE(SelectBuiltinsChecked(Json{{"shell", Json::array()}}));
  EXPECT_THAT(Selected(false), ElementsAre());
  EXPECT_THAT(Names(CreateBuiltinTools()), ElementsAreArray(kTen));  // still made
  EXPECT_FALSE(BuiltinShell(std::nullopt));
  EXPECT_THAT(*BuiltinShell(Json{{"shell", Json::array({"zsh", "-c"})}}), ElementsAre("zsh", "-c"));
}

Tool Host(std::string name, std::string source = "native") {
  Tool t;
  t.Name = std::move(name);
  t.Source = std::move(source);
  t.Execute = [](const Json&, const ToolContext*) -> base::Result<ToolResult> {
    return ToolResult{"host", false, {}, nullptr};
  };
  return t;
}

// Every tool that takes a path refuses one that leaves the base folder through a link, however
// it is spelled, and touches nothing outside.
TEST(BuiltinSetTest, ConfinementHoldsInEveryTool) {
  base::TempDir tmp;
  // The two folders are siblings, so nothing in `out` can be reached from `w` without a link or
  // "..".
  const std::string w = tmp.Join("w"), out = tmp.Join("out");
  ASSERT_TRUE(base::MkdirAll(w + "/sub"));
  ASSERT_TRUE(base::MkdirAll(out + "/deeper"));
  ASSERT_TRUE(base::WriteFile(out + "/x.txt", "outside secret\n"));
  ASSERT_TRUE(base::WriteFile(out + "/nb.ipynb", R"({"cells": [], "nbformat": 4})"));
  // The same name exists inside, so a check that merely removed ".." from the text would accept
  // the path and look right.
  ASSERT_TRUE(base::WriteFile(w + "/x.txt", "inside\n"));
  // deep/.. is the folder `out`, not `w`; root/... is the whole disk.
  ASSERT_EQ(symlink((out + "/deeper").c_str(), (w + "/deep").c_str()), 0);
  ASSERT_EQ(symlink("/", (w + "/root").c_str()), 0);

  BuiltinsConfig config;
  config.BaseDir = w;
  config.ConfineToBaseDir = true;
  config.NotebookEdit = true;
  std::map<std::string, Tool> tools;
  // The key is copied before the tool is moved from, because a pair builds its first member first.
  for (Tool& t : CreateBuiltinToolsWith(config)) tools.emplace(t.Name, std::move(t));

  // As text this shortens to w/x.txt, but the system follows the link first: w/deep leads to
  // out/deeper, its parent is `out`, and the file meant is out/x.txt.
  const std::string viaDotDot = w + "/deep/../x.txt";
  // Relative and without "..": the link "root" leads to "/", and the rest spells the full path of
  // the outside file.
  const std::string viaRoot = "root" + out + "/x.txt";
  // Names a file that does not exist yet, so the refusal cannot depend on finding the target.
  const std::string newViaDotDot = w + "/deep/../new.txt";
  const std::string folderViaDotDot = w + "/deep/..";
  const std::string folderViaRoot = "root" + out;
  // Builds a one-file patch. Add gets a line to insert, Update a hunk whose old line matches the
  // outside file, and Delete no body, so each would succeed if the path were let through.
  auto patch = [](const std::string& verb, const std::string& path) {
    std::string body = verb == "Add" ? "+x\n" : verb == "Update" ? "@@\n-outside secret\n+y\n" : "";
    return Json{{"patchText", "*** Begin Patch\n*** " + verb + " File: " + path + "\n" + body +
                                  "*** End Patch"}};
  };
  struct Case {
    std::string tool;
    Json args;
    std::string path;  // as given, named in the refusal
  };
  const Case cases[] = {
      {"read", {{"path", viaDotDot}}, viaDotDot},
      {"read", {{"path", viaRoot}}, viaRoot},
      {"write", {{"path", viaDotDot}, {"content", "y"}}, viaDotDot},
      {"write", {{"path", newViaDotDot}, {"content", "y"}}, newViaDotDot},
      {"write", {{"path", viaRoot}, {"content", "y"}}, viaRoot},
      {"edit", {{"path", viaDotDot}, {"oldString", "outside"}, {"newString", "y"}}, viaDotDot},
      {"edit", {{"path", viaRoot}, {"oldString", "outside"}, {"newString", "y"}}, viaRoot},
      {"grep", {{"pattern", "secret"}, {"path", folderViaDotDot}}, folderViaDotDot},
      {"grep", {{"pattern", "secret"}, {"path", folderViaRoot}}, folderViaRoot},
      {"glob", {{"pattern", "*"}, {"path", folderViaDotDot}}, folderViaDotDot},
      {"glob", {{"pattern", "*"}, {"path", folderViaRoot}}, folderViaRoot},
      {"bash", {{"command", "echo y > x.txt"}, {"workdir", folderViaDotDot}}, folderViaDotDot},
      {"bash", {{"command", "echo y > x.txt"}, {"workdir", folderViaRoot}}, folderViaRoot},
      {"apply_patch", patch("Add", newViaDotDot), newViaDotDot},
      {"apply_patch", patch("Update", viaDotDot), viaDotDot},
      {"apply_patch", patch("Delete", viaRoot), viaRoot},
      {"notebook_edit",
       {{"path", w + "/deep/../nb.ipynb"}, {"edit_mode", "insert"}, {"new_source", "y"}},
       w + "/deep/../nb.ipynb"},
  };
  // The tools run without a context, and each refusal must name the path exactly as the caller
  // spelled it, not its resolved form.
  for (const Case& c : cases) {
    ASSERT_TRUE(tools.contains(c.tool)) << c.tool;
    auto r = tools.at(c.tool).Execute(c.args, nullptr);
    ASSERT_TRUE(r) << c.tool;
    EXPECT_TRUE(r->IsError) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r->Output, c.tool + ": " + c.path + " resolves outside baseDir " + w)
        << c.args.dump();
  }
  // The messages alone do not prove that nothing happened, so the outside files are compared with
  // their starting state.
  EXPECT_EQ(base::ReadFile(out + "/x.txt").value_or(""), "outside secret\n");
  EXPECT_FALSE(base::Exists(out + "/new.txt"));
  EXPECT_EQ(base::ReadFile(out + "/nb.ipynb").value_or(""), R"({"cells": [], "nbformat": 4})");

  // Spelled relative, the same ".." is joined lexically first and stays inside; the file opened
  // is the one that was checked.
  auto inside = tools.at("read").Execute(Json{{"path", "deep/../x.txt"}}, nullptr);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->Output, "inside\n");
}

// Opening below the base folder keeps what the check allows: links inside that point back inside,
// written relative or absolute, dangling ones that a write fills, new folders on the way, and a
// base folder that does not exist yet for a write.
TEST(BuiltinSetTest, ConfinementKeepsLinksThatStayInside) {
  base::TempDir tmp;
  const std::string w = tmp.Join("w");
  ASSERT_TRUE(base::MkdirAll(w + "/sub"));
  ASSERT_TRUE(base::WriteFile(w + "/sub/f.txt", "inside\n"));
  // Four links that stay inside: a folder by absolute path, the same folder by relative path, a
  // file by absolute path, and one whose target does not exist until a write fills it.
  ASSERT_EQ(symlink((w + "/sub").c_str(), (w + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("sub", (w + "/rel").c_str()), 0);
  ASSERT_EQ(symlink((w + "/sub/f.txt").c_str(), (w + "/abs-file").c_str()), 0);
  ASSERT_EQ(symlink((w + "/sub/filled.txt").c_str(), (w + "/dangling").c_str()), 0);

  // The first pass uses openat2 where the kernel has it, the second forces the walk. Both must
  // give the same answers.
  for (bool fallback : {false, true}) {
    base::SetOpenBeneathFallbackForTesting(fallback);
    // The first pass edits this file, so each pass starts by restoring it.
    ASSERT_TRUE(base::WriteFile(w + "/sub/f.txt", "inside\n"));
    BuiltinsConfig config;
    config.BaseDir = w;
    config.ConfineToBaseDir = true;
    std::map<std::string, Tool> tools;
    for (Tool& t : CreateBuiltinToolsWith(config)) tools.emplace(t.Name, std::move(t));
    struct Case {
      std::string tool;
      Json args;
      std::string output;
    };
    // The order matters, as later cases see what earlier ones did: the edit turns "inside" into
    // "edited", the write through the dangling link creates sub/filled.txt, and the next write
    // makes the folders under sub/new. The last glob starts at the base and lists each file once,
    // under "sub", so the links "abs" and "rel" are not entered on the way down, though they work
    // as starting points.
    const Case cases[] = {
        {"read", {{"path", "abs/f.txt"}}, "inside\n"},
        {"read", {{"path", "rel/f.txt"}}, "inside\n"},
        {"read", {{"path", "abs-file"}}, "inside\n"},
        {"read", {{"path", w + "/rel/../sub/f.txt"}}, "inside\n"},
        {"edit", {{"path", "abs/f.txt"}, {"oldString", "inside"}, {"newString", "edited"}},
         "Edited abs/f.txt (1 replacement)"},
        {"read", {{"path", "sub/f.txt"}}, "edited\n"},
        {"write", {{"path", "dangling"}, {"content", "filled\n"}}, "Wrote 7 bytes to dangling"},
        {"read", {{"path", "sub/filled.txt"}}, "filled\n"},
        {"write", {{"path", "rel/new/deeper/x.txt"}, {"content", "x\n"}},
         "Wrote 2 bytes to rel/new/deeper/x.txt"},
        {"grep", {{"pattern", "^"}, {"path", "abs"}},
         "f.txt:1:edited\nfilled.txt:1:filled\nnew/deeper/x.txt:1:x"},
        {"glob", {{"pattern", "*.txt"}, {"path", "rel"}}, "f.txt\nfilled.txt\nnew/deeper/x.txt"},
        {"glob", {{"pattern", "*.txt"}}, "sub/f.txt\nsub/filled.txt\nsub/new/deeper/x.txt"},
    };
    for (const Case& c : cases) {
      auto r = tools.at(c.tool).Execute(c.args, nullptr);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->IsError) << c.tool << " " << c.args.dump() << ": " << r->Output;
      // The suffix shows which pass failed.
      EXPECT_EQ(r->Output, c.output) << c.tool << " " << c.args.dump() << (fallback ? " (walk)" : "");
    }
    // Removes what the writes created; otherwise the second pass would find the link's target and
    // the new folders already there.
    ASSERT_TRUE(base::RemoveAll(w + "/sub/new"));
    ASSERT_TRUE(base::RemoveAll(w + "/sub/filled.txt"));

    // A base folder that is not there yet is made by a write, as its parents are.
    config.BaseDir = tmp.Join("later/base");
    // A second set of tools, for a base folder whose parent is missing as well.
    auto later = CreateBuiltinToolsWith(config);
    auto write = std::find_if(later.begin(), later.end(), [](const Tool& t) { return t.Name == "write"; });
    ASSERT_NE(write, later.end());
    auto r = write->Execute(Json{{"path", "a/b.txt"}, {"content", "b"}}, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Output, "Wrote 1 bytes to a/b.txt");
    EXPECT_EQ(base::ReadFile(tmp.Join("later/base/a/b.txt")).value_or(""), "b");
    // Takes the new base away again, so that the second pass also has to create it.
    ASSERT_TRUE(base::RemoveAll(tmp.Join("later")));
  }
  // The switch is global and would otherwise stay on for later tests.
  base::SetOpenBeneathFallbackForTesting(false);
}

// A folder below the base is swapped, again and again, with a link to a folder outside that holds
// files of the same names, while a file tool works through it: however its calls fall against
// the swaps, none reads, lists, searches or changes anything outside. Run with the kernel's
// openat2 and with the walk that stands in for it on kernels without.
struct RaceCase {
  // Becomes part of the generated test name, so it must be unique and made of letters and digits.
  const char* name;
  const char* tool;
  const char* args;  // JSON
  // How many calls are made while the folder is being swapped.
  int rounds;
};
// Edit and Patch look for text that only the outside file contains, and Patch also deletes a file
// that exists only there. Inside the base these find nothing to change, so any effect they have
// comes from outside. Such calls may well return errors, which the test accepts.
const RaceCase kRaceCases[] = {
    {"Read", "read", R"({"path": "sub/f.txt"})", 1000},
    {"Write", "write", R"({"path": "sub/f.txt", "content": "inside\n"})", 500},
    {"WriteNewFolders", "write", R"({"path": "sub/new/deeper.txt", "content": "new\n"})", 500},
    {"Edit", "edit", R"({"path": "sub/f.txt", "oldString": "secret", "newString": "spoiled"})",
     500},
    {"Grep", "grep", R"({"pattern": "secret"})", 200},
    {"GrepBelow", "grep", R"({"pattern": "secret", "path": "sub"})", 200},
    {"Glob", "glob", R"({"pattern": "**", "path": "sub"})", 500},
    {"Patch", "apply_patch",
     R"({"patchText": "*** Begin Patch\n*** Update File: sub/f.txt\n@@\n-outside secret\n+spoiled\n*** Delete File: sub/only-outside.txt\n*** End Patch"})",
     500},
};

// The first parameter picks the way of opening files. Resetting it in TearDown also covers a test
// that leaves early through a failed assertion.
class ConfinementRaceTest : public ::testing::TestWithParam<std::tuple<bool, RaceCase>> {
 protected:
  void SetUp() override { base::SetOpenBeneathFallbackForTesting(std::get<0>(GetParam())); }
  void TearDown() override { base::SetOpenBeneathFallbackForTesting(false); }
};

TEST_P(ConfinementRaceTest, NothingOutsideIsReachedWhileAFolderIsSwappedForALink) {
  const RaceCase& c = std::get<1>(GetParam());
  base::TempDir tmp;
  const std::string w = tmp.Join("w"), out = tmp.Join("out");
  ASSERT_TRUE(base::MkdirAll(w + "/sub"));
  ASSERT_TRUE(base::MkdirAll(out));
  ASSERT_TRUE(base::WriteFile(w + "/sub/f.txt", "inside\n"));
  // The word "secret" occurs in no file inside the base, so seeing it in a result proves an
  // outside read.
  const std::string secret = "outside secret\n";
  ASSERT_TRUE(base::WriteFile(out + "/f.txt", secret));
  ASSERT_TRUE(base::WriteFile(out + "/only-outside.txt", secret));
  // "alt" starts as the link and "sub" as the real folder; each swap exchanges the two names.
  ASSERT_EQ(symlink(out.c_str(), (w + "/alt").c_str()), 0);

  BuiltinsConfig config;
  config.BaseDir = w;
  config.ConfineToBaseDir = true;
  std::map<std::string, Tool> tools;
  for (Tool& t : CreateBuiltinToolsWith(config)) tools.emplace(t.Name, std::move(t));
  const Json args = Json::parse(c.args);

  std::atomic<int64_t> swaps{0};
  // Stopped and joined when the test ends, however it ends.
  std::jthread swapper([&](std::stop_token stop) {
    const std::string sub = w + "/sub", alt = w + "/alt";
    while (!stop.stop_requested()) {
      // RENAME_EXCHANGE swaps the names in one atomic step, so "sub" always exists, either as the
      // folder or as the link. Two separate renames would leave gaps in which calls fail without
      // testing anything.
      if (renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0) swaps++;
    }
  });
  // Waits until the thread is running and "sub" has been both things, so that the calls really
  // overlap with swaps. The bound keeps the test from hanging where the exchange is not supported;
  // the assertion then fails it.
  for (int i = 0; i < 1000000 && swaps.load() < 2; i++) std::this_thread::yield();
  ASSERT_GE(swaps.load(), 2);

  int64_t outside = 0;
  for (int i = 0; i < c.rounds; i++) {
    auto r = tools.at(c.tool).Execute(args, nullptr);
    // The call must return a result, but whether that result is an error depends on the moment, so
    // IsError is not checked.
    ASSERT_TRUE(r);
    // The outside content, or (listed by glob) the name only the outside folder holds.
    const std::string seen = r->Output + r->Metadata.dump();
    // The file name counts as evidence only for glob: the patch case passes the same name in its
    // arguments, so a message could repeat it without anything outside having been reached.
    if (seen.find("secret") != std::string::npos ||
        (c.tool == std::string_view("glob") && seen.find("only-outside") != std::string::npos)) {
      outside++;
    }
  }
  swapper.request_stop();
  swapper.join();
  EXPECT_EQ(outside, 0) << "calls that reached outside, of " << c.rounds;
  // Covers what the results cannot show: a changed file, a deleted one, or a new entry such as the
  // "new" folder from WriteNewFolders.
  EXPECT_EQ(base::ReadFile(out + "/f.txt").value_or(""), secret);
  EXPECT_THAT(base::ReadDirNames(out).value_or(std::vector<std::string>{}),
              ElementsAre("f.txt", "only-outside.txt"));
}

// Two ways of opening times eight cases gives 16 tests, with names such as Openat2Read and
// WalkPatch.
INSTANTIATE_TEST_SUITE_P(OpenBeneath, ConfinementRaceTest,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::ValuesIn(kRaceCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Walk" : "Openat2") +
                                  std::get<1>(info.param).name;
                         });

// Numbers far outside any sensible range are held to the largest meaningful value before any
// arithmetic: the tools answer as for a merely large value.
TEST(BuiltinSetTest, HugeNumbersAreClamped) {
  base::TempDir tmp;
  ASSERT_TRUE(base::WriteFile(tmp.Join("a.txt"), "one\ntwo\nthree\n"));
  ASSERT_TRUE(base::WriteFile(tmp.Join("nb.ipynb"), R"({"cells": [], "nbformat": 4})"));
  BuiltinsConfig config;
  config.BaseDir = tmp.path();
  config.NotebookEdit = true;
  // Converting 1e300 to int is undefined in C++, so the limit has to be brought into range before
  // this call; the function checks that what arrives is at least 1.
  config.WebSearch = [](const base::Context&, const std::string&, int limit) {
    EXPECT_GE(limit, 1);
    return base::Result<std::vector<WebSearchResult>>(
        std::vector<WebSearchResult>{{"t", "https://example.invalid/", ""}});
  };
  std::map<std::string, Tool> tools;
  for (Tool& t : CreateBuiltinToolsWith(config)) tools.emplace(t.Name, std::move(t));
  // In grep's output the matching line has colons around its number and context lines have dashes.
  const std::string all = "a.txt:1:one\na.txt-2-two\na.txt-3-three";
  struct Case {
    std::string tool;
    Json args;
    std::string want;  // the output, or its beginning when it ends with "*"
  };
  // Negative extremes matter as much as positive ones. A hugely negative "after" means no context,
  // a negative grep limit still lists both matches, a negative read offset starts at the first
  // line, and a negative read limit returns nothing. An offset far past the end gives empty text,
  // not an error.
  const Case cases[] = {
      {"grep", {{"pattern", "one"}, {"after", 1e300}}, all},
      {"grep", {{"pattern", "one"}, {"context", 1e300}}, all},
      {"grep", {{"pattern", "three"}, {"before", 1e300}, {"after", -1e300}},
       "a.txt-1-one\na.txt-2-two\na.txt:3:three"},
      {"grep", {{"pattern", "t"}, {"include", "*.txt"}, {"limit", 1e300}}, "a.txt:2:two\na.txt:3:three"},
      {"grep", {{"pattern", "t"}, {"include", "*.txt"}, {"limit", -1e300}}, "a.txt:2:two\na.txt:3:three"},
      {"glob", {{"pattern", "*.txt"}, {"limit", 1e300}}, "a.txt"},
      {"read", {{"path", "a.txt"}, {"offset", 1e300}, {"limit", 1e300}}, ""},
      {"read", {{"path", "a.txt"}, {"offset", -1e300}, {"limit", 1e300}}, "one\ntwo\nthree\n"},
      {"read", {{"path", "a.txt"}, {"offset", 2}, {"limit", -1e300}}, ""},
      {"bash", {{"command", "echo hi"}, {"timeout", 1e300}}, "hi\n"},
      {"websearch", {{"query", "q"}, {"limit", 1e300}}, "1. t*"},
      {"notebook_edit",
       {{"path", "nb.ipynb"}, {"cell_index", 1e300}, {"new_source", "x"}},
       "notebook_edit: cell_index * out of range*"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(tools.contains(c.tool)) << c.tool;
    auto r = tools.at(c.tool).Execute(c.args, nullptr);
    ASSERT_TRUE(r) << c.args.dump();
    // Turns the wanted text into a regular expression. Dots are escaped before the stars are
    // replaced, because the replacement brings in dots that must stay wildcards: "1. t*" becomes
    // "1\. t.*".
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(
          base::ReplaceAll(base::ReplaceAll(c.want, ".", "\\."), "*", ".*")))(r->Output))
          << c.args.dump() << " gave " << r->Output;
    } else {
      EXPECT_EQ(r->Output, c.want) << c.args.dump();
    }
  }
}

TEST(BuiltinToolkitTest, AssemblyWithBuiltins) {
  // Empty options are enough to get the default built-ins.
  auto tk = CreateToolkit(base::Context::Background(), {});
  ASSERT_TRUE(tk) << tk.error().message();
  EXPECT_THAT(Names((*tk)->Tools()), ElementsAreArray(kTen));
  EXPECT_TRUE((*tk)->Get("read")->Hints->ReadOnly);

  // A model's call goes through the frame: missing arguments are an error result, not a failure.
  auto call = (*tk)->executeCall(base::Context::Background(), "read", Json(), "c1", nullptr);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Output, "read: path is required");

  // Captures the log from here on, so that a warning about the replaced tool would be seen.
  base::ScopedLogCapture log;
  auto hosted = CreateToolkit(base::Context::Background(), {.Tools = {Host("read")}});
  ASSERT_TRUE(hosted);
  // The host's tool replaces the built-in of the same name: "read" appears once, at the end where
  // the host's tools come, and not in its usual second place.
  auto names = Names((*hosted)->Tools());
  EXPECT_EQ(names.back(), "read");
  EXPECT_EQ(std::count(names.begin(), names.end(), "read"), 1);
  EXPECT_EQ((*hosted)->Get("read")->Source, "native");
  EXPECT_EQ(log.Text(), "");  // the built-in gives way without a word

  // The option wins over the configuration's section, which counts only without it.
  Json config = {{"builtins", {{"enabled", true}, {"tools", {{"bash", false}}}}}};
  // The section asks for built-ins, the option says none, and the result is an empty toolkit.
  auto off = CreateToolkit(base::Context::Background(), {.Config = config, .Builtins = false});
  ASSERT_TRUE(off);
  EXPECT_TRUE((*off)->Tools().empty());
  // With the option unset the section applies: ten tools less bash.
  auto section = CreateToolkit(base::Context::Background(), {.Config = config});
  ASSERT_TRUE(section);
  EXPECT_EQ((*section)->Tools().size(), 9u);
  EXPECT_FALSE((*section)->Get("bash"));

  // The relay guard takes its names from the built-in set, switched on or not.
  auto relay = CreateToolkit(base::Context::Background(),
                             {.Tools = {Host("webfetch", "relay")}, .Builtins = false});
  // "webfetch" belongs to the default set, so a relayed tool may not carry that name even though
  // the built-ins are off here.
  EXPECT_FALSE(relay);
  // These two names are outside the default ten and are accepted from a relay.
  auto fine = CreateToolkit(base::Context::Background(),
                            {.Tools = {Host("websearch", "relay"), Host("kill_shell", "relay")},
                             .Builtins = false});
  EXPECT_TRUE(fine);
}

// Errors in a configuration file fail the assembly, with a prefix that tells a file that could not
// be read from one that could not be parsed.
TEST(BuiltinToolkitTest, ConfigurationFileErrors) {
  base::TempDir tmp;
  auto missing = CreateToolkit(base::Context::Background(),
                               {.Config = ConfigFile{tmp.Join("none.json")}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read mcp config: open " + tmp.Join("none.json") + ": no such file or directory");
  ASSERT_TRUE(base::WriteFile(tmp.Join("bad.json"), "not json"));
  auto bad = CreateToolkit(base::Context::Background(), {.Config = ConfigFile{tmp.Join("bad.json")}});
  ASSERT_FALSE(bad);
  // Compares just the prefix and leaves the parser's own wording open.
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parse mcp config: "));
  // A file's "builtins" section is not read: only a decoded object's is.
  ASSERT_TRUE(base::WriteFile(tmp.Join("ok.json"), R"({"mcpServers": {}, "builtins": false})"));
  auto fromFile = CreateToolkit(base::Context::Background(), {.Config = ConfigFile{tmp.Join("ok.json")}});
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  // All ten are present although the file says "builtins": false.
  EXPECT_EQ((*fromFile)->Tools().size(), 10u);
}

// The shell check also applies when a whole toolkit is assembled, and its error comes through with
// its own text at the front. With the built-ins off no shell is looked for, so the assembly
// succeeds.
TEST(BuiltinToolkitTest, NoShellFailsTheAssembly) {
  NoShell none;
  auto tk = CreateToolkit(base::Context::Background(), {});
  ASSERT_FALSE(tk);
  EXPECT_THAT(tk.error().message(), ::testing::StartsWith("no shell interpreter found"));
  EXPECT_TRUE(CreateToolkit(base::Context::Background(), {.Builtins = false}));
}

}  // namespace
}  // namespace kestrix
