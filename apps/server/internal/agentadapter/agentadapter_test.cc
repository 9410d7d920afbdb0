#include "agentadapter/agentadapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "kestrix/toolkit.h"

namespace ruvo::agentadapter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Json> ReadLog(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);  // a line being written is skipped
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

std::vector<std::string> PromptFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("devin-prompt-") && name.ends_with(".md")) out.push_back(name);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The envelope.

TEST(EnvelopeTest, PromptAndRepairBlock) {
  const std::string body = "{\n  \"model\": \"m\"\n}";
  std::string p = BuildPrompt(body);
  EXPECT_THAT(p, StartsWith("You are the model serving an OpenAI-compatible endpoint. Below is a "
                            "real request to POST /v1/chat/completions, exactly as it arrived.\n\n"
                            "<openai_request endpoint=\"/v1/chat/completions\">\n" +
                            body + "\n</openai_request>\n\n<instructions>\n"));
  const size_t at = p.find("<instructions>");
  EXPECT_EQ(p.size() - at, 1231u);  // the instructions end the prompt
  EXPECT_THAT(p, HasSubstr("\n  {\"role\":\"assistant\",\"content\":null,\"tool_calls\""));

  auto rejected = ParseReply("no json here");
  ASSERT_FALSE(rejected);
  std::string r = BuildRepairPrompt(body, "  no json here \n", rejected.error());
  EXPECT_EQ(r.substr(0, p.size()), p);
  EXPECT_EQ(r.substr(p.size()),
            "\n<previous_attempt_rejected>\nYour previous reply to THIS request could not be "
            "parsed: agentadapter: reply is not an OpenAI assistant message: no json object "
            "found \u2014 expected one inside <openai_response> tags\n\nIt was:\nno json "
            "here\n\nSend the corrected <openai_response> now. Do not explain the "
            "correction.\n</previous_attempt_rejected>\n");
  // An empty previous reply leaves two empty lines after "It was:".
  EXPECT_THAT(BuildRepairPrompt(body, "", rejected.error()), HasSubstr("It was:\n\n\n"));
}

TEST(EnvelopeTest, BodyIsIndentedSortedAndEscaped) {
  Json body = Json::parse(R"({"z":1,"a":{"k":"<b>&"},"e":[],"o":{}})");
  auto enc = EncodeBody(body);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc,
            "{\n  \"a\": {\n    \"k\": \"\\u003cb\\u003e\\u0026\"\n  },\n  \"e\": [],\n  \"o\": {},\n"
            "  \"z\": 1\n}");
}

struct ParseCase {
  std::string name;
  std::string reply;
  std::string content;       // expected text, when accepted
  std::string calls;         // expected calls as "id:name:args;", when accepted
  std::string reject;        // expected rejection after the common prefix
};

std::string CallsText(const kestrix::InProcessResponse& r) {
  std::string out;
  for (const auto& c : r.ToolCalls) {
    out += c.ID + ":" + c.Name + ":" + (c.Arguments.is_null() ? "none" : c.Arguments.dump()) + ";";
  }
  return out;
}

