// jux's desktop commands against a real desktop: Xvfb with openbox, a private session bus with
// the AT-SPI accessibility bus, and real X clients (a GTK 4 window with a known title and text,
// xterm, xclip), a notification service from python3-dbusmock and .desktop files in the
// session's own data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sync.h"
#include "tests/desktop/desktop.h"

namespace {

using namespace std::chrono_literals;
using ruvo::testing::DesktopSession;
using ruvo::testing::DesktopSuite;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// Runs the built jux executable as a child process inside the session's environment and judges it
// from outside, by exit status, standard output and standard error. A test opens real windows
// through Open, which returns once jux lists the window, so the returned record's id can go
// straight into later commands. Focus, accessibility trees and launched programs settle at their
// own pace, so a test asks for a change and then polls with WaitUntil before it asserts. The
// display, the buses and the files under the session's folder belong to session_, which static
// helpers reach, while the processes in windows_ belong to one test and end in TearDown.
class JuxDesktopTest : public DesktopSuite<> {
 protected:
  // gtest calls this after a failed ASSERT or a skip in the test body too, so windows opened
  // before that point are still stopped. One left running would stay on the display and turn up in
  // later window lists.
  void TearDown() override {
    for (auto& p : windows_) {
      if (!p->Done()) p->Stop(5s);
    }
  }

  // Puts the executable in front of `args`, since Run takes the first element as the program and
  // the rest as its arguments. `env` is appended after the session's own variables, which is how
  // the test without a display replaces DISPLAY.
  static base::RunResult Jux(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), JUX_EXE);
    return session_->Run(std::move(args), std::move(env));
  }

  // The window records of `window list --json`.
  static Json Windows() {
    auto r = Jux({"window", "list", "--json"});
    // These expectations also run inside polling loops, where a failure is recorded even if a
    // later poll succeeds. `window list` must therefore exit 0 with valid JSON at any moment it is
    // polled, not just once the desktop is quiet.
    EXPECT_EQ(r.status.code, 0) << r.stderr_data;
    auto parsed = base::json::Parse(r.stdout_data);
    EXPECT_TRUE(parsed.has_value()) << r.stdout_data;
    // An empty array lets the loops over the result find no window instead of failing on a missing
    // value.
    return parsed ? *parsed : Json::array();
  }

  // Matches the whole title, so a browser window has to be asked for with its suffix, as in "Page
  // One - Chromium". Each call runs jux again and gives the first match of that moment, or
  // nullopt.
  static std::optional<Json> WindowTitled(const std::string& title) {
    for (const Json& w : Windows()) {
      if (w.value("title", "") == title) return w;
    }
    return std::nullopt;
  }

  // Starts a program that shows a window titled `title` and waits until jux lists it.
  Json Open(std::vector<std::string> argv, const std::string& title,
            base::Process** proc = nullptr) {
    base::Command cmd{
        .path = argv.front(), .args = {argv.begin() + 1, argv.end()}, .env = session_->Env()};
    cmd.new_process_group = true;
    // Keeps the program's input open for writing: the watch test renames its GTK window by sending
    // it a line.
    cmd.stdin_mode = base::StdinMode::kPipe;
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Discard();
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p.has_value());
    // The null record returned here, and below when no window appears, has no keys to read:
    // value() on it throws, so a test stops there rather than going on with an empty id.
    if (!p) return Json();
    // Stored before the wait, so TearDown stops the program even when its window never appears.
    // The vector holds pointers, so the address given out through `proc` stays valid when later
    // windows make it grow.
    windows_.push_back(std::make_unique<base::Process>(std::move(*p)));
    if (proc != nullptr) *proc = windows_.back().get();
    std::optional<Json> w;
    EXPECT_TRUE(DesktopSession::WaitUntil([&] { return (w = WindowTitled(title)).has_value(); }))
        << "no window titled " << title;
    // The record is a snapshot from the poll that found the window. Its id stays usable, but
    // `focused` may be out of date by the time the caller reads it; Focused asks afresh.
    return w.value_or(Json());
  }

  // The title serves twice: the script receives it as an argument, and Open waits for a window of
  // exactly that name.
  Json OpenGtk(const std::string& title, const std::string& text, base::Process** proc = nullptr) {
    return Open(
        {"/usr/bin/python3", std::string(RUVO_SOURCE_DIR) + "/testdata/gtk_window.py", title, text},
        title, proc);
  }
  // The terminal runs sleep instead of a shell, so no prompt rewrites the title that lookups
  // match, and the window stays for up to ten minutes unless TearDown ends it first.
  Json OpenXterm(const std::string& title) {
    return Open({"xterm", "-title", title, "-e", "sleep", "600"}, title);
  }

  // Gives `window` the focus through the window manager.
  static void Activate(const Json& window) {
    // jux writes ids in hexadecimal and this hands xdotool the decimal form: "0x00e00003" becomes
    // "14680067".
    std::string id = std::to_string(std::stoul(window.value("id", "0"), nullptr, 16));
    // Without --sync this returns once the request is sent, so status 0 does not mean that the
    // focus has moved. Callers poll Focused, or read the watch's next line, before relying on it.
    auto r = session_->Run({"xdotool", "windowactivate", id});
    EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  }

  // False both when the window lacks the focus and when no window has that title, which makes it
  // fit for polling. An EXPECT_FALSE on it therefore does not prove that the window still exists.
  static bool Focused(const std::string& title) {
    auto w = WindowTitled(title);
    return w && w->value("focused", false);
  }

  // Owns the processes TearDown must stop. Open fills it, and a test that starts a program by hand
  // can add to it, as the Chromium test does.
  std::vector<std::unique_ptr<base::Process>> windows_;
};

