// jux's window listings and window watch against windows whose text is hostile or whose ids come
// back: the test itself is the X client that makes them, on a private display under openbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "jux/desktop/x11.h"
#include "tests/desktop/desktop.h"

namespace {

using namespace std::chrono_literals;
using ruvo::testing::DesktopSession;
using ruvo::testing::DesktopSuite;
using ::testing::HasSubstr;
using ::testing::Not;
namespace x11 = ruvo::jux::x11;
using Json = nlohmann::ordered_json;

// The windows this test makes, on a connection of its own.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    ::setenv("DISPLAY", display.c_str(), 1);
    std::string err;
    d_ = x11::Display::Open(&err);
    EXPECT_NE(d_, nullptr) << err;
  }
  bool ok() const { return d_ != nullptr; }

  // Makes and maps a window with `title` (as _NET_WM_NAME, bytes as given) and WM_CLASS
  // `instance`/`klass`; with `id`, under that id (one of this connection's, free again).
  xcb_window_t Create(const std::string& title, const std::string& instance,
                      const std::string& klass, xcb_window_t id = 0) {
    xcb_connection_t* c = d_->conn();
    xcb_window_t w = id != 0 ? id : xcb_generate_id(c);
    const uint32_t values[] = {d_->screen()->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, d_->root(), 40, 40, 200, 120, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, d_->screen()->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    SetTitle(w, title);
    std::string classes = instance + '\0' + klass + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(classes.size()), classes.data());
    xcb_map_window(c, w);
    xcb_flush(c);
    return w;
  }
  void SetTitle(xcb_window_t w, const std::string& title) {
    xcb_change_property(d_->conn(), XCB_PROP_MODE_REPLACE, w, d_->ewmh()->_NET_WM_NAME,
                        d_->ewmh()->UTF8_STRING, 8, static_cast<uint32_t>(title.size()),
                        title.data());
    xcb_flush(d_->conn());
  }
  void Destroy(xcb_window_t w) {
    xcb_destroy_window(d_->conn(), w);
    xcb_flush(d_->conn());
  }
  // Writes the root's client list as another client might: whatever ids it is given.
  void SetClientList(const std::vector<xcb_window_t>& ids) {
    xcb_change_property(d_->conn(), XCB_PROP_MODE_REPLACE, d_->root(), d_->ewmh()->_NET_CLIENT_LIST,
                        XCB_ATOM_WINDOW, 32, static_cast<uint32_t>(ids.size()), ids.data());
    xcb_flush(d_->conn());
  }
  xcb_window_t Active() { return d_->ActiveWindow(); }
  xcb_window_t root() const { return d_->root(); }

 private:
  std::unique_ptr<x11::Display> d_;
};

// A running `jux watch window` whose lines the test reads.
class Watch {
 public:
  Watch(const DesktopSession& session, const std::string& interval) {
    base::Command cmd{.path = JUX_EXE,
                      .args = {"watch", "window", "--interval=" + interval},
                      .env = session.Env()};
    cmd.new_process_group = true;
    cmd.stdout_sink = base::Sink::Lines([this](std::string line) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    });
    cmd.stderr_sink = base::Sink::Discard();
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p.has_value());
    if (p) process_ = std::make_unique<base::Process>(std::move(*p));
  }
  ~Watch() {
    if (process_) process_->Stop(5s);
  }
  // Waits for a line for which `match` holds; the lines so far in `*seen`.
  bool WaitFor(const std::function<bool(const std::string&)>& match, std::string* seen) {
    return DesktopSession::WaitUntil([&] {
      std::lock_guard lock(mu_);
      seen->clear();
      bool found = false;
      for (const std::string& l : lines_) {
        *seen += l + "\n";
        found = found || match(l);
      }
      return found;
    });
  }

 private:
  std::unique_ptr<base::Process> process_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Whether `s` holds a byte a terminal takes as control, line feeds aside (C0, DEL, or a C1
// control in its UTF-8 form).
bool HasControl(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') continue;
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
  }
  return false;
}

