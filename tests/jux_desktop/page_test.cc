// The page in front through the service on a real desktop: Chromium (with its renderers'
// accessibility on) shows pages served from the test's folder in two windows, one titled right
// to left, and the model's request must carry the page of the focused window, whatever the
// other window shows, after a tab moves on to another page, for a long page, for two windows
// with the same title in the same place, and asked as a page loads, when it carries the page
// or nothing, never the browser's own controls. A GTK window and Chromium that stop answering
// give time-outs, not empty answers, and the model is told so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/desktop/desktop.h"
#include "tests/jux_desktop/desktop_service.h"

namespace {

using namespace std::chrono_literals;
using ruvo::testing::DesktopSession;
using ruvo::testing::DesktopSuite;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fake = ruvo::runtime::fake;
using Json = nlohmann::ordered_json;

class JuxPageTest : public ruvo::testing::DesktopServiceTest {
 protected:
  void SetUp() override {
    DesktopServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    jux_ = JUX_EXE;
  }

  static base::RunResult Jux(std::vector<std::string> args) {
    args.insert(args.begin(), JUX_EXE);
    return session_->Run(std::move(args));
  }

  // What jux itself said on standard error: its lines that begin "jux:", without what the
  // accessibility library wrote there on a busy desktop.
  static std::string JuxSaid(const base::RunResult& r) {
    std::string said;
    for (const std::string& line : base::Split(r.stderr_data, "\n")) {
      if (line.starts_with("jux:")) said += line + "\n";
    }
    return said;
  }

  // The page text the model was given when asked about the page in front.
  std::string AskForPage() {
    return DesktopServiceTest::AskForPage([&] { return Ask(); });
  }

  static Json Parsed(const base::RunResult& r) {
    auto parsed = base::json::Parse(r.stdout_data);
    return parsed ? *parsed : Json();
  }

  std::string Page(const std::string& name, const std::string& html) {
    std::string path = session_->dir().Join(name);
    EXPECT_TRUE(base::WriteFile(path, html).has_value());
    return "file://" + path;
  }

  base::Process* Start(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    base::Command cmd{
        .path = argv.front(), .args = {argv.begin() + 1, argv.end()}, .env = session_->Env()};
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    cmd.new_process_group = true;
    cmd.stdin_mode = base::StdinMode::kPipe;
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Discard();
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p.has_value());
    if (!p) return nullptr;
    return Keep(std::move(*p));
  }

  // Chromium with its own profile in the session's folder; a second call opens a new window of
  // the first browser.
  base::Process* Chromium(const std::string& url, bool new_window = false) {
    const base::TempDir& dir = session_->dir();
    (void)base::MkdirAll(dir.Join("chromium-home"), 0700);
    std::vector<std::string> argv = {"chromium",
                                     "--no-sandbox",
                                     "--user-data-dir=" + dir.Join("chromium-profile"),
                                     "--no-first-run",
                                     "--disable-gpu",
                                     "--password-store=basic",
                                     "--force-renderer-accessibility",
                                     "--window-size=900,700"};
    if (new_window) argv.push_back("--new-window");
    argv.push_back(url);
    return Start(argv, {"ACCESSIBILITY_ENABLED=1", "HOME=" + dir.Join("chromium-home")});
  }

  // The window whose title, with Chromium's suffix, is `title` (format characters aside).
  static Json WindowShowing(const std::string& page_title) {
    Json found;
    EXPECT_TRUE(DesktopSession::WaitUntil([&] {
      for (const Json& w : Parsed(Jux({"window", "list", "--json"}))) {
        std::string t = w.value("title", "");
        if (t.find(page_title) != std::string::npos && t.find("Chromium") != std::string::npos)
          found = w;
      }
      return !found.is_null();
    })) << "no window shows "
        << page_title;
    return found;
  }

  // The window with the id of `window` once its title holds `page_title`.
  static Json SameWindowShowing(const Json& window, const std::string& page_title) {
    Json found;
    EXPECT_TRUE(DesktopSession::WaitUntil([&] {
      for (const Json& w : Parsed(Jux({"window", "list", "--json"}))) {
        if (w.value("id", "") == window.value("id", "") &&
            w.value("title", "").find(page_title) != std::string::npos)
          found = w;
      }
      return !found.is_null();
    })) << window.value("id", "")
        << " never showed " << page_title << "; jux window list:\n"
        << Jux({"window", "list"}).stdout_data;
    return found;
  }

