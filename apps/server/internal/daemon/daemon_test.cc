/*
 * Checks agent selection, the settings save hook, the background-agent log and a full run of the
 * service. The first three are called directly, with real parts over temporary folders, and judged
 * by public flags, counters and captured log text. The last runs the service on its own thread,
 * waits for its socket and for libcurl, then cancels the context and joins before it reads the
 * result.
 */
#include "daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/libcurl.h"
#include "base/log.h"
#include "memory/memory.h"
#include "notes/notes.h"

namespace ruvo::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(SelectionTest, SkillsOnlyWhenEnabledAndOnlyExistingFolders) {
  base::TempDir tmp;
  std::string folder = tmp.Join("skills");
  ASSERT_TRUE(base::MkdirAll(folder, 0700).has_value());
  ASSERT_TRUE(base::WriteFile(tmp.Join("file"), "x").has_value());
  ASSERT_EQ(::symlink(folder.c_str(), tmp.Join("link").c_str()), 0);
  // Two of the four entries survive, in input order: the plain file and the missing path drop out,
  // and the link is returned under its own path, not its target's.
  EXPECT_THAT(existingDirs({folder, tmp.Join("file"), tmp.Join("missing"), tmp.Join("link")}),
              ElementsAre(folder, tmp.Join("link")));

  config::Config cfg = config::Default();
  cfg.Skills.Dirs = std::vector<std::string>{folder, tmp.Join("missing")};
  cfg.Skills.EnabledNames = std::vector<std::string>{"zuk-skill"};
  // Set while skills are off, so the first half also shows that the skills switch leaves the
  // machine switch and the agent section alone.
  cfg.Machine.Enabled = true;
  cfg.Agent.Model = "m";
  cfg.Skills.Enabled = false;
  runtime::Selection off = selection(cfg);
  EXPECT_THAT(off.SkillsDirs, IsEmpty());
  EXPECT_THAT(off.EnabledSkills, IsEmpty());
  EXPECT_TRUE(off.Machine);
  EXPECT_EQ(off.Agent.Model, "m");

  cfg.Skills.Enabled = true;
  runtime::Selection on = selection(cfg);
  EXPECT_THAT(on.SkillsDirs, ElementsAre(folder));
  EXPECT_THAT(on.EnabledSkills, ElementsAre("zuk-skill"));
}

// An agent that counts how often it is closed.
class ClosingAgent final : public runtime::Agent, public runtime::Closer {
 public:
  base::Result<std::string> Prompt(const base::Context&, const std::string&) override {
    return std::string("old");
  }
  base::Result<void> Close() override {
    closes++;
    return {};
  }
  std::atomic<int> closes{0};
};

TEST(SettableTest, SaveSwapsTheAgentAndReappliesTheSettings) {
  base::TempDir home;
  auto old_agent = std::make_shared<ClosingAgent>();
  auto live = runtime::NewLive(old_agent);
  auto mem = memory::New(home.path());
  ASSERT_TRUE(mem.has_value());
  auto recall = std::make_shared<recaller>(*mem, std::make_shared<notes::Index>(),
                                           [&] { return home.Join("notes"); });
  auto rt = std::make_shared<runtime::Runtime>(live, nullptr, nullptr, nullptr);
  auto counter = std::make_shared<usage::Counter>(rt);
  // Starts on, so the false read after the save shows a real change: NoUsage = true becomes On =
  // false.
  counter->On.store(true);
  auto store = ctxsnap::NewStore(std::make_shared<ctxsnap::JUX>("/nonexistent/jux"));
  // Filled without a lock: the checks below rely on OnSave calling warm before it returns, on the
  // same thread.
  std::vector<std::shared_ptr<runtime::Agent>> warmed;
  Settable settable{live, [&](auto a) { warmed.push_back(a); }, recall, rt, counter, store};

  config::Config c = config::Default();
  c.Agent.Backend = "claude";
  c.Machine.Approve = "ask";
  c.Privacy.NoUsage = true;
  c.Memory.Enabled = true;
  c.Skills.Enabled = false;
  c.Hotkey = "Alt+Space";
  base::ScopedLogCapture log;
  settable.OnSave(c);

  EXPECT_EQ(live->Name(), "claude");
  EXPECT_EQ(old_agent->closes.load(), 1);
  ASSERT_EQ(warmed.size(), 1u);
  EXPECT_EQ(warmed[0], live->Current());  // the new agent itself, not the holder
  EXPECT_TRUE(rt->AskFirst.load());
  EXPECT_FALSE(counter->On.load());
  EXPECT_THAT(
      log.Text(),
      HasSubstr("settings saved: backend=claude skills=false memory=true hotkey=Alt+Space"));

  c.Machine.Approve = "Ask";  // only the exact word asks first
  // AskFirst is true from the first save, so this one shows that the flag is also cleared, not
  // only raised.
  settable.OnSave(c);
  EXPECT_FALSE(rt->AskFirst.load());
}