TEST_F(JuxDesktopTest, WindowListGivesRecordsAndFollowsTheFocus) {
  Json gtk = OpenGtk("Known Title", "The quick brown fox");
  Json term = OpenXterm("Term One");

  EXPECT_EQ(term.value("app", ""), "XTerm");
  EXPECT_EQ(term.value("kind", ""), "normal");
  // The default of -1 makes a missing key fail; a default of 0 would pass for the first monitor.
  EXPECT_EQ(term.value("monitor", -1), 0);
  EXPECT_GT(term.value("pid", 0), 0);
  EXPECT_THAT(gtk.value("id", ""), StartsWith("0x"));
  // The records carry exactly the keys the service reads, in its order.
  std::vector<std::string> keys;
  // Json is nlohmann's ordered_json, which keeps keys in the order they were parsed. The plain
  // json type would sort them and hide a change of order.
  for (auto it = gtk.begin(); it != gtk.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("id", "title", "app", "kind", "pid", "monitor", "focused"));

  // The focus is moved to one window and then to the other, so the result can't come from
  // whichever window happened to have it after opening.
  Activate(gtk);
  EXPECT_TRUE(DesktopSession::WaitUntil([] { return Focused("Known Title"); }));
  EXPECT_FALSE(Focused("Term One"));
  Activate(term);
  EXPECT_TRUE(DesktopSession::WaitUntil([] { return Focused("Term One"); }));
  EXPECT_FALSE(Focused("Known Title"));

  // The text form names the same windows for the model.
  auto text = Jux({"window", "list"});
  EXPECT_THAT(text.stdout_data, HasSubstr("XTerm (normal, pid "));
  EXPECT_THAT(text.stdout_data, HasSubstr("Known Title"));
  auto apps = Jux({"app", "list", "--running"});
  EXPECT_EQ(apps.status.code, 0) << apps.stderr_data;
  // Holds because the terminal was activated last and is the one xterm open in this test; another
  // would change the count.
  EXPECT_THAT(apps.stdout_data, HasSubstr("XTerm (focused): 1 window"));
}

