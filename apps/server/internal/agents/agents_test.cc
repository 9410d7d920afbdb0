#include "agents/agents.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "base/files.h"
#include "base/json.h"

namespace ruvo::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseTest, FrontMatterAndBody) {
  struct Case {
    std::string content;
    std::string body;
  } cases[] = {
      {"---\nname: a\n---\nDo X.\n", "Do X."},
      {"---\nname: a\n---", ""},
      {"\xEF\xBB\xBF---\nname: a\n---\nDo X.\n", "Do X."},
      {"---\nname: a\n---- a remark\n\n  Do X.\n\n  And Y.  \n", "Do X.\n\n  And Y."},
      {"---\r\nname: a\r\n---\r\nDo X.\r\n", "Do X."},
      {"---\nname: a\ndescription: not one of ours\n---\nb", "b"},
  };
  for (const Case& c : cases) {
    auto a = Parse(c.content);
    ASSERT_TRUE(a.has_value()) << c.content << ": " << a.error().message();
    EXPECT_EQ(a->Name, "a");
    EXPECT_EQ(a->Body, c.body);
    EXPECT_EQ(a->Path, "");
  }
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string content;
    std::string want;  // the whole text, or its start when it ends with "…"
  } cases[] = {
      {"name: a\n", "AGENT.md: missing front-matter"},
      {"--", "AGENT.md: missing front-matter"},
      {"\n---\nname: a\n---\n", "AGENT.md: missing front-matter"},
      {"---\nname: a\n", "AGENT.md: unterminated front-matter"},
      {"---\n---\nbody", "AGENT.md: name is required"},
      {"---\nname: \"\"\n---\n", "AGENT.md: name is required"},
      {"---\nname: [a\n---\n", "AGENT.md: yaml: …"},
      {"---\nname: {x: 1}\n---\n", "AGENT.md: yaml: line 2: cannot unmarshal !!map into string"},
      {"---\nname: a\nskills: git\n---\n",
       "AGENT.md: yaml: line 3: cannot unmarshal !!str `git` into []string"},
      {"---\nname: a\nname: b\n---\n", "AGENT.md: yaml: line 3: mapping key \"name\" already defined"},
      {"---\nname: a\ntriggers:\n  - daily\n---\n",
       "AGENT.md: yaml: line 4: cannot unmarshal !!str `daily` into agents.Trigger"},
      {"---\nname: a\ntriggers:\n  - schedule: 0 9 * *\n---\n",
       "AGENT.md: schedule \"0 9 * *\": want 5 fields"},
      {"---\nname: a\ntriggers:\n  - schedule: 0 25 * * *\n---\n",
       "AGENT.md: schedule \"0 25 * * *\": field \"25\" out of range"},
      {"---\nname: a\ntriggers:\n  - heartbeat: 90\n---\n",
       "AGENT.md: heartbeat \"90\": invalid duration"},
      {"---\nname: a\ntriggers:\n  - heartbeat: 0s\n---\n",
       "AGENT.md: heartbeat \"0s\": invalid duration"},
      {"---\nname: a\ntriggers:\n  - heartbeat: -5m\n---\n",
       "AGENT.md: heartbeat \"-5m\": invalid duration"},
      {"---\nname: a\ntriggers:\n  - event: {mail: bob@example.com}\n---\n",
       "AGENT.md: yaml: line 4: cannot unmarshal !!str `bob@example.com` into agents.mailCfg"},
  };
  for (const Case& c : cases) {
    auto a = Parse(c.content);
    ASSERT_FALSE(a.has_value()) << c.content;
    if (c.want.ends_with("…")) {
      EXPECT_THAT(a.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(a.error().message(), c.want) << c.content;
    }
  }
}

