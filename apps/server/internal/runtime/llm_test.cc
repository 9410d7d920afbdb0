/*
 * Drives the LLM agent end to end against a scripted model server on this machine or a fake
 * command-line program. The fixture points environment variables at them, Select turns these into
 * an agent, and questions go through Runtime or straight to the agent. Replies are put on the
 * server before the question that needs them; afterwards the tests compare the collected events
 * with the requests the server recorded. A test that changes a variable must do so before the
 * Select or the question that reads it.
 */
#include "runtime/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/sync.h"
#include "runtime/live.h"
#include "runtime/select.h"
#include "runtime/testdata/rt_env.h"
#include "runtime/testdata/rt_fake_llm.h"

namespace ruvo::runtime {
namespace {

using fake::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Upper bound for a wait on another thread. A passing run goes on as soon as the signal comes; a
// broken one fails after 30 s instead of hanging.
constexpr auto kLong = std::chrono::seconds(30);

// Collects the events of one question; emit may be called from several threads.
class Events {
 public:
  // The returned function keeps a pointer to this object, so the Events must outlive the question
  // it is passed to.
  core::Emit emit() {
    return [this](const core::Event& e) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(e);
      }
      // Comes after the event is stored, so a thread woken by the signal already finds the token
      // in list().
      if (e.Type == "token") first_token.Notify();
    };
  }
  // "type:text" of every event; tool steps as "tool:<name>|<title>|<status>".
  std::vector<std::string> list() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.Type == "tool") {
        out.push_back("tool:" + e.Name + "|" + e.Title + "|" + e.Status);
      } else {
        out.push_back(e.Type + ":" + e.Text);
      }
    }
    return out;
  }
  base::Signal first_token;

 private:
  mutable std::mutex mu_;
  std::vector<core::Event> events_;
};

// Names of the tools offered in a request body, in the order sent. A body without a "tools" field
// gives an empty list, so a check with IsEmpty accepts both a missing field and an empty array.
std::vector<std::string> ToolNames(const Json& body) {
  std::vector<std::string> out;
  if (!body.contains("tools")) return out;
  for (const auto& t : body["tools"]) out.push_back(t["function"]["name"].get<std::string>());
  return out;
}

// A test with a scripted model server, an API key in RT_KEY and a temporary folder.
class LLMTest : public ::testing::Test {
 protected:
  // Clears what the developer's shell may have set, so that the backend and the model come from
  // the defaults, then points the agent at the scripted server. The order matters:
  // RUVO_LLM_BASE_URL is in the cleared list too, and clearing last would remove the server's
  // address again.
  void SetUp() override {
    dir_ = tmp_.path();
    for (const char* v :
         {"RUVO_AGENT", "RUVO_LLM_BASE_URL", "RUVO_LLM_MODEL", "RUVO_ACP_CMD", "RUVO_ACP_ARGS",
          "RUVO_CLI_CMD", "RUVO_JUX", "RUVO_USER_EMAIL", "RUVO_GOOGLE_HANDLE"}) {
      env_.Unset(v);
    }
    env_.Set("RUVO_LLM_BASE_URL", server_.url());
    env_.Set("RUVO_LLM_KEY_ENV", "RT_KEY");
    env_.Set("RT_KEY", "sk-rt-test");
    env_.Set("RUVO_HOME", dir_);
  }

  // The selection of a service with the default configuration, skills and machine access as
  // given.
  static Selection Sel(bool machine, std::vector<std::string> dirs = {},
                       std::vector<std::string> names = {}) {
    Selection s;
    // The defaults, not a configuration file, are the base, so a test steers the selection through
    // environment variables or by changing the returned value before Select.
    s.Agent = config::Default().Agent;
    s.Machine = machine;
    s.SkillsDirs = std::move(dirs);
    s.EnabledSkills = std::move(names);
    return s;
  }

  fake::Env env_;
  fake::LLMServer server_;
  base::TempDir tmp_{"rt_llm_"};
  // Path of tmp_, also used as RUVO_HOME; the notes of the remember tool are looked for under it.
  std::string dir_;
};