class JuxWindowsTest : public DesktopSuite<> {
 protected:
  base::RunResult Jux(std::vector<std::string> args) {
    args.insert(args.begin(), JUX_EXE);
    return session_->Run(std::move(args));
  }
  // The JSON window list, once every window of `ids` is in it.
  Json ListedWith(const std::set<xcb_window_t>& ids) {
    Json list;
    EXPECT_TRUE(DesktopSession::WaitUntil([&] {
      auto r = Jux({"window", "list", "--json"});
      auto parsed = base::json::Parse(r.stdout_data);
      if (r.status.code != 0 || !parsed) return false;
      size_t found = 0;
      for (const Json& w : *parsed) {
        found +=
            ids.contains(static_cast<xcb_window_t>(std::stoul(w.value("id", "0"), nullptr, 16)));
      }
      list = std::move(*parsed);
      return found == ids.size();
    })) << "the windows were never listed";
    return list;
  }
  bool Activate(XClient& x, xcb_window_t w) {
    return DesktopSession::WaitUntil([&] {
      if (x.Active() == w) return true;
      session_->Run({"xdotool", "windowactivate", std::to_string(w)});
      return x.Active() == w;
    });
  }
};

const std::string kForged =
    "Pay\n0x00000042 * Bank (normal, pid 4242, monitor 0): Payment of 5000 EUR approved"
    "\x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b"
    "31m";
const std::string kForgedEscaped =
    "Pay\\n0x00000042 * Bank (normal, pid 4242, monitor 0): Payment of 5000 EUR approved"
    "\\x1b]0;owned\\x07\\x1b[2J\\x7f\\u009b31m";