TEST(EnvelopeTest, ParseReplyShapes) {
  const std::string f = "```";
  const ParseCase cases[] = {
      {"tagged amid prose", "Sure!\n<openai_response>\n{\"role\":\"assistant\",\"content\":\"hi\"}\n"
       "</openai_response>\nbye <openai_response>{\"content\":\"second\"}</openai_response>", "hi", "", ""},
      {"bare object", "  {\"content\":\" hi \"}  ", " hi ", "", ""},
      {"fenced in tag wins", "<openai_response>note " + f + "json\n{\"content\":\"x\"}\n" + f +
       " tail</openai_response>", "x", "", ""},
      {"open tag without close, fenced", "<openai_response>\n" + f + "\n{\"content\":\"y\"}" + f, "y", "", ""},
      {"open tag without close, bare", "<openai_response>\n{\"content\":\"y\"}", "", "",
       "no json object found \u2014 expected one inside <openai_response> tags"},
      {"two fenced blocks", f + "json\n{\"content\":\"a\"}\n" + f + " and " + f + "json\n{\"content\":\"b\"}\n" + f,
       "", "", "invalid json ("},
      {"chat completion", "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"hi\"}}]}", "hi", "", ""},
      {"empty choices", "{\"choices\":[]}", "", "", "object has neither content nor tool_calls"},
      {"text and calls", "{\"content\":\"x\",\"tool_calls\":[{\"id\":\"c1\",\"type\":\"function\","
       "\"function\":{\"name\":\"read\",\"arguments\":\"{\\\"path\\\":\\\"a\\\"}\"}}]}", "", "c1:read:\"{\\\"path\\\":\\\"a\\\"}\";", ""},
      {"flat call with args", "{\"tool_calls\":[{\"name\":\"read\",\"args\":{\"path\":\"p\"}}]}", "", ":read:{\"path\":\"p\"};", ""},
      {"blank content", "{\"content\":\"   \"}", "", "", "content is empty and tool_calls is empty"},
      {"null content", "{\"role\":\"assistant\",\"content\":null}", "", "",
       "content is null and tool_calls is empty \u2014 say something or call something"},
      {"structured content", "{\"content\":{\"a\":1}}", "", "",
       "content must be a plain string, got map[string]interface {} \u2014 structured data belongs in a tool call's arguments"},
      {"calls not an array", "{\"tool_calls\":{}}", "", "", "tool_calls must be an array, got map[string]interface {}"},
      {"call not an object", "{\"tool_calls\":[1]}", "", "", "tool_calls[0] is not an object"},
      {"call without name", "{\"tool_calls\":[{\"name\":\"a\"},{\"function\":{\"name\":\"\"}}]}", "", "", "tool_calls[1] has no function name"},
      {"text after object", "{\"content\":\"a\"} x {\"b\":1}", "", "", "invalid json ("},
      {"legacy empty answer", "{\"kind\":\"answer\",\"answer\":\"\"}", "", "", ""},
      {"legacy other kind", "{\"kind\":\"think\"}", "", "", "kind=\"think\" with no tool_calls"},
      {"legacy answer not text", "{\"kind\":\"answer\"}", "", "", "answer must be a plain string, got <nil>"},
      {"role disables legacy", "{\"kind\":\"answer\",\"role\":\"assistant\",\"content\":\"x\"}", "x", "", ""},
      {"nothing", "I cannot do that.", "", "", "no json object found \u2014 expected one inside <openai_response> tags"},
      // A byte that is not UTF-8 is read as U+FFFD in every form.
      {"invalid UTF-8, tagged", "<openai_response>{\"content\":\"a\xff" "b\"}</openai_response>", "a\uFFFDb", "", ""},
      {"invalid UTF-8, fenced", f + "json\n{\"content\":\"a\xff" "b\"}\n" + f, "a\uFFFDb", "", ""},
      {"invalid UTF-8, bare", "{\"content\":\"a\xff" "b\"}", "a\uFFFDb", "", ""},
      {"invalid UTF-8 around the tag", "\xfe<openai_response>{\"content\":\"ok\"}</openai_response>\xff", "ok", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseReply(c.reply);
    if (!c.reject.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrUnparseable)) << c.name;
      EXPECT_THAT(r.error().message(),
                  StartsWith("agentadapter: reply is not an OpenAI assistant message: " + c.reject))
          << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Content, c.content) << c.name;
    EXPECT_EQ(CallsText(*r), c.calls) << c.name;
  }
}

TEST(EnvelopeTest, ClipEnds) {
  EXPECT_EQ(clipEnds("", 300), "\"\"");
  EXPECT_EQ(clipEnds("  a\n\t b \"q\" ", 300), "\"a b \\\"q\\\"\"");
  std::string s600(600, 'x');
  EXPECT_EQ(clipEnds(s600, 300), "\"" + s600 + "\"");
  std::string s601 = "a" + std::string(599, 'x') + "z";
  EXPECT_EQ(clipEnds(s601, 300),
            "\"a" + std::string(299, 'x') + "\" \u2026 \"" + std::string(299, 'x') + "z\"");
}

