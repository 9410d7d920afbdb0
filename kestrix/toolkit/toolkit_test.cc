#include "kestrix/toolkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/log.h"

namespace kestrix {

// Adds a source that holds resources, as an MCP source does.
struct ToolkitTestPeer {
  static void AddCloser(Toolkit& tk, std::function<void()> close) {
    tk.closers_.push_back(std::move(close));
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFixtures = std::string(RUVO_SOURCE_DIR) + "/toolkit/testdata/skills";

// A host tool that answers with its own label and records what it was called with.
Tool HostTool(std::string name, std::string label = "host", std::string source = "native") {
  Tool t;
  t.Name = std::move(name);
  t.Source = std::move(source);
  t.Execute = [label](const Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    ToolResult r;
    r.Output = label;
    r.Metadata = Json{{"args", args},
                      {"callID", tc->CallID},
                      {"timeout", tc->Timeout},
                      {"answer", tc->Answer ? tc->Answer->ID : ""},
                      {"ctx", tc->Ctx.has_value()}};
    return r;
  };
  return t;
}

std::vector<std::string> Names(const Toolkit& tk) {
  std::vector<std::string> out;
  for (const Tool& t : tk.Tools()) out.push_back(t.Name);
  return out;
}

std::shared_ptr<Toolkit> Make(ToolkitOptions opts) {
  auto tk = CreateToolkit(base::Context::Background(), std::move(opts));
  EXPECT_TRUE(tk) << (tk ? "" : tk.error().message());
  return tk ? *tk : std::make_shared<Toolkit>();
}

TEST(CreateToolkitTest, OrderDuplicatesAndExclusions) {
  base::ScopedLogCapture log;
  auto tk = Make({.Skills = {{"s", "S things", "Body", {}, ""}},
                  .Exclude = {"gone"},
                  .Tools = {HostTool("read", "first"), HostTool("skill"), HostTool("gone"),
                            HostTool("read", "second"), HostTool("gone"), HostTool("zeta")},
                  .Builtins = false});
  EXPECT_THAT(Names(*tk), ElementsAre("skill", "read", "zeta"));
  EXPECT_EQ(tk->Get("skill")->Source, "skill");  // the skill source comes before host tools
  EXPECT_EQ(tk->executeCall(base::Context::Background(), "read", Json(), "c1", nullptr)->Output,
            "first");

  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[kestrix] "));
  EXPECT_THAT(text, HasSubstr("duplicate tool name \"skill\" — keeping first\n"));
  EXPECT_THAT(text, HasSubstr("duplicate tool name \"read\" — keeping first\n"));
  EXPECT_THAT(text, Not(HasSubstr("\"gone\"")));
}

TEST(CreateToolkitTest, SkillSourceOnlyWithSkillInput) {
  // No skill input: no skill tool and no prompt, whatever the filter says.
  auto none = Make({.SkillFilter = {{"a", true}}, .DisabledSkills = {"b"}, .Builtins = false});
  EXPECT_TRUE(none->Tools().empty());
  EXPECT_EQ(none->SkillsPrompt(), "");
  EXPECT_FALSE(none->Get("skill"));

  // A folder without skills still gives the skill tool.
  base::TempDir empty;
  auto bare = Make({.SkillDirs = {empty.path()}, .Builtins = false});
  EXPECT_THAT(Names(*bare), ElementsAre("skill"));
  EXPECT_EQ(bare->SkillsPrompt(), "No skills are currently available.");
}

TEST(CreateToolkitTest, SkillFilterWithDisabledSkills) {
  const std::vector<SkillDef> defs = {
      {"a", "A", "", {}, ""}, {"b", "B", "", {}, ""}, {"c", "C", "", {}, ""}};
  struct Case {
    const char* label;
    std::map<std::string, bool> filter;
    std::vector<std::string> disabled;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"allow list ignores disabled names", {{"a", true}}, {"a", "b"}, {"a"}},
      {"disabled names become a deny list", {}, {"b"}, {"a", "c"}},
      {"a name in the filter keeps its value", {{"b", true}, {"c", false}}, {"c"}, {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto tk = Make({.Skills = defs, .SkillFilter = c.filter, .DisabledSkills = c.disabled});
    std::vector<std::string> listed;
    for (const auto& d : defs) {
      if (tk->SkillsPrompt().find("- **" + d.Name + "**") != std::string::npos) {
        listed.push_back(d.Name);
      }
    }
    EXPECT_EQ(listed, c.listed);
  }
}

TEST(CreateToolkitTest, SkillFoldersAndProvider) {
  base::ScopedLogCapture log;
  int calls = 0;
  auto tk =
      Make({.SkillDirs = {kFixtures + "/a"},
            .SkillProvider = [&](const base::Context&) -> base::Result<std::vector<SkillDef>> {
              ++calls;
              return std::vector<SkillDef>{{"provided", "From the provider", "P", {}, ""}};
            },
            .SkillFilter = {{"alpha", true}, {"provided", true}, {"nosuch", true}},
            .SkillSampleLimit = -1,
            .Tools = {HostTool("act")},
            .Builtins = false});
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(Names(*tk), ElementsAre("skill", "act"));
  EXPECT_EQ(tk->SkillsPrompt(),
            "Skills provide specialized instructions and workflows for specific tasks.\n"
            "Use the skill tool to load a skill when a task matches its description.\n"
            "\n"
            "## Available Skills\n"
            "- **alpha**: Does alpha things\n"
            "- **provided**: From the provider");
  EXPECT_THAT(log.Text(), HasSubstr("[kestrix] "));
  EXPECT_THAT(log.Text(), HasSubstr("skill filter name \"nosuch\" matched no skill\n"));

  // The skill tool runs through the toolkit's call path.
  auto r =
      tk->executeCall(base::Context::Background(), "skill", Json{{"name", "alpha"}}, "c9", nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(r->Output,
            "<skill_content name=\"alpha\">\n# Skill: alpha\n\n"
            "# Alpha\n\nRun scripts/run.sh first.\n\n"
            "Base directory for this skill: file://" +
                kFixtures +
                "/a/alpha\n"
                "Relative paths in this skill (e.g., scripts/, reference/) are "
                "relative to this base directory.\n</skill_content>");
  auto filtered =
      tk->executeCall(base::Context::Background(), "skill", Json{{"name", "beta"}}, "c10", nullptr);
  EXPECT_EQ(filtered->Output, "Skill \"beta\" not found. Available skills: alpha, provided");

  // A failing provider is logged and the other skills still load.
  base::ScopedLogCapture failLog;
  auto failing =
      Make({.Skills = {{"given", "Given", "", {}, ""}},
            .SkillProvider = [](const base::Context&) -> base::Result<std::vector<SkillDef>> {
              return base::Failf("boom");
            }});
  EXPECT_THAT(failLog.Text(), HasSubstr("skill provider failed: boom\n"));
  EXPECT_THAT(failing->SkillsPrompt(), HasSubstr("- **given**: Given"));
}

TEST(CreateToolkitTest, RelayGuard) {
  const std::string tail =
      " — rename the relay tool (the guard applies even with builtins disabled, so a future "
      "builtin cannot capture a declaration-only tool)";
  auto failed =
      CreateToolkit(base::Context::Background(),
                    {.Exclude = {"read"},
                     .Tools = {HostTool("webfetch", "", "relay"), HostTool("read", "", "relay"),
                               HostTool("bash", "", "native")},
                     .Builtins = false});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "kestrix: relay tool name collides with a built-in tool: [read webfetch]" + tail);

  auto passed =
      Make({.Tools = {HostTool("websearch", "", "relay"), HostTool("kill_shell", "", "relay")},
            .Builtins = false});
  EXPECT_THAT(Names(*passed), ElementsAre("websearch", "kill_shell"));
}

TEST(ToolkitTest, ExecuteCall) {
  Tool hollow;  // a tool without an execute function
  hollow.Name = "hollow";
  auto tk = Make({.Tools = {HostTool("echo"), hollow}, .Builtins = false});
  Answer given;
  given.ID = "ans-1";
  given.Ok = true;
  auto answer = std::make_shared<const Answer>(given);
  auto r = tk->executeCall(base::Context::Background(), "echo", Json(), "call-1", answer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Metadata, (Json{{"args", Json::object()},
                               {"callID", "call-1"},
                               {"timeout", 0},
                               {"answer", "ans-1"},
                               {"ctx", true}}));

  for (const std::string name : {"Echo", "missing", "hollow"}) {
    SCOPED_TRACE(name);
    auto unknown = tk->executeCall(base::Context::Background(), name, Json::object(), "", nullptr);
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->IsError);
    EXPECT_EQ(unknown->Output, "Unknown tool: " + name);
    EXPECT_FALSE(toolkitGet(tk.get(), "Echo"));
  }
  auto absent = toolkitExecute(nullptr, base::Context::Background(), "echo", Json(), "", nullptr);
  EXPECT_EQ(absent->Output, "Unknown tool: echo");
  EXPECT_TRUE(absent->IsError);
  EXPECT_TRUE(toolkitTools(nullptr).empty());
  EXPECT_FALSE(toolkitGet(nullptr, "echo"));

  // The list is a copy.
  auto tools = tk->Tools();
  tools.clear();
  EXPECT_EQ(tk->Tools().size(), 2u);
}

TEST(ToolkitTest, CloseRunsOnce) {
  std::atomic<int> closed = 0;
  {
    auto tk = Make({.Tools = {HostTool("echo")}, .Builtins = false});
    ToolkitTestPeer::AddCloser(*tk, [&] { ++closed; });
    std::thread other([&] { tk->Close(); });
    tk->Close();
    other.join();
    tk->Close();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(tk->Get("echo"));
  }
  EXPECT_EQ(closed, 1);  // dropping a closed toolkit does not close again

  {
    auto tk = Make({.Builtins = false});
    ToolkitTestPeer::AddCloser(*tk, [&] { ++closed; });
  }
  EXPECT_EQ(closed, 2);  // dropping an open toolkit closes it
}

}  // namespace
}  // namespace kestrix