  // Moves `window` to the top left corner: two windows of the browser's one size then lie in
  // the same place.
  static void MoveToCorner(const Json& window) {
    std::string id = std::to_string(std::stoul(window.value("id", "0"), nullptr, 16));
    EXPECT_EQ(session_->Run({"xdotool", "windowmove", "--sync", id, "0", "0"}).status.code, 0);
  }

  static void Activate(const Json& window) {
    std::string id = std::to_string(std::stoul(window.value("id", "0"), nullptr, 16));
    EXPECT_EQ(session_->Run({"xdotool", "windowactivate", "--sync", id}).status.code, 0);
  }

  // Waits until the context shows `window` in front with the page at `url`.
  bool ContextShows(const Json& window, const std::string& url) {
    std::string last;
    bool ok = DesktopSession::WaitUntil([&] {
      auto r = Ruvo({"ctx", "--json"});
      last = r.stdout_data;
      auto snap = base::json::Parse(r.stdout_data);
      if (!snap || !snap->is_object()) return false;
      const Json& fg = (*snap)["foreground"];
      return fg.value("title", "") == window.value("title", "") && fg.value("url", "") == url;
    });
    EXPECT_TRUE(ok) << "the context never showed " << url << "; last: " << last
                    << "\njux window list: " << Jux({"window", "list"}).stdout_data << Log();
    return ok;
  }

