// Tests of the runtime's own tools and of their steps and approvals. The tools are called the way
// the agent loop calls them (Execute with JSON arguments and a tool context); `jux`, `zuk` and
// `xdg-open` are the recording stand-ins in testdata (see testdata/fake.sh).
#include "runtime/tools.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "approvals/approvals.h"
#include "base/context.h"
#include "base/files.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "notes/notes.h"
#include "runtime/steps.h"

namespace ruvo::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = kestrix::Json;
using Argv = std::vector<std::string>;

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

const std::string kTestdata = RUVO_SOURCE_DIR "/testdata";
const std::string kFakeJux = kTestdata + "/jux";

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Collects the events a question's emit function receives, from any thread.
class Events {
 public:
  core::Emit emit() {
    return [this](const core::Event& ev) {
      {
        std::lock_guard lock(mu_);
        all_.push_back(ev);
      }
      queue_.Push(ev);
    };
  }
  // The next event, waiting for it (generously).
  core::Event Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    std::optional<core::Event> ev = queue_.Pop(ctx);
    cancel();
    if (!ev) {
      ADD_FAILURE() << "no event came";
      return {};
    }
    return *ev;
  }
  std::vector<core::Event> all() {
    std::lock_guard lock(mu_);
    return all_;
  }
  // "type name title status" of each event, or "approval <action>" for approvals.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const core::Event& ev : all()) {
      if (ev.Type == "approval") {
        out.push_back("approval " + ev.Action);
      } else {
        out.push_back(ev.Type + " " + ev.Name + " | " + ev.Title + " | " + ev.Status);
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<core::Event> all_;
  base::Queue<core::Event> queue_;
};

// An approver that answers with `answer` and records what it was asked.
struct ScriptedApprover {
  explicit ScriptedApprover(base::Result<std::string> a = std::string("Allow"))
      : answer(std::move(a)) {}

  base::Result<std::string> answer;
  std::vector<std::string> asked;
  std::vector<std::vector<std::string>> options;

  Approver fn() {
    return [this](const base::Context&, const std::string& text,
                  const std::vector<std::string>& opts) {
      asked.push_back(text);
      options.push_back(opts);
      return answer;
    };
  }
};

