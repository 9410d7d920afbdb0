/*
 * Checks four things in turn: the exact text of the prompt, the events one question produces,
 * which agent is chosen from environment and configuration, and the live holder that lets the
 * agent be swapped while questions run. Scripted agents take the place of real ones and hand back
 * fixed tokens, results and errors, while Events records what Runtime::Ask emits as "type:text"
 * strings that can be compared as a list. The selection tests work on the process environment, so
 * their fixture first unsets the variables they depend on and points PATH at a temporary folder.
 * The live tests use agents that count their closes, or hold a turn open, to show what a swap does
 * to the old agent and to a question already under way.
 */
#include "runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "approvals/approvals.h"
#include "base/files.h"
#include "base/sync.h"
#include "runtime/live.h"
#include "runtime/llm.h"
#include "runtime/select.h"
#include "runtime/testdata/rt_env.h"

namespace ruvo::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An upper limit for waiting on another thread, not a delay: a passing test goes on as soon as it
// is signalled.
constexpr auto kLong = std::chrono::seconds(30);

// The instructions are written out in full, so a change of their wording has to be made here too.
// The block ends with an empty line, which lets each expected prompt be this string plus the
// sections that follow.
const std::string kStyle =
    "Answer in a Tamsor panel: lead with the answer in 1-3 short sentences; use a short bullet "
    "list only if it truly helps. No preamble, no restating the question.\n"
    "When the request needs the computer, work in a loop: look (machine tool) when you need "
    "facts, act (act tool), check the result, and repeat until it is done; call several tools in "
    "one step when they don't depend on each other. When the user tells you something to keep (a "
    "preference, a fact, \"remember \xE2\x80\xA6\"), save it with the remember tool. Then answer "
    "with what you did in one line. Never ask the user to do a step you can do.\n"
    "For email, calendar, WhatsApp and GitHub use the zuk tool (read the zuk-skill skill for "
    "recipes; ana@example.org is the google handle google:ana). Sending, adding or killing asks "
    "the person first; just call it.\n"
    "\n";
// The address and handle must be the ones spelled inside kStyle, or each comparison with that
// block fails.
const Account kAccount{"ana@example.org", "google:ana"};

// ---------------------------------------------------------------------------------------------
// The prompt

TEST(BuildPromptTest, Sections) {
  ctxsnap::Snapshot blank;
  // Only white space, so the section must be left out altogether, heading included.
  blank.Summary = " \t\n";
  ctxsnap::Snapshot padded;
  // Not blank, so it is printed with its outer spaces: the blank check decides whether the section
  // appears but trims nothing.
  padded.Summary = "  Safari: Docs  ";
  const std::string q800(800, 'q');
  // One byte over the limit. The Z must disappear and an ellipsis take its place, while q800 alone
  // passes unchanged.
  const std::string q801 = q800 + "Z";
  // 799 ASCII bytes and a two-byte character that straddles the limit.
  const std::string straddle = std::string(799, 'a') + "\xC3\xA9" + "tail";

  struct Case {
    const char* name;
    std::string question;
    // Borrowed: points at the snapshots declared above, or null for a question without one.
    const ctxsnap::Snapshot* snap;
    std::string page;
    std::vector<core::Hit> hits;
    std::string want;  // what follows the style block
  };
  // Each section closes with an empty line, so leaving one out leaves no gap. In the last row the
  // two-byte character takes up bytes 800 and 801. Cutting at 800 would keep half of it, so the
  // cut falls back to 799 bytes before the ellipsis is added.
  const Case cases[] = {
      {"bare", "What time is it?", nullptr, "", {}, "Question: What time is it?"},
      {"blank summary", "q", &blank, "", {}, "Question: q"},
      {"empty question", "", nullptr, "", {}, "Question: "},
      {"summary kept as stored",
       "q",
       &padded,
       "",
       {},
       "The user's current desktop context:   Safari: Docs  \n\nQuestion: q"},
      {"page text",
       "q",
       nullptr,
       " line 1\nline 2 ",
       {},
       "Text of the page the user is looking at:\n<<<\n line 1\nline 2 \n>>>\n\nQuestion: q"},
      {"hits in order, empty source",
       "q",
       nullptr,
       "",
       {{"first", "notes/a.md", 3.5}, {"second", "", 1}},
       "From the user's own notes and past answers (use only if relevant; name the source when "
       "you do):\n[notes/a.md]\nfirst\n\n[]\nsecond\n\nQuestion: q"},
      {"quote of 800 bytes whole",
       "q",
       nullptr,
       "",
       {{q800, "s", 0}},
       "From the user's own notes and past answers (use only if relevant; name the source when "
       "you do):\n[s]\n" +
           q800 + "\n\nQuestion: q"},
      {"quote of 801 bytes cut",
       "q",
       nullptr,
       "",
       {{q801, "s", 0}},
       "From the user's own notes and past answers (use only if relevant; name the source when "
       "you do):\n[s]\n" +
           q800 + "\xE2\x80\xA6\n\nQuestion: q"},
      {"cut never splits a character",
       "q",
       nullptr,
       "",
       {{straddle, "s", 0}},
       "From the user's own notes and past answers (use only if relevant; name the source when "
       "you do):\n[s]\n" +
           std::string(799, 'a') + "\xE2\x80\xA6\n\nQuestion: q"},
  };
  for (const auto& c : cases) {
    // The style block comes first even when nothing but the question follows, and even when the
    // question is empty.
    EXPECT_EQ(BuildPromptWithMemory(c.question, c.snap, c.page, c.hits, kAccount), kStyle + c.want)
        << c.name;
  }

  // Every section at once, in order.
  std::string all =
      BuildPromptWithMemory("Why?", &padded, "PAGE", {{"Q: a\nA: b", "earlier", 0}}, kAccount);
  // The order is fixed: context, page, recalled passages, question. A quote with a line break
  // inside is passed on as it stands.
  EXPECT_EQ(all, kStyle +
                     "The user's current desktop context:   Safari: Docs  \n\n"
                     "Text of the page the user is looking at:\n<<<\nPAGE\n>>>\n\n"
                     "From the user's own notes and past answers (use only if relevant; name the "
                     "source when you do):\n[earlier]\nQ: a\nA: b\n\n"
                     "Question: Why?");
}