TEST(ParseTest, EveryKey) {
  auto a = Parse(R"(---
name: morning
model: gpt-x
skills: [git, mail]
tools: {zuk: {write: false}, limit: 3, ratio: 0.5, "quoted": "7", none: ~}
memory: {keep: true}
context: [calendar]
huddle: {personas: [critic], when: always}
triggers:
  - schedule: "0 8 * * 1-5"
    heartbeat: 1h30m
  - heartbeat: 1h30m
  - event: {mail: {}}
  - event: {mail: {from: "*@example.com"}, window: Mail}
    hotkey: ctrl+m
    channel: {kind: chat}
  - event: {mail: null}
  -
workflow: plan
approvals: {before: [zuk, Remember]}
gather: {mail: "is:unread", calendar: today}
---
Summarise.
)");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->Name, "morning");
  EXPECT_EQ(a->Model, "gpt-x");
  EXPECT_THAT(a->Skills, ElementsAre("git", "mail"));
  EXPECT_THAT(a->Context, ElementsAre("calendar"));
  EXPECT_THAT(a->Huddle.Personas, ElementsAre("critic"));
  EXPECT_EQ(a->Huddle.When, "always");
  EXPECT_EQ(a->Workflow, "plan");
  EXPECT_THAT(a->Approvals.Before, ElementsAre("zuk", "Remember"));
  EXPECT_EQ(a->Gather.Mail, "is:unread");
  EXPECT_EQ(a->Gather.Calendar, "today");
  EXPECT_EQ(a->Body, "Summarise.");
  ASSERT_EQ(a->Triggers.size(), 6u);
  EXPECT_TRUE(a->Triggers[0].sched.has_value());
  EXPECT_EQ(a->Triggers[0].Heartbeat, std::chrono::minutes(90));
  EXPECT_FALSE(a->Triggers[1].sched.has_value());
  EXPECT_TRUE(a->Triggers[2].Mail);
  EXPECT_EQ(a->Triggers[2].MailFrom, "*");
  EXPECT_EQ(a->Triggers[3].MailFrom, "*@example.com");
  EXPECT_FALSE(a->Triggers[4].Mail);
  EXPECT_FALSE(a->Triggers[5].Mail);

  EXPECT_EQ(
      base::json::Marshal(ToJSON(*a)),
      R"({"name":"morning","model":"gpt-x","skills":["git","mail"],)"
      R"("tools":{"limit":3,"none":null,"quoted":"7","ratio":0.5,"zuk":{"write":false}},)"
      R"("memory":{"keep":true},"context":["calendar"],)"
      R"("huddle":{"personas":["critic"],"when":"always"},)"
      R"("triggers":[{"schedule":"0 8 * * 1-5","heartbeat":5400000000000},)"
      R"({"heartbeat":5400000000000},{"mail_from":"*","mail":true},)"
      R"({"hotkey":"ctrl+m","mail_from":"*@example.com","mail":true,"window":"Mail",)"
      R"("channel":{"kind":"chat"}},{},{}],"workflow":"plan",)"
      R"("approvals":{"before":["zuk","Remember"]},)"
      R"("gather":{"mail":"is:unread","calendar":"today"}})");
}

TEST(ParseTest, AMinimalAgentListsItsFixedObjectsAndNeverItsBody) {
  auto a = Parse("---\nname: a\ngather: {calendar: Today}\n---\nsecret instructions\n");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(base::json::Marshal(ToJSON(*a)),
            R"({"name":"a","huddle":{},"approvals":{},"gather":{"calendar":"Today"}})");
}

// A front matter of `levels` anchors, each a list of ten aliases of the one before: 10^levels
// values once expanded, in a few hundred bytes.
std::string AliasBomb(int levels) {
  std::string yaml = "name: bomb\ntools:\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= levels; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    yaml += fmt::format("  l{0}: &l{0} [{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}]\n", i,
                        prev);
  }
  return "---\n" + yaml + "---\n";
}