  // Asks a question and returns what the model was given.
  std::string Ask() {
    size_t before = llm_.requests().size();
    llm_.Add(fake::Text({"Here is the summary."}));
    auto start = std::chrono::steady_clock::now();
    auto ask = Ruvo({"ask", "summarise this page"});
    // Shown, never asserted: the time from the question to the end of its answer, an upper
    // bound of the time to the model's request.
    std::fprintf(stderr, "[ timing ] question to answer: %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()));
    EXPECT_EQ(ask.status.code, 0) << ask.stderr_data << Log();
    auto seen = llm_.requests();
    if (seen.size() <= before) return "";
    return base::json::Marshal(seen.back().body["messages"]);
  }
};

TEST_F(JuxPageTest, TheModelIsGivenThePageOfTheFocusedWindow) {
  if (!base::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_TRUE(
      base::WriteFile(home_.Join("config.json"), R"({"machine":{"enabled":true}})").has_value());
  std::string left =
      Page("left.html",
           "<html><head><title>Left page</title></head><body><p>Marker of the left page.</p>"
           "</body></html>");
  // Chromium wraps a right-to-left title in direction marks in the window's title, not in the
  // accessible name of its window.
  std::string right = Page("right.html",
                           "<html dir=\"rtl\"><head><title>\u05E2\u05DE\u05D5\u05D3 "
                           "\u05D9\u05DE\u05D9\u05DF</title></head><body><p>Marker of the "
                           "right page.</p></body></html>");
  std::string next =
      Page("next.html",
           "<html><head><title>Next page</title></head><body><p>Marker of the next page.</p>"
           "</body></html>");
  std::string paragraphs;
  for (int i = 1; i <= 3000; ++i) {
    paragraphs += "<p>Paragraph " + std::to_string(i) +
                  " of the long page, with enough words in it to make the page a long one.</p>";
  }
  std::string long_page = Page("long.html", "<html><head><title>Long page</title></head><body>" +
                                                paragraphs + "</body></html>");
  // Two pages of one title, shown in both windows with the same geometry.
  std::string twin_a = Page("twin-a.html",
                            "<html><head><title>Twin page</title></head><body><p>Marker of the "
                            "first twin.</p></body></html>");
  std::string twin_b = Page("twin-b.html",
                            "<html><head><title>Twin page</title></head><body><p>Marker of the "
                            "second twin.</p></body></html>");
  // A page that builds most of itself as it loads.
  std::string loading =
      Page("loading.html",
           "<html><head><title>Loading page</title><script>document.addEventListener("
           "'DOMContentLoaded',()=>{for(let i=1;i<=2000;++i){const p=document.createElement('p');"
           "p.textContent='Built paragraph '+i+' of the loading page.';document.body.append(p);}});"
           "</script></head><body><h1>Marker of the loading page</h1></body></html>");

  Chromium(left);
  Json left_window = WindowShowing("Left page");
  Chromium(right, /*new_window=*/true);
  Json right_window = WindowShowing("\u05E2\u05DE\u05D5\u05D3");
  ASSERT_NE(left_window.value("id", ""), right_window.value("id", ""));

  // Every tab is listed with its own window, the right-to-left one too.
  Json tabs;
  ASSERT_TRUE(DesktopSession::WaitUntil([&] {
    tabs = Parsed(Jux({"tab", "list", "--kind=browser", "--json"}));
    std::set<std::string> windows;
    for (const Json& t : tabs) windows.insert(t.value("window", ""));
    return tabs.size() == 2 && windows == std::set<std::string>{left_window.value("id", ""),
                                                                right_window.value("id", "")};
  })) << tabs.dump();
  for (const Json& t : tabs) {
    EXPECT_EQ(t.value("url", ""),
              t.value("window", "") == left_window.value("id", "") ? left : right)
        << tabs.dump();
  }

  StartDaemon();
  struct Case {
    std::string name;
    const Json* window;
    std::string navigate_to;  // typed into the address bar first, when not empty
    std::string title;        // of the page then shown
    std::string url;
    std::string wanted, unwanted;
    bool corner = false;   // moved to the top left corner first
    bool at_load = false;  // asked as soon as the window shows the page's title
  } cases[] = {
      {"left window", &left_window, "", "Left page", left, "Marker of the left page",
       "Marker of the right page"},
      {"right-to-left window", &right_window, "", "\u05E2\u05DE\u05D5\u05D3", right,
       "Marker of the right page", "Marker of the left page"},
      {"a tab that moved on", &left_window, next, "Next page", next, "Marker of the next page",
       "Marker of the left page"},
      {"a page of 3,000 paragraphs", &right_window, long_page, "Long page", long_page,
       "Paragraph 1 of the long page", "Marker of the"},
      {"the second of two windows alike", &right_window, twin_b, "Twin page", twin_b,
       "Marker of the second twin", "Marker of the first", true},
      {"the first of two windows alike", &left_window, twin_a, "Twin page", twin_a,
       "Marker of the first twin", "Marker of the second", true},
      {"the second again, nothing told apart but the focus", &right_window, "", "Twin page", twin_b,
       "Marker of the second twin", "Marker of the first"},
      {"a page asked about as it loads", &left_window, loading, "Loading page", loading,
       "Marker of the loading page", "Marker of the first twin", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.corner) MoveToCorner(*c.window);
    Activate(*c.window);
    if (!c.navigate_to.empty()) {
      ASSERT_EQ(session_->Run({"xdotool", "key", "--clearmodifiers", "ctrl+l"}).status.code, 0);
      ASSERT_EQ(session_->Run({"xdotool", "type", "--delay", "5", c.navigate_to}).status.code, 0);
      ASSERT_EQ(session_->Run({"xdotool", "key", "Return"}).status.code, 0);
    }
    Json window = SameWindowShowing(*c.window, c.title);
    ASSERT_FALSE(window.is_null());
    if (c.at_load) {
      // Asked while the page may still be building: its text or none, never the browser's
      // toolbar, and when it could not be read, jux's line saying why.
      std::string given = PagePart(Ask());
      for (const char* control : {"Reload", "New Tab", "Minimize"}) {
        EXPECT_THAT(given, Not(HasSubstr(control)));
      }
      EXPECT_THAT(given, Not(HasSubstr(c.unwanted)));
      if (given.find(c.wanted) == std::string::npos) {
        EXPECT_THAT(given, HasSubstr("jux: tab read: ")) << "neither the page nor a reason";
      }
      continue;
    }
    ASSERT_TRUE(ContextShows(window, c.url));

    // The window's own text is the page it shows now.
    base::RunResult text;
    EXPECT_TRUE(DesktopSession::WaitUntil([&] {
      text = Jux({"window", "text", "--id=" + window.value("id", ""), "--plain", "--max-chars=6000",
                  "--timeout=2000"});
      return text.stdout_data.find(c.wanted) != std::string::npos;
    })) << text.stdout_data
        << text.stderr_data;
    EXPECT_THAT(text.stdout_data, Not(HasSubstr(c.unwanted)));

    std::string given = AskForPage();
    EXPECT_THAT(given, HasSubstr(c.wanted));
    EXPECT_THAT(given, Not(HasSubstr(c.unwanted)));
  }
}

TEST_F(JuxPageTest, AnApplicationThatStopsAnsweringGivesATimeOut) {
  // A window class that tries to end the error line and send the terminal a sequence of its
  // own is written escaped, on one line.
  Start({"xterm", "-class", "Evil\x1b]0;owned\x07\nclass", "-title", "Hostile Term", "-e", "sleep",
         "600"});
  Json term;
  ASSERT_TRUE(DesktopSession::WaitUntil([&] {
    for (const Json& w : Parsed(Jux({"window", "list", "--json"}))) {
      if (w.value("title", "") == "Hostile Term") term = w;
    }
    return !term.is_null();
  }));
  auto hostile = Jux({"window", "text", "--id=" + term.value("id", ""), "--plain"});
  EXPECT_EQ(hostile.status.code, 1);
  EXPECT_EQ(JuxSaid(hostile),
            "jux: window text: Evil\\x1b]0;owned\\x07\\nclass exposes no accessible text (its "
            "accessibility is off, or it does not support it)\n");

  base::Process* gtk =
      Start({"/usr/bin/python3", std::string(RUVO_SOURCE_DIR) + "/testdata/gtk_window.py",
             "Stopping Window", "Some text"});
  ASSERT_NE(gtk, nullptr);
  Json window;
  base::RunResult r;
  ASSERT_TRUE(DesktopSession::WaitUntil([&] {
    for (const Json& w : Parsed(Jux({"window", "list", "--json"}))) {
      if (w.value("title", "") == "Stopping Window") window = w;
    }
    if (window.is_null()) return false;
    r = Jux({"window", "text", "--id=" + window.value("id", ""), "--plain", "--timeout=2000"});
    return r.status.code == 0 && r.stdout_data.find("Some text") != std::string::npos;
  })) << r.stderr_data;

  ASSERT_TRUE(gtk->Signal(SIGSTOP).has_value());
  r = Jux({"window", "text", "--id=" + window.value("id", ""), "--plain", "--timeout=2000"});
  EXPECT_EQ(r.status.code, 1) << r.stdout_data;
  EXPECT_THAT(JuxSaid(r), StartsWith("jux: window text: timed out"));
  // The tab listing does not ask an application that shows no browser or terminal window.
  r = Jux({"tab", "list", "--json"});
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "[]\n");
  ASSERT_TRUE(gtk->Signal(SIGCONT).has_value());

  if (!base::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed";
  std::string url = Page("still.html",
                         "<html><head><title>Still \\ page</title></head>"
                         "<body><p>Still</p></body></html>");
  base::Process* browser = Chromium(url);
  ASSERT_NE(browser, nullptr);
  Json tabs;
  ASSERT_TRUE(DesktopSession::WaitUntil([&] {
    tabs = Parsed(Jux({"tab", "list", "--kind=browser", "--json"}));
    return tabs.size() == 1 && tabs[0].value("url", "") == url;
  })) << tabs.dump();
  r = Jux({"tab", "list"});
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, tabs[0].value("id", "") + " * " + tabs[0].value("app", "") +
                               ": Still \\\\ page <" + url + ">\n");
  StartDaemon();
  Json still = WindowShowing("Still");
  Activate(still);
  ASSERT_TRUE(ContextShows(still, url));
  // The browser's own process answers for its windows and tabs.
  ASSERT_TRUE(browser->Signal(SIGSTOP).has_value());
  for (std::vector<std::string> args :
       {std::vector<std::string>{"tab", "list", "--kind=browser", "--json"},
        std::vector<std::string>{"tab", "list"}}) {
    r = Jux(args);
    EXPECT_EQ(r.status.code, 1) << r.stdout_data;
    EXPECT_THAT(JuxSaid(r), StartsWith("jux: tab list: timed out")) << args.size();
  }
  r = Jux({"tab", "read", "--id=" + tabs[0].value("id", ""), "--md", "--timeout=2000"});
  EXPECT_EQ(r.status.code, 1) << r.stdout_data;
  // That the page does not answer, or, when the busy desktop spent the time before the browser
  // was asked, that the read timed out.
  EXPECT_THAT(JuxSaid(r), StartsWith("jux: tab read: timed out")) << r.stderr_data;
  // Asked about it, the model is told that the page does not answer (asked again while the busy
  // desktop keeps jux from saying anything within the read's time).
  std::string given;
  for (int i = 0; i < 6 && (i == 0 || given.starts_with("(no page text)")); ++i) {
    given = PagePart(Ask());
  }
  EXPECT_THAT(given, HasSubstr("jux: tab read: timed out"));
  ASSERT_TRUE(browser->Signal(SIGCONT).has_value());
}

}  // namespace