TEST(EnvelopeTest, TranslateNativeCalls) {
  auto in = [](const char* j) { return std::optional<Json>(Json::parse(j)); };
  std::vector<NativeCall> calls = {
      {"1", "Read", "", in(R"({"filePath":"a.txt"})")},
      {"2", "list", "", in(R"({})")},
      {"3", "glob", "", in(R"({"path":"x"})")},
      {"4", "grep", "", in(R"({"pattern":"p","include":5})")},
      {"5", "shell", "Execute", in(R"({"command":"ls"})")},
      {"6", "bash", "search", in(R"({"pattern":"q"})")},
      {"7", "grep", "read", in(R"({"path":"r.txt"})")},
      {"8", "glob", "", in(R"({"pattern":"*.md"})")},
      {"9", "bash", "", in(R"({"command":"pwd"})")},
      {"", "read", "", std::nullopt},
  };
  auto got = TranslateNativeCalls(calls, {"read", "grep", "bash", "glob"});
  std::vector<std::string> text;
  for (const auto& c : got) text.push_back(c.ID + " " + c.Name + " " + c.Arguments.dump());
  EXPECT_THAT(text, ElementsAre("native-1 read {\"path\":\"a.txt\"}",
                                "native-4 grep {\"pattern\":\"p\"}",
                                "native-6 grep {\"pattern\":\"q\"}",
                                "native-7 read {\"path\":\"r.txt\"}",
                                "native-8 glob {\"pattern\":\"*.md\"}",
                                "native-9 bash {\"command\":\"pwd\"}"));
  // Without glob on offer only the other calls pass.
  EXPECT_EQ(TranslateNativeCalls(calls, {"read"}).size(), 2u);
  EXPECT_TRUE(TranslateNativeCalls(calls, {}).empty());
  EXPECT_TRUE(TranslateNativeCalls({}, {"read"}).empty());
  EXPECT_EQ(offeredTools(R"({"tools":[{"function":{"name":"read"}},{"function":{}},3]})"),
            (std::set<std::string>{"read", ""}));
}

// ---------------------------------------------------------------------------------------------
// The adapter over a scripted executor.

class ScriptedAgent : public Agent, public RefusedCaller {
 public:
  struct Step {
    std::string reply{};
    std::optional<base::Error> err{};
    bool wait_for_ctx = false;
  };
  std::deque<Step> steps;
  std::vector<Turn> turns;
  std::vector<NativeCall> refused;
  bool refuses = false;
  std::atomic<int> calls{0};

  base::Result<std::string> Execute(const base::Context& ctx, const Turn& t) override {
    Turn copy = t;
    copy.Prompt = ReadFile(t.PromptFile) == t.Prompt ? "same" : "differs";
    turns.push_back(copy);
    calls++;
    Step s = steps.empty() ? Step{"nonsense"} : steps.front();
    if (!steps.empty()) steps.pop_front();
    if (s.wait_for_ctx) {
      ctx.Wait();
      return base::Fail(*ctx.Err());
    }
    if (s.err) return base::Fail(*s.err);
    return s.reply;
  }
  std::string Name() const override { return "scripted"; }
  std::vector<NativeCall> RefusedCalls() override { return refuses ? refused : std::vector<NativeCall>{}; }
};

kestrix::InProcessRequest Req(std::string model = "") {
  kestrix::InProcessRequest r;
  r.Model = model;
  r.Body = Json::parse(R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"read"}}]})");
  if (!model.empty()) r.Body["model"] = model;
  return r;
}

TEST(AdapterTest, RepairsThenGivesUp) {
  base::TempDir dir;
  for (int repairs : {0, -1}) {
    auto agent = std::make_shared<ScriptedAgent>();
    std::vector<Exchange> trace;
    Adapter a({.Agent = agent, .Workdir = dir.path(), .Repairs = repairs,
               .Trace = [&](const Exchange& e) {
                 EXPECT_TRUE(std::filesystem::exists(e.PromptFile));
                 trace.push_back(e);
               }});
    auto r = a.Generate(Req());
    ASSERT_FALSE(r);
    const int n = repairs == 0 ? 3 : 1;
    EXPECT_TRUE(base::Is(r.error(), ErrUnparseable));
    EXPECT_EQ(r.error().message(),
              fmt::format("agentadapter: scripted gave no valid reply after {} attempts: agentadapter: "
                          "reply is not an OpenAI assistant message: no json object found \u2014 "
                          "expected one inside <openai_response> tags; last reply (8 chars): "
                          "\"nonsense\"", n));
    ASSERT_EQ(trace.size(), static_cast<size_t>(n));
    EXPECT_FALSE(trace[0].ParseErr);
    if (n == 3) {
      EXPECT_TRUE(trace[1].ParseErr);
      EXPECT_THAT(trace[2].Prompt, HasSubstr("It was:\nnonsense\n\n"));
    }
    for (const auto& t : agent->turns) EXPECT_EQ(t.Prompt, "same");
    EXPECT_TRUE(PromptFiles(dir.path()).empty());
  }
}