TEST_F(JuxDesktopTest, WatchPrintsALineForEachFocusAndTitleChange) {
  base::Process* gtk_proc = nullptr;
  Json gtk = OpenGtk("Watched", "text", &gtk_proc);
  Json term = OpenXterm("Other");
  Activate(term);
  // The focus must have settled before the watch starts, because the watch's first line reports
  // the window that has it at that moment.
  ASSERT_TRUE(DesktopSession::WaitUntil([] { return Focused("Other"); }));

  auto lines = std::make_shared<base::Queue<std::string>>();
  base::Command cmd{
      .path = JUX_EXE, .args = {"watch", "window", "--interval=300ms"}, .env = session_->Env()};
  cmd.stdout_sink = base::Sink::LineQueue(lines);
  cmd.stderr_sink = base::Sink::Discard();
  auto watch = base::Process::Start(cmd);
  ASSERT_TRUE(watch.has_value());
  auto next = [&]() -> std::string {
    // The limit applies to each line separately. When it passes, the placeholder below makes the
    // comparison fail with a readable message instead of blocking the test.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto line = lines->Pop(ctx);
    cancel();
    return line.value_or("(no line)");
  };
  // The first line tells the state once the watch is ready.
  EXPECT_EQ(next(), "focus " + term.value("id", "") + " Other");

  // While the window manager moves the focus, no window may have it for a moment (it says so
  // on the root window); on a busy machine the watch can see that moment, and says so too.
  Activate(gtk);
  std::string line = next();
  // The line is "focus", the id and the title, so with no window the title is empty and the line
  // ends in a space. One such line is passed over; a second would fail the comparison.
  if (line == "focus 0x00000000 ") line = next();
  EXPECT_EQ(line, "focus " + gtk.value("id", "") + " Watched");
  ASSERT_TRUE(gtk_proc->Write("Renamed window\n").has_value());
  EXPECT_EQ(next(), "title " + gtk.value("id", "") + " Renamed window");

  // SIGTERM ends it.
  ASSERT_TRUE(watch->Signal(SIGTERM).has_value());
  EXPECT_TRUE(watch->WaitFor(30s).has_value());
}

TEST_F(JuxDesktopTest, WatchEndsWhenItsReaderGoes) {
  // head takes the first line and leaves; the watch must notice and end, so the shell does.
  auto r =
      session_->Run({"/bin/sh", "-c", std::string(JUX_EXE) + " watch window | head -n 1"}, {}, 60s);
  // A pipeline's status is that of its last command, here head, so this says nothing about the
  // watch's own exit code.
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  // The test opens no window, so nothing after the prefix can be relied on.
  EXPECT_THAT(r.stdout_data, StartsWith("focus "));
}

TEST_F(JuxDesktopTest, WindowTextReadsTheAccessibleText) {
  Json gtk = OpenGtk("Text Window", "The quick brown fox");
  std::string id = "--id=" + gtk.value("id", "");
  base::RunResult r;
  // The application registers on the accessibility bus a moment after its window shows, and
  // its widgets one after another.
  EXPECT_TRUE(DesktopSession::WaitUntil([&] {
    r = Jux({"window", "text", id, "--plain", "--max-chars=6000", "--timeout=2000"});
    // Waits for the tab label and not just for status 0: while widgets are still registering, a
    // read can succeed with part of the text, and the checks below would then see an incomplete
    // window.
    return r.status.code == 0 && r.stdout_data.find("First tab") != std::string::npos;
  })) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, StartsWith("The quick brown fox\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("First tab"));

  // A text cut at its limit says so: "…" at the cut, and why on standard error.
  auto clipped = Jux({"window", "text", id, "--plain", "--max-chars=9"});
  EXPECT_EQ(clipped.status.code, 0);
  // "The quick" is 3 + 1 + 5 = 9 characters, so the limit falls right after the word. The "…" is
  // added on top of the nine, not counted among them.
  EXPECT_EQ(clipped.stdout_data, "The quick…\n");
  EXPECT_EQ(clipped.stderr_data, "jux: window text: cut to its first 9 characters\n");

  // xterm has no accessibility: one clear line and a failure.
  Json term = OpenXterm("Plain Term");
  auto none = Jux({"window", "text", "--id=" + term.value("id", ""), "--plain"});
  // Unlike the clipped read, which still exits 0 because it has text to give, having no text at
  // all is a failure.
  EXPECT_EQ(none.status.code, 1);
  EXPECT_THAT(none.stderr_data, HasSubstr("jux: window text: XTerm exposes no accessible text"));
  auto gone = Jux({"window", "text", "--id=0x7ffffff0"});
  EXPECT_EQ(gone.status.code, 1);
  EXPECT_THAT(gone.stderr_data, HasSubstr("no window 0x7ffffff0"));
}

TEST_F(JuxDesktopTest, TabListKeepsToBrowsersAndTerminals) {
  // A notebook's pages are not tabs of a browser or a terminal: with only such a window (whose
  // application is on the accessibility bus) on screen, there are none, and no error.
  Json gtk = OpenGtk("Tabbed", "tabs below");
  base::RunResult text;
  // Without this wait an empty tab list could merely mean that the application had not yet reached
  // the accessibility bus, and the checks below would pass without testing anything.
  EXPECT_TRUE(DesktopSession::WaitUntil([&] {
    text = Jux({"window", "text", "--id=" + gtk.value("id", ""), "--plain"});
    return text.stdout_data.find("First tab") != std::string::npos;
  })) << text.stderr_data;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"tab", "list", "--json"},
        std::vector<std::string>{"tab", "list", "--kind=browser", "--json"}}) {
    auto r = Jux(args);
    EXPECT_EQ(r.status.code, 0) << r.stderr_data;
    // The argument count tells the two cases apart in a failure message: 3 without --kind, 4 with
    // it.
    EXPECT_EQ(r.stdout_data, "[]\n") << args.size();
  }
  auto plain = Jux({"tab", "list"});
  EXPECT_EQ(plain.status.code, 0) << plain.stderr_data;
  EXPECT_EQ(plain.stdout_data, "no tabs\n");
}

