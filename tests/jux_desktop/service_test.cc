// The service on a real desktop with the jux built beside it and no RUVO_JUX: the desktop context
// follows the focused window through jux's window watch, an answer's prompt and its memory
// record carry the window in front, and the machine tool reads the windows through the same jux.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/desktop/desktop.h"
#include "tests/jux_desktop/desktop_service.h"

namespace {

using namespace std::chrono_literals;
using ruvo::testing::DesktopSession;
using ruvo::testing::DesktopSuite;
using ::testing::HasSubstr;
namespace fake = ruvo::runtime::fake;
using Json = nlohmann::ordered_json;

class JuxServiceTest : public ruvo::testing::DesktopServiceTest {
 protected:
  // Starts a program showing a window titled `title`, waits until it is listed, gives it the
  // focus and returns its record.
  Json OpenAndFocus(std::vector<std::string> argv, const std::string& title) {
    base::Command cmd{
        .path = argv.front(), .args = {argv.begin() + 1, argv.end()}, .env = session_->Env()};
    cmd.new_process_group = true;
    cmd.stdin_mode = base::StdinMode::kPipe;
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Discard();
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p.has_value());
    if (!p) return Json();
    Keep(std::move(*p));
    Json found;
    EXPECT_TRUE(DesktopSession::WaitUntil([&] {
      auto r = session_->Run({JUX_EXE, "window", "list", "--json"});
      auto list = base::json::Parse(r.stdout_data);
      if (!list) return false;
      for (const Json& w : *list) {
        if (w.value("title", "") == title) found = w;
      }
      return !found.is_null();
    })) << "no window titled "
        << title;
    std::string id = std::to_string(std::stoul(found.value("id", "0x0"), nullptr, 16));
    EXPECT_EQ(session_->Run({"xdotool", "windowactivate", id}).status.code, 0);
    return found;
  }

  // Waits until `ruvo ctx --json` shows `app` and `title` in front.
  bool ContextShows(const std::string& app, const std::string& title) {
    std::string last;
    bool ok = DesktopSession::WaitUntil([&] {
      auto r = Ruvo({"ctx", "--json"});
      last = r.stdout_data;
      auto snap = base::json::Parse(r.stdout_data);
      if (!snap || !snap->is_object()) return false;
      const Json& fg = (*snap)["foreground"];
      return fg.value("app", "") == app && fg.value("title", "") == title;
    });
    EXPECT_TRUE(ok) << "the context never showed " << app << " / " << title << "; last: " << last;
    return ok;
  }
};

TEST_F(JuxServiceTest, TheContextFollowsTheFocusAndAnAnswerCarriesIt) {
  ASSERT_TRUE(
      base::WriteFile(home_.Join("config.json"), R"({"machine":{"enabled":true}})").has_value());
  Json term = OpenAndFocus({"xterm", "-title", "E2E Term", "-e", "sleep", "600"}, "E2E Term");
  StartDaemon();
  ASSERT_TRUE(ContextShows("XTerm", "E2E Term")) << Log();

  // A focus change reaches the context through the watch, with no listing of its own asked for.
  Json gtk =
      OpenAndFocus({"/usr/bin/python3", std::string(RUVO_SOURCE_DIR) + "/testdata/gtk_window.py",
                    "E2E Window", "Body text"},
                   "E2E Window");
  ASSERT_TRUE(ContextShows(gtk.value("app", ""), "E2E Window"));
  auto snap = base::json::Parse(Ruvo({"ctx", "--json"}).stdout_data);
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->contains("errors")) << snap->dump();
  EXPECT_THAT((*snap)["summary"].get<std::string>(), HasSubstr("Open: XTerm"));

  llm_.Add(fake::ToolCall("m1", "machine", R"({"command":"window list"})"));
  llm_.Add(fake::ToolCall("m2", "machine",
                          R"({"command":"window text","arg":")" + term.value("id", "") + "\"}"));
  llm_.Add(fake::Text({"You are looking at E2E Window."}));
  auto ask = Ruvo({"ask", "what am I looking at"});
  EXPECT_EQ(ask.status.code, 0) << ask.stderr_data << Log();
  auto seen = llm_.requests();
  ASSERT_EQ(seen.size(), 3u);
  std::string first = base::json::Marshal(seen[0].body["messages"]);
  EXPECT_THAT(first, HasSubstr("E2E Window"));
  // The machine tool ran the same jux: its result lists both windows.
  std::string second = base::json::Marshal(seen[1].body["messages"]);
  EXPECT_THAT(second, HasSubstr("XTerm (normal, pid "));
  EXPECT_THAT(second, HasSubstr("E2E Term"));
  // A read that fails gives the model jux's own reason (that xterm has no accessible text, or,
  // on a desktop too busy to ask every application in time, that the read timed out), and
  // nothing else that jux's libraries wrote on standard error.
  std::string third = base::json::Marshal(seen[2].body["messages"]);
  EXPECT_THAT(third,
              ::testing::ContainsRegex(
                  "failed: jux: window text: (XTerm exposes no accessible text \\(its "
                  "accessibility is off, or it does not support it\\)|timed out[^\"\\]*)\""));

  auto log = base::ReadFile(home_.Join("memory/qa.jsonl"));
  ASSERT_TRUE(log.has_value());
  EXPECT_THAT(*log, HasSubstr("\"title\":\"E2E Window\""));
}

}  // namespace