class ToolsTest : public ::testing::Test {
 protected:
  ToolsTest()
      : fake_env_("RUVO_FAKE_DIR", fake_dir_.path()),
        path_env_("PATH", kTestdata + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/bin")),
        tz_env_("TZ", "UTC") {
    ::tzset();
  }
  ~ToolsTest() override { ::tzset(); }

  // Scripts the answer of the fake program `name` (for the first argument `arg1`, or any).
  void Reply(const std::string& name, const std::string& kind, const std::string& content,
             const std::string& arg1 = "") {
    std::string file = name + (arg1.empty() ? "" : "." + arg1) + "." + kind;
    ASSERT_TRUE(base::WriteFile(fake_dir_.Join(file), content).has_value());
  }

  // The argument lists of the runs of `name`, in order.
  std::vector<Argv> Runs(const std::string& name) {
    std::vector<Argv> runs;
    for (int n = 1;; n++) {
      auto data = base::ReadFile(fake_dir_.Join(name + "." + std::to_string(n) + "/args"));
      if (!data) break;
      Argv argv;
      std::string cur;
      for (char c : *data) {
        if (c == '\0') {
          argv.push_back(cur);
          cur.clear();
        } else {
          cur.push_back(c);
        }
      }
      runs.push_back(argv);
    }
    return runs;
  }
  std::string Stdin(const std::string& name, int n) {
    auto data = base::ReadFile(fake_dir_.Join(name + "." + std::to_string(n) + "/stdin"));
    return data ? *data : "<none>";
  }

  // One call as the agent loop makes it. `ctx` null: no tool context at all.
  static kestrix::ToolResult Call(const kestrix::Tool& tool, const Json& args,
                                  const base::Context* ctx) {
    kestrix::ToolContext tc;
    if (ctx != nullptr) tc.Ctx = *ctx;
    base::Result<kestrix::ToolResult> r = tool.Execute(args, ctx != nullptr ? &tc : nullptr);
    EXPECT_TRUE(r.has_value()) << "a runtime tool returned an error value";
    return r ? *r : kestrix::ToolResult{};
  }
  static kestrix::ToolResult Call(const kestrix::Tool& tool, const Json& args) {
    base::Context bg = base::Context::Background();
    return Call(tool, args, &bg);
  }

  base::TempDir tmp_;
  base::TempDir fake_dir_;
  ScopedEnv fake_env_;
  ScopedEnv path_env_;
  ScopedEnv tz_env_;
};

// ---------------------------------------------------------------------------------------------
// Steps and approvals

TEST(StepsTest, StepTitles) {
  struct Case {
    std::string name;
    Json args;
    std::string want;
  } cases[] = {
      {"act", {{"action", "set_volume"}, {"value", "30"}}, "act set_volume 30"},
      {"machine", {{"command", "window text"}, {"arg", "42"}}, "machine window text"},
      {"remember",
       {{"value", "My favourite colour is green."}},
       "remember My favourite colour is green."},
      {"act", {{"action", "set_volume"}, {"value", 30}}, "act set_volume"},
      {"act", {{"action", "media"}, {"value", Json::array({"a"})}}, "act media"},
      {"act", {{"action", ""}, {"value", ""}}, "act"},
      {"act", {{"value", "x"}, {"command", "c"}, {"action", "a"}}, "act a c x"},
      {"zuk",
       {{"args", {"calendar", "google:work", "create"}}, {"body", "{}"}},
       "Calendar \u00B7 work \u00B7 add"},
      {"zuk", Json::object(), "zuk"},
  };
  for (const Case& c : cases) EXPECT_EQ(StepTitle(c.name, c.args), c.want) << c.args.dump();
}

kestrix::Tool FakeTool(std::string name, base::Result<kestrix::ToolResult> answer) {
  kestrix::Tool t;
  t.Name = std::move(name);
  t.Description = "d";
  t.Source = "native";
  t.Hints = kestrix::ToolHints{.ReadOnly = true};
  t.Execute = [answer](const Json&, const kestrix::ToolContext*) { return answer; };
  return t;
}

TEST(StepsTest, SteppedReportsEveryCallAndPassesTheResultOn) {
  struct Case {
    base::Result<kestrix::ToolResult> answer;
    std::string closing;
  } cases[] = {
      {kestrix::ToolResult{"fine", false, {}, {}}, "done"},
      {kestrix::ToolResult{"refused", true, {}, {}}, "error"},
      {base::Fail(base::Error("boom")), "error"},
  };
  for (const Case& c : cases) {
    kestrix::Tool wrapped = Stepped(FakeTool("act", c.answer));
    EXPECT_EQ(wrapped.Name, "act");
    EXPECT_EQ(wrapped.Description, "d");
    ASSERT_TRUE(wrapped.Hints.has_value());
    EXPECT_TRUE(wrapped.Hints->ReadOnly);

    Events events;
    base::Context ctx = WithSteps(base::Context::Background(), events.emit());
    kestrix::ToolContext tc;
    tc.Ctx = ctx;
    base::Result<kestrix::ToolResult> got =
        wrapped.Execute({{"action", "mute"}, {"value", "on"}}, &tc);
    ASSERT_EQ(got.has_value(), c.answer.has_value());
    if (got) {
      EXPECT_EQ(got->Output, c.answer->Output);
    } else {
      EXPECT_EQ(got.error().message(), "boom");
    }

    std::vector<core::Event> evs = events.all();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(core::Marshal(evs[0]),
              R"({"type":"tool","title":"act mute on","name":"act","status":"running"})");
    EXPECT_EQ(
        core::Marshal(evs[1]),
        R"({"type":"tool","title":"act mute on","name":"act","status":")" + c.closing + R"("})");
  }
}

TEST(StepsTest, NoEmitterNoEvents) {
  kestrix::Tool wrapped = Stepped(FakeTool("machine", kestrix::ToolResult{"x", false, {}, {}}));
  kestrix::ToolContext no_values;
  no_values.Ctx = base::Context::Background();
  EXPECT_EQ(wrapped.Execute(Json::object(), &no_values)->Output, "x");
  EXPECT_EQ(wrapped.Execute(Json::object(), nullptr)->Output, "x");
  kestrix::ToolContext no_ctx;
  EXPECT_EQ(wrapped.Execute(Json::object(), &no_ctx)->Output, "x");
  EXPECT_FALSE(stepEmit(nullptr));
  base::Context bg = base::Context::Background();
  EXPECT_FALSE(stepEmit(&bg));
}

TEST(StepsTest, AGateDecidesAfterTheRunningEventWhetherTheCallIsMade) {
  for (bool allow : {true, false}) {
    int calls = 0;
    kestrix::Tool tool = FakeTool("send_mail", kestrix::ToolResult{"sent", false, {}, {}});
    auto inner = tool.Execute;
    tool.Execute = [&calls, inner](const Json& a, const kestrix::ToolContext* tc) {
      ++calls;
      return inner(a, tc);
    };
    kestrix::Tool wrapped = Stepped(tool);
    Events events;
    std::vector<std::string> asked;
    base::Context ctx = WithStepGate(WithSteps(base::Context::Background(), events.emit()),
                                     [&](const std::string& name) {
                                       // The running event has gone out before the gate is asked.
                                       EXPECT_EQ(events.all().size(), 1u);
                                       asked.push_back(name);
                                       return allow;
                                     });
    kestrix::ToolContext tc;
    tc.Ctx = ctx;
    base::Result<kestrix::ToolResult> got = wrapped.Execute(Json::object(), &tc);
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(asked, ElementsAre("send_mail"));
    EXPECT_EQ(calls, allow ? 1 : 0);
    EXPECT_EQ(got->IsError, !allow);
    EXPECT_EQ(got->Output, allow ? "sent" : "send_mail was not approved, so it did not run");
    EXPECT_EQ(events.all().size(), allow ? 2u : 1u);
  }
}

TEST(StepsTest, OnlyAnExactAllowIsConsent) {
  struct Case {
    base::Result<std::string> answer;
    bool want;
  } cases[] = {
      {std::string("Allow"), true},         {std::string("allow"), false},
      {std::string("Deny"), false},         {std::string(""), false},
      {base::Fail(base::kCanceled), false},
  };
  for (const Case& c : cases) {
    ScriptedApprover approver(c.answer);
    base::Context ctx = WithApprover(base::Context::Background(), approver.fn());
    EXPECT_EQ(Approve(&ctx, "Stop process 1?"), c.want);
    EXPECT_THAT(approver.asked, ElementsAre("Stop process 1?"));
    EXPECT_THAT(approver.options, ElementsAre(ElementsAre("Allow", "Deny")));
  }
  base::Context bg = base::Context::Background();
  EXPECT_FALSE(Approve(&bg, "x"));      // no approver
  EXPECT_FALSE(Approve(nullptr, "x"));  // no context
  base::Context empty = WithApprover(bg, nullptr);
  EXPECT_FALSE(Approve(&empty, "x"));
}

TEST(StepsTest, Clip) {
  std::string ascii(8000, 'a');
  EXPECT_EQ(clip(ascii), ascii);
  EXPECT_EQ(clip(ascii + "b"), ascii + "\n\u2026(truncated)");
  std::string wide;
  for (int i = 0; i < 8000; i++) wide += "\u00E9";  // 16000 bytes, 8000 characters
  EXPECT_EQ(clip(wide), wide);
  EXPECT_EQ(clip(wide + "\u00E9"), wide + "\n\u2026(truncated)");
  EXPECT_EQ(clip(""), "");
}

TEST(StepsTest, StoreApproverFollowsTheAskFirstFlag) {
  auto store = approvals::New();
  Events events;
  bool ask_first = false;
  Approver approve = StoreApprover(
      base::Context::Background(), store, [&] { return ask_first; }, events.emit());
  // Flag clear: allowed at once, nobody asked.
  EXPECT_EQ(approve(base::Context::Background(), "zuk x", {"Allow", "Deny"}).value_or("?"),
            "Allow");
  EXPECT_TRUE(events.all().empty());

  // Flag set, no store: refused with the cancellation error.
  Approver no_store = StoreApprover(
      base::Context::Background(), nullptr, [] { return true; }, events.emit());
  base::Result<std::string> r = no_store(base::Context::Background(), "zuk x", {"Allow", "Deny"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));

  // Flag set (read at the call): the store asks through the question's emit.
  ask_first = true;
  std::jthread answer([&] {
    core::Event ev = events.Next();
    EXPECT_EQ(ev.Type, "approval");
    EXPECT_EQ(ev.Action, "zuk y");
    EXPECT_THAT(ev.Options, ElementsAre("Allow", "Deny"));
    EXPECT_TRUE(store->Resolve(ev.ID, "Deny", "test").has_value());
  });
  EXPECT_EQ(approve(base::Context::Background(), "zuk y", {"Allow", "Deny"}).value_or("?"), "Deny");
}

// ---------------------------------------------------------------------------------------------
// act

TEST_F(ToolsTest, ActArgvTable) {
  struct Case {
    std::string action, value;
    Argv want;  // empty: refused
    std::string refusal;
  } cases[] = {
      {"set_volume", " 30 ", {"audio", "volume", "30"}, ""},
      {"set_volume", "+10", {"audio", "volume", "+10"}, ""},
      {"set_volume", "-5", {"audio", "volume", "-5"}, ""},
      {"set_volume", "150", {"audio", "volume", "150"}, ""},
      {"set_volume", "1000", {}, "set_volume takes 0-100, +n or -n"},
      {"set_volume", "\u0663\u0660", {}, "set_volume takes 0-100, +n or -n"},
      {"brightness", "75", {"display", "brightness", "75"}, ""},
      {"brightness", "x", {}, "brightness takes 0-100, +n or -n"},
      {"mute", "on", {"audio", "mute", "on"}, ""},
      {"mute", "ON", {}, "mute takes on, off or toggle"},
      {"dark_mode", "toggle", {"appearance", "dark", "toggle"}, ""},
      {"dark_mode", "auto", {}, "dark_mode takes on, off or toggle"},
      {"media", "next", {"media", "next"}, ""},
      {"media", "stop", {}, "media takes play, pause, toggle, next or prev"},
      {"notify", std::string(200, 'n'), {"notify", "Ruvo", std::string(200, 'n')}, ""},
      {"notify", std::string(201, 'n'), {}, "notify takes a short text"},
      {"notify", "-rf", {}, "notify takes a short text"},
      {"notify", "   ", {}, "notify takes a short text"},
      {"bubble", "", {}, "bubble takes a short text"},
      {"launch_app", "Safari", {"launch", "Safari"}, ""},
      {"launch_app", "Microsoft Word", {"launch", "Microsoft Word"}, ""},
      {"launch_app", "Café (beta)", {"launch", "Café (beta)"}, ""},
      {"launch_app", "-a", {}, "launch_app takes an application name"},
      {"launch_app", "../Safari", {}, "launch_app takes an application name"},
      {"launch_app", std::string(65, 'a'), {}, "launch_app takes an application name"},
      {"launch_app", Repeat("\u00e9", 64), {"launch", Repeat("\u00e9", 64)}, ""},
      {"launch_app", Repeat("\u00e9", 65), {}, "launch_app takes an application name"},
      {"launch_app", "a;b", {}, "launch_app takes an application name"},
      {"kill_process", "123", {"process", "kill", "123"}, ""},
      {"kill_process", "Safari", {"process", "kill", "Safari"}, ""},
      {"kill_process", "-9", {}, "kill_process takes a pid or a process name"},
      {"kill_process", "12345678", {"process", "kill", "12345678"}, ""},  // a name of digits
      {"play", "x", {}, "unknown action \"play\""},
      {"", "x", {}, "unknown action \"\""},
      {"Mute", "on", {}, "unknown action \"Mute\""},
      {"x\"y\n", "on", {}, "unknown action \"x\\\"y\\n\""},
  };
  for (const Case& c : cases) {
    base::Result<Argv> got = actArgv(c.action, c.value);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.action << " " << c.value;
      EXPECT_EQ(got.error().message(), c.refusal) << c.action << " " << c.value;
    } else {
      ASSERT_TRUE(got.has_value()) << c.action << " " << c.value << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// No library writes lines of its own on the service's standard error: the patterns of the act
// tool fit their matcher's memory, for names in any script and of any length.
TEST_F(ToolsTest, ActPatternsWriteNothingToStandardError) {
  base::TempDir dir;
  const std::string path = dir.Join("stderr");
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  for (const std::string& v :
       {std::string("Calculator"), std::string("Visual Studio Code"), Repeat("\u6771\u4eac", 32),
        Repeat("\u00e9", 64), Repeat("a\u0301", 40), std::string(5000, 'x'), std::string("1234")}) {
    for (const char* action : {"launch_app", "kill_process", "set_volume"}) {
      (void)actArgv(action, v);
    }
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(base::ReadFile(path).value_or("?"), "");
}

TEST_F(ToolsTest, OpenURLTakesWebAddressesOnlyAndWritesThemOutAgain) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"https://example.com", "https://example.com"},
      {" https://example.com/a?q=1#top ", "https://example.com/a?q=1#top"},
      {"HTTPS://Example.com/Path", "https://Example.com/Path"},
      {"https://www.google.com/search?q=rust+lang", "https://www.google.com/search?q=rust+lang"},
      {"http://example.com/a b", "http://example.com/a%20b"},
      {"http://example.com/caf\u00E9", "http://example.com/caf%C3%A9"},
      {"http://example.com/a%2Fb", "http://example.com/a%2Fb"},
      {"http://user:pw@example.com:8080/x", "http://user:pw@example.com:8080/x"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://example.com/?", "http://example.com/?"},
      {"ftp://example.com/file", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"https:example.com", ""},
      {"example.com", ""},
      {"javascript:alert(1)", ""},
      {"http://exa mple.com/", ""},
      {"http://example.com/%zz", ""},
      {"http://example.com:80a/", ""},
      {"http://example.com/\x01", ""},
      {"-https://example.com", ""},
  };
  for (const Case& c : cases) {
    base::Result<Argv> got = actArgv("open_url", c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), "open_url takes an http(s) URL");
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_THAT(*got, ElementsAre("open", c.want));
    }
  }
}