TEST(ParseTest, AliasesAreExpandedWithinBounds) {
  std::string deep = "---\nname: a\ntools: {x: " + std::string(70, '[') + std::string(70, ']') +
                     "}\n---\n";
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"---\nname: a\ntools: &a {x: *a}\n---\n",
       "AGENT.md: yaml: line 3: an alias refers to itself"},
      {"---\nname: a\ncontext: &c [b, *c]\n---\n",
       "AGENT.md: yaml: line 3: an alias refers to itself"},
      {"---\nname: a\ntriggers:\n  - &t {channel: {again: *t}}\n---\n",
       "AGENT.md: yaml: line 4: an alias refers to itself"},
      {AliasBomb(6),
       "AGENT.md: yaml: the front-matter holds more than 10000 values (aliases expanded)"},
      {deep, "AGENT.md: yaml: line 3: nested deeper than 64 levels"},
      {"---\nname: a\nnotes: \"" + std::string(kMaxFrontMatter, 'x') + "\"\n---\n",
       fmt::format("AGENT.md: front-matter too large ({} bytes; at most {})",
                   kMaxFrontMatter + 18, kMaxFrontMatter)},
  };
  for (const Case& c : cases) {
    auto a = Parse(c.content);
    ASSERT_FALSE(a.has_value()) << c.content.substr(0, 200);
    EXPECT_EQ(a.error().message(), c.want);
  }

  // Aliases within the bounds are expanded as before.
  auto a = Parse("---\nname: a\ntools: &t {x: [1, 2]}\nmemory: {copy: *t, again: *t}\n---\n");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(base::json::Marshal(a->Memory), R"({"again":{"x":[1,2]},"copy":{"x":[1,2]}})");
  EXPECT_TRUE(Parse(AliasBomb(2)).has_value());  // 10^3 values
}

// Mangled front matters (YAML's special characters inserted, spans cut and repeated, seeded so
// that a failure can be replayed) must each end in an agent or an error, never in a crash, a
// hang or a runaway expansion.
TEST(ParseTest, MangledFrontMattersEndInAnAgentOrAnError) {
  const std::string seed =
      "---\nname: fuzz\nmodel: m\nskills: [a, b]\ntools: &t {x: [1, {y: 2}], z: ~}\n"
      "memory: {copy: *t}\ncontext: [c]\nhuddle: {personas: [p], when: w}\n"
      "triggers:\n  - schedule: '*/5 9-17 * * 1-5'\n  - heartbeat: 90m\n"
      "  - event: {mail: {from: '*@x'}, window: w}\n  - channel: {k: v}\n"
      "approvals: {before: [zuk]}\ngather: {mail: is:unread, calendar: today}\n---\nBody.\n";
  const std::string specials = "&*[]{}:,-!|>'\"\n #?%@`\t\\0123456789abcdef";
  std::mt19937 rng(20261217);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  size_t parsed = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text = seed;
    for (int edits = 1 + static_cast<int>(pick(6)); edits > 0; --edits) {
      size_t at = 4 + pick(text.size() - 4);
      switch (pick(4)) {
        case 0:  // a special character
          text.insert(at, 1, specials[pick(specials.size())]);
          break;
        case 1:  // a span cut out
          text.erase(at, pick(12));
          break;
        case 2: {  // a span repeated
          std::string span = text.substr(at, pick(24));
          for (size_t n = pick(4); n > 0; --n) text.insert(at, span);
          break;
        }
        default:  // an alias of the anchor, or a new anchor
          text.insert(at, pick(2) == 0 ? " *t" : " &t ");
          break;
      }
    }
    auto a = Parse(text);
    if (a) {
      ++parsed;
      EXPECT_FALSE(base::json::Marshal(ToJSON(*a)).empty());
    } else {
      EXPECT_TRUE(a.error().message().starts_with("AGENT.md: ")) << a.error().message();
    }
  }
  EXPECT_GT(parsed, 0u);  // the mangling leaves some files whole enough to load
}

class LoadDirTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& content) {
    std::string path = dir_.Join(rel);
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/'))).has_value());
    ASSERT_TRUE(base::WriteFile(path, content).has_value());
  }
  base::TempDir dir_;
};