TEST_F(JuxDesktopTest, BrowserTabsAndTheShownPageAsMarkdown) {
  // Chromium is not among the programs the session requires, so its absence skips this test alone.
  if (!base::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed";
  const base::TempDir& dir = session_->dir();
  std::string one = dir.Join("one.html"), two = dir.Join("two.html");
  ASSERT_TRUE(
      base::WriteFile(one,
                      "<html><head><title>Page One</title></head><body><h1>Main heading</h1>"
                      "<p>First paragraph with a <a href=\"https://example.com/x\">link here</a>."
                      "</p><ul><li>item a</li><li>item b</li></ul></body></html>")
          .has_value());
  ASSERT_TRUE(
      base::WriteFile(two,
                      "<html><head><title>Page Two</title></head><body><p>Second</p></body></html>")
          .has_value());
  (void)base::MkdirAll(dir.Join("chromium-home"), 0700);
  // The profile folder of its own keeps this browser from handing its pages to another running
  // instance, and --force-renderer-accessibility makes it expose the page contents that `tab read`
  // needs.
  base::Command cmd{.path = "chromium",
                    .args = {"--no-sandbox", "--user-data-dir=" + dir.Join("chromium-profile"),
                             "--no-first-run", "--disable-gpu", "--password-store=basic",
                             "--force-renderer-accessibility", "file://" + one, "file://" + two},
                    .env = session_->Env()};
  cmd.env.insert(cmd.env.end(), {"ACCESSIBILITY_ENABLED=1", "HOME=" + dir.Join("chromium-home")});
  cmd.new_process_group = true;
  cmd.stdout_sink = base::Sink::Discard();
  cmd.stderr_sink = base::Sink::Discard();
  auto browser = base::Process::Start(cmd);
  ASSERT_TRUE(browser.has_value());
  // Handed to windows_ before the first wait, so that TearDown stops the browser when an ASSERT
  // below ends the test early.
  windows_.push_back(std::make_unique<base::Process>(std::move(*browser)));

  Json tabs;
  ASSERT_TRUE(DesktopSession::WaitUntil(
      [&] {
        auto parsed =
            base::json::Parse(Jux({"tab", "list", "--kind=browser", "--json"}).stdout_data);
        // The size is checked before indexing, since early polls may find no tabs or just one.
        if (!parsed || parsed->size() != 2 || (*parsed)[0].value("url", "").empty()) return false;
        // Saved before the titles are compared, so a timeout prints the last list of two tabs, and
        // a success leaves `tabs` holding the very list that passed.
        tabs = *parsed;
        // Both pages loaded: a tab shows "Untitled" until then.
        return (*parsed)[0].value("title", "") == "Page One" &&
               (*parsed)[1].value("title", "") == "Page Two";
      },
      std::chrono::seconds(90)))
      << tabs.dump();
  // The window carries the title of the tab on show, so finding this name also confirms that the
  // first page is the one in front.
  std::optional<Json> window = WindowTitled("Page One - Chromium");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->value("kind", ""), "browser");
  EXPECT_EQ(tabs[0].value("app", ""), window->value("app", ""));
  // A tab's `window` field is the id from `window list`, which lets a reader join the two lists.
  EXPECT_EQ(tabs[0].value("window", ""), window->value("id", ""));
  EXPECT_EQ(tabs[0].value("url", ""), "file://" + one);
  EXPECT_TRUE(tabs[0].value("active", false));
  EXPECT_EQ(tabs[1].value("title", ""), "Page Two");
  // The default is the opposite of the expected value, here and for the first tab, so a record
  // without `active` fails both ways.
  EXPECT_FALSE(tabs[1].value("active", true));

  auto page = Jux({"tab", "read", "--id=" + tabs[0].value("id", ""), "--md"});
  EXPECT_EQ(page.status.code, 0) << page.stderr_data;
  EXPECT_EQ(page.stdout_data,
            "# Main heading\n\nFirst paragraph with a [link here](https://example.com/x).\n\n"
            "- item a\n- item b\n");
  auto hidden = Jux({"tab", "read", "--id=" + tabs[1].value("id", ""), "--md"});
  EXPECT_EQ(hidden.status.code, 1);
  EXPECT_EQ(hidden.stderr_data,
            "jux: tab read: the tab is not on show; only a shown tab's page can be read\n");
  auto unknown = Jux({"tab", "read", "--id=:1.999/no/such/tab", "--md"});
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_EQ(unknown.stderr_data, "jux: tab read: no tab :1.999/no/such/tab\n");
}