// The whole path of one question: page text and recalled answer go into the prompt, the reply's
// three pieces come back as three token events, and one answer event with the joined text follows.
TEST_F(LLMTest, QuestionStreamsThroughTheModel) {
  server_.Add(fake::Text({"Hel", "lo ", "world"}));
  auto live = NewLive(Select(Sel(false)));
  ASSERT_EQ(live->Name(), "llm");
  Runtime rt(
      live, nullptr, [](const base::Context&) { return std::string("the page"); },
      [](const base::Context&, const std::string&, const ctxsnap::SnapshotPtr&) {
        return std::vector<core::Hit>{{"an old answer", "earlier question", 0}};
      });
  auto snap = std::make_shared<ctxsnap::Snapshot>();
  snap->Summary = "Editor in front";
  Events ev;
  ASSERT_TRUE(rt.Ask(base::Context::Background(), core::Query{"What is this?"}, snap, ev.emit()));
  EXPECT_EQ(ev.list(), (std::vector<std::string>{"token:Hel", "token:lo ", "token:world",
                                                 "answer:Hello world"}));

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-rt-test");
  EXPECT_EQ(reqs[0].body["model"], "openrouter/free");
  // Set because the question carries a token callback; without one the agent does not ask for a
  // streamed reply.
  EXPECT_EQ(reqs[0].body["stream"], true);
  // No system prompt of the runtime's own, nothing of earlier questions: one user message that
  // is the whole prompt.
  Json want = Json::array(
      {Json{{"role", "user"},
            {"content", BuildPromptWithMemory("What is this?", snap.get(), "the page",
                                              {{"an old answer", "earlier question", 0}})}}});
  EXPECT_EQ(reqs[0].body["messages"], want);
  // Without machine access and without enabled skills the setup builds no toolkit, so the request
  // has nothing to offer.
  EXPECT_THAT(ToolNames(reqs[0].body), IsEmpty());
}

// One question that takes two turns: the first scripted reply makes the engine run the tool, the
// second ends the run with text. The tool really runs here and writes its note.
TEST_F(LLMTest, MachineToolsRunAsSteps) {
  server_.Add(fake::ToolCall("call_1", "remember", R"({"value":"My favourite colour is green."})"));
  server_.Add(fake::Text({"Noted."}));
  // The skill name is enabled but no folder is given, so the toolkit is built for the machine
  // tools alone.
  auto live = NewLive(Select(Sel(true, {}, {"zuk-skill"})));
  Runtime rt(live, nullptr, nullptr, nullptr);
  Events ev;
  ASSERT_TRUE(
      rt.Ask(base::Context::Background(), core::Query{"remember green"}, nullptr, ev.emit()));
  EXPECT_EQ(ev.list(), (std::vector<std::string>{
                           "tool:remember|remember My favourite colour is green.|running",
                           "tool:remember|remember My favourite colour is green.|done",
                           "token:Noted.", "answer:Noted."}));

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The runtime's four tools, no built-in tool and (no skill folder exists) no skill tool.
  EXPECT_THAT(ToolNames(reqs[0].body), ElementsAre("machine", "act", "zuk", "remember"));
  // The tool's result went back to the model.
  const Json& msgs = reqs[1].body["messages"];
  // The user's prompt, the model's tool call and the tool's result, in that order. The call's id
  // must come back with the result, as the model matches the two by it.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2]["role"], "tool");
  EXPECT_EQ(msgs[2]["tool_call_id"], "call_1");
  // The note landed where the recall's notes search looks.
  int notes = 0;
  // The iterator throws when the folder does not exist, so a note that was never written fails the
  // test here, before the count.
  for (const auto& f : std::filesystem::directory_iterator(dir_ + "/notes")) {
    EXPECT_EQ(f.path().extension(), ".md");
    ++notes;
  }
  EXPECT_EQ(notes, 1);
}