TEST_F(ToolsTest, OpenFileOpensDocumentsAndFoldersButNoPrograms) {
  ASSERT_TRUE(base::WriteFile(tmp_.Join("report.pdf"), "%PDF").has_value());
  ASSERT_TRUE(base::WriteFile(tmp_.Join("run"), "#!/bin/sh\n", 0755).has_value());
  ASSERT_TRUE(base::WriteFile(tmp_.Join("setup.SH"), "echo\n").has_value());
  ASSERT_TRUE(base::WriteFile(tmp_.Join("noext"), "x").has_value());
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("Thing.app")).has_value());
  const std::string no_doc = "open_file: no such document (programs are not opened)";
  struct Case {
    std::string path;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {tmp_.Join("report.pdf"), ""},
      {"  " + tmp_.Join("report.pdf") + " ", ""},
      {tmp_.Join("noext"), ""},
      {tmp_.Join("Thing.app"), ""},
      {"report.pdf", "open_file takes an absolute path"},
      {tmp_.Join("x/../report.pdf"), "open_file takes an absolute path"},
      {tmp_.Join("missing.pdf"), no_doc},
      {tmp_.Join("run"), no_doc},
      {tmp_.Join("setup.SH"), no_doc},
  };
  for (const Case& c : cases) {
    base::Result<Argv> got = actArgv("open_file", c.path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_THAT(*got, ElementsAre("open", std::string(base::TrimSpace(c.path))));
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), c.refusal) << c.path;
    }
  }
}

TEST_F(ToolsTest, ActToolRecord) {
  kestrix::Tool act = ActTool(kFakeJux);
  EXPECT_EQ(act.Name, "act");
  EXPECT_EQ(act.Source, "native");
  ASSERT_TRUE(act.Hints.has_value());
  EXPECT_FALSE(act.Hints->ReadOnly || act.Hints->Destructive || act.Hints->OpenWorld);
  EXPECT_FALSE(act.ConcurrencySafe);
  std::vector<std::string> lines = base::Split(act.Description, "\n");
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "Do something on this computer the user asked for. Actions:");
  EXPECT_EQ(lines[12],
            "- kill_process: stop a process (value: pid or exact name); the person is asked first");
  EXPECT_EQ(lines[13], "Only do what the user asked. Say what you did in one short sentence.");
  EXPECT_EQ(
      act.InputSchema.dump(),
      R"({"type":"object","properties":{"action":{"type":"string","enum":["play","open_url",)"
      R"("launch_app","set_volume","mute","dark_mode","brightness","media","notify","bubble",)"
      R"("open_file","kill_process"]},"value":{"type":"string"}},"required":["action","value"]})");
}

