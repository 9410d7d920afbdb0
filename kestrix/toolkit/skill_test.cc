/*
 * Checks the skill code from front matter parsing up to the exact text the tool returns. The
 * parser and the walk are called directly; the rest goes through ListSkills and LoadSkillsWith,
 * with skills taken from fixture folders, temporary trees or definitions in code. Log output is
 * captured where a warning is part of the behaviour. Many expectations compare whole strings or
 * ordered lists, so a change of wording, spacing or sort order fails here.
 */
#include "kestrix/skill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace kestrix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFixtures = std::string(RUVO_SOURCE_DIR) + "/toolkit/testdata/skills";

// A failed ASSERT leaves just this helper, not the test that called it, so the test goes on
// without the file. The path must have a folder part, which is created first.
void Write(const std::string& path, std::string_view data) {
  size_t slash = path.rfind('/');
  ASSERT_TRUE(base::MkdirAll(path.substr(0, slash)));
  ASSERT_TRUE(base::WriteFile(path, data));
}

std::vector<std::string> Names(const std::map<std::string, SkillInfo>& skills) {
  std::vector<std::string> out;
  for (const auto& entry : skills) out.push_back(entry.first);
  return out;
}

// Joins a record into one line so that expectations can compare place, reason and detail together;
// the last part is dropped when empty.
std::string SkipText(const SkillSkip& s) {
  return s.Location + " | " + s.Reason + (s.Detail.empty() ? "" : " | " + s.Detail);
}

ToolResult Call(const SkillSource& source, const Json& args) {
  // A null context will do because the skill tool's function ignores that argument. EXPECT is used
  // since ASSERT cannot leave a function that returns a value.
  auto r = source.Tool.Execute(args, nullptr);
  EXPECT_TRUE(r);
  return r ? *r : ToolResult{};
}

TEST(ParseFrontmatterTest, StrictThenLenient) {
  struct Case {
    const char* label;
    std::string text;
    std::string name;
    std::string description;
    std::string body;
    // The defaults let the rows for well-formed input stop after the body.
    bool malformed = false;
    std::string detail = "";
  };
  // The text starts with the three bytes of the mark and not with "---", so no front matter is
  // seen and the whole text, mark included, is the body. It is named because the row needs it as
  // both input and result.
  const std::string kNoFrontmatterBOM = "\xEF\xBB\xBF---\nname: a\n---\nx";
  // Rows with malformed unset can still have failed the strict reading. For "description: [x, y]"
  // the strict reader refuses the list, then the line reader finds the name and skips the value
  // that starts with "[", which leaves the description empty. "bad: a: b" appears in several rows
  // just to break the YAML and force the lenient path.
  const Case cases[] = {
      {"plain", "---\nname: a\ndescription: d\n---\n\nbody\n", "a", "d", "\nbody\n"},
      {"crlf", "---\r\nname: a\r\ndescription: d\r\n---\r\nbody\r\n", "a", "d", "body\r\n"},
      {"no line break after closing", "---\nname: a\n---", "a", "", ""},
      {"text after closing hyphens starts the body", "---\nname: a\n---x\ny", "a", "", "x\ny"},
      {"byte-order mark", kNoFrontmatterBOM, "", "", kNoFrontmatterBOM},
      {"blank after opening hyphens", "--- \nname: a\n---\n", "", "", "--- \nname: a\n---\n"},
      {"two delimiter lines", "---\n---\nbody", "", "", "---\n---\nbody"},
      {"never closed", "---\nname: a\n", "", "", "---\nname: a\n"},
      {"empty front matter", "---\n\n---\nbody", "", "", "body", true,
       "frontmatter is not a YAML mapping"},
      {"only a comment", "---\n# nothing\n---\n", "", "", "", true,
       "frontmatter is not a YAML mapping"},
      {"colon in plain description is invalid YAML, read leniently",
       "---\nname: a\ndescription: Use when: asked\n---\n", "a", "Use when: asked", ""},
      {"name as list", "---\nname: [a]\n---\n", "", "", "", true,
       "frontmatter key \"name\" is list, want a scalar"},
      {"null name", "---\nname:\ndescription: d\n---\n", "", "d", "", true,
       "frontmatter key \"name\" is null, want a scalar"},
      {"description as list", "---\nname: a\ndescription: [x, y]\n---\n", "a", "", ""},
      {"other keys of any shape", "---\nname: a\nmeta: {k: [1, 2]}\n---\n", "a", "", ""},
      {"float name", "---\nname: 1.0\ndescription: 1000000.0\n---\n", "1", "1e+06", ""},
      {"small float", "---\nname: 0.0001\ndescription: 1e-5\n---\n", "0.0001", "1e-05", ""},
      {"boolean and hex", "---\nname: True\ndescription: 0x1F\n---\n", "true", "31", ""},
      {"quoted text is trimmed and not typed",
       "---\nname: \"  true  \"\ndescription: '0x1F'\n---\n", "true", "0x1F", ""},
      {"folded block", "---\nname: a\ndescription: >\n  two\n  lines\n---\n", "a", "two lines", ""},
      {"lenient quotes and comments", "---\nname: 'q'\ndescription: \"d\" # c\nbad: a: b\n---\n",
       "q", "\"d\" # c", ""},
      {"lenient keeps a lone opening quote", "---\nname: \"open\nbad: a: b\n---\n", "\"open", "",
       ""},
      {"lenient skips indented, flow and block values",
       "---\n  name: x\nname: [y\nname: |\nname: z\nbad: a: b\n---\n", "z", "", ""},
      {"duplicate key is invalid YAML, the first line wins", "---\nname: a\nname: b\n---\n", "a",
       "", ""},
  };
  for (const Case& c : cases) {
    // The label is added to any failure message, and since the checks are EXPECTs one bad row does
    // not hide the others.
    SCOPED_TRACE(c.label);
    Frontmatter fm = parseFrontmatter(c.text);
    EXPECT_EQ(fm.name, c.name);
    EXPECT_EQ(fm.description, c.description);
    EXPECT_EQ(fm.body, c.body);
    EXPECT_EQ(fm.malformed, c.malformed);
    EXPECT_EQ(fm.detail, c.detail);
  }
  // A YAML syntax error with no name to be found leniently keeps the parser's text.
  Frontmatter fm = parseFrontmatter("---\nname: [a\n---\n");
  EXPECT_TRUE(fm.malformed);
  // Just the prefix is compared, because the rest of the wording is yaml-cpp's own.
  EXPECT_THAT(fm.detail, HasSubstr("yaml: line"));
}