TEST_F(LLMTest, EnabledSkillsAreOfferedAndLoaded) {
  const std::string skills = dir_ + "/skills";
  ASSERT_TRUE(base::MkdirAll(skills + "/zuk-skill"));
  ASSERT_TRUE(base::MkdirAll(skills + "/other"));
  ASSERT_TRUE(base::WriteFile(skills + "/zuk-skill/SKILL.md",
                              "---\nname: zuk-skill\ndescription: Recipes for zuk.\n---\n"
                              "Use zuk find first.\n"));
  ASSERT_TRUE(base::WriteFile(skills + "/other/SKILL.md",
                              "---\nname: other\ndescription: Something else.\n---\nBody.\n"));

  // With no enabled name no skill folder is read, and without machine access no toolkit exists.
  server_.Add(fake::Text({"plain"}));
  auto none = Select(Sel(false, {skills}, {}));
  // Asked directly, past Runtime, with neither callback nor approver: both may be null in this
  // mode.
  auto plain = dynamic_cast<StreamAgent*>(none.get())
                   ->PromptStream(base::Context::Background(), "q", nullptr, nullptr);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_THAT(ToolNames(server_.requests().back().body), IsEmpty());
  EXPECT_EQ(server_.requests().back().body["messages"].size(), 1u);

  server_.Add(fake::ToolCall("call_s", "skill", R"({"name":"zuk-skill"})"));
  server_.Add(fake::Text({"Done with the skill."}));
  auto agent = Select(Sel(false, {skills}, {"zuk-skill"}));
  Runtime rt(agent, nullptr, nullptr, nullptr);
  Events ev;
  ASSERT_TRUE(rt.Ask(base::Context::Background(), core::Query{"mail?"}, nullptr, ev.emit()));
  // The skill call leaves no step events: the setup wraps the four machine tools in Stepped, while
  // the skill tool comes from the toolkit itself.
  EXPECT_EQ(ev.list(), (std::vector<std::string>{"token:Done with the skill.",
                                                 "answer:Done with the skill."}));

  auto reqs = server_.requests();
  // The server's list covers both agents: one request of the first, then two turns of the second.
  // The second agent's requests are therefore at index 1 and 2.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(ToolNames(reqs[1].body), ElementsAre("skill"));
  const Json& first = reqs[1].body["messages"];
  // With a skill on offer a system message precedes the user's. It lists names and descriptions;
  // the instructions follow when the model calls the skill tool.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["role"], "system");
  std::string system = first[0]["content"].get<std::string>();
  EXPECT_THAT(system, HasSubstr("## Available Skills"));
  EXPECT_THAT(system, HasSubstr("- **zuk-skill**: Recipes for zuk."));
  // The second skill lies in the same folder that was loaded, so it is the filter of enabled names
  // that keeps it out.
  EXPECT_THAT(system, Not(HasSubstr("other")));
  // The skill's instructions went back to the model as the call's result.
  const Json& second = reqs[2].body["messages"];
  // System message, user prompt, the model's call and, last, the call's result.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[3]["role"], "tool");
  EXPECT_THAT(second[3]["content"].dump(), HasSubstr("Use zuk find first."));
}