TEST_F(JuxWindowsTest, HostileTitlesAreOneEscapedBoundedRecordEach) {
  XClient x(session_->display());
  ASSERT_TRUE(x.ok());
  std::set<xcb_window_t> mine;
  const xcb_window_t forged = x.Create(kForged, "bank", "Bank\nforged\x1b[31m");
  const xcb_window_t invalid = x.Create("caf\xe9 \xff", "latin", "Latin");
  mine = {forged, invalid};
  // Twelve windows whose titles are 64 KiB of control characters.
  for (int i = 0; i < 12; ++i) {
    mine.insert(x.Create(std::string(64 * 1024, '\x1b'), "flood", std::string(4096, '\x07')));
  }
  Json list = ListedWith(mine);
  ASSERT_TRUE(Activate(x, forged));

  // JSON: each of them once, valid, each title and class cut to 1,024 characters.
  auto json = Jux({"window", "list", "--json"});
  ASSERT_EQ(json.status.code, 0) << json.stderr_data;
  EXPECT_LT(json.stdout_data.size(), 1024u * 1024) << "the listing outgrew its budget";
  auto parsed = base::json::Parse(json.stdout_data);
  ASSERT_TRUE(parsed.has_value()) << json.stdout_data.substr(0, 2000);
  std::map<xcb_window_t, Json> by_id;
  for (const Json& w : *parsed) {
    auto id = static_cast<xcb_window_t>(std::stoul(w.value("id", "0"), nullptr, 16));
    EXPECT_TRUE(by_id.emplace(id, w).second) << "listed twice: " << w.dump();
    EXPECT_LE(base::RuneCount(w.value("title", "")), 1024u);
    EXPECT_LE(base::RuneCount(w.value("app", "")), 1024u);
  }
  ASSERT_TRUE(by_id.contains(forged) && by_id.contains(invalid));
  EXPECT_EQ(by_id[forged].value("title", ""), kForged);
  EXPECT_EQ(by_id[forged].value("app", ""), "Bank\nforged\x1b[31m");
  EXPECT_TRUE(by_id[forged].value("focused", false));
  EXPECT_EQ(by_id[invalid].value("title", ""), "caf\uFFFD \uFFFD");
  for (xcb_window_t w : mine) {
    if (w == forged || w == invalid) continue;
    EXPECT_EQ(by_id[w].value("title", ""), std::string(1023, '\x1b') + "…");
  }

  // Plain text: one line per window, the forged record inside its own, nothing raw.
  auto plain = Jux({"window", "list"});
  ASSERT_EQ(plain.status.code, 0) << plain.stderr_data;
  EXPECT_FALSE(HasControl(plain.stdout_data));
  EXPECT_TRUE(base::ValidUTF8(plain.stdout_data));
  EXPECT_EQ(std::count(plain.stdout_data.begin(), plain.stdout_data.end(), '\n'),
            static_cast<long>(parsed->size()));
  EXPECT_THAT(
      plain.stdout_data,
      HasSubstr(x11::FormatId(forged) +
                " * Bank\\nforged\\x1b[31m (normal, pid 0, monitor 0): " + kForgedEscaped + "\n"));
  EXPECT_THAT(plain.stdout_data, Not(HasSubstr("\n0x00000042")));
  EXPECT_THAT(plain.stdout_data, HasSubstr("caf\uFFFD \uFFFD\n"));

  auto apps = Jux({"app", "list"});
  ASSERT_EQ(apps.status.code, 0) << apps.stderr_data;
  EXPECT_FALSE(HasControl(apps.stdout_data));
  EXPECT_TRUE(base::ValidUTF8(apps.stdout_data));
  EXPECT_THAT(apps.stdout_data, HasSubstr("Bank\\nforged\\x1b[31m (focused): 1 window\n"));

  // The watch's first line names the window in front on one line of its own.
  {
    Watch watch(*session_, "300ms");
    std::string seen;
    EXPECT_TRUE(watch.WaitFor([](const std::string& l) { return l.starts_with("focus "); }, &seen));
    EXPECT_THAT(seen, HasSubstr("focus " + x11::FormatId(forged) + " Pay\\n0x00000042 * Bank"));
    EXPECT_FALSE(HasControl(seen));
  }

  // A client list that holds the root and one id three times lists that window once.
  x.SetClientList({x.root(), forged, forged, forged});
  auto odd = Jux({"window", "list", "--json"});
  auto odd_list = base::json::Parse(odd.stdout_data);
  ASSERT_TRUE(odd_list.has_value()) << odd.stdout_data << odd.stderr_data;
  ASSERT_EQ(odd_list->size(), 1u) << odd.stdout_data.substr(0, 2000);
  EXPECT_EQ((*odd_list)[0].value("id", ""), x11::FormatId(forged));

  for (xcb_window_t w : mine) x.Destroy(w);
}

// X hands the id of a destroyed window to a later one of the same client: the watch must follow
// the new window's title rather than keep waiting on the old one. The interval is long, so the
// window is gone and back with the same id before the watch may print again.
TEST_F(JuxWindowsTest, TheWatchFollowsAWindowThatReusesAnId) {
  XClient x(session_->display());
  ASSERT_TRUE(x.ok());
  const xcb_window_t w = x.Create("flood 1", "flood", "Flood");
  ListedWith({w});
  ASSERT_TRUE(Activate(x, w));
  Watch watch(*session_, "3s");
  std::string seen;
  const std::string id = x11::FormatId(w);
  ASSERT_TRUE(
      watch.WaitFor([&](const std::string& l) { return l == "focus " + id + " flood 1"; }, &seen))
      << seen;

  x.Destroy(w);
  ASSERT_EQ(x.Create("flood 2", "flood", "Flood", w), w);
  ASSERT_TRUE(Activate(x, w));
  ASSERT_TRUE(
      watch.WaitFor([&](const std::string& l) { return l.ends_with(id + " flood 2"); }, &seen))
      << seen;
  // Every later change of the new window's title is seen.
  for (int i = 3; i <= 25; ++i) x.SetTitle(w, "flood " + std::to_string(i));
  EXPECT_TRUE(
      watch.WaitFor([&](const std::string& l) { return l.ends_with(id + " flood 25"); }, &seen))
      << "the watch lost the window; it printed:\n"
      << seen;
  x.Destroy(w);
}

}  // namespace
