// The page in front reaches the model: the service, with the jux built beside it, on a desktop of
// real applications, asked a question while a window is in front; the model's request must carry
// that window's text: of an editor with two documents, the one it shows; of a window too crowded
// to read whole, what was read, marked as cut, with jux's note of why. The panel, started as a
// user starts it (`ruvo-panel`, its service inside), is the assistant itself: asked from the
// panel, the text and the foreground are the window in front before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
using ::testing::Not;
namespace fake = ruvo::runtime::fake;
using Json = nlohmann::ordered_json;

class PageInFrontTest : public ruvo::testing::DesktopServiceTest {
 protected:
  // Starts an application of the session with the test's environment (its own HOME).
  base::Process* StartApp(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    base::Command cmd{.path = argv.front(),
                      .args = {argv.begin() + 1, argv.end()},
                      .env = Env(),
                      .clear_env = true};
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    cmd.new_process_group = true;
    cmd.stdin_mode = base::StdinMode::kPipe;
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Discard();
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p.has_value()) << argv.front();
    if (!p) return nullptr;
    return Keep(std::move(*p));
  }

  // The window record whose title contains `title`, once jux lists it.
  Json WindowTitled(const std::string& title) {
    Json found;
    EXPECT_TRUE(DesktopSession::WaitUntil([&] {
      auto r = session_->Run({JUX_EXE, "window", "list", "--json"});
      auto list = base::json::Parse(r.stdout_data);
      if (!list) return false;
      for (const Json& w : *list) {
        if (w.value("title", "").find(title) != std::string::npos) found = w;
      }
      return !found.is_null();
    })) << "no window titled "
        << title;
    return found;
  }

  // Gives window `w` (a jux record) the focus and waits until the service's context has it in
  // front.
  bool FocusAndWait(const Json& w) {
    std::string id = std::to_string(std::stoul(w.value("id", "0x0"), nullptr, 16));
    std::string last;
    bool ok = DesktopSession::WaitUntil([&] {
      session_->Run({"xdotool", "windowactivate", id});
      auto snap = base::json::Parse(Ruvo({"ctx", "--json"}).stdout_data);
      if (!snap || !snap->is_object()) return false;
      last = snap->dump();
      const Json& fg = (*snap)["foreground"];
      return fg.value("pid", 0) == w.value("pid", 0) &&
             fg.value("title", "") == w.value("title", "");
    });
    EXPECT_TRUE(ok) << "the context never showed " << w.dump() << " in front; last: " << last;
    return ok;
  }

  // Asks `question` through `ruvo ask` and returns the messages of the model's request as JSON.
  std::string AskedPrompt(const std::string& question) {
    size_t before = llm_.requests().size();
    llm_.Add(fake::Text({"Here is your summary."}));
    auto start = std::chrono::steady_clock::now();
    auto ask = Ruvo({"ask", question});
    // Shown, never asserted: the time from the question to the end of its answer, an upper
    // bound of the time to the model's request.
    std::fprintf(stderr, "[ timing ] question to answer: %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()));
    EXPECT_EQ(ask.status.code, 0) << ask.stderr_data << Log();
    auto seen = llm_.requests();
    if (seen.size() != before + 1) {
      ADD_FAILURE() << "the model was asked " << seen.size() - before << " times";
      return "";
    }
    return base::json::Marshal(seen[before].body["messages"]);
  }

  // Waits until jux reads `text` in window `w` (a jux record): the application has put its
  // accessible tree on the bus, so the service can read it too.
  void WaitReadable(const Json& w, const std::string& text) {
    base::RunResult r;
    EXPECT_TRUE(DesktopSession::WaitUntil([&] {
      r = session_->Run({JUX_EXE, "window", "text", "--id=" + w.value("id", ""), "--plain",
                         "--max-chars=6001", "--timeout=2000"});
      return r.stdout_data.find(text) != std::string::npos;
    })) << "jux never read "
        << text << ": " << r.stdout_data.substr(0, 2000) << r.stderr_data;
  }

  // The page text the model was given when asked about the window in front.
  std::string AskForPage(bool cut_expected = false) {
    return DesktopServiceTest::AskForPage(
        [&] { return AskedPrompt("summarise what I am looking at"); }, cut_expected);
  }

  // A text file in the test's data home.
  std::string TextFile(const std::string& name, const std::string& text) {
    std::string path = home_.Join(name);
    EXPECT_TRUE(base::WriteFile(path, text).has_value());
    return path;
  }
};