TEST_F(JuxDesktopTest, DisplayActiveIsTheFocusedWindowsMonitor) {
  Json term = OpenXterm("Display Term");
  Activate(term);
  // `display active` follows the focused window, so the focus has to arrive before it is asked.
  ASSERT_TRUE(DesktopSession::WaitUntil([] { return Focused("Display Term"); }));
  auto active = Jux({"display", "active"});
  EXPECT_EQ(active.status.code, 0) << active.stderr_data;
  // WindowTitled's result is used without a check; the wait above has already seen the window
  // listed.
  EXPECT_EQ(active.stdout_data,
            std::to_string(WindowTitled("Display Term")->value("monitor", -1)) + "\n");
  auto list = Jux({"display", "list"});
  // Matches the single 1280x800 screen that the session gives Xvfb, placed at the origin. It is
  // marked focused because the terminal on it has the focus.
  EXPECT_EQ(list.stdout_data, "0 screen 1280x800+0+0 focused\n");
}

TEST_F(JuxDesktopTest, ClipboardPasteGivesWhatTheOwnerHolds) {
  // Has to come before the loop, while no program owns the clipboard.
  auto empty = Jux({"clipboard", "paste"});
  EXPECT_EQ(empty.status.code, 1);
  EXPECT_EQ(empty.stderr_data, "jux: clipboard paste: the clipboard is empty\n");

  // Neither text ends in a line break, so the exact comparison below also shows that paste adds
  // none. The second is 2 << 20 = 2,097,152 bytes of x plus 3, and its "end" proves that the last
  // piece arrived.
  for (const std::string& text : {std::string("héllo, clipboard\nsecond line"),
                                  // More than xclip puts in one piece: sent in pieces (INCR).
                                  std::string(2 << 20, 'x') + "end"}) {
    // With -quiet xclip stays in the foreground instead of forking, so `owner` is the process that
    // really holds the selection and can be stopped.
    base::Command cmd{
        .path = "xclip", .args = {"-selection", "clipboard", "-quiet"}, .env = session_->Env()};
    cmd.new_process_group = true;
    cmd.stdin_mode = base::StdinMode::kBytes;
    cmd.stdin_data = text;
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Discard();
    auto owner = base::Process::Start(cmd);
    ASSERT_TRUE(owner.has_value());
    base::RunResult r;
    // xclip takes the selection some time after it starts, so the first pastes may still find the
    // clipboard empty.
    EXPECT_TRUE(DesktopSession::WaitUntil([&] {
      r = Jux({"clipboard", "paste"});
      return r.status.code == 0 && r.stdout_data == text;
    })) << r.stderr_data
        << " " << r.stdout_data.size();
    // An X selection goes away with its owner, so stopping xclip clears the clipboard before the
    // next text is offered.
    owner->Stop(5s);
  }
}