// The overload without an account reads the variables at each call, so the change made between the
// two calls is seen at once.
TEST(BuildPromptTest, AccountComesFromTheEnvironment) {
  fake::Env env;
  env.Set("RUVO_USER_EMAIL", "ana@example.org");
  env.Set("RUVO_GOOGLE_HANDLE", "google:ana");
  EXPECT_EQ(BuildPromptWithMemory("q", nullptr, "", {}), kStyle + "Question: q");

  // A deployment that names no account points the model at the accounts listing.
  env.Unset("RUVO_GOOGLE_HANDLE");
  // The mail address is still set here. One missing half is enough to drop the account and name
  // the listing command instead.
  std::string p = BuildPromptWithMemory("q", nullptr, "", {});
  // Looks only for the sentence that changes and the start of the next one, which shows that the
  // replacement joins the surrounding text correctly.
  EXPECT_NE(p.find("(read the zuk-skill skill for recipes; the user's google handle is listed by "
                   "zuk accounts). Sending"),
            std::string::npos)
      << p;
}

// ---------------------------------------------------------------------------------------------
// Ask

// Collects the events of one question; emit may be called from several threads.
class Events {
 public:
  // The returned function holds a pointer to this object, so the object must outlive every use of
  // it, including uses from other threads.
  core::Emit emit() {
    return [this](const core::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      // Runs after the event is stored and with mu_ still held. The callback must not call list()
      // or all(), which would lock the same mutex again and hang.
      if (on_event_) on_event_(e);
    };
  }
  // Takes no lock, so the callback has to be set before the question starts.
  void OnEvent(std::function<void(const core::Event&)> f) { on_event_ = std::move(f); }
  // "type:text" of every event.
  std::vector<std::string> list() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Type + ":" + e.Text);
    return out;
  }
  // Hands out a copy made under the lock, for checks that need more than type and text.
  std::vector<core::Event> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<core::Event> events_;
  std::function<void(const core::Event&)> on_event_;
};

// A streaming agent that hands out scripted tokens and then returns a scripted result. `during`
// runs inside the turn with the run's context.
class ScriptAgent : public StreamAgent {
 public:
  std::vector<std::string> tokens;
  // Starts as a successful empty answer, so a test sets it only when the answer matters.
  base::Result<std::string> result = std::string();
  std::function<void(const base::Context&, const Approver&)> during;
  // The prompt of the latest turn, kept for comparison once Ask has returned.
  std::string prompt;

  // Runtime has to find the streaming ability and use it. Landing here fails the test, even if the
  // answer would have been right.
  base::Result<std::string> Prompt(const base::Context&, const std::string&) override {
    ADD_FAILURE() << "a streaming agent is asked through PromptStream";
    return result;
  }
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string& p,
                                         const TokenFunc& on_token,
                                         const Approver& approve) override {
    prompt = p;
    // All tokens go out before `during` runs and before the result is returned, so an error in
    // `result` arrives after text the user has already seen. The callback is called without an
    // empty check, so this agent needs a caller that passes one.
    for (const auto& t : tokens) on_token(t);
    if (during) during(ctx, approve);
    return result;
  }
};

// An agent that does not stream.
class PlainAgent : public Agent {
 public:
  explicit PlainAgent(base::Result<std::string> r) : result(std::move(r)) {}
  base::Result<std::string> result;
  // Lets a test show that one question asks the agent exactly once.
  std::atomic<int> calls{0};
  base::Result<std::string> Prompt(const base::Context& ctx, const std::string&) override {
    ++calls;
    // It gets the question's context as it is: no step emitter, no approver.
    EXPECT_FALSE(stepEmit(&ctx));
    // With no approver in the context, consent is refused rather than granted.
    EXPECT_FALSE(Approve(&ctx, "anything"));
    return result;
  }
};