// Each page in front, asked about from the command line: the prompt carries its text, and
// nothing of what the window does not show; a text cut short ends in "…" and jux's note.
TEST_F(PageInFrontTest, TheRequestCarriesTheTextOfTheWindowInFront) {
  std::string hidden;
  for (int i = 1; i <= 400; ++i) hidden += "Line " + std::to_string(i) + " of the hidden draft.\n";
  const std::string gtk_window = std::string(RUVO_SOURCE_DIR) + "/testdata/gtk_window.py";
  struct Page {
    const char* name;
    std::vector<std::string> argv;
    std::string title;     // part of the window's title
    std::string text;      // what the window shows
    std::string unwanted;  // what it holds and does not show
    bool cut;              // too much to read whole
  };
  const std::vector<Page> pages = {
      {"GTK editor holding a file",
       {"mousepad", TextFile("ledger-notes.txt", "The quarterly ledger closes on the ninth.\n")},
       "ledger-notes.txt",
       "The quarterly ledger closes on the ninth.",
       "",
       false},
      {"GTK editor with two documents, the second shown",
       {"mousepad", "--disable-server", TextFile("hidden-draft.txt", hidden),
        TextFile("shown-minutes.txt", "The minutes of Tuesday's meeting are approved.\n")},
       "shown-minutes.txt",
       "The minutes of Tuesday's meeting are approved.",
       "of the hidden draft",
       false},
      {"GTK 4 window",
       {"/usr/bin/python3", gtk_window, "Harbour Report", "Ferries run every forty minutes"},
       "Harbour Report",
       "Ferries run every forty minutes",
       "",
       false},
      {"GTK 4 window of 10,000 elements",
       {"/usr/bin/python3", gtk_window, "Crowded Report", "Crowd heading", "10000"},
       "Crowded Report",
       "Crowd heading",
       "",
       true},
  };
  StartDaemon();
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    StartApp(page.argv);
    Json w = WindowTitled(page.title);
    ASSERT_FALSE(w.is_null());
    WaitReadable(w, page.text);
    ASSERT_TRUE(FocusAndWait(w)) << Log();
    std::string prompt = AskForPage(page.cut);
    // Messages are JSON here: a line break is written \n.
    if (page.cut) {
      // What was read, marked as cut, with jux's note of why.
      EXPECT_THAT(prompt, HasSubstr(page.text));
      EXPECT_THAT(prompt, HasSubstr("…\\njux: window text: "));
    } else {
      EXPECT_THAT(prompt, HasSubstr(page.text));
      EXPECT_THAT(prompt, Not(HasSubstr("jux: window text: ")));
    }
    if (!page.unwanted.empty()) {
      EXPECT_THAT(prompt, Not(HasSubstr(page.unwanted)));
    }
  }
}

// The panel started as `ruvo-panel`, shown over the editor (it takes the keyboard): the prompt
// carries the editor's text, not the panel's, and the context, for the model and for `ruvo ctx`,
// has the editor in front.
TEST_F(PageInFrontTest, AskedFromThePanelTheTextIsTheWindowBeforeIt) {
  const std::string text = "Invoice 7731 is due at the end of the month.";
  StartApp({"mousepad", TextFile("invoice-notes.txt", text + "\n")});
  Json editor = WindowTitled("invoice-notes.txt");
  ASSERT_FALSE(editor.is_null());
  WaitReadable(editor, text);
  std::string id = std::to_string(std::stoul(editor.value("id", "0x0"), nullptr, 16));
  ASSERT_EQ(session_->Run({"xdotool", "windowactivate", "--sync", id}).status.code, 0);

  base::TempDir bin;
  const std::string exe = bin.Join("ruvo-panel");
  ASSERT_EQ(::symlink(RUVO_EXE, exe.c_str()), 0);
  base::Process* panel =
      StartApp({exe, "--show"}, {"GSK_RENDERER=cairo", "GTK_A11Y=none", "NO_AT_BRIDGE=1"});
  ASSERT_NE(panel, nullptr);

  // The panel has the focus: its window, of the panel's own process (whose service answers), is
  // the focused one; the editor is still what the user is in.
  Json snap;
  ASSERT_TRUE(DesktopSession::WaitUntil([&] {
    auto parsed = base::json::Parse(Ruvo({"ctx", "--json"}).stdout_data);
    if (!parsed || !parsed->is_object() || !(*parsed)["windows"].is_array()) return false;
    snap = *parsed;
    for (const Json& w : snap["windows"]) {
      if (w.value("pid", 0) == panel->Pid() && w.value("focused", false)) return true;
    }
    return false;
  })) << "the panel never came to the front; last context: "
      << snap.dump();
  const Json& fg = snap["foreground"];
  EXPECT_EQ(fg.value("pid", 0), editor.value("pid", 0)) << snap.dump();
  EXPECT_EQ(fg.value("title", ""), editor.value("title", "")) << snap.dump();
  const std::string in_front =
      "Foreground: " + editor.value("app", "") + " → “" + editor.value("title", "") + "”";
  EXPECT_THAT(snap.value("summary", ""), ::testing::StartsWith(in_front));
  EXPECT_THAT(Ruvo({"ctx"}).stdout_data, HasSubstr(in_front));

  std::string prompt = AskedPrompt("summarise what I am looking at");
  EXPECT_THAT(prompt, HasSubstr(in_front));
  EXPECT_THAT(prompt, Not(HasSubstr("Foreground: ruvo-panel")));
  EXPECT_THAT(AskForPage(), HasSubstr(text));
}

}  // namespace