TEST_F(ToolsTest, ActRunsJuxWithTheActionsArguments) {
  kestrix::Tool act = ActTool(kFakeJux);

  kestrix::ToolResult r = Call(act, {{"action", "set_volume"}, {"value", " 30 "}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "done: jux audio volume 30");  // jux printed nothing

  Reply("jux", "out", "  muted\n", "audio");
  r = Call(act, {{"action", "mute"}, {"value", "on"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "muted");

  EXPECT_THAT(Runs("jux"), ElementsAre(Argv{"audio", "volume", "30"}, Argv{"audio", "mute", "on"}));
  EXPECT_EQ(Stdin("jux", 1), "");  // no standard input
}

TEST_F(ToolsTest, ActRefusalsRunNothing) {
  kestrix::Tool act = ActTool(kFakeJux);
  kestrix::ToolResult r = Call(act, {{"value", "x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "unknown action \"\"");
  r = Call(act, {{"action", "bubble"}, {"value", "-x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "bubble takes a short text");
  r = Call(act, {{"action", 7}, {"value", true}});
  EXPECT_EQ(r.Output, "unknown action \"\"");
  EXPECT_TRUE(Runs("jux").empty());  // not even the display query for the bubble
}

TEST_F(ToolsTest, BubbleGoesToTheActiveDisplay) {
  kestrix::Tool act = ActTool(kFakeJux);
  Reply("jux", "out", " 2\n", "display");
  kestrix::ToolResult r = Call(act, {{"action", "bubble"}, {"value", "Hello"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  Argv draw = {"draw",          "text",         "Hello",    "--position=center", "--size=XL",
               "--weight=bold", "--duration=5", "--detach", "--monitor=2"};
  EXPECT_THAT(Runs("jux"), ElementsAre(Argv{"display", "active"}, draw));
  EXPECT_EQ(r.Output, "done: jux " + base::Join(draw, " "));

  // A display query that fails or answers something else leaves the monitor out.
  for (std::string answer : {"main", "-1"}) {
    Reply("jux", "out", answer, "display");
    Call(act, {{"action", "bubble"}, {"value", "Hi"}});
    EXPECT_EQ(Runs("jux").back().back(), "--detach");
  }
  Reply("jux", "exit", "1", "display");
  Reply("jux", "out", "3", "display");
  Call(act, {{"action", "bubble"}, {"value", "Hi"}});
  EXPECT_EQ(Runs("jux").back().back(), "--detach");
}

TEST_F(ToolsTest, KillProcessAsksFirst) {
  kestrix::Tool act = ActTool(kFakeJux);

  // Allowed: asked with the trimmed value, then run.
  ScriptedApprover yes;
  base::Context allow = WithApprover(base::Context::Background(), yes.fn());
  kestrix::ToolResult r = Call(act, {{"action", "kill_process"}, {"value", "Safari"}}, &allow);
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_THAT(yes.asked, ElementsAre("Stop process Safari?"));
  EXPECT_THAT(Runs("jux"), ElementsAre(Argv{"process", "kill", "Safari"}));

  // A flag is only refused after consent.
  r = Call(act, {{"action", "kill_process"}, {"value", "-9"}}, &allow);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "kill_process takes a pid or a process name");
  EXPECT_THAT(yes.asked, ElementsAre("Stop process Safari?", "Stop process -9?"));

  // Denied: the answer quotes the value as received, and nothing runs.
  ScriptedApprover no(std::string("Deny"));
  base::Context deny = WithApprover(base::Context::Background(), no.fn());
  r = Call(act, {{"action", "kill_process"}, {"value", " 123"}}, &deny);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "the person did not allow stopping  123");
  EXPECT_THAT(no.asked, ElementsAre("Stop process 123?"));

  // No approver, no context, no tool context: refused without asking anybody.
  base::Context bg = base::Context::Background();
  EXPECT_EQ(Call(act, {{"action", "kill_process"}, {"value", "1"}}, &bg).Output,
            "the person did not allow stopping 1");
  EXPECT_EQ(Call(act, {{"action", "kill_process"}, {"value", "1"}}, nullptr).Output,
            "the person did not allow stopping 1");
  EXPECT_EQ(Runs("jux").size(), 1u);
}

TEST_F(ToolsTest, PlayGoesToThePlayer) {
  std::vector<std::string> played;
  kestrix::Tool act = ActTool(kFakeJux, [&](const base::Context&,
                                            const std::string& text) -> base::Result<std::string> {
    played.push_back(text);
    if (text == "fail") return base::Fail(base::Error("exit status 1"));
    return "\u25B6 Playing " + text;
  });
  kestrix::ToolResult r = Call(act, {{"action", "play"}, {"value", " jailer 2 song"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "\u25B6 Playing  jailer 2 song");
  r = Call(act, {{"action", "play"}, {"value", "fail"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "exit status 1");
  Call(act, {{"action", "play"}});
  EXPECT_THAT(played, ElementsAre(" jailer 2 song", "fail", ""));  // as received, even empty
  EXPECT_TRUE(Runs("jux").empty());
}

TEST_F(ToolsTest, PlayOpensTheVideoSite) {
  // The quick commands' player over xdg-open (testdata, PATH); the video site stands at a
  // loopback port where nothing listens, so the lookup finds nothing and the results page opens.
  ScopedEnv site("RUVO_VIDEO_SITE", "http://127.0.0.1:1");
  kestrix::Tool act = ActTool(kFakeJux);
  kestrix::ToolResult r = Call(act, {{"action", "play"}, {"value", "  jailer 2 song & more "}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "\u25B6 Playing jailer 2 song & more");
  EXPECT_THAT(Runs("xdg-open"),
              ElementsAre(Argv{"http://127.0.0.1:1/results?search_query=jailer+2+song+%26+more"}));

  Reply("xdg-open", "exit", "3");
  Reply("xdg-open", "err", "no method available\n");
  r = Call(act, {{"action", "play"}, {"value", "x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "xdg-open: exit status 3: no method available");

  ScopedEnv no_path("PATH", tmp_.path());
  r = Call(act, {{"action", "play"}, {"value", "x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "exec: \"xdg-open\": executable file not found in $PATH");
}

// ---------------------------------------------------------------------------------------------
// machine

TEST_F(ToolsTest, MachineToolRecord) {
  kestrix::Tool m = JUXTool(kFakeJux);
  EXPECT_EQ(m.Name, "machine");
  EXPECT_EQ(m.Source, "native");
  ASSERT_TRUE(m.Hints.has_value());
  EXPECT_TRUE(m.Hints->ReadOnly);
  EXPECT_FALSE(m.Hints->Destructive || m.Hints->OpenWorld);

  std::vector<std::string> lines = base::Split(m.Description, "\n");
  ASSERT_EQ(lines.size(), 42u);  // heading, 40 commands, nothing after the last newline
  EXPECT_EQ(lines[0],
            "Read the state of this computer through jux (read-only; it cannot change anything). "
            "Commands:");
  EXPECT_EQ(lines[1], "- battery status: battery charge and whether it is charging");
  EXPECT_EQ(lines[12],
            "- downloads newest: the 20 newest files in ~/Downloads with dates (arg: optional "
            "extension like pdf) (arg: ?)");
  EXPECT_EQ(lines[31],
            "- window text: all the text of one window (accessibility, OCR fallback) (arg: window "
            "id from window list)");
  EXPECT_EQ(lines[40], "- version: jux version");
  EXPECT_EQ(lines[41], "");

  const Json& routes = m.InputSchema["properties"]["command"]["enum"];
  ASSERT_EQ(routes.size(), 40u);
  EXPECT_TRUE(std::is_sorted(routes.begin(), routes.end()));
  EXPECT_EQ(routes.front(), "app list");
  EXPECT_EQ(m.InputSchema["required"], Json::array({"command"}));
  EXPECT_EQ(m.InputSchema["properties"]["arg"]["description"],
            "the one argument, only for commands that take one");
}

TEST_F(ToolsTest, JuxArgvTable) {
  struct Case {
    std::string command, arg;
    Argv want;  // empty: refused
    std::string refusal;
  } cases[] = {
      {"battery status", "", {"battery", "status"}, ""},
      {"battery status", "   ", {"battery", "status"}, ""},
      {"battery status", "x", {}, "battery status takes no argument"},
      {"app list", "", {"app", "list", "--running"}, ""},
      {"process list", "", {"process", "list", "--sort=cpu", "--top=15"}, ""},
      {"network vpn status", "", {"network", "vpn", "status"}, ""},
      {"window text", "42", {"window", "text", "--id=42", "--plain", "--max-chars=6000"}, ""},
      {"window text", "", {}, "window text needs an argument: window id from window list"},
      {"tab read", " 7 ", {"tab", "read", "--id=7", "--md"}, ""},
      {"file search", "report", {"file", "search", "report"}, ""},
      {"file search", "-name", {}, "argument may not be a flag"},
      {"process find", "my app", {"process", "find", "my app"}, ""},
      {"Battery Status",
       "",
       {},
       "unknown command \"Battery Status\"; use one of the listed "
       "read-only commands"},
      {"battery status ",
       "",
       {},
       "unknown command \"battery status \"; use one of the listed "
       "read-only commands"},
      {"", "", {}, "unknown command \"\"; use one of the listed read-only commands"},
  };
  for (const Case& c : cases) {
    base::Result<Argv> got = juxArgv(c.command, c.arg);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.command;
      EXPECT_EQ(got.error().message(), c.refusal);
    } else {
      ASSERT_TRUE(got.has_value()) << c.command << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ToolsTest, MachineRunsJuxAndPassesItsAnswerOn) {
  kestrix::Tool m = JUXTool(kFakeJux);
  Reply("jux", "out", "\n  82% charging  \n", "battery");
  kestrix::ToolResult r = Call(m, {{"command", "battery status"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "82% charging");

  // A long answer is clipped.
  Reply("jux", "out", std::string(9000, 'x'), "system");
  r = Call(m, {{"command", "system info"}});
  EXPECT_EQ(r.Output, std::string(8000, 'x') + "\n\u2026(truncated)");

  // A failure names the command line and carries jux's error output, not its standard output.
  Reply("jux", "exit", "1", "window");
  Reply("jux", "err", "no such window\n", "window");
  Reply("jux", "out", "partial", "window");
  r = Call(m, {{"command", "window text"}, {"arg", "42"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "jux window text --id=42 --plain --max-chars=6000 failed: no such window");

  // Without error output the run's own error text stands in.
  Reply("jux", "exit", "4", "tab");
  r = Call(m, {{"command", "tab list"}});
  EXPECT_EQ(r.Output, "jux tab list failed: exit status 4");

  r = Call(m, {{"command", "battery status"}, {"arg", "now"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "battery status takes no argument");

  EXPECT_THAT(Runs("jux"),
              ElementsAre(Argv{"battery", "status"}, Argv{"system", "info"},
                          Argv{"window", "text", "--id=42", "--plain", "--max-chars=6000"},
                          Argv{"tab", "list"}));
}

TEST_F(ToolsTest, JuxIsFoundThroughTheLocatorWhenNoPathIsGiven) {
  ScopedEnv jux("RUVO_JUX", kFakeJux);
  kestrix::Tool m = JUXTool("");
  EXPECT_FALSE(Call(m, {{"command", "version"}}).IsError);
  EXPECT_THAT(Runs("jux"), ElementsAre(Argv{"version"}));

  kestrix::Tool missing = JUXTool(tmp_.Join("no-jux"));
  kestrix::ToolResult r = Call(missing, {{"command", "version"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, HasSubstr("jux version failed: "));
  EXPECT_THAT(r.Output, HasSubstr("no such file or directory"));
}

TEST_F(ToolsTest, ARunIsKilledAtItsTimeLimit) {
  // The fake sleeps in a child of its own: the kill must reach the whole group, or the run would
  // wait for the sleep to end.
  Reply("jux", "sleep", "60");
  kestrix::ToolResult r = runJUX(kFakeJux, {"system", "load"}, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "jux system load failed: signal: killed");

  Reply("zuk", "sleep", "60");
  r = runZuk("zuk", {"find", "x"}, "", std::chrono::milliseconds(300));
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "zuk find x failed: signal: killed");

  EXPECT_EQ(kJUXLimit, std::chrono::seconds(10));
  EXPECT_EQ(kZukLimit, std::chrono::seconds(60));
}

// A jux that floods its output is ended once it passes the limit, well before its time limit,
// and the run says so rather than passing on what it printed.
TEST_F(ToolsTest, AFloodingJuxIsEndedAtTheOutputLimit) {
  struct Case {
    std::string bin;
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {"yes", {"system", "load"}, "jux system load failed: standard output exceeds 4 MiB"},
      {"sh",
       {"-c", "echo noise >&2; exec yes"},
       "jux -c echo noise >&2; exec yes failed: standard output exceeds 4 MiB"},
  };
  for (const Case& c : cases) {
    kestrix::ToolResult r = runJUX(c.bin, c.argv, std::chrono::hours(1));
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, c.want);
  }
}

// A zuk that floods either stream is ended once it passes the limit, and the run says so.
TEST_F(ToolsTest, AFloodingZukIsEndedAtTheOutputLimit) {
  struct Case {
    std::string bin;
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {"yes", {"find", "x"}, "zuk find x failed: standard output exceeds 4 MiB"},
      {"sh", {"-c", "echo partial; yes >&2"}, "zuk -c echo partial; yes >&2 failed: standard error exceeds 4 MiB"},
  };
  for (const Case& c : cases) {
    kestrix::ToolResult r = runZuk(c.bin, c.argv, "");
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, c.want);
  }
}

TEST_F(ToolsTest, TheQuestionsEndDoesNotStopARun) {
  // The run has a deadline of its own: an abandoned question still gets jux's answer.
  Reply("jux", "out", "up 3 days");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  kestrix::ToolResult r = Call(JUXTool(kFakeJux), {{"command", "system uptime"}}, &ctx);
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "up 3 days");
}

void Touch(const std::string& path, int64_t size, int64_t unix_seconds) {
  ASSERT_TRUE(base::WriteFile(path, std::string(size, 'x')).has_value());
  timeval times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST_F(ToolsTest, NewestDownloads) {
  ScopedEnv home("HOME", tmp_.path());
  const std::string dl = tmp_.Join("Downloads");
  EXPECT_EQ(newestDownloads(""), "open " + dl + ": no such file or directory");

  ASSERT_TRUE(base::MkdirAll(dl).has_value());
  EXPECT_EQ(newestDownloads(""), "no matching files in " + dl);

  const int64_t t0 = 1709647629;  // 2024-03-05 14:07:09 UTC
  Touch(dl + "/report.PDF", 3000, t0 + 60);
  Touch(dl + "/notes.pdf", 100, t0);
  Touch(dl + "/photo.jpg", 2048 * 1024, t0 + 120);
  Touch(dl + "/.hidden.pdf", 10, t0 + 500);
  Touch(dl + "/pdf", 10, t0 + 400);  // no extension
  ASSERT_TRUE(base::MkdirAll(dl + "/folder.pdf").has_value());

  EXPECT_EQ(newestDownloads(""), "2024-03-05 14:13         0KB  " + dl + "/pdf\n" +
                                     "2024-03-05 14:09      2048KB  " + dl + "/photo.jpg\n" +
                                     "2024-03-05 14:08         2KB  " + dl + "/report.PDF\n" +
                                     "2024-03-05 14:07         0KB  " + dl + "/notes.pdf\n");
  for (std::string filter : {"PDF", ".pdf", " pdf "}) {
    EXPECT_EQ(newestDownloads(filter), "2024-03-05 14:08         2KB  " + dl + "/report.PDF\n" +
                                           "2024-03-05 14:07         0KB  " + dl + "/notes.pdf\n")
        << filter;
  }
  EXPECT_EQ(newestDownloads("zip"), "no matching files in " + dl);

  for (int i = 0; i < 25; i++) Touch(dl + "/f" + std::to_string(i) + ".txt", 1, t0 + 1000 + i);
  std::string all = newestDownloads("txt");
  EXPECT_EQ(base::Split(all, "\n").size(), 21u);  // 20 lines
  EXPECT_THAT(all, ::testing::StartsWith("2024-03-05 14:24         0KB  " + dl + "/f24.txt\n"));

  // Through the tool: never flagged as an error, and jux is not run.
  kestrix::ToolResult r =
      Call(JUXTool(kFakeJux), {{"command", "downloads newest"}, {"arg", "zip"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "no matching files in " + dl);
  EXPECT_TRUE(Runs("jux").empty());
}

// ---------------------------------------------------------------------------------------------
// zuk

TEST(ZukTest, ReadOnlyTable) {
  struct Case {
    Argv args;
    bool reads;
  } cases[] = {
      {{"find", "invoice"}, true},
      {{"doctor"}, true},
      {{"version"}, true},
      {{"accounts"}, true},
      {{"contacts"}, true},
      {{"contacts", "list"}, true},
      {{"contacts", "refresh"}, false},
      {{"call", "google:work", "get", "https://x"}, true},
      {{"call", "google:work", "GET"}, true},
      {{"call", "google:work", "POST", "https://x"}, false},
      {{"call", "google:work"}, false},
      {{"calendar", "google:work", "create"}, false},
      {{"mail", "send"}, false},
      {{"with", "whatsapp:biz", "--", "mirto", "chats", "list"}, true},
      {{"with", "whatsapp:biz", "--", "mirto", "send"}, false},
      {{"with", "github:me", "--", "gh", "pr", "list"}, true},
      {{"with", "github:me", "--", "gh", "api", "repos/a/b", "-q", ".name"}, true},
      {{"with", "github:me", "--", "gh", "issue", "list", "--state=open"}, true},
      {{"with", "github:me", "--", "gh", "api", "-XPOST", "repos"}, false},
      {{"with", "github:me", "--", "gh", "api", "--method", "POST", "repos"}, false},
      {{"with", "github:me", "--", "gh", "pr", "merge", "1"}, false},
      // Attached and "=" forms of the write flags.
      {{"with", "github:me", "--", "gh", "api", "--method=PATCH", "repos"}, false},
      {{"with", "github:me", "--", "gh", "api", "repos", "--field=title=x"}, false},
      {{"with", "github:me", "--", "gh", "api", "repos", "--raw-field=body=x"}, false},
      {{"with", "github:me", "--", "gh", "api", "graphql", "--input=q.json"}, false},
      {{"with", "github:me", "--", "gh", "api", "repos", "-ftitle=x"}, false},
      {{"with", "github:me", "--", "gh", "api", "repos", "-Flabels[]=bug"}, false},
      {{"with", "github:me", "--", "gh", "api", "-iXPOST", "repos"}, false},
      {{"with", "github:me", "--", "gh", "api", "repos", "-f", "title=x"}, false},
      {{"with", "github:me", "--", "gh", "api", "graphql", "--input", "q.json"}, false},
      // gh's field flags mean something else to other programs; a method still writes.
      {{"with", "whatsapp:biz", "--", "mirto", "chats", "list", "-fjson"}, true},
      {{"with", "whatsapp:biz", "--", "mirto", "chats", "list", "-f", "json"}, true},
      {{"with", "whatsapp:biz", "--", "mirto", "chats", "list", "--field=name"}, true},
      {{"with", "whatsapp:biz", "--", "mirto", "chats", "list", "--input", "x"}, true},
      {{"with", "whatsapp:biz", "--", "mirto", "api", "-XPOST"}, false},
      {{"with", "whatsapp:biz", "--", "mirto", "chats", "--method=DELETE"}, false},
      {{"with", "whatsapp:biz", "--", "mirto", "chats", "send", "-fjson"}, false},
      // A wrapped program other than gh or mirto.
      {{"with", "github:me", "--", "sh", "-c", "echo"}, false},
      {{"with", "github:me", "--", "curl", "https://api.github.com"}, false},
      {{"with", "github:me"}, false},
      {{"with", "github:me", "gh", "pr", "list"}, true},
      {{"with", "github:me", "--"}, false},
      {{"login"}, false},
      {{""}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zukReadOnly(c.args), c.reads) << base::Join(c.args, " ");
  }
}

TEST(ZukTest, Titles) {
  struct Case {
    Argv args;
    std::string want;
  } cases[] = {
      {{}, "zuk"},
      {{"find", "invoice"}, "Search mail, WhatsApp and GitHub"},
      {{"call", "google:work", "GET", "https://gmail.googleapis.com/gmail/v1/users/me/messages"},
       "Gmail \u00B7 work"},
      {{"call", "google:Work", "POST", "https://gmail.googleapis.com/gmail/v1/x"},
       "Gmail \u00B7 Work \u00B7 change"},
      {{"with", "whatsapp:biz", "--", "mirto", "chats", "list"}, "WhatsApp \u00B7 biz"},
      {{"with", "whatsapp:biz", "--", "mirto", "send"}, "WhatsApp \u00B7 biz \u00B7 send"},
      {{"with", "github:me", "--", "gh", "api", "-XPOST", "repos"}, "GitHub \u00B7 change"},
      {{"with", "github:me", "--", "gh", "pr", "list"}, "GitHub"},
      {{"doctor"}, "zuk doctor"},
      {{"calendar", "google:work", "create"}, "Calendar \u00B7 work \u00B7 add"},
      {{"call", "microsoft:me", "GET", "https://graph.microsoft.com/v1.0/me/messages"},
       "Outlook \u00B7 me"},
      {{"contacts", "refresh"}, "zuk contacts \u00B7 change"},
      {{"call", "a:b:c", "GET", "x"}, "zuk call \u00B7 b:c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZukTitle({{"args", c.args}}), c.want) << base::Join(c.args, " ");
  }
  EXPECT_EQ(ZukTitle({{"args", {1, "find"}}}), "Search mail, WhatsApp and GitHub");  // 1 skipped
  EXPECT_EQ(ZukTitle({{"args", "find"}}), "zuk");
}

TEST(ZukTest, FlagsAndApprovalTail) {
  EXPECT_TRUE(hasFlag({"call", "--body"}, "--body"));
  EXPECT_TRUE(hasFlag({"call", "--body={}"}, "--body"));
  EXPECT_FALSE(hasFlag({"call", "--body-file"}, "--body"));
  EXPECT_FALSE(hasFlag({"call", "--bodyx"}, "--body"));
  EXPECT_EQ(clipShort(""), "");
  EXPECT_EQ(clipShort("{}"), "\n{}");
  std::string body;
  for (int i = 0; i < 400; i++) body += "\u00E9";
  std::string want = "\n";
  for (int i = 0; i < 300; i++) want += "\u00E9";
  EXPECT_EQ(clipShort(body), want + "\u2026");
  EXPECT_EQ(clipShort(std::string(300, 'a')), "\n" + std::string(300, 'a'));
}

TEST_F(ToolsTest, ZukToolRecord) {
  kestrix::Tool z = ZukTool();
  EXPECT_EQ(z.Name, "zuk");
  EXPECT_EQ(z.Source, "native");
  EXPECT_EQ(z.Description,
            "Run the zuk CLI: email and calendar (Google/Microsoft), WhatsApp (mirto) and GitHub "
            "(gh) through the person's stored logins. args is the argv after `zuk`, e.g. "
            "[\"find\",\"invoice\"], [\"call\",\"google:work\",\"GET\",\"https://"
            "gmail.googleapis.com/gmail/v1/users/me/messages?q=is:unread\"], "
            "[\"with\",\"whatsapp:biz\",\"--\",\"mirto\",\"chats\",\"list\"], "
            "[\"with\",\"github:me\",\"--\",\"gh\",\"api\",\"...\"]. Read the zuk-skill skill "
            "first for exact recipes. Sends, new events and other changes ask the person first. "
            "No shell: no $VARS, pipes or quotes.");
  EXPECT_EQ(
      z.InputSchema.dump(),
      R"({"type":"object","properties":{"args":{"type":"array","items":{"type":"string"}},)"
      R"j("body":{"type":"string","description":"JSON body for zuk call POST/PATCH (sent on stdin)"}},)j"
      R"("required":["args"]})");
}

TEST_F(ToolsTest, ZukReadsRunAtOnceAndRefusalsRunNothing) {
  kestrix::Tool z = ZukTool();
  ScriptedApprover never;
  base::Context ctx = WithApprover(base::Context::Background(), never.fn());

  Reply("zuk", "out", "\n3 results\n");
  kestrix::ToolResult r = Call(z, {{"args", {"find", "invoice"}}}, &ctx);
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "3 results");
  r = Call(z, {{"args", {"call", "google:work", "get", "https://x"}}, {"body", "{}"}}, &ctx);
  EXPECT_FALSE(r.IsError);
  EXPECT_TRUE(never.asked.empty());

  for (Argv refused : {Argv{"login"}, Argv{"serve"}, Argv{"setup", "x"}}) {
    r = Call(z, {{"args", refused}}, &ctx);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "zuk " + refused[0] + " is not allowed from Ruvo");
  }
  for (Json args : {Json{{"args", {1, 2}}}, Json{{"args", Json::array()}}, Json::object(),
                    Json{{"args", "find x"}}}) {
    r = Call(z, args, &ctx);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "args is empty");
  }
  EXPECT_TRUE(never.asked.empty());
  // A call with a body sends it on standard input and says so, whatever its method.
  EXPECT_THAT(Runs("zuk"),
              ElementsAre(Argv{"find", "invoice"},
                          Argv{"call", "google:work", "get", "https://x", "--body-file", "-",
                               "--content-type", "application/json"}));
  EXPECT_EQ(Stdin("zuk", 1), "");
  EXPECT_EQ(Stdin("zuk", 2), "{}");
}

TEST_F(ToolsTest, ZukWritesAskWithTheCommandLineAndBody) {
  kestrix::Tool z = ZukTool();
  ScriptedApprover yes;
  base::Context ctx = WithApprover(base::Context::Background(), yes.fn());
  const std::string body = R"({"raw":"aGk="})";
  const std::string url = "https://gmail.googleapis.com/gmail/v1/users/me/messages/send";

  kestrix::ToolResult r =
      Call(z, {{"args", {"call", "google:work", "POST", url}}, {"body", body}}, &ctx);
  EXPECT_FALSE(r.IsError) << r.Output;
  r = Call(z, {{"args", {"call", "google:work", "POST", url, "--body={}"}}, {"body", body}}, &ctx);
  EXPECT_FALSE(r.IsError) << r.Output;
  r = Call(z, {{"args", {"call", "google:work"}}}, &ctx);
  EXPECT_FALSE(r.IsError) << r.Output;

  EXPECT_THAT(yes.asked, ElementsAre("zuk call google:work POST " + url + "\n" + body,
                                     "zuk call google:work POST " + url + " --body={}\n" + body,
                                     "zuk call google:work"));
  EXPECT_THAT(Runs("zuk"), ElementsAre(Argv{"call", "google:work", "POST", url, "--body-file", "-",
                                            "--content-type", "application/json"},
                                       Argv{"call", "google:work", "POST", url, "--body={}"},
                                       Argv{"call", "google:work"}));
  EXPECT_EQ(Stdin("zuk", 1), body);
  EXPECT_EQ(Stdin("zuk", 2), body);
  EXPECT_EQ(Stdin("zuk", 3), "");

  // Refused, or no way to ask: nothing runs.
  ScriptedApprover no(std::string("Deny"));
  base::Context deny = WithApprover(base::Context::Background(), no.fn());
  base::Context bg = base::Context::Background();
  for (const base::Context* c : std::vector<const base::Context*>{&deny, &bg, nullptr}) {
    r = Call(z, {{"args", {"with", "whatsapp:biz", "--", "mirto", "send"}}}, c);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "the person did not allow this");
  }
  EXPECT_THAT(no.asked, ElementsAre("zuk with whatsapp:biz -- mirto send"));
  EXPECT_EQ(Runs("zuk").size(), 3u);
}

TEST_F(ToolsTest, ZukFailuresCarryBothOutputs) {
  kestrix::Tool z = ZukTool();
  Reply("zuk", "exit", "2");
  Reply("zuk", "err", "  token expired: run zuk login\n");
  Reply("zuk", "out", "partial list\n");
  kestrix::ToolResult r = Call(z, {{"args", {"find", "x"}}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "zuk find x failed: token expired: run zuk login\npartial list");

  ::unlink(fake_dir_.Join("zuk.err").c_str());
  ::unlink(fake_dir_.Join("zuk.out").c_str());
  r = Call(z, {{"args", {"find", "x"}}});
  EXPECT_EQ(r.Output, "zuk find x failed: exit status 2");

  // The word at the start is "zuk" whatever the program is called.
  r = Call(ZukTool("no-such-zuk"), {{"args", {"doctor"}}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output,
            "zuk doctor failed: exec: \"no-such-zuk\": executable file not found in $PATH");
}

// ---------------------------------------------------------------------------------------------
// Through the step wrapper and a real approvals store, as a question runs them.

class ApprovalFlowTest : public ToolsTest {
 protected:
  // Runs `tool` with `args` on a task of its own, inside a question whose context is `question`.
  std::jthread Start(kestrix::Tool tool, Json args, base::Context question,
                     kestrix::ToolResult* out) {
    base::Context run = WithSteps(question, events_.emit());
    run = WithApprover(run,
                       StoreApprover(
                           question, store_, [this] { return ask_first_.load(); }, events_.emit()));
    return std::jthread([tool = Stepped(std::move(tool)), args, run, out] {
      kestrix::ToolContext tc;
      tc.Ctx = run;
      *out = tool.Execute(args, &tc).value();
    });
  }

  std::shared_ptr<approvals::Store> store_ = approvals::New();
  std::atomic<bool> ask_first_ = true;
  Events events_;
};

TEST_F(ApprovalFlowTest, AnAllowedStepRunsAfterTheApproval) {
  kestrix::ToolResult result;
  Reply("zuk", "out", "sent");
  {
    std::jthread t = Start(ZukTool(), {{"args", {"with", "whatsapp:biz", "--", "mirto", "send"}}},
                           base::Context::Background(), &result);
    EXPECT_EQ(events_.Next().Status, "running");
    core::Event approval = events_.Next();
    ASSERT_EQ(approval.Type, "approval");
    EXPECT_EQ(approval.Action, "zuk with whatsapp:biz -- mirto send");
    EXPECT_THAT(approval.Options, ElementsAre("Allow", "Deny"));
    EXPECT_TRUE(Runs("zuk").empty());  // waiting
    EXPECT_EQ(store_->Resolve(approval.ID, "allow", "mac-ui").error().status(), 400);
    ASSERT_TRUE(store_->Resolve(approval.ID, "Allow", "mac-ui").has_value());
  }
  EXPECT_FALSE(result.IsError);
  EXPECT_EQ(result.Output, "sent");
  EXPECT_THAT(events_.lines(), ElementsAre("tool zuk | WhatsApp \u00B7 biz \u00B7 send | running",
                                           "approval zuk with whatsapp:biz -- mirto send",
                                           "tool zuk | WhatsApp \u00B7 biz \u00B7 send | done"));
  EXPECT_THAT(Runs("zuk"), ElementsAre(Argv{"with", "whatsapp:biz", "--", "mirto", "send"}));
}

TEST_F(ApprovalFlowTest, ADeniedStepNeverRuns) {
  kestrix::ToolResult result;
  {
    std::jthread t = Start(ActTool(kFakeJux), {{"action", "kill_process"}, {"value", "Safari"}},
                           base::Context::Background(), &result);
    events_.Next();
    core::Event approval = events_.Next();
    ASSERT_EQ(approval.Action, "Stop process Safari?");
    ASSERT_TRUE(store_->Resolve(approval.ID, "Deny", "mac-ui").has_value());
  }
  EXPECT_TRUE(result.IsError);
  EXPECT_EQ(result.Output, "the person did not allow stopping Safari");
  EXPECT_THAT(events_.lines(), ElementsAre("tool act | act kill_process Safari | running",
                                           "approval Stop process Safari?",
                                           "tool act | act kill_process Safari | error"));
  EXPECT_TRUE(Runs("jux").empty());
}

TEST_F(ApprovalFlowTest, AnApprovalEndsWithItsQuestion) {
  // The client went away: the question's context ends while the approval waits.
  kestrix::ToolResult result;
  auto [question, cancel] = base::WithCancel(base::Context::Background());
  std::string id;
  {
    std::jthread t =
        Start(ZukTool(), {{"args", {"calendar", "google:work", "create"}}}, question, &result);
    events_.Next();
    id = events_.Next().ID;
    cancel();
  }
  EXPECT_TRUE(result.IsError);
  EXPECT_EQ(result.Output, "the person did not allow this");
  EXPECT_TRUE(base::Is(store_->Resolve(id, "Allow", "mac-ui").error(), approvals::ErrNotFound));
  EXPECT_EQ(events_.all().back().Status, "error");
  EXPECT_TRUE(Runs("zuk").empty());
}

TEST_F(ApprovalFlowTest, WithoutAskFirstNothingIsAsked) {
  ask_first_ = false;
  kestrix::ToolResult result;
  Start(ActTool(kFakeJux), {{"action", "kill_process"}, {"value", "42"}},
        base::Context::Background(), &result)
      .join();
  EXPECT_FALSE(result.IsError) << result.Output;
  EXPECT_THAT(events_.lines(), ElementsAre("tool act | act kill_process 42 | running",
                                           "tool act | act kill_process 42 | done"));
  EXPECT_THAT(Runs("jux"), ElementsAre(Argv{"process", "kill", "42"}));
}

TEST_F(ApprovalFlowTest, ConcurrentApprovalsWaitEachForItsOwnAnswer) {
  kestrix::ToolResult first, second;
  std::jthread a =
      Start(ZukTool(), {{"args", {"with", "github:me", "--", "gh", "pr", "merge", "1"}}},
            base::Context::Background(), &first);
  std::jthread b =
      Start(ZukTool(), {{"args", {"with", "github:me", "--", "gh", "pr", "close", "2"}}},
            base::Context::Background(), &second);
  std::map<std::string, std::string> ids;  // action -> id
  while (ids.size() < 2) {
    core::Event ev = events_.Next();
    if (ev.Type == "approval") ids[ev.Action] = ev.ID;
  }
  ASSERT_TRUE(
      store_->Resolve(ids["zuk with github:me -- gh pr close 2"], "Deny", "cli").has_value());
  b.join();
  EXPECT_EQ(second.Output, "the person did not allow this");
  ASSERT_TRUE(
      store_->Resolve(ids["zuk with github:me -- gh pr merge 1"], "Allow", "cli").has_value());
  a.join();
  EXPECT_FALSE(first.IsError) << first.Output;
  EXPECT_THAT(Runs("zuk"), ElementsAre(Argv{"with", "github:me", "--", "gh", "pr", "merge", "1"}));
}

// ---------------------------------------------------------------------------------------------
// remember

TEST_F(ToolsTest, RememberWritesOneNote) {
  const std::string dir = tmp_.Join("home/notes");
  base::Time at = base::Time::Date(2024, 3, 5, 14, 7, 9, 0);  // UTC, which is local here
  base::Result<std::string> path = Remember(dir, "  My favourite colour is green. \n", at);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, dir + "/20240305-140709-my-favourite-colour-is-green.md");
  EXPECT_EQ(base::ReadFile(*path).value_or(""),
            "# Remembered 2024-03-05\n\nMy favourite colour is green.\n");
  EXPECT_EQ(base::Stat(*path)->Perm(), 0600u);
  EXPECT_EQ(base::Stat(dir)->Perm(), 0700u);
  EXPECT_EQ(base::Stat(tmp_.Join("home"))->Perm(), 0700u);

  // The same text within the same second replaces the note.
  ASSERT_TRUE(Remember(dir, "My favourite colour is green.", at).has_value());
  ASSERT_TRUE(Remember(dir, "Café Ünder", at).has_value());
  ASSERT_TRUE(Remember(dir, "\u65E5\u672C\u8A9E", at).has_value());
  EXPECT_TRUE(base::Exists(dir + "/20240305-140709-caf-nder.md"));
  EXPECT_TRUE(base::Exists(dir + "/20240305-140709-.md"));
  EXPECT_EQ(base::ReadFile(dir + "/20240305-140709-.md").value_or(""),
            "# Remembered 2024-03-05\n\n\u65E5\u672C\u8A9E\n");
}

TEST_F(ToolsTest, RememberSlugsAndLimits) {
  const std::string dir = tmp_.Join("notes");
  base::Time at = base::Time::Date(2024, 12, 31, 23, 59, 58, 0);
  struct Case {
    std::string text;
    std::string slug;
  } cases[] = {
      // Cut at 40, then the "-" left at the cut goes: 39 characters.
      {"abcdefghij abcdefghij abcdefghij abcdefg xyz", "abcdefghij-abcdefghij-abcdefghij-abcdefg"},
      {"abcdefghij abcdefghij abcdefghij abcdefgh xyz", "abcdefghij-abcdefghij-abcdefghij-abcdefg"},
      {"abcdefghij abcdefghij abcdefghij abcdef xyz", "abcdefghij-abcdefghij-abcdefghij-abcdef"},
      {"--Hello,   World!--", "hello-world"},
      {"\u0130stanbul \u212Aelvin", "istanbul-kelvin"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> path = Remember(dir, c.text, at);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, dir + "/20241231-235958-" + c.slug + ".md") << c.text;
  }
  EXPECT_EQ(std::string("abcdefghij-abcdefghij-abcdefghij-abcdef").size(), 39u);

  std::string max(2000, 'a');
  EXPECT_TRUE(Remember(tmp_.Join("a"), max, at).has_value());
  for (std::string bad : {max + "a", std::string(""), std::string(" \n\t ")}) {
    base::Result<std::string> r = Remember(tmp_.Join("b"), bad, at);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "remember takes a short text");
  }
  EXPECT_FALSE(base::Exists(tmp_.Join("b")));  // nothing created for a refused text

  ASSERT_TRUE(base::WriteFile(tmp_.Join("file"), "x").has_value());
  base::Result<std::string> r = Remember(tmp_.Join("file/notes"), "x", at);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("not a directory"));
}

TEST_F(ToolsTest, RememberedNotesAreWhereTheRecallSearches) {
  ScopedEnv home("RUVO_HOME", tmp_.Join("data"));
  EXPECT_EQ(NotesDir(), tmp_.Join("data") + "/notes");

  kestrix::Tool tool = RememberTool();
  EXPECT_EQ(tool.Name, "remember");
  EXPECT_EQ(tool.Description,
            "Save something the person wants Ruvo to remember (a preference, a fact about them, a "
            "favourite). It is used in every later answer. value: one or two clear sentences, "
            "e.g. \"My favourite song is Mayanginen Solla Thayanginen.\"");
  EXPECT_EQ(tool.InputSchema.dump(),
            R"({"type":"object","properties":{"value":{"type":"string"}},"required":["value"]})");

  kestrix::ToolResult r = Call(tool, {{"value", "My favourite colour is green."}}, nullptr);
  ASSERT_FALSE(r.IsError) << r.Output;
  ASSERT_THAT(r.Output, ::testing::StartsWith("remembered in " + NotesDir() + "/"));
  std::string path = r.Output.substr(std::string("remembered in ").size());
  EXPECT_TRUE(path.ends_with("-my-favourite-colour-is-green.md"));

  notes::Index index;
  index.SetDirs({NotesDir()});
  std::vector<core::Hit> hits = index.Search("what is my favourite colour", 3);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Source, path);
  EXPECT_THAT(hits[0].Quote, HasSubstr("My favourite colour is green."));

  r = Call(tool, {{"value", 42}}, nullptr);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "remember takes a short text");
}

}  // namespace
}  // namespace ruvo::runtime