// Runtime adds a token of its own only when the agent streamed none: "Hello" without tokens
// becomes token:Hello, answer:Hello. Empty tokens are dropped, and an empty answer yields just the
// answer event. After an error the tokens already sent stand, and no answer event follows.
TEST(AskTest, TokensAndAnswerPerKindOfAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    base::Result<std::string> result;
    std::vector<std::string> want;
    bool ok;
  };
  const Case cases[] = {
      {"streamed deltas",
       {"Hel", "lo"},
       std::string("Hello"),
       {"token:Hel", "token:lo", "answer:Hello"},
       true},
      {"nothing streamed", {}, std::string("Hello"), {"token:Hello", "answer:Hello"}, true},
      {"empty deltas are dropped",
       {"", "Hi", ""},
       std::string("Hi"),
       {"token:Hi", "answer:Hi"},
       true},
      {"empty answer", {}, std::string(""), {"answer:"}, true},
      {"error after two tokens",
       {"a", "b"},
       base::Fail(base::Error("LLM 500")),
       {"token:a", "token:b"},
       false},
  };
  for (const auto& c : cases) {
    auto agent = std::make_shared<ScriptAgent>();
    agent->tokens = c.tokens;
    agent->result = c.result;
    // The approvals store, screen text and recall may all be absent; only the agent is required.
    Runtime rt(agent, nullptr, nullptr, nullptr);
    Events ev;
    auto r = rt.Ask(base::Context::Background(), core::Query{"hi", "ask", ""}, nullptr, ev.emit());
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // The agent's message comes back as it was, with nothing put in front of it.
      EXPECT_EQ(r.error().message(), "LLM 500") << c.name;
    }
    EXPECT_EQ(ev.list(), c.want) << c.name;
  }

  // The answer event carries no citations.
  auto agent = std::make_shared<ScriptAgent>();
  agent->result = std::string("Hello");
  Runtime rt(agent, nullptr, nullptr, nullptr);
  Events ev;
  ASSERT_TRUE(rt.Ask(base::Context::Background(), core::Query{"hi"}, nullptr, ev.emit()));
  // Compares the serialized form, which shows that fields without a value are left out and not
  // written as empty ones.
  EXPECT_EQ(core::Marshal(ev.all().back()), R"({"type":"answer","text":"Hello"})");

  // An agent that does not stream: one token with the whole answer, then the answer.
  for (auto [result, want] :
       {std::pair{std::string("Hi there"),
                  std::vector<std::string>{"token:Hi there", "answer:Hi there"}},
        std::pair{std::string(""), std::vector<std::string>{"answer:"}}}) {
    auto plain = std::make_shared<PlainAgent>(result);
    Runtime prt(plain, nullptr, nullptr, nullptr);
    Events pev;
    ASSERT_TRUE(prt.Ask(base::Context::Background(), core::Query{"hi"}, nullptr, pev.emit()));
    // The plain agent gives the same event sequence as a streaming one that sent no tokens, so a
    // client need not tell them apart.
    EXPECT_EQ(pev.list(), want);
    EXPECT_EQ(plain->calls.load(), 1);
  }
}

TEST(AskTest, PromptCarriesScreenTextAndRecall) {
  fake::Env env;
  // Ask uses the account from the environment, and so does the expected prompt further down.
  // Fixing both values keeps the test independent of the machine it runs on.
  env.Set("RUVO_USER_EMAIL", "ana@example.org");
  env.Set("RUVO_GOOGLE_HANDLE", "google:ana");
  auto agent = std::make_shared<ScriptAgent>();
  agent->result = std::string("ok");
  auto snap = std::make_shared<ctxsnap::Snapshot>();
  snap->Summary = "Terminal in front";
  std::string recalled_for;
  ctxsnap::SnapshotPtr recalled_snap;
  Runtime rt(
      agent, nullptr, [](const base::Context&) { return std::string("page words"); },
      [&](const base::Context&, const std::string& q, const ctxsnap::SnapshotPtr& s) {
        recalled_for = q;
        recalled_snap = s;
        return std::vector<core::Hit>{{"quote", "src", 1}};
      });
  Events ev;
  ASSERT_TRUE(
      rt.Ask(base::Context::Background(), core::Query{"and then?", "ask", "x"}, snap, ev.emit()));
  EXPECT_EQ(recalled_for, "and then?");
  // Compares the pointers: recall gets the very snapshot that was passed to Ask, not a copy.
  EXPECT_EQ(recalled_snap, snap);
  // The expected text comes from the same builder, so this checks which inputs reach it. The
  // wording itself is covered by the prompt tests.
  EXPECT_EQ(agent->prompt,
            BuildPromptWithMemory("and then?", snap.get(), "page words", {{"quote", "src", 1}}));
}