TEST_F(LLMTest, KeyGoesInClearTextOnlyToThisMachine) {
  // A second server on another loopback address keeps its own request list, so the requests with
  // and without a key can be told apart from those to the first server.
  fake::LLMServer other("127.0.0.2");
  other.SetDefault(fake::Text({"ok"}));
  server_.SetDefault(fake::Text({"ok"}));
  struct Case {
    std::string base_url;
    bool key;
    std::string want;  // "ok", or a piece of the error
  };
  const Case cases[] = {
      {server_.url(), true, "ok"},
      {"http://localhost:" + server_.port() + "/v1", true, "ok"},
      {other.url(), true, "ok"},  // all of 127.0.0.0/8 is this machine
      {"HTTP://127.0.0.1:" + server_.port() + "/v1", true, "ok"},
      {"http://[::1]:9/v1", true, "[::1]:9"},  // allowed; nothing listens there
      // Another machine over plain http: refused with a key, naming where the address came
      // from and never the credentials in it.
      {"http://user:pw@192.0.2.1:8080/v1", true,
       "refusing to send the API key in clear text to 192.0.2.1:8080 (RUVO_LLM_BASE_URL is "
       "plain http)"},
      // Without a key a plain-http server is asked without one (a keyless server); an https
      // provider still needs its key.
      {other.url(), false, "ok"},
      {"https://192.0.2.1/v1", false, "no API key: set APIKey or RT_KEY"},
  };
  for (const auto& c : cases) {
    // Each row builds a new agent after this, because the address is fixed at selection. The key
    // is looked up at each question.
    env_.Set("RUVO_LLM_BASE_URL", c.base_url);
    if (c.key) {
      env_.Set("RT_KEY", "sk-rt-test");
    } else {
      env_.Unset("RT_KEY");
    }
    auto agent = Select(Sel(false));
    auto* llm = dynamic_cast<LLMAgent*>(agent.get());
    ASSERT_NE(llm, nullptr);
    // Warming sends nothing and does not judge the address.
    ASSERT_TRUE(llm->Warm(base::Context::Background())) << c.base_url;
    auto r = llm->Prompt(base::Context::Background(), "q");
    if (c.want == "ok") {
      EXPECT_TRUE(r.has_value()) << c.base_url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.base_url;
      EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.base_url;
      // Checked for each failing row, so that the password in the refused address cannot slip into
      // the message.
      EXPECT_THAT(r.error().message(), Not(HasSubstr("pw"))) << c.base_url;
    }
  }
  // The three rows that name this server by its own address, by localhost and with an upper-case
  // scheme. The refused row and the one where nothing listens leave no trace in either list.
  EXPECT_EQ(server_.requests().size(), 3u);
  auto keyless = other.requests();
  ASSERT_EQ(keyless.size(), 2u);
  EXPECT_EQ(keyless[0].authorization, "Bearer sk-rt-test");
  // The keyless client is built with the key "none", and its transport deletes the header. An
  // empty value here proves that the filler text is not sent either.
  EXPECT_EQ(keyless[1].authorization, "");

  // An address from the configuration file is named as such.
  env_.Unset("RUVO_LLM_BASE_URL");
  env_.Set("RT_KEY", "sk-rt-test");
  Selection sel = Sel(false);
  sel.Agent.BaseURL = "http://192.0.2.1/v1";
  auto r = Select(sel)->Prompt(base::Context::Background(), "q");
  // The refusal comes before the request is made, so the test needs no network and does not wait
  // for an unreachable host.
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("(agent.base_url in config.json is plain http)"));
}