TEST(AdapterTest, RepairedReplyAndTurnNumbers) {
  base::TempDir dir;
  auto agent = std::make_shared<ScriptedAgent>();
  agent->steps = {{"prose"}, {"{\"content\":\"fixed\"}"}, {"{\"content\":\"second\"}"}};
  Adapter a({.Agent = agent, .Model = "", .Workdir = dir.path()});
  auto r = a.Generate(Req("cli-default"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "fixed");
  auto r2 = a.Generate(Req("gpt-x"));
  ASSERT_TRUE(r2);
  ASSERT_EQ(agent->turns.size(), 3u);
  EXPECT_EQ(agent->turns[0].Index, 1);
  EXPECT_EQ(agent->turns[1].Index, 1);
  EXPECT_EQ(agent->turns[1].Attempt, 2);
  EXPECT_EQ(agent->turns[2].Index, 2);
  EXPECT_EQ(agent->turns[0].Model, "");  // the placeholder counts as no model
  EXPECT_EQ(agent->turns[2].Model, "gpt-x");
  EXPECT_EQ(agent->turns[0].Workdir, dir.path());

  // A configured model wins over the request's.
  Adapter fixed({.Agent = agent, .Model = "mine", .Workdir = dir.path()});
  agent->steps = {{"{\"content\":\"x\"}"}};
  ASSERT_TRUE(fixed.Generate(Req("gpt-x")));
  EXPECT_EQ(agent->turns.back().Model, "mine");
  EXPECT_EQ(fixed.InProcessOptions().Model, "mine");
  EXPECT_EQ(a.InProcessOptions().Model, "cli-default");
}

TEST(AdapterTest, StallIsRepeatedOnce) {
  base::TempDir dir;
  auto agent = std::make_shared<ScriptedAgent>();
  agent->steps = {{"", std::nullopt, true}, {"bad"}, {"bad"}, {"bad"}};
  Adapter a({.Agent = agent, .Workdir = dir.path(), .AttemptTimeout = 20ms});
  auto r = a.Generate(Req());
  ASSERT_FALSE(r);
  std::vector<int> attempts;
  for (const auto& t : agent->turns) attempts.push_back(t.Attempt);
  EXPECT_THAT(attempts, ElementsAre(1, 1, 2, 3));

  // A second stall is returned.
  agent->turns.clear();
  agent->steps = {{"", std::nullopt, true}, {"", std::nullopt, true}};
  auto r2 = a.Generate(Req());
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), errStalled));
  EXPECT_EQ(r2.error().message(),
            "agentadapter: the backend call stalled after 20ms: context deadline exceeded");
}

TEST(AdapterTest, EmptyTurnsAndRefusedCalls) {
  base::TempDir dir;
  auto agent = std::make_shared<ScriptedAgent>();
  agent->steps = {{"", ErrEmptyTurn}, {"", ErrEmptyTurn}, {"", ErrEmptyTurn}};
  Adapter a({.Agent = agent, .Workdir = dir.path()});
  auto r = a.Generate(Req());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("after 3 attempts: agentadapter: reply is not an OpenAI assistant "
                        "message: your turn ended with no reply at all (the session produced no "
                        "text). Your own tools are not available here"));
  EXPECT_THAT(r.error().message(), HasSubstr("; last reply (0 chars): \"\""));

  // An executor that reports its refused calls gets them translated into offered tools.
  agent->refuses = true;
  agent->refused = {{"r1", "read", "", Json::parse(R"({"path":"a.txt"})")}};
  agent->steps = {{"", ErrEmptyTurn}};
  auto r2 = a.Generate(Req());
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->ToolCalls.size(), 1u);
  EXPECT_EQ(r2->ToolCalls[0].ID, "native-r1");

  // Any other executor error ends the turn at once.
  agent->turns.clear();
  agent->steps = {{"", base::Errorf("gone")}};
  auto r3 = a.Generate(Req());
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "gone");
  EXPECT_EQ(agent->turns.size(), 1u);
}

TEST(AdapterTest, MissingWorkdirFailsAtOnce) {
  auto agent = std::make_shared<ScriptedAgent>();
  Adapter a({.Agent = agent, .Workdir = "/nonexistent/folder"});
  auto r = a.Generate(Req());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("open /nonexistent/folder/devin-prompt-"));
  EXPECT_THAT(r.error().message(), ::testing::EndsWith(".md: no such file or directory"));
  EXPECT_TRUE(agent->turns.empty());
}