// One turn reports a tool step, asks consent for a tool action, then asks a permission of the
// agent's own. AskFirst governs only the tool consent: when clear, consent is given without an
// event; when set, it produces an approval event. The agent's permission goes to the user either
// way, hence one or two approval events in the table.
TEST(AskTest, RunContextCarriesStepsAndApprovals) {
  auto store = approvals::New();
  auto agent = std::make_shared<ScriptAgent>();
  agent->result = std::string("done");
  // Both lists are filled from inside the turn and read after Ask returns. One agent serves all
  // rows, so they are cleared before each.
  std::vector<bool> tool_consents;
  std::vector<base::Result<std::string>> permissions;
  agent->during = [&](const base::Context& ctx, const Approver& permit) {
    // The step emitter is the question's emit function.
    core::Emit step = stepEmit(&ctx);
    ASSERT_TRUE(step);
    core::Event e;
    e.Type = "tool";
    e.Name = "act";
    e.Status = "running";
    // The event has no Text, which is why it shows up as "tool:" in the expected lists.
    step(e);
    tool_consents.push_back(Approve(&ctx, "Stop process 42?"));
    permissions.push_back(permit(ctx, "Edit file", {"Allow once", "Reject"}));
  };

  struct Case {
    const char* name;
    bool ask_first;
    // False passes a null store: no approval event can appear and nobody can answer.
    bool with_store;
    std::string user_choice;  // what the user answers to every approval event
    bool want_consent;
    std::vector<std::string> want_events;
    std::string want_permission;  // "" : the permission approver failed
  };
  const Case cases[] = {
      {"ask-first clear grants tools at once; permissions still ask",
       false,
       true,
       "Allow once",
       true,
       {"tool:", "approval:", "token:done", "answer:done"},
       "Allow once"},
      {"ask-first set: the tool asks, the user allows",
       true,
       true,
       "Allow",
       true,
       {"tool:", "approval:", "approval:", "token:done", "answer:done"},
       ""},
      {"ask-first set: the user denies",
       true,
       true,
       "Deny",
       false,
       {"tool:", "approval:", "approval:", "token:done", "answer:done"},
       ""},
      {"no approvals store refuses everything it cannot grant",
       true,
       false,
       "",
       false,
       {"tool:", "token:done", "answer:done"},
       ""},
      {"no approvals store, ask-first clear",
       false,
       false,
       "",
       true,
       {"tool:", "token:done", "answer:done"},
       ""},
  };
  for (const auto& c : cases) {
    tool_consents.clear();
    permissions.clear();
    Runtime rt(agent, c.with_store ? store : nullptr, nullptr, nullptr);
    // Set before the question because the flag is read at the moment of each approval.
    rt.AskFirst.store(c.ask_first);
    Events ev;
    std::vector<std::vector<std::string>> offered;
    // The answer is given from inside the emit call, before the asking side can start to wait. The
    // store must therefore know the request's ID by the time its event goes out, and must keep an
    // answer that comes this early.
    ev.OnEvent([&](const core::Event& e) {
      if (e.Type != "approval") return;
      offered.push_back(e.Options);
      // Answer with the scripted choice when offered, else with the first option.
      std::string pick = c.user_choice;
      // One scripted choice has to serve two different option lists. "Allow" matches the tool's
      // Allow/Deny, but is not among "Allow once" and "Reject", so the permission gets "Allow
      // once".
      if (std::find(e.Options.begin(), e.Options.end(), pick) == e.Options.end()) {
        pick = e.Options.front();
      }
      EXPECT_TRUE(store->Resolve(e.ID, pick, "test")) << c.name;
    });
    ASSERT_TRUE(rt.Ask(base::Context::Background(), core::Query{"x"}, nullptr, ev.emit()))
        << c.name;
    EXPECT_EQ(ev.list(), c.want_events) << c.name;
    // Exactly one entry each, which also makes the index 0 below valid.
    ASSERT_EQ(tool_consents.size(), 1u) << c.name;
    EXPECT_EQ(tool_consents[0], c.want_consent) << c.name;
    ASSERT_EQ(permissions.size(), 1u);
    // Without a store the permission ends as canceled even when AskFirst is clear, while the tool
    // consent is still granted in that case.
    if (!c.with_store) {
      ASSERT_FALSE(permissions[0]) << c.name;
      EXPECT_TRUE(base::Is(permissions[0].error(), base::kCanceled)) << c.name;
    }
    // The tool asks first, so the first list offered is the fixed Allow/Deny pair. The second
    // belongs to the agent's permission.
    if (c.with_store && c.ask_first) {
      ASSERT_EQ(offered.size(), 2u) << c.name;
      EXPECT_THAT(offered[0], ElementsAre("Allow", "Deny")) << c.name;
    }
    // Rows with an empty value leave the chosen option unchecked.
    if (!c.want_permission.empty()) {
      ASSERT_TRUE(permissions[0]) << c.name;
      EXPECT_EQ(*permissions[0], c.want_permission) << c.name;
    }
  }
}