TEST_F(JuxDesktopTest, LaunchAndOpenStartDesktopEntries) {
  const base::TempDir& dir = session_->dir();
  std::string log = dir.Join("opened.log");
  std::string script = dir.Join("opener.sh");
  // The script logs its arguments after "run ", so a start without any leaves "run " and a line
  // break. Mode 0700 makes it executable, which the Exec line needs.
  ASSERT_TRUE(
      base::WriteFile(script, "#!/bin/sh\necho \"run $*\" >> " + log + "\n", 0700).has_value());
  // The session's XDG_DATA_HOME is the `data` folder and XDG_CONFIG_HOME is `config`, so this
  // entry and the default handler below are found there and not in the user's own folders.
  ASSERT_TRUE(base::WriteFile(dir.Join("data/applications/juxtest-opener.desktop"),
                              "[Desktop Entry]\nType=Application\nName=Jux Test Opener\nExec=" +
                                  script + " %u\nMimeType=x-scheme-handler/x-juxtest;\n")
                  .has_value());
  ASSERT_TRUE(
      base::WriteFile(dir.Join("config/mimeapps.list"),
                      "[Default Applications]\nx-scheme-handler/x-juxtest=juxtest-opener.desktop\n")
          .has_value());

  // Asked for in lower case, while the entry is named "Jux Test Opener": the match ignores case,
  // and the reply gives the entry's own spelling.
  auto launched = Jux({"launch", "jux test opener"});
  EXPECT_EQ(launched.status.code, 0) << launched.stderr_data;
  EXPECT_EQ(launched.stdout_data, "launched Jux Test Opener (juxtest-opener.desktop)\n");
  auto opened = Jux({"open", "x-juxtest:hello"});
  EXPECT_EQ(opened.status.code, 0) << opened.stderr_data;
  // jux can return before the started script has written, and the log does not exist until the
  // first run, so a failed read counts as not yet. The two patterns can't match the same line: the
  // launch leaves nothing after "run ", the open leaves the URL that replaced %u.
  EXPECT_TRUE(DesktopSession::WaitUntil([&] {
    auto text = base::ReadFile(log);
    return text && text->find("run \n") != std::string::npos &&
           text->find("run x-juxtest:hello\n") != std::string::npos;
  }));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"launch", "no such application here"},
       "jux: launch: no application named no such application here\n"},
      {{"open", "x-nohandler:thing"}, "jux: open: no application opens x-nohandler:thing\n"},
  };
  for (const Case& c : refused) {
    auto r = Jux(c.args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.stderr_data, c.error);
  }
}

TEST_F(JuxDesktopTest, NotifyReachesTheNotificationService) {
  // Must run before the mock service starts: on the session's private bus nothing else answers
  // notifications.
  auto absent = Jux({"notify", "Ruvo", "nobody listens"});
  EXPECT_EQ(absent.status.code, 1);
  EXPECT_THAT(absent.stderr_data, StartsWith("jux: notify: no notification service: "));

  std::string log = session_->dir().Join("notify.log");
  // Started through the session, not windows_, so TearDown leaves it running and it lasts until
  // the session ends.
  ASSERT_NE(session_->StartService({"/usr/bin/python3", "-m", "dbusmock", "--template",
                                    "notification_daemon", "-l", log}),
            nullptr);
  base::RunResult r;
  // The service needs a moment to claim its name on the bus, so the command is repeated until it
  // succeeds.
  EXPECT_TRUE(DesktopSession::WaitUntil([&] {
    r = Jux({"notify", "Ruvo", "Hello there"});
    return r.status.code == 0;
  })) << r.stderr_data;
  EXPECT_TRUE(DesktopSession::WaitUntil([&] {
    auto text = base::ReadFile(log);
    return text &&
           text->find("Notify \"Ruvo\" 0 \"\" \"Ruvo\" \"Hello there\"") != std::string::npos;
  }));
}

TEST_F(JuxDesktopTest, DrawTextShowsALabelForItsDuration) {
  auto r = Jux({"draw", "text", "Hello", "--position=center", "--size=XL", "--weight=bold",
                "--duration=8", "--detach", "--monitor=0"});
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  // With --detach the command answers while the label is still up; without it, as in the next
  // test, it reports "shown" once the time is over.
  EXPECT_EQ(r.stdout_data, "showing for 8 s\n");
  // xdotool's search fails when nothing matches, so its status alone says whether the label is
  // visible.
  auto shown = [] {
    return session_->Run({"xdotool", "search", "--onlyvisible", "--name", "jux draw text"})
               .status.code == 0;
  };
  EXPECT_TRUE(DesktopSession::WaitUntil(shown));
  // It lets clicks through and takes no place in the window list.
  EXPECT_FALSE(WindowTitled("jux draw text").has_value());
  // The default limit of WaitUntil, 90 seconds, leaves ample room for the label's 8.
  EXPECT_TRUE(DesktopSession::WaitUntil([&] { return !shown(); }));

  auto bad = Jux({"draw", "text", "Hello", "--size=huge"});
  // Status 2 marks a command line jux does not accept; a command that was understood but could not
  // be done gives 1.
  EXPECT_EQ(bad.status.code, 2);
}