TEST(AgentLogTest, AnswersErrorsAndApprovalsWithTheirIdAreLogged) {
  base::ScopedLogCapture capture;
  auto event = [](std::string type, std::string text, std::string reason) {
    core::Event e;
    e.Type = std::move(type);
    e.Text = std::move(text);
    e.Reason = std::move(reason);
    return e;
  };
  agentLog("daily", event("answer", "All quiet.", ""));
  agentLog("daily", event("error", "", "agent: model unreachable"));
  core::Event approval = event("approval", "", "");
  approval.Action = "send_mail";
  approval.ID = "0123456789abcdef";
  approval.Options = {"approve", "reject"};
  agentLog("daily", approval);
  agentLog("daily", event("token", "All ", ""));
  // Carries a reason just as the error event does, yet must be dropped: the type decides, not
  // which fields are filled.
  agentLog("daily", event("tool", "", "no approvals configured"));
  agentLog("daily", event("done", "", ""));
  std::string log = capture.Text();
  EXPECT_THAT(log, HasSubstr(" agent daily: answer All quiet.\n"));
  EXPECT_THAT(log, HasSubstr(" agent daily: error agent: model unreachable\n"));
  EXPECT_THAT(log, HasSubstr(" agent daily: approval send_mail (id 0123456789abcdef)\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

// Once the service listens it prepares, with nobody asking, what the first question needs: libcurl
// is open before any request is made. It stops as usual while or after that happens.
TEST(ServiceTest, PreparesLibcurlOnceItListens) {
  // The loaded state belongs to the whole process, so after an earlier load the wait below would
  // pass without proving anything.
  if (base::curl::Loaded()) GTEST_SKIP() << "an earlier test of this process opened libcurl";
  base::TempDir tmp;
  ::setenv("RUVO_HOME", tmp.Join("home").c_str(), 1);
  ::setenv("RUVO_SERVE_ADDR", "off", 1);
  ::setenv("RUVO_JUX", tmp.Join("no-such-jux").c_str(), 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> ran{false};
  base::Result<void> result;
  // The init-capture copies ctx, because C++17 does not let a lambda capture a structured binding
  // directly.
  std::thread service([&, ctx = ctx] {
    result = daemon::Run(ctx);
    ran = true;
  });
  auto waited = [](const std::function<bool()>& cond) {  // a generous limit: 30 s
    for (int i = 0; i < 3000 && !cond(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  };
  // Also ends when Run has already returned, so a failed start does not use up the whole limit
  // here.
  EXPECT_TRUE(waited([&] { return base::Exists(tmp.Join("home/ruvod.sock")) || ran; }));
  // EXPECT, not ASSERT, while the thread runs: an early return would destroy a joinable
  // std::thread, which calls std::terminate.
  EXPECT_TRUE(waited([] { return base::curl::Loaded(); }));
  cancel();
  // The thread writes result as a plain variable; the join orders that write before the read
  // below.
  service.join();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  ::unsetenv("RUVO_HOME");
  ::unsetenv("RUVO_SERVE_ADDR");
  ::unsetenv("RUVO_JUX");
}

}  // namespace
}  // namespace ruvo::daemon