TEST_F(LoadDirTest, LoadsEachFolderInPathOrderAndReportsBadFiles) {
  Write("b/AGENT.md", "---\nname: same\n---\nfrom b\n");
  Write("a/AGENT.md", "---\nname: same\n---\nfrom a\n");
  Write("a.x/AGENT.md", "---\nname: dotted\n---\n");
  Write(".hidden/AGENT.md", "---\nname: hidden\n---\n");
  Write("AGENT.md", "---\nname: top\n---\n");
  Write("broken/AGENT.md", "no front matter");
  Write("lower/agent.md", "---\nname: lower\n---\n");
  Write("empty/notes.txt", "x");
  ASSERT_TRUE(base::MkdirAll(dir_.Join("folder/AGENT.md")).has_value());
  Write("[star*]/AGENT.md", "---\nname: literal\n---\n");
  ASSERT_EQ(::symlink(dir_.Join("a").c_str(), dir_.Join("zlink").c_str()), 0);

  auto [agents, errors] = LoadDir(dir_.path());
  std::vector<std::string> names, paths;
  for (const auto& a : agents) {
    names.push_back(a->Name);
    paths.push_back(a->Path);
  }
  EXPECT_THAT(names, ElementsAre("hidden", "literal", "dotted", "same", "same", "same"));
  EXPECT_EQ(paths[0], dir_.Join(".hidden/AGENT.md"));
  EXPECT_EQ(paths[3], dir_.Join("a/AGENT.md"));
  EXPECT_EQ(paths[5], dir_.Join("zlink/AGENT.md"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message(),
            dir_.Join("broken/AGENT.md") + ": AGENT.md: missing front-matter");
  EXPECT_THAT(errors[1].message(), HasSubstr(dir_.Join("folder/AGENT.md")));

  auto reg = NewRegistry(agents);
  ASSERT_EQ(reg->List().size(), 4u);
  AgentPtr same = reg->Get("same");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Body, "from a");
  EXPECT_FALSE(reg->Get("Same"));
  EXPECT_FALSE(reg->Get("top"));
}

// Files that would hang, crash or swamp the service at start fail alone, each with an error
// naming it, and the agent beside them loads.
TEST_F(LoadDirTest, HostileFilesFailAloneAndNameTheFile) {
  Write("good/AGENT.md", "---\nname: good\n---\nWork.\n");
  Write("alias/AGENT.md", "---\nname: alias\ntools: &a {x: *a}\n---\n");
  Write("bomb/AGENT.md", AliasBomb(9));
  Write("huge/AGENT.md", "---\nname: huge\n---\n" + std::string(kMaxAgentFileBytes, 'x'));
  ASSERT_TRUE(base::MkdirAll(dir_.Join("fifo")).has_value());
  ASSERT_EQ(::mkfifo(dir_.Join("fifo/AGENT.md").c_str(), 0600), 0);
  ASSERT_TRUE(base::MkdirAll(dir_.Join("zero")).has_value());
  ASSERT_EQ(::symlink("/dev/zero", dir_.Join("zero/AGENT.md").c_str()), 0);

  auto [agents, errors] = LoadDir(dir_.path());
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]->Name, "good");
  std::vector<std::string> texts;
  for (const base::Error& e : errors) texts.push_back(e.message());
  EXPECT_THAT(
      texts,
      ElementsAre(
          dir_.Join("alias/AGENT.md") + ": AGENT.md: yaml: line 3: an alias refers to itself",
          dir_.Join("bomb/AGENT.md") +
              ": AGENT.md: yaml: the front-matter holds more than 10000 values (aliases expanded)",
          "read " + dir_.Join("fifo/AGENT.md") + ": not a regular file (named pipe)",
          "read " + dir_.Join("huge/AGENT.md") + ": file too large (more than 1048576 bytes)",
          "read " + dir_.Join("zero/AGENT.md") + ": not a regular file (character device)"));
}

TEST_F(LoadDirTest, AMissingFolderGivesNothing) {
  auto [agents, errors] = LoadDir(dir_.Join("none"));
  EXPECT_TRUE(agents.empty());
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace ruvo::agents