TEST_F(JuxDesktopTest, DrawTextCutsALongTextAtACharacter) {
  // 1,999 bytes and then a two-byte character: the 2,000-byte limit falls inside it. Drawn in
  // the command's own process, so that what Pango says reaches its standard error (where the
  // sanitizers' leak report of fontconfig's caches would stand too).
  auto r = Jux({"draw", "text", std::string(1999, 'a') + "é and more", "--size=XS", "--duration=1"},
               {"ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "shown for 1 s\n");
  // Pango, given a split character, warns and draws a replacement glyph.
  EXPECT_EQ(r.stderr_data, "");
}

TEST_F(JuxDesktopTest, PermissionRowsAndTheAccessibilityRequest) {
  // GTK applications expose their text whether or not toolkit accessibility is on, so with it
  // off the accessibility row is granted while the switch is reported off.
  Json gtk = OpenGtk("Permission Window", "Read without the switch");
  base::RunResult text;
  EXPECT_TRUE(DesktopSession::WaitUntil([&] {
    text = Jux({"window", "text", "--id=" + gtk.value("id", ""), "--plain"});
    return text.stdout_data.find("Read without the switch") != std::string::npos;
  })) << text.stderr_data;
  // Has to run before the request, which turns the switch on. The later check is a separate jux
  // process, so the change must outlast the process that made it.
  auto before = Jux({"permission", "check"});
  EXPECT_EQ(before.status.code, 0) << before.stderr_data;
  EXPECT_EQ(before.stdout_data,
            "accessibility granted\ntoolkit accessibility off\nscreen capture granted\n");
  auto request = Jux({"permission", "request", "accessibility"});
  EXPECT_EQ(request.status.code, 0) << request.stdout_data;
  auto after = Jux({"permission", "check"});
  EXPECT_EQ(after.stdout_data,
            "accessibility granted\ntoolkit accessibility granted\nscreen capture granted\n");
  auto screen = Jux({"permission", "request", "screen"});
  EXPECT_EQ(screen.status.code, 0);
  EXPECT_EQ(screen.stdout_data, "screen capture: granted (an X11 display needs no permission)\n");
}

TEST_F(JuxDesktopTest, WithoutADisplayEveryCommandFailsWithOneLine) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"window", "list", "--json"}},
               {{"watch", "window"}},
               {{"display", "active"}},
               {{"display", "list"}},
               {{"clipboard", "paste"}},
               {{"app", "list"}},
               {{"draw", "text", "hi", "--detach"}},
               {{"window", "text", "--id=0x10"}}};
  for (const Case& c : cases) {
    // Gives a display number from 60000 to 60999, far from those in ordinary use: process 41234
    // asks for :60234. The commands must fail at the connection, so the window id 0x10 in the last
    // case need not exist.
    auto r = Jux(c.args, {"DISPLAY=:" + std::to_string(60000 + getpid() % 1000)});
    EXPECT_EQ(r.status.code, 1) << c.args[0];
    EXPECT_THAT(r.stderr_data, StartsWith("jux: no X display: cannot open display :")) << c.args[0];
    // Counting line breaks catches extra output that the prefix check would let through, such as a
    // second message from a library.
    EXPECT_EQ(std::count(r.stderr_data.begin(), r.stderr_data.end(), '\n'), 1) << r.stderr_data;
  }
  // This one runs with the session's working display, so the status 2 comes from the unknown
  // command and not from a failed connection.
  auto unknown = Jux({"frobnicate", "now"});
  EXPECT_EQ(unknown.status.code, 2);
  EXPECT_EQ(unknown.stderr_data, "jux: unknown command: frobnicate now\n");
}

}  // namespace