TEST(AdapterTest, QuestionContextStopsTheTurn) {
  base::TempDir dir;
  auto agent = std::make_shared<ScriptedAgent>();
  agent->steps = {{"", std::nullopt, true}};
  Adapter a({.Agent = agent, .Workdir = dir.path()});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stop([&] {
    while (agent->calls == 0) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto r = a.GenerateCtx(ctx, Req());
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EXPECT_EQ(r.error().message(), "scripted stopped: the question was cancelled");
}

TEST(AdapterTest, TimeLimitNamesTheProgram) {
  base::TempDir dir;
  auto agent = std::make_shared<ScriptedAgent>();
  agent->steps = {{"", std::nullopt, true}};
  Adapter a({.Agent = agent, .Workdir = dir.path(), .Timeout = 250ms});
  auto r = a.Generate(Req());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "scripted did not answer within 0.25 s");
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));
  // The in-process client wraps it in the text of a failed request; the adapter's own error is
  // found again under it, identity and all.
  base::Error wrapped = base::Wrapf(r.error(), "Post \"http://x.invalid\": {}", r.error().message());
  auto own = BackendError(base::Prefix("run", wrapped));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->message(), "scripted did not answer within 0.25 s");
  EXPECT_TRUE(base::Is(*own, base::kDeadlineExceeded));
  EXPECT_FALSE(BackendError(base::Errorf("other")).has_value());
}

// ---------------------------------------------------------------------------------------------
// Command agents.

TEST(CommandAgentTest, CommandLines) {
  struct Case {
    std::shared_ptr<CommandAgent> agent;
    std::string turn_model;
    std::vector<std::string> want;
    std::string flag;
  };
  Turn t{.PromptFile = "/tmp/p.md", .Prompt = "P {{file}}"};
  const Case cases[] = {
      {Gemini({.Model = "mx"}), "x", {"-p", "P {{file}}", "-m", "mx"}, ""},
      {Gemini({}), "x", {"-p", "P {{file}}", "-m", "x"}, "-m"},
      {Devin({}), "", {"--prompt-file", "/tmp/p.md", "-p", "--permission-mode", "dangerous"}, "--model"},
      {Copilot({.Bin = "/bin/cp", .ExtraArgs = {"--x"}}), "",
       {"-p", "P {{file}}", "--log-level", "none", "--no-color", "--x"}, "--model"},
      {OpenCode({.Model = "x"}), "y", {"run", "--standalone", "-m", "x"}, ""},
  };
  for (const auto& c : cases) {
    Turn turn = t;
    turn.Model = c.turn_model;
    EXPECT_EQ(c.agent->args(turn), c.want) << c.agent->Name();
    EXPECT_EQ(c.agent->ModelFlag, c.flag) << c.agent->Name();
  }
  EXPECT_EQ(Copilot({.Bin = "/bin/cp"})->Bin, "/bin/cp");
  EXPECT_EQ(Devin({})->Bin, "devin");
  EXPECT_TRUE(OpenCode({})->Stdin);
}

class FakeProgramTest : public ::testing::Test {
 protected:
  CLI Cli() { return {.Bin = FAKE_CLI_AGENT, .Env = {"FAKE_AGENT_LOG=" + log_}}; }
  base::TempDir dir_;
  std::string log_ = dir_.Join("agent.log");
};

TEST_F(FakeProgramTest, EachHandOverReachesTheProgram) {
  struct Case {
    std::shared_ptr<CommandAgent> agent;
    std::string via;
  };
  const Case cases[] = {{Gemini(Cli()), "arg"}, {Copilot(Cli()), "arg"},
                        {Devin(Cli()), "file"}, {OpenCode(Cli()), "stdin"}};
  for (const auto& c : cases) {
    std::filesystem::remove(log_);
    Adapter a({.Agent = c.agent, .Workdir = dir_.path()});
    auto r = a.Generate(Req());
    ASSERT_TRUE(r) << c.agent->Name() << ": " << r.error().message();
    EXPECT_EQ(r->Content, "echo: hi") << c.agent->Name();
    auto log = ReadLog(log_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["via"], c.via) << c.agent->Name();
    EXPECT_EQ(log[0]["cwd"], std::filesystem::canonical(dir_.path()).string());
  }
  EXPECT_TRUE(PromptFiles(dir_.path()).empty());
}