// Nobody resolves this approval; only the canceled context can end the wait. The consent then
// counts as refused, and the turn still runs on to its answer because the scripted agent does not
// look at the context.
TEST(AskTest, ApprovalEndsWithTheQuestion) {
  auto store = approvals::New();
  auto agent = std::make_shared<ScriptAgent>();
  agent->result = std::string("after");
  // Starts as true so that the check below passes only if Approve ran and refused.
  bool consent = true;
  agent->during = [&](const base::Context& ctx, const Approver&) {
    consent = Approve(&ctx, "Stop process 7?");
  };
  Runtime rt(agent, store, nullptr, nullptr);
  rt.AskFirst.store(true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Events ev;
  // The client goes away while the approval waits.
  ev.OnEvent([&](const core::Event& e) {
    if (e.Type == "approval") cancel();
  });
  ASSERT_TRUE(rt.Ask(ctx, core::Query{"x"}, nullptr, ev.emit()));
  EXPECT_FALSE(consent);
  // Cancels a second time when the approval event came, and for the first time when it did not, so
  // the context is ended on either path.
  cancel();
}

// ---------------------------------------------------------------------------------------------
// Selection

class SelectTest : public ::testing::Test {
 protected:
  // Selection depends on the process environment, so a key or agent name set on the developer's
  // machine would change the results. Each test starts with these variables unset and sets only
  // what it needs.
  void SetUp() override {
    dir_ = tmp_.path();
    for (const char* v :
         {"RUVO_AGENT", "RUVO_LLM_BASE_URL", "RUVO_LLM_MODEL", "RUVO_LLM_KEY_ENV", "RUVO_ACP_CMD",
          "RUVO_ACP_ARGS", "RUVO_CLI_CMD", "RUVO_JUX", "OPENROUTER_API_KEY", "RT_OTHER_KEY"}) {
      env_.Unset(v);
    }
    // Only the test's own folder is searched for programs.
    env_.Set("PATH", dir_);
    // The execute bits make the file count as a program when the search path is looked through.
    ASSERT_TRUE(base::WriteFile(dir_ + "/rt-acp", "#!/bin/sh\n", 0755));
  }

  // The configuration's defaults for the agent section.
  static Selection Defaults() {
    // Fills only the agent section; the skill folders, enabled skills and Machine keep the values
    // a new Selection has.
    Selection s;
    s.Agent = config::Default().Agent;
    return s;
  }

  fake::Env env_;
  base::TempDir tmp_{"rt_select_"};
  std::string dir_;
};

// Null when the agent is of another kind. The pointer is borrowed: once the shared pointer it came
// from is reassigned, it must be fetched again.
LLMAgent* AsLLM(const std::shared_ptr<Agent>& a) { return dynamic_cast<LLMAgent*>(a.get()); }
ACPAgent* AsACP(const std::shared_ptr<Agent>& a) { return dynamic_cast<ACPAgent*>(a.get()); }

// RUVO_AGENT wins over the configured backend, case is ignored, and "openrouter" is another name
// for "llm". An empty variable counts as unset: "" with "gemini" configured gives gemini.
TEST_F(SelectTest, BackendNames) {
  struct Case {
    std::string env_agent;  // "-" : unset
    std::string cfg_backend;
    std::string want;  // "llm", "acp" or the command-line backend
  };
  const Case cases[] = {
      {"LLM", "claude", "llm"},    {"Claude", "llm", "claude"},   {"", "gemini", "gemini"},
      {"-", "codex", "codex"},     {"openrouter", "", "llm"},     {"acp", "llm", "acp"},
      {"-", "COPILOT", "copilot"}, {"-", "opencode", "opencode"}, {"devin", "", "devin"},
      {"-", "llm", "llm"},
  };
  for (const auto& c : cases) {
    if (c.env_agent == "-") {
      env_.Unset("RUVO_AGENT");
    } else {
      env_.Set("RUVO_AGENT", c.env_agent);
    }
    Selection s = Defaults();
    s.Agent.Backend = c.cfg_backend;
    s.Agent.CLIModel = "m1";
    auto a = Select(s);
    auto live = NewLive(a);
    EXPECT_EQ(live->Name(), c.want) << c.env_agent << "/" << c.cfg_backend;
    // Checked only for command-line backends. With RUVO_CLI_CMD unset, the program to run is named
    // after the backend.
    if (auto* llm = AsLLM(a); llm != nullptr && !llm->CLI.empty()) {
      EXPECT_EQ(llm->CLICmd, c.want);
      EXPECT_EQ(llm->CLIModel, "m1");
    }
  }
}

// The steps build on each other: variables set in one part stay set in the next.
TEST_F(SelectTest, SettingsFromEnvironmentConfigurationAndDefaults) {
  // Configuration values, and the defaults where the configuration is empty.
  Selection s;
  s.Agent.Backend = "llm";
  s.Agent.Model = "cfg-model";
  s.SkillsDirs = {"/skills"};
  s.EnabledSkills = {"zuk-skill"};
  s.Machine = true;
  auto agent = Select(s);
  auto* llm = AsLLM(agent);
  ASSERT_NE(llm, nullptr);
  EXPECT_EQ(llm->Opts.BaseURL, "https://openrouter.ai/api/v1");
  EXPECT_EQ(llm->Opts.Style, "openai");
  EXPECT_EQ(llm->Opts.Model, "cfg-model");
  EXPECT_EQ(llm->Opts.APIKeyEnv, "OPENROUTER_API_KEY");
  EXPECT_EQ(llm->Opts.APIKey, "");
  EXPECT_EQ(llm->Opts.SystemPrompt, "");
  EXPECT_THAT(llm->SkillsDirs, ElementsAre("/skills"));
  EXPECT_THAT(llm->EnabledSkills, ElementsAre("zuk-skill"));
  EXPECT_TRUE(llm->Machine);
  EXPECT_EQ(llm->JUXBin, "");
  EXPECT_EQ(llm->CLI, "");

  // Environment variables win over the configuration.
  env_.Set("RUVO_LLM_BASE_URL", "http://127.0.0.1:9/v1");
  env_.Set("RUVO_LLM_MODEL", "env-model");
  env_.Set("RUVO_LLM_KEY_ENV", "RT_OTHER_KEY");
  env_.Set("RUVO_JUX", "/opt/jux");
  // The configuration now names an address and a key variable as well, which shows that the
  // environment overrides set values and does not just fill gaps.
  s.Agent.BaseURL = "https://example.com/v1";
  s.Agent.KeyEnv = "CFG_KEY";
  // Replacing the agent releases the earlier one, so the raw pointer is fetched again before it is
  // used.
  agent = Select(s);
  llm = AsLLM(agent);
  ASSERT_NE(llm, nullptr);
  EXPECT_EQ(llm->Opts.BaseURL, "http://127.0.0.1:9/v1");
  EXPECT_EQ(llm->Opts.Model, "env-model");
  EXPECT_EQ(llm->Opts.APIKeyEnv, "RT_OTHER_KEY");
  EXPECT_EQ(llm->JUXBin, "/opt/jux");

  // The command-line program comes from RUVO_CLI_CMD for whichever backend is chosen.
  env_.Set("RUVO_CLI_CMD", "/opt/bin/my-agent");
  s.Agent.Backend = "codex";
  agent = Select(s);
  llm = AsLLM(agent);
  ASSERT_NE(llm, nullptr);
  EXPECT_EQ(llm->CLI, "codex");
  EXPECT_EQ(llm->CLICmd, "/opt/bin/my-agent");
}

TEST_F(SelectTest, ACPOptions) {
  env_.Set("RUVO_AGENT", "acp");
  auto agent = Select(Defaults());
  auto* acp = AsACP(agent);
  ASSERT_NE(acp, nullptr);
  EXPECT_EQ(acp->Opts.Command, "claude-code-acp");
  EXPECT_THAT(acp->Opts.Args, IsEmpty());
  // Ten minutes for a person to answer a permission request, when nothing else is set.
  EXPECT_EQ(acp->Opts.PermissionTimeout, std::chrono::seconds(600));

  Selection s = Defaults();
  s.Agent.ACPCmd = "cfg-acp";
  // The value is split at runs of spaces and tabs, so the uneven spacing here gives two arguments
  // and no empty ones.
  env_.Set("RUVO_ACP_ARGS", "  --stdio \t  --verbose ");
  agent = Select(s);
  acp = AsACP(agent);
  ASSERT_NE(acp, nullptr);
  EXPECT_EQ(acp->Opts.Command, "cfg-acp");
  EXPECT_THAT(acp->Opts.Args, ElementsAre("--stdio", "--verbose"));

  env_.Set("RUVO_ACP_CMD", "env-acp");
  // Blanks alone give no arguments at all, not a single empty one.
  env_.Set("RUVO_ACP_ARGS", "   ");
  agent = Select(s);
  acp = AsACP(agent);
  ASSERT_NE(acp, nullptr);
  EXPECT_EQ(acp->Opts.Command, "env-acp");
  EXPECT_THAT(acp->Opts.Args, IsEmpty());
}

// Without a known backend name, an ACP command that can be found comes first, then a non-empty key
// in the variable RUVO_LLM_KEY_ENV names, and ACP again when neither exists. In the last row
// OPENROUTER_API_KEY holds a value but the variable looked at is RT_OTHER_KEY, which is unset, so
// the result is acp.
TEST_F(SelectTest, AutomaticChoice) {
  struct Case {
    const char* name;
    std::string backend;
    std::string acp_cmd;  // configured ACP command
    std::string key_env;  // "-": RUVO_LLM_KEY_ENV unset
    std::string key;      // value of OPENROUTER_API_KEY ("-": unset)
    std::string other;    // value of RT_OTHER_KEY ("-": unset)
    std::string want;
  };
  // "rt-acp" is on the search path; "@path" stands for its absolute path.
  const Case cases[] = {
      {"ACP on the search path wins over a key", "", "rt-acp", "-", "sk-x", "-", "acp"},
      {"ACP given as a path", "", "@path", "-", "sk-x", "-", "acp"},
      {"no ACP, a key", "", "rt-none", "-", "sk-x", "-", "llm"},
      {"no ACP, empty key", "", "rt-none", "-", "", "-", "acp"},
      {"no ACP, no key", "", "rt-none", "-", "-", "-", "acp"},
      {"unknown name chooses automatically", "foo", "rt-none", "-", "sk-x", "-", "llm"},
      {"RUVO_LLM_KEY_ENV names the variable looked at", "", "rt-none", "RT_OTHER_KEY", "-", "sk-y",
       "llm"},
      {"RUVO_LLM_KEY_ENV names an unset variable", "", "rt-none", "RT_OTHER_KEY", "sk-x", "-",
       "acp"},
  };
  for (const auto& c : cases) {
    Selection s = Defaults();
    s.Agent.Backend = c.backend;
    s.Agent.ACPCmd = c.acp_cmd == "@path" ? dir_ + "/rt-acp" : c.acp_cmd;
    // Each row sets or unsets all three variables, so nothing carries over from the row before.
    for (auto [var, value] :
         {std::pair{"RUVO_LLM_KEY_ENV", c.key_env}, std::pair{"OPENROUTER_API_KEY", c.key},
          std::pair{"RT_OTHER_KEY", c.other}}) {
      if (value == "-") {
        env_.Unset(var);
      } else {
        env_.Set(var, value);
      }
    }
    EXPECT_EQ(NewLive(Select(s))->Name(), c.want) << c.name;
  }
}

// A backend name the service does not know chooses automatically and says so: in the note the
// service logs, and at the head of every error of the chosen agent.
TEST_F(SelectTest, AnUnknownBackendNameIsSaid) {
  Selection s = Defaults();
  // No such program is on the search path and no key is set, so the automatic choice ends at an
  // ACP agent that cannot start. That supplies the error the note is put in front of.
  s.Agent.ACPCmd = "rt-none";
  env_.Set("RUVO_AGENT", "claud");
  const std::string note = BackendNote(s.Agent);
  EXPECT_EQ(note,
            "agent backend \"claud\" (RUVO_AGENT) is not one this service knows (llm, openrouter, "
            "acp, claude, codex, copilot, opencode, devin, gemini), so it chose automatically");
  auto a = Select(s);
  // Select wraps the chosen agent in a type that adds the note, while the name reported below is
  // still that of the agent inside.
  ASSERT_NE(dynamic_cast<UnknownBackendAgent*>(a.get()), nullptr);
  auto live = NewLive(a);
  EXPECT_EQ(live->Name(), "acp");
  auto answer = live->PromptStream(base::Context::Background(), "hi", {}, {});
  ASSERT_FALSE(answer);
  // The note comes first and the agent's own error follows, so the command that failed can still
  // be read from the message.
  EXPECT_TRUE(answer.error().message().starts_with(note + ": ")) << answer.error().message();
  EXPECT_NE(answer.error().message().find("rt-none"), std::string::npos);
  EXPECT_TRUE(live->Close());

  env_.Unset("RUVO_AGENT");
  s.Agent.Backend = "foo";
  // The note also says where the bad name was read, here the configuration, because the variable
  // is no longer set.
  EXPECT_NE(BackendNote(s.Agent).find("\"foo\" (\"backend\" in config.json)"), std::string::npos);
  // An empty name is a plain request for the automatic choice, not a mistake, so it gets neither
  // note nor wrapper.
  for (const char* known : {"Claude", "llm", "acp", ""}) {
    env_.Set("RUVO_AGENT", known);
    // Clears "foo" from the step before; with RUVO_AGENT empty, the configured name would be the
    // one judged.
    s.Agent.Backend = "";
    EXPECT_EQ(BackendNote(s.Agent), "") << known;
    EXPECT_EQ(dynamic_cast<UnknownBackendAgent*>(Select(s).get()), nullptr) << known;
  }
}

// ---------------------------------------------------------------------------------------------
// The live agent

// An agent with every ability that counts its calls.
class CountingAgent : public StreamAgent, public Warmer, public Closer {
 public:
  explicit CountingAgent(std::string answer) : answer_(std::move(answer)) {}
  std::atomic<int> closes{0};
  std::atomic<int> warms{0};
  base::Result<std::string> Prompt(const base::Context&, const std::string&) override {
    return answer_;
  }
  base::Result<std::string> PromptStream(const base::Context&, const std::string&,
                                         const TokenFunc& on_token, const Approver&) override {
    // The callback may be empty: the swap test below asks without one.
    if (on_token) on_token(answer_);
    return answer_;
  }
  base::Result<void> Warm(const base::Context&) override {
    ++warms;
    return {};
  }
  base::Result<void> Close() override {
    ++closes;
    return {};
  }

 private:
  std::string answer_;
};

// Set closes the agent it replaces, and Close and Warm go to the current one.
TEST(LiveTest, SetClosesTheReplacedAgentOnly) {
  auto a = std::make_shared<CountingAgent>("a");
  auto b = std::make_shared<CountingAgent>("b");
  auto live = NewLive(a);
  // Setting the agent that is already in place must not close it, since it stays in use.
  live->Set(a);
  EXPECT_EQ(a->closes.load(), 0);
  live->Set(b);
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(b->closes.load(), 0);
  EXPECT_EQ(*live->Prompt(base::Context::Background(), "p"), "b");
  ASSERT_TRUE(live->Warm(base::Context::Background()));
  EXPECT_EQ(b->warms.load(), 1);
  ASSERT_TRUE(live->Close());
  EXPECT_EQ(b->closes.load(), 1);

  // An agent without the optional abilities: streams through Prompt, warms and closes nothing.
  auto plain = std::make_shared<PlainAgent>(std::string("plain"));
  live->Set(plain);
  int tokens = 0;
  auto r = live->PromptStream(
      base::Context::Background(), "p", [&](std::string_view) { ++tokens; }, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "plain");
  // The holder makes up no token for an agent that does not stream. Runtime does that, after
  // seeing that none arrived.
  EXPECT_EQ(tokens, 0);
  EXPECT_TRUE(live->Warm(base::Context::Background()));
  EXPECT_TRUE(live->Close());
  // With no agent held, a prompt returns an error and the name falls back to "llm".
  live->Set(nullptr);
  EXPECT_FALSE(live->Prompt(base::Context::Background(), "p"));
  EXPECT_EQ(live->Name(), "llm");
}

// A command-line agent reports its backend's name and an ACP agent "acp"; a type the holder does
// not know counts as "llm".
TEST(LiveTest, Name) {
  auto http = std::make_shared<LLMAgent>();
  auto cli = std::make_shared<LLMAgent>();
  cli->CLI = "gemini";
  EXPECT_EQ(NewLive(http)->Name(), "llm");
  EXPECT_EQ(NewLive(cli)->Name(), "gemini");
  EXPECT_EQ(NewLive(NewACPAgent({.Command = "x"}))->Name(), "acp");
  EXPECT_EQ(NewLive(std::make_shared<CountingAgent>("c"))->Name(), "llm");
}

// A streaming agent whose turn waits, after its first token, until released.
class HeldAgent : public StreamAgent, public Closer {
 public:
  // `started` tells the test that the turn is inside this agent; `release` lets the turn finish.
  base::Signal started, release;
  std::atomic<int> closes{0};
  base::Result<std::string> Prompt(const base::Context&, const std::string&) override {
    return std::string("held");
  }
  base::Result<std::string> PromptStream(const base::Context&, const std::string&,
                                         const TokenFunc& on_token, const Approver&) override {
    on_token("he");
    started.Notify();
    release.Wait();
    on_token("ld");
    return std::string("held");
  }
  // Only counts. It does not release the turn, so the test can close the agent first and finish
  // the answer later.
  base::Result<void> Close() override {
    ++closes;
    return {};
  }
};

TEST(LiveTest, SwapKeepsTheQuestionInFlight) {
  auto old_agent = std::make_shared<HeldAgent>();
  auto new_agent = std::make_shared<CountingAgent>("fresh");
  auto live = NewLive(old_agent);
  Runtime rt(live, nullptr, nullptr, nullptr);

  Events first;
  // Written by the asking thread and read only after join(), so it needs no lock.
  base::Result<void> first_result;
  std::thread asking([&] {
    first_result = rt.Ask(base::Context::Background(), core::Query{"one"}, nullptr, first.emit());
  });
  // Without this wait the swap could come first, and question one would go to the new agent.
  ASSERT_TRUE(old_agent->started.WaitFor(kLong));

  live->Set(new_agent);
  // The old agent is closed during Set itself, without waiting for its turn to end.
  EXPECT_EQ(old_agent->closes.load(), 1);
  Events second;
  ASSERT_TRUE(rt.Ask(base::Context::Background(), core::Query{"two"}, nullptr, second.emit()));
  // Question two is answered in full while question one is still held, so neither the swap nor the
  // new question waits for the old turn.
  EXPECT_EQ(second.list(), (std::vector<std::string>{"token:fresh", "answer:fresh"}));

  old_agent->release.Notify();
  asking.join();
  ASSERT_TRUE(first_result);
  // The first question keeps its old agent to the end: the token sent after the swap and the final
  // answer both reach it.
  EXPECT_EQ(first.list(), (std::vector<std::string>{"token:he", "token:ld", "answer:held"}));
}

// Four threads keep asking and reading the name while the main thread swaps 200 times. The test is
// after races between Set and the calls running beside it, and after agents closed twice or not at
// all.
TEST(LiveTest, SwapsWhileQuestionsRun) {
  auto live = NewLive(std::make_shared<CountingAgent>("0"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> askers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!stop.load()) {
        auto r = live->PromptStream(base::Context::Background(), "p", nullptr, nullptr);
        if (r) ++answered;
        (void)live->Name();
      }
    });
  }
  // Keeps every agent alive after its swap so that the close counters can still be read at the
  // end.
  std::vector<std::shared_ptr<CountingAgent>> agents;
  for (int i = 1; i <= 200; ++i) {
    agents.push_back(std::make_shared<CountingAgent>(std::to_string(i)));
    live->Set(agents.back());
  }
  // The swaps may all be done before any asker got through: let at least one answer arrive.
  for (int i = 0; i < 2000 && answered.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.store(true);
  for (auto& t : askers) t.join();
  // Agents 1 to 199 were each replaced once and so closed once. The last is still in place and
  // must be open. Writing i + 1 < size() avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < agents.size(); ++i) EXPECT_EQ(agents[i]->closes.load(), 1);
  EXPECT_EQ(agents.back()->closes.load(), 0);
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace ruvo::runtime