TEST(ListSkillsTest, FoldersThenDefinitionsFirstNameWins) {
  const std::string a = kFixtures + "/a";
  const std::string b = kFixtures + "/b";
  const std::string missing = kFixtures + "/missing";
  SkillListOptions opts;
  // The missing folder stands between the other two to show that it is logged and the scan goes on
  // to the next.
  opts.Dirs = {a, missing, b};
  // The three definitions cover a default base, a name that a folder already holds, and no name at
  // all.
  opts.Skills = {SkillDef{"delta", "Delta things", "Delta body", {"x.md"}, ""},
                 SkillDef{"gamma", "code gamma", "", {}, "mem://gamma/"},
                 SkillDef{"", "nameless", "", {}, ""}};
  opts.Filter = {{"alpha", true}};  // ignored by ListSkills
  opts.SampleLimit = -1;

  // Has to exist before ListSkills runs, or the warnings checked at the end would not be in it.
  base::ScopedLogCapture log;
  SkillInventory inv = ListSkills(opts);

  std::map<std::string, SkillInfo> byName;
  for (const SkillInfo& s : inv.Skills) byName[s.Name] = s;
  EXPECT_THAT(Names(byName), ElementsAre("alpha", "beta", "colon", "delta", "gamma"));

  const SkillInfo& alpha = byName["alpha"];
  EXPECT_EQ(alpha.Location, a + "/alpha/SKILL.md");
  EXPECT_EQ(alpha.Description, "Does alpha things");
  // The content is kept untrimmed: the line break of the closing "---" is gone, but the blank line
  // after it remains. Trimming happens when the tool renders the skill.
  EXPECT_EQ(alpha.Content, "\n# Alpha\n\nRun scripts/run.sh first.\n\n");
  EXPECT_EQ(alpha.Origin, "fs");
  EXPECT_TRUE(alpha.Base.empty());
  EXPECT_EQ(byName["colon"].Description, "Use when: the user asks");
  EXPECT_EQ(byName["gamma"].Location, b + "/gamma/SKILL.md");  // a folder beats a definition
  // The carriage return of a CRLF file survives in the body; just the one that ends the closing
  // line is dropped.
  EXPECT_EQ(byName["gamma"].Content, "Gamma body.\r\n");
  const SkillInfo& delta = byName["delta"];
  EXPECT_EQ(delta.Origin, "logical");
  EXPECT_EQ(delta.Location, "skill://delta/");
  EXPECT_EQ(delta.Base, "skill://delta/");
  EXPECT_THAT(delta.Resources, ElementsAre("x.md"));

  std::vector<std::string> skipped;
  for (const SkillSkip& s : inv.Skipped) skipped.push_back(SkipText(s));
  // The order is that of discovery: folder a by depth and then path, so nested/deep comes after
  // broken and plain, then folder b, then the definitions. The missing folder has no record.
  EXPECT_THAT(skipped, ElementsAre(a + "/broken/SKILL.md | malformed-frontmatter | frontmatter key "
                                       "\"name\" is list, want a scalar",
                                   a + "/plain/SKILL.md | missing-name",
                                   a + "/nested/deep/SKILL.md | duplicate-name",
                                   b + "/alpha/SKILL.md | duplicate-name",
                                   "mem://gamma/ | duplicate-name", "skill:// | missing-name"));

  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[kestrix] "));
  EXPECT_THAT(text, HasSubstr("skills dir not found: " + missing + "\n"));
  EXPECT_THAT(text, HasSubstr("duplicate skill name \"alpha\" (" + a +
                              "/nested/deep/SKILL.md) — keeping first\n"));
}