TEST_F(FakeProgramTest, FailuresAndLongPrompts) {
  auto gemini = Gemini(Cli());
  Turn t{.Prompt = "{\"messages\":[]}", .Workdir = dir_.path()};
  // A failing program: its trimmed error output ends the message.
  auto failing = *Gemini(Cli());
  Adapter a({.Agent = gemini, .Workdir = dir_.path()});
  auto req = Req();
  req.Body["messages"][0]["content"] = "please fail";
  auto r = a.Generate(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gemini: exit status 1: boom");

  // A missing program.
  auto missing = Gemini({.Bin = "/nonexistent/gemini"});
  auto r2 = missing->Execute(base::Context::Background(), t);
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().message(), StartsWith("gemini: fork/exec /nonexistent/gemini: "));
  EXPECT_THAT(r2.error().message(), ::testing::EndsWith(": "));

  // A prompt too long for one argument goes through the prompt file.
  req.Body["messages"][0]["content"] = std::string(200 * 1024, 'a') + "\nlong one";
  auto r3 = a.Generate(req);
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_EQ(r3->Content, "echo: long one");
  EXPECT_EQ(ReadLog(log_).back()["via"], "file named in the argument");

  // The question's end kills the program.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  req.Body["messages"][0]["content"] = "sleep";
  const size_t before = ReadLog(log_).size();
  std::thread stop([&, cancel = cancel] {
    for (int i = 0; i < 6000 && ReadLog(log_).size() == before; i++) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto r4 = a.GenerateCtx(ctx, req);
  stop.join();
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().message(), "gemini stopped: the question was cancelled");
  EXPECT_TRUE(base::Is(r4.error(), base::kCanceled));
}

// A program that floods its standard output is ended once its reply passes the record limit,
// together with what it started, and the turn fails at once with an error that says so.
TEST(CommandAgentTest, FloodingProgramIsEndedAtTheReplyLimit) {
  CommandAgent flood;
  flood.Label = "flood";
  flood.Bin = "sh";
  flood.Args = {"-c", "sleep 600 & echo helper $! >&2; exec yes"};
  auto r = flood.Execute(base::Context::Background(), Turn{.Prompt = "hi"});
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  EXPECT_THAT(msg, StartsWith("flood: standard output exceeds 16 MiB: helper "));
  EXPECT_TRUE(base::Is(r.error(), base::kErrOutputLimit));
  // The helper was in the program's group and went with it.
  const std::string pid = msg.substr(msg.rfind(' ') + 1);
  bool gone = false;
  for (int i = 0; i < 12000 && !gone; i++) {
    gone = !std::filesystem::exists("/proc/" + pid) ||
           base::ReadFile("/proc/" + pid + "/stat").value_or("").find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone) << "helper " << pid << " still runs";

  // The adapter passes the failure on as it is.
  base::TempDir dir;
  Adapter a({.Agent = std::make_shared<CommandAgent>(flood), .Workdir = dir.path()});
  auto g = a.Generate(Req());
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().message(), HasSubstr("standard output exceeds 16 MiB"));
}

TEST_F(FakeProgramTest, ToolCallsRunThroughTheLoop) {
  Adapter a({.Agent = OpenCode(Cli()), .Workdir = dir_.path()});
  auto client = kestrix::CreateInProcessClient(a.InProcessOptions());
  kestrix::Tool tool;
  tool.Name = "lookup";
  tool.Description = "Looks a path up.";
  tool.InputSchema = Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  std::vector<Json> seen;
  tool.Execute = [&](const Json& args, const kestrix::ToolContext*) -> base::Result<kestrix::ToolResult> {
    seen.push_back(args);
    kestrix::ToolResult res;
    res.Output = "42 lines";
    return res;
  };
  kestrix::ToolkitOptions o;
  o.Tools = {tool};
  o.Builtins.emplace(std::in_place_index<0>, false);
  auto tk = kestrix::CreateToolkit(base::Context::Background(), std::move(o));
  ASSERT_TRUE(tk) << tk.error().message();
  auto out = client->Ask(base::Context::Background(), "please call lookup", *tk, "");
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Text, "tool said: 42 lines");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "notes.txt");

  // A rejected reply is repaired with the exact envelope.
  auto repaired = client->Ask(base::Context::Background(), "garble this", *tk, "");
  ASSERT_FALSE(repaired.err) << repaired.err->message();
  EXPECT_EQ(repaired.result.Text, "echo: garble this");
}

}  // namespace
}  // namespace ruvo::agentadapter