TEST(LoopbackTest, Hosts) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1", "[::1]",
                        "::ffff:127.0.0.1", "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  // Near misses. A name that merely begins with "localhost" or with a loopback address is an
  // ordinary domain that can point elsewhere, so the host must match as a whole. An IPv6 address
  // that wraps an IPv4 one is judged by the inner address.
  for (const char* h : {"", "128.0.0.1", "192.168.1.20", "::2", "[::ffff:10.0.0.1]",
                        "localhost.example.com", "127.0.0.1.example.com"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(CheckBaseURLTest, KeyTravelsInClearOnlyToThisMachine) {
  // The last entry has no authority part and passes: the check judges plain http addresses and
  // leaves a malformed one to fail in the request.
  for (const char* ok : {"http://127.0.0.1:8080/v1", "HTTP://LocalHost/v1", "http://[::1]:1/v1",
                         "http://[::ffff:127.0.0.1]:1/v1", "https://example.com/v1",
                         "not a url"}) {
    EXPECT_TRUE(CheckBaseURL(ok, "X", true)) << ok;
  }
  struct Refused {
    const char* url;
    // What the message must show: host and port as written in the address, without user
    // information, path or query.
    const char* shown;
  } refused[] = {
      {"http://u:pw@192.0.2.1:8080/v1?k=1", "192.0.2.1:8080"},
      {"http://example.com", "example.com"},
      {"http://[::ffff:10.0.0.1]/v1", "[::ffff:10.0.0.1]"},
      {"http://localhost.example.com/", "localhost.example.com"},
  };
  for (const Refused& r : refused) {
    auto err = CheckBaseURL(r.url, "X", true);
    ASSERT_FALSE(err) << r.url;
    EXPECT_EQ(err.error().message(),
              std::string("refusing to send the API key in clear text to ") + r.shown +
                  " (X is plain http): use https:// or a model server on this machine "
                  "(localhost, 127.0.0.1, [::1])");
    // The same address passes without a key, so it is the key that causes the refusal and not the
    // host.
    EXPECT_TRUE(CheckBaseURL(r.url, "X", false)) << r.url;
  }
}

TEST_F(LLMTest, RunWithoutAnAnswerIsAnError) {
  // The model calls a tool at every turn and never answers: the turns run out.
  server_.SetDefault(fake::ToolCall("c1", "no_such_tool", "{}"));
  auto live = NewLive(Select(Sel(false)));
  Runtime rt(live, nullptr, nullptr, nullptr);
  Events ev;
  auto asked = rt.Ask(base::Context::Background(), core::Query{"q"}, nullptr, ev.emit());
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().message(),
            "the agent stopped after its turn limit (10 turns) without an answer");
  for (const std::string& e : ev.list()) EXPECT_FALSE(e.starts_with("answer:")) << e;
  // One request for each turn, which matches the 10 turns in the message: the run stopped at the
  // limit and did not try again.
  EXPECT_EQ(server_.requests().size(), 10u);
}

TEST_F(LLMTest, WarmAndCloseSendNothing) {
  auto agent = Select(Sel(true));
  auto* llm = dynamic_cast<LLMAgent*>(agent.get());
  ASSERT_NE(llm, nullptr);
  // Close before any use: nothing to close, and the agent still sets up later.
  EXPECT_TRUE(llm->Close());
  EXPECT_TRUE(llm->Warm(base::Context::Background()));
  // The Close before the setup left the once flag untouched, so Warm could still build the client.
  EXPECT_NE(llm->c(), nullptr);
  EXPECT_TRUE(llm->Close());
  // Close copies the toolkit pointer and does not clear it, so this call closes the same toolkit a
  // second time and must succeed as well.
  EXPECT_TRUE(llm->Close());
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(LLMTest, CommandLineBackendsWithoutTheirProgram) {
  struct Case {
    std::string backend;
    std::string want;
  };
  const Case cases[] = {
      {"claude", "start claude: exec: \"claude\": executable file not found in $PATH"},
      {"codex", "start codex: exec: \"codex\": executable file not found in $PATH"},
      {"copilot", "copilot: exec: \"copilot\": executable file not found in $PATH: "},
      {"opencode", "opencode: exec: \"opencode\": executable file not found in $PATH: "},
      {"devin", "devin: exec: \"devin\": executable file not found in $PATH: "},
      {"gemini", "gemini: exec: \"gemini\": executable file not found in $PATH: "},
      // The ACP agent is built: without its program the question fails with the start error.
      {"acp", "kestrix: acp: start \"claude-code-acp\": exec: \"claude-code-acp\": executable "
              "file not found in $PATH"},
  };
  // Keeps a backend that is installed on the developer's machine from being started. Set after the
  // fixture and before the first agent, it holds for the whole loop.
  env_.Set("PATH", "/nonexistent");
  for (const auto& c : cases) {
    env_.Set("RUVO_AGENT", c.backend);
    auto live = NewLive(Select(Sel(true)));
    EXPECT_EQ(live->Name(), c.backend);
    Runtime rt(live, nullptr, nullptr, nullptr);
    Events ev;
    auto r = rt.Ask(base::Context::Background(), core::Query{"hi"}, nullptr, ev.emit());
    ASSERT_FALSE(r) << c.backend;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.backend;
    // In command-line mode the token callback is called after a successful run, so a failed start
    // reports nothing but the error.
    EXPECT_THAT(ev.list(), IsEmpty());
    auto warmed = live->Warm(base::Context::Background());
    // These two have a long-lived executor, so warming tries to start the program and meets the
    // same error as the question. For the other command-line backends the setup leaves the
    // executor null, and Warm has just the setup's own error to return.
    if (c.backend == "claude" || c.backend == "codex") {
      ASSERT_FALSE(warmed);
      EXPECT_THAT(warmed.error().message(), HasSubstr(c.want));
    } else {
      EXPECT_TRUE(warmed) << c.backend;  // nothing to warm
    }
    EXPECT_TRUE(live->Close());
  }

  // An agent built by other means with a name that is no backend.
  LLMAgent odd;
  odd.CLI = "foo";
  // cliAgent returns an empty executor for this name, and the setup stores that as its error. The
  // question must return it before it touches the client, which is null here.
  auto r = odd.Prompt(base::Context::Background(), "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown CLI backend \"foo\"");
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(LLMTest, CommandLineBackendsAnswerThroughTheAdapter) {
  const std::string log = tmp_.Join("agent.log");
  // One fake program plays all six backends; the selection still picks the adapter by name, so
  // each adapter's own way of calling the program is exercised.
  env_.Set("RUVO_CLI_CMD", FAKE_CLI_AGENT);
  env_.Set("FAKE_AGENT_LOG", log);
  // The setup takes the adapter's working folder from TMPDIR. Pointing it at the test's folder
  // lets the scan after the loop find prompt files left behind.
  env_.Set("TMPDIR", dir_);
  for (const std::string backend : {"gemini", "copilot", "opencode", "devin", "claude", "codex"}) {
    env_.Set("RUVO_AGENT", backend);
    auto live = NewLive(Select(Sel(true)));
    EXPECT_EQ(live->Name(), backend);
    Runtime rt(live, nullptr, nullptr, nullptr);
    Events ev;
    auto r = rt.Ask(base::Context::Background(), core::Query{"what is up"}, nullptr, ev.emit());
    ASSERT_TRUE(r) << backend << ": " << r.error().message();
    // The answer arrives whole, as one token.
    auto events = ev.list();
    ASSERT_FALSE(events.empty()) << backend;
    EXPECT_THAT(events.front(), HasSubstr("token:echo: ")) << backend;
    EXPECT_TRUE(live->Close());
  }
  // The model offered no tools of its own (machine access off) and the prompt files are gone.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("devin-prompt-")));
  }
  // The server's address is still in the environment, but with a command-line backend the setup
  // creates no HTTP client.
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(LLMTest, CancellingTheQuestionStopsTheProgramsTurn) {
  const std::string log = tmp_.Join("agent.log");
  env_.Set("RUVO_CLI_CMD", FAKE_CLI_AGENT);
  env_.Set("FAKE_AGENT_LOG", log);
  env_.Set("RUVO_AGENT", "gemini");
  auto agent = Select(Sel(true));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the lambda its own copy of the cancel function, a plain variable where
  // the outer name is a structured binding.
  std::thread stop([&, cancel = cancel] {
    // Wait for the program's whole log line.
    auto logged = [&] {
      // Opens the file anew at each poll. The newline at the end marks a complete line; without
      // that check the test could cancel early and later parse half a JSON object for the process
      // id.
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.ends_with("\n");
    };
    // At most 6000 polls of 5 ms, about 30 s. The cancel follows even if no line came, so the
    // question ends and the test fails rather than hangs.
    for (int i = 0; i < 6000 && !logged(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  // The program would sleep for a minute; the question's end kills it.
  auto r = agent->Prompt(ctx, "sleep");
  // Must precede the assertions: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the whole test program.
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  // The program is gone (killed and reaped), not left sleeping.
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const int pid = Json::parse(line)["pid"].get<int>();
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; i++) {
    // A killed process keeps its /proc entry until its parent has waited for it, so a missing
    // entry proves both the kill and the reaping. The polling allows for the time this takes.
    gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
}

TEST_F(LLMTest, WarmUpOfAProgramThatNeverBecomesReadyEnds) {
  LLMAgent agent;
  agent.CLI = "codex";
  agent.CLICmd = FAKE_CLI_AGENT;
  // Replaces the default of 180 s. The context passed below has no deadline, so this value alone
  // can end the warm-up.
  agent.WarmTimeout = std::chrono::milliseconds(200);
  // The server never answers "initialize" while the gate file is missing.
  env_.Set("FAKE_CODEX_INIT_GATE", tmp_.Join("never"));
  auto warmed = agent.Warm(base::Context::Background());
  ASSERT_FALSE(warmed);
  EXPECT_TRUE(base::Is(warmed.error(), base::kDeadlineExceeded)) << warmed.error().message();
  // The failed warm-up leaves the executor in place, and Close still has to shut it down without
  // an error.
  EXPECT_TRUE(agent.Close());
}

TEST_F(LLMTest, SwapDoesNotDropTheQuestionInFlight) {
  // Holds back the rest of the first reply until it is notified, so the swap certainly falls
  // inside a running question.
  auto hold = std::make_shared<base::Signal>();
  fake::Reply held = fake::Text({"first ", "answer"});
  held.hold = hold;
  server_.Add(held);
  server_.Add(fake::Text({"second answer"}));

  // The old agent has machine access and the new one has not; the number of tools in each request
  // later shows which agent sent it.
  auto live = NewLive(Select(Sel(true)));
  Runtime rt(live, nullptr, nullptr, nullptr);
  Events first;
  base::Result<void> first_result;
  std::thread asking([&] {
    first_result = rt.Ask(base::Context::Background(), core::Query{"one"}, nullptr, first.emit());
  });
  ASSERT_TRUE(first.first_token.WaitFor(kLong));

  // Settings saved: a new agent; the old one is closed under the running question.
  live->Set(Select(Sel(false)));
  // The new agent answers in full while the first reply is still held: a running question blocks
  // neither the swap nor the next question.
  Events second;
  ASSERT_TRUE(rt.Ask(base::Context::Background(), core::Query{"two"}, nullptr, second.emit()));
  EXPECT_EQ(second.list(),
            (std::vector<std::string>{"token:second answer", "answer:second answer"}));

  hold->Notify();
  asking.join();
  // Written by the other thread and read after the join, so it needs no lock.
  ASSERT_TRUE(first_result) << first_result.error().message();
  EXPECT_EQ(first.list(),
            (std::vector<std::string>{"token:first ", "token:answer", "answer:first answer"}));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Requests are listed as they arrived: four tools from the old agent, then none from the new
  // one.
  EXPECT_EQ(ToolNames(reqs[0].body).size(), 4u);
  EXPECT_THAT(ToolNames(reqs[1].body), IsEmpty());
}

TEST_F(LLMTest, FirstQuestionsAtOnceShareOneSetup) {
  // A default reply, because the four questions reach the server in no fixed order.
  server_.SetDefault(fake::Text({"same"}));
  auto agent = Select(Sel(true));
  auto* llm = dynamic_cast<LLMAgent*>(agent.get());
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never grows and each thread writes its own slot
  // without a lock.
  std::vector<std::shared_ptr<kestrix::Client>> clients(4);
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Half the threads reach the setup through c() and half through Warm, so both entries race
      // for the same once flag.
      if (i % 2 == 0) {
        clients[i] = llm->c();
      } else {
        (void)llm->Warm(base::Context::Background());
        clients[i] = llm->c();
      }
      if (llm->Prompt(base::Context::Background(), "q")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  // Each run of the setup creates a new client, so equal pointers show that it ran once and that
  // the other threads waited for its result.
  for (const auto& c : clients) EXPECT_EQ(c, clients[0]);
}

}  // namespace
}  // namespace ruvo::runtime