TEST(ListSkillsTest, RelativeFolderGivesAbsoluteLocation) {
  base::TempDir dir;
  Write(dir.Join("s/one/SKILL.md"), "---\nname: one\n---\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  SkillInventory inv = ListSkills({.Dirs = {"./s/"}});
  // The old directory is restored before the results are checked, so a failed ASSERT below cannot
  // leave later tests in the temporary folder.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(inv.Skills.size(), 1u);
  // The location is absolute and free of the "./" and the trailing slash of the folder as given.
  EXPECT_EQ(inv.Skills[0].Location, dir.Join("s/one/SKILL.md"));
}

// Links to files and folders are followed, but two links back to the root must not make the walk
// endless or list files again and again. node_modules and .git are passed over, while Node_Modules
// is not.
TEST(WalkSkillFilesTest, LinksSkippedFoldersAndOrder) {
  base::TempDir dir;
  const std::string root = dir.Join("root");
  Write(root + "/SKILL.md", "---\nname: top\n---\n");
  Write(root + "/node_modules/pkg/SKILL.md", "---\nname: hidden\n---\n");
  Write(root + "/.git/hooks/SKILL.md", "---\nname: hidden2\n---\n");
  Write(root + "/Node_Modules/y/SKILL.md", "---\nname: upper\n---\n");
  Write(root + "/b/SKILL.md", "---\nname: b\n---\n");
  Write(root + "/a/z/SKILL.md", "---\nname: az\n---\n");
  Write(root + "/a/skill.md", "---\nname: lower\n---\n");  // names are case-sensitive
  Write(dir.Join("target.md"), "---\nname: linked\n---\n");
  ASSERT_TRUE(base::MkdirAll(root + "/c"));
  ASSERT_EQ(symlink(dir.Join("target.md").c_str(), (root + "/c/SKILL.md").c_str()), 0);
  ASSERT_EQ(symlink(root.c_str(), (root + "/loop").c_str()), 0);
  // Seen from a/z, "../.." is the root again, this time through a relative link deeper in the
  // tree.
  ASSERT_EQ(symlink("../..", (root + "/a/z/up").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/ruvo", (root + "/dangling").c_str()), 0);

  // One file at depth 0, three at depth 1 and two at depth 2. Within a depth bytes decide, so
  // "Node_Modules" comes before "a". The linked SKILL.md appears under its link's path, not its
  // target's.
  EXPECT_THAT(walkSkillFiles(root),
              ElementsAre(root + "/SKILL.md", root + "/b/SKILL.md", root + "/c/SKILL.md",
                          root + "/loop/SKILL.md", root + "/Node_Modules/y/SKILL.md",
                          root + "/a/z/SKILL.md"));

  // The root seen again through the link is a duplicate of itself.
  SkillInventory inv = ListSkills({.Dirs = {root}});
  // Six files were found but the one under loop has the name "top" again. Being deeper than the
  // root's own file it comes later and is the one skipped.
  EXPECT_EQ(inv.Skills.size(), 5u);
  ASSERT_EQ(inv.Skipped.size(), 1u);
  EXPECT_EQ(SkipText(inv.Skipped[0]), root + "/loop/SKILL.md | duplicate-name");
}

// A folder reached through a link as well as by its own path is walked once; a link to a folder
// outside the root is walked like a folder of its own.
TEST(WalkSkillFilesTest, AFolderReachedTwiceIsWalkedOnce) {
  base::TempDir dir;
  const std::string root = dir.Join("root");
  Write(root + "/a/x/SKILL.md", "---\nname: x\n---\n");
  Write(root + "/a/x/notes.txt", "notes");
  Write(dir.Join("outside/y/SKILL.md"), "---\nname: y\n---\n");
  // Both a and b lead to the same folder; the expectation is that its files are listed under a.
  ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/b").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("outside").c_str(), (root + "/c").c_str()), 0);
  EXPECT_THAT(walkSkillFiles(root), ElementsAre(root + "/a/x/SKILL.md", root + "/c/y/SKILL.md"));
  // The limit of -1 asks for all files, so a second visit through b would show up as a second
  // notes.txt.
  EXPECT_THAT(sampleSiblingFiles(root, -1), ElementsAre(root + "/a/x/notes.txt"));
}

// A FIFO or a device named SKILL.md is no skill file and never opened (a FIFO would block the
// scan); a SKILL.md over 1 MiB is skipped as unreadable, unread; the others load.
TEST(ListSkillsTest, FIFOsDevicesAndHugeFilesDoNotStopTheScan) {
  base::TempDir dir;
  Write(dir.Join("ok/SKILL.md"), "---\nname: ok\n---\n");
  // The front matter adds 19 bytes to 1048576, which puts the file just over the limit. Its name
  // is valid, so size is the sole reason to skip it.
  Write(dir.Join("huge/SKILL.md"), "---\nname: huge\n---\n" + std::string(1 << 20, 'x'));
  ASSERT_TRUE(base::MkdirAll(dir.Join("fifo")));
  ASSERT_EQ(mkfifo(dir.Join("fifo/SKILL.md").c_str(), 0600), 0);
  ASSERT_TRUE(base::MkdirAll(dir.Join("zero")));
  // A link to a device checks the type of the target: reading /dev/zero would not come to an end.
  ASSERT_EQ(symlink("/dev/zero", dir.Join("zero/SKILL.md").c_str()), 0);

  SkillInventory inv = ListSkills({.Dirs = {dir.path()}});
  ASSERT_EQ(inv.Skills.size(), 1u);
  EXPECT_EQ(inv.Skills[0].Name, "ok");
  // Just the oversized file leaves a record. The FIFO and the device are not counted as skill
  // files, so they are not reported at all.
  ASSERT_EQ(inv.Skipped.size(), 1u);
  EXPECT_EQ(SkipText(inv.Skipped[0]), dir.Join("huge/SKILL.md") + " | unreadable");
}

TEST(LoadSkillsWithTest, Filter) {
  struct Case {
    const char* label;
    std::map<std::string, bool> filter;
    std::vector<std::string> kept;
    // Holds the name with its quotes, as the warning prints it; empty means that no such warning
    // may appear.
    std::string logged;
  };
  // In the last row "x" is true, so the filter is an allow list, and as no skill has that name
  // nothing is kept. The false entry "y" is unknown as well and is logged too.
  const Case cases[] = {
      {"empty keeps all", {}, {"a", "b", "c"}, ""},
      {"allow list", {{"a", true}, {"b", false}}, {"a"}, ""},
      {"deny list", {{"b", false}}, {"a", "c"}, ""},
      {"unknown names are logged", {{"x", true}, {"y", false}}, {}, "\"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Made afresh for each row, so a warning from one filter cannot satisfy the check of another.
    base::ScopedLogCapture log;
    auto source = LoadSkillsWith(
        {.Skills = {{"a", "A", "", {}, ""}, {"b", "B", "", {}, ""}, {"c", "C", "", {}, ""}},
         .Filter = c.filter});
    EXPECT_EQ(Names(source->Skills), c.kept);
    if (c.logged.empty()) {
      EXPECT_THAT(log.Text(), Not(HasSubstr("matched no skill")));
    } else {
      EXPECT_THAT(log.Text(), HasSubstr("skill filter name " + c.logged + " matched no skill\n"));
      EXPECT_THAT(log.Text(), HasSubstr("skill filter name \"y\" matched no skill\n"));
    }
    // The tool is there even when the filter has removed all skills.
    EXPECT_EQ(source->Tool.Name, "skill");
  }
}

// "A" sorts before "a" because the order is by byte, and a description with a line break goes into
// the list unchanged. The undescribed skill is absent.
TEST(SkillSourceTest, PromptListsDescribedSkillsByName) {
  auto source = LoadSkillsWith({.Skills = {{"b", "Bee.", "", {}, ""},
                                           {"A", "Upper\nsecond line", "", {}, ""},
                                           {"a", "lower", "", {}, ""},
                                           {"silent", "", "", {}, ""}}});
  EXPECT_EQ(source->Prompt(),
            "Skills provide specialized instructions and workflows for specific tasks.\n"
            "Use the skill tool to load a skill when a task matches its description.\n"
            "\n"
            "## Available Skills\n"
            "- **A**: Upper\nsecond line\n"
            "- **a**: lower\n"
            "- **b**: Bee.");

  auto silent = LoadSkillsWith({.Skills = {{"silent", "", "Quiet body", {}, ""}}});
  EXPECT_EQ(silent->Prompt(), "No skills are currently available.");
  // Being left out of the prompt does not make a skill unknown to the tool.
  ToolResult r = Call(*silent, Json{{"name", "silent"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, HasSubstr("\nQuiet body\n"));
}

TEST(SkillToolTest, FolderSkillOutput) {
  base::TempDir dir;
  // The blank in the folder name tells the two forms apart: the base line has it as %20, while the
  // file list and the metadata keep it plain.
  const std::string folder = dir.Join("my skills/tool");
  Write(folder + "/SKILL.md",
        "---\nname: tool\ndescription: Tools.\n---\n\n\n  Use it.\n\nSecond para.\n\n");
  // Twelve files are more than the default of 10, so the default cut shows. Two-digit numbers make
  // byte order match number order; without them f10 would come before f2.
  for (int i = 1; i <= 12; ++i) Write(fmt::format("{}/f{:02}.txt", folder, i), "x");
  Write(folder + "/sub/g.txt", "x");
  // Scanning skips this file, since it has no front matter and so no name, and the parent's file
  // list must leave it out as well.
  Write(folder + "/sub/SKILL.md", "not a file of the parent skill");
  // Replaces blanks only, so this holds as long as the temporary path has no other byte that the
  // URL form escapes.
  const std::string base = "file://" + base::ReplaceAll(folder, " ", "%20");

  auto files = [&](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += fmt::format("<file>{}/f{:02}.txt</file>\n", folder, i);
    return out;
  };
  const std::string head =
      "<skill_content name=\"tool\">\n"
      "# Skill: tool\n"
      "\n"
      "Use it.\n\nSecond para.\n"
      "\n"
      "Base directory for this skill: " +
      base +
      "\n"
      "Relative paths in this skill (e.g., scripts/, reference/) are relative to this base "
      "directory.\n";
  const std::string note = "Note: file list is sampled.\n\n<skill_files>\n";
  const std::string tail = "</skill_files>\n</skill_content>";

  struct Case {
    int limit;
    std::string want;
  };
  const Case cases[] = {
      {3, head + note + files(1, 3) + tail},
      {0, head + note + files(1, 10) + tail},
      {-5, head + note + files(1, 12) + "<file>" + folder + "/sub/g.txt</file>\n" + tail},
      {-1, head + "</skill_content>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto source = LoadSkillsWith({.Dirs = {dir.path()}, .SampleLimit = c.limit});
    ToolResult r = Call(*source, Json{{"name", "tool"}});
    EXPECT_FALSE(r.IsError);
    EXPECT_EQ(r.Output, c.want);
    EXPECT_EQ(r.Metadata, (Json{{"name", "tool"}, {"dir", folder}}));
    EXPECT_TRUE(r.Parts.empty());
  }

  // A skill folder with no other files shows the note and an empty list.
  base::TempDir lone;
  Write(lone.Join("only/SKILL.md"), "---\nname: only\n---\nBody");
  auto source = LoadSkillsWith({.Dirs = {lone.path()}});
  // Joining no lines gives an empty string, which leaves one blank line between the two tags.
  EXPECT_THAT(Call(*source, Json{{"name", "only"}}).Output,
              HasSubstr("directory.\nNote: file list is sampled.\n\n<skill_files>\n\n"
                        "</skill_files>\n</skill_content>"));
}

TEST(SkillToolTest, DefinedSkillsAndUnknownNames) {
  // Four resources against a limit of 2 show that the cut also applies to defined skills. The
  // second skill has no resources, so its output must have no file list even though the limit is
  // positive.
  auto source = LoadSkillsWith(
      {.Skills = {{"doc", "Docs", "\n  Read the docs.  \n", {"r1", "r2", "r3", "r4"}, ""},
                  {"say \"hi\"", "Greets", "Hi.", {}, "mem://greet/"}},
       .SampleLimit = 2});

  ToolResult doc = Call(*source, Json{{"name", "doc"}});
  EXPECT_EQ(doc.Output,
            "<skill_content name=\"doc\">\n# Skill: doc\n\nRead the docs.\n\n"
            "Base directory for this skill: skill://doc/\n"
            "Relative paths in this skill (e.g., scripts/, reference/) are relative to this base "
            "directory.\n"
            "Note: file list is sampled.\n\n<skill_files>\n<file>r1</file>\n<file>r2</file>\n"
            "</skill_files>\n</skill_content>");
  EXPECT_EQ(doc.Metadata, (Json{{"name", "doc"}, {"dir", "skill://doc/"}}));

  ToolResult hi = Call(*source, Json{{"name", "say \"hi\""}});
  // Quotes in the name are escaped in the attribute but stand as they are in the heading. The base
  // is the one given, not one made from the name.
  EXPECT_EQ(hi.Output,
            "<skill_content name=\"say \\\"hi\\\"\">\n# Skill: say \"hi\"\n\nHi.\n\n"
            "Base directory for this skill: mem://greet/\n"
            "Relative paths in this skill (e.g., scripts/, reference/) are relative to this base "
            "directory.\n</skill_content>");

  const std::string available = "Available skills: doc, say \"hi\"";
  // No name, a name that is not a string, and a name in the wrong case. The first two are looked
  // up as the empty string, so their message quotes "".
  for (const Json& args : {Json::object(), Json{{"name", 7}}, Json{{"name", "Doc"}}}) {
    ToolResult r = Call(*source, args);
    EXPECT_TRUE(r.IsError);
    // The contains check has to come first: args is const, and indexing a missing key of a const
    // JSON object is not allowed.
    std::string quoted = args.contains("name") && args["name"].is_string() ? "\"Doc\"" : "\"\"";
    EXPECT_EQ(r.Output, "Skill " + quoted + " not found. " + available);
  }

  auto empty = LoadSkillsWith({});
  // The tab must come back as \t in the message, which shows that an unknown name is quoted and
  // not copied raw.
  ToolResult none = Call(*empty, Json{{"name", "a\tb"}});
  EXPECT_EQ(none.Output, "Skill \"a\\tb\" not found. Available skills: none");
  EXPECT_EQ(empty->Prompt(), "No skills are currently available.");
}

TEST(SkillToolTest, ToolDefinition) {
  auto source = LoadSkillsWith({});
  const Tool& t = source->Tool;
  EXPECT_EQ(t.Name, "skill");
  EXPECT_EQ(t.Source, "skill");
  // The skill tool sets neither of these, so the two checks pin the defaults it is left with.
  EXPECT_FALSE(t.Hints.has_value());
  EXPECT_FALSE(t.ConcurrencySafe);
  EXPECT_EQ(base::Split(t.Description, "\n\n").size(), 3u);
  EXPECT_TRUE(t.Description.starts_with("Load a specialized skill when the task"));
  // Comparing the dumped text instead of the value also fixes the order of the keys.
  EXPECT_EQ(t.InputSchema.dump(),
            R"({"additionalProperties":false,"properties":{"name":{"description":)"
            R"("The name of the skill to load","type":"string"}},"required":["name"],)"
            R"("type":"object"})");
}

}  // namespace
}  // namespace kestrix
