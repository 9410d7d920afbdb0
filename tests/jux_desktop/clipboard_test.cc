// jux's clipboard against real owners on a private desktop: xclip and a GTK 4 application, each
// holding text of every size or only a picture; and the service's machine tool reading a
// clipboard larger than what it takes of jux's output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "jux/desktop/x11.h"
#include "juxbin/run.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/desktop/desktop.h"
#include "tests/jux_desktop/desktop_service.h"

namespace {

using namespace std::chrono_literals;
using ruvo::testing::DesktopSession;
using ruvo::testing::DesktopSuite;
using Json = nlohmann::ordered_json;
namespace fake = ruvo::runtime::fake;

// A picture of one pixel, as an image program puts it on the clipboard.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
    "\x38\xa1\xa1\x01\x00\x02\xd4\x01\x19\x05\x50\x8f\xa4\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    69);

std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A clipboard owner of the session, stopped with the test.
class Owners {
 public:
  explicit Owners(DesktopSession* session) : session_(session) {}
  ~Owners() {
    for (auto& p : owners_) {
      if (!p->Done()) p->Stop(5s);
    }
  }

  // xclip holding `data` in the form `target` ("" for its default, UTF8_STRING).
  void Xclip(const std::string& data, const std::string& target = "") {
    std::vector<std::string> args = {"-selection", "clipboard", "-quiet"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    base::Command cmd{.path = "xclip", .args = args, .env = session_->Env()};
    cmd.stdin_mode = base::StdinMode::kBytes;
    cmd.stdin_data = data;
    Start(std::move(cmd));
  }

  // A GTK 4 application holding `text`, or a picture when `text` is nullopt.
  void Gtk(const std::optional<std::string>& text) {
    std::vector<std::string> args = {std::string(RUVO_SOURCE_DIR) + "/testdata/clipboard_owner.py"};
    if (text) {
      std::string file = session_->dir().Join("clipboard-" + std::to_string(owners_.size()));
      ASSERT_TRUE(base::WriteFile(file, *text).has_value());
      args.insert(args.end(), {"text", file});
    } else {
      args.push_back("image");
    }
    base::Command cmd{.path = "/usr/bin/python3", .args = args, .env = session_->Env()};
    cmd.stdin_mode = base::StdinMode::kPipe;
    Start(std::move(cmd));
  }

 private:
  void Start(base::Command cmd) {
    cmd.new_process_group = true;
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Discard();
    auto p = base::Process::Start(cmd);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    owners_.push_back(std::make_unique<base::Process>(std::move(*p)));
  }

  DesktopSession* session_;
  std::vector<std::unique_ptr<base::Process>> owners_;
};

// An owner of the test's own, on a connection of its own, that offers `forms` forms: as many
// image forms as it takes, then UTF8_STRING last, which gives `text`. It answers on a thread
// of its own until it goes.
class ManyFormsOwner {
 public:
  ManyFormsOwner(const std::string& display, size_t forms, std::string text)
      : forms_(forms), text_(std::move(text)) {
    ::setenv("DISPLAY", display.c_str(), 1);
    std::string err;
    d_ = ruvo::jux::x11::Display::Open(&err);
    EXPECT_NE(d_, nullptr) << err;
    if (d_ == nullptr) return;
    xcb_connection_t* c = d_->conn();
    w_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w_, d_->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = d_->Atom("CLIPBOARD");
    targets_ = d_->Atom("TARGETS");
    png_ = d_->Atom("image/png");
    utf8_ = d_->ewmh()->UTF8_STRING;
    xcb_set_selection_owner(c, w_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(c);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }

 private:
  void Serve(std::stop_token stop) {
    xcb_connection_t* c = d_->conn();
    while (!stop.stop_requested() && xcb_connection_has_error(c) == 0) {
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&fd, 1, 100);
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
          Answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        }
        std::free(ev);
      }
    }
  }
  void Answer(const xcb_selection_request_event_t& req) {
    xcb_connection_t* c = d_->conn();
    xcb_atom_t property = req.property;
    if (req.target == targets_) {
      std::vector<xcb_atom_t> list(forms_ - 1, png_);
      list.push_back(utf8_);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(list.size()), list.data());
    } else if (req.target == utf8_) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, utf8_, 8,
                          static_cast<uint32_t>(text_.size()), text_.data());
    } else {
      property = XCB_NONE;
    }
    xcb_selection_notify_event_t ev{};
    ev.response_type = XCB_SELECTION_NOTIFY;
    ev.time = req.time;
    ev.requestor = req.requestor;
    ev.selection = req.selection;
    ev.target = req.target;
    ev.property = property;
    xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&ev));
    xcb_flush(c);
  }

  size_t forms_;
  std::string text_;
  std::unique_ptr<ruvo::jux::x11::Display> d_;
  xcb_window_t w_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0, png_ = 0, utf8_ = 0;
  std::jthread thread_;  // last: stopped and joined before the connection goes
};

class JuxClipboardTest : public DesktopSuite<> {
 protected:
  static base::RunResult Paste() { return session_->Run({JUX_EXE, "clipboard", "paste"}); }

  // Pastes until the owner that was just started has taken the clipboard (jux no longer finds
  // it empty); the first answer from it.
  static base::RunResult PasteOnceOwned() {
    base::RunResult r;
    EXPECT_TRUE(DesktopSession::WaitUntil([&] {
      r = Paste();
      return r.stderr_data.find("the clipboard is empty") == std::string::npos;
    })) << "the owner never took the clipboard";
    return r;
  }
};

TEST_F(JuxClipboardTest, TextOfEveryFormComesBackWhole) {
  struct Case {
    const char* owner;
    std::string data, target, want;
  } cases[] = {
      {"xclip", "héllo, clipboard\nsecond line", "", "héllo, clipboard\nsecond line"},
      // More than xclip puts in one piece: sent in pieces (INCR).
      {"xclip", std::string(2 << 20, 'x') + "end", "", std::string(2 << 20, 'x') + "end"},
      // An owner that offers only STRING gives Latin-1.
      {"xclip", "caf\xe9", "STRING", "café"},
      {"gtk", "Grüße aus GTK 4", "", "Grüße aus GTK 4"},
  };
  for (const Case& c : cases) {
    Owners owners(session_);
    if (std::string(c.owner) == "gtk") {
      owners.Gtk(c.data);
    } else {
      owners.Xclip(c.data, c.target);
    }
    base::RunResult r = PasteOnceOwned();
    EXPECT_EQ(r.status.code, 0) << c.owner << " " << c.target << ": " << r.stderr_data;
    EXPECT_EQ(r.stdout_data, c.want) << c.owner << " " << c.target;
    EXPECT_EQ(r.stderr_data, "");
  }
}

// (GTK 4.8 as an owner sends nothing past a quarter of a MiB, to any requestor: its incremental
// transfers never start, so it has no case here.)
TEST_F(JuxClipboardTest, ABigTextIsCutAtACharacterWithANoteAndItsOwnerStillAnswers) {
  // 9,000,000 bytes of a three-byte character: the 4 MiB limit falls inside one.
  const std::string big = Repeat("€", 3'000'000);
  const std::string want = Repeat("€", (size_t{4} << 20) / 3);
  Owners owners(session_);
  owners.Xclip(big);
  base::RunResult r = PasteOnceOwned();
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data.size(), want.size());
  EXPECT_TRUE(r.stdout_data == want);
  EXPECT_TRUE(base::ValidUTF8(r.stdout_data));
  // All of it fits what the service reads of jux's output.
  EXPECT_LE(r.stdout_data.size(), ruvo::juxbin::kMaxOutput);
  EXPECT_EQ(r.stderr_data, "jux: clipboard paste: cut to its first 4194303 of 9000000 bytes\n");

  // The owner was given the end of the transfer, so it answers the next request, whole.
  auto again = session_->Run({"xclip", "-selection", "clipboard", "-o"}, {}, 60s);
  EXPECT_EQ(again.status.code, 0) << again.stderr_data;
  EXPECT_TRUE(again.stdout_data == big) << again.stdout_data.size();
  base::RunResult second = Paste();
  EXPECT_EQ(second.status.code, 0) << second.stderr_data;
  EXPECT_TRUE(second.stdout_data == want);
}

// An owner that lists its text form after 9,999 others: the whole list is read, and the text
// pasted.
TEST_F(JuxClipboardTest, AnOwnerOfTenThousandFormsPastesItsText) {
  ManyFormsOwner owner(session_->display(), 10'000, "the text after many forms");
  base::RunResult r = PasteOnceOwned();
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "the text after many forms");
  EXPECT_EQ(r.stderr_data, "");
}

TEST_F(JuxClipboardTest, APictureIsNotText) {
  for (const char* owner : {"xclip", "gtk"}) {
    Owners owners(session_);
    if (std::string(owner) == "gtk") {
      owners.Gtk(std::nullopt);
    } else {
      owners.Xclip(kPng, "image/png");
    }
    base::RunResult r = PasteOnceOwned();
    EXPECT_EQ(r.status.code, 1) << owner;
    EXPECT_EQ(r.stdout_data, "") << owner;
    EXPECT_EQ(r.stderr_data, "jux: clipboard paste: the clipboard holds no text\n") << owner;
  }
  // A big picture, sent in pieces when asked for, leaves xclip answering too.
  Owners owners(session_);
  std::string big_png = kPng + std::string(3 << 20, '\0');
  owners.Xclip(big_png, "image/png");
  base::RunResult r = PasteOnceOwned();
  EXPECT_EQ(r.stderr_data, "jux: clipboard paste: the clipboard holds no text\n");
  auto again =
      session_->Run({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, {}, 60s);
  EXPECT_EQ(again.status.code, 0) << again.stderr_data;
  EXPECT_TRUE(again.stdout_data == big_png) << again.stdout_data.size();
}

// The service, with the jux built beside it, asked for a clipboard larger than the most it reads
// of one jux run.
class JuxClipboardServiceTest : public ruvo::testing::DesktopServiceTest {};

TEST_F(JuxClipboardServiceTest, TheMachineToolReadsALargeClipboardClipped) {
  ASSERT_TRUE(
      base::WriteFile(home_.Join("config.json"), R"({"machine":{"enabled":true}})").has_value());
  // 6,000,000 bytes of a two-byte character.
  Owners owners(session_);
  owners.Xclip(Repeat("ü", 3'000'000));
  ASSERT_TRUE(DesktopSession::WaitUntil([&] {
    return session_->Run({JUX_EXE, "clipboard", "paste"}).status.code == 0;
  }));
  StartDaemon();

  llm_.Add(fake::ToolCall("c1", "machine", R"({"command":"clipboard paste"})"));
  llm_.Add(fake::Text({"It is a lot of ü."}));
  auto ask = Ruvo({"ask", "what is on my clipboard"});
  EXPECT_EQ(ask.status.code, 0) << ask.stderr_data << Log();
  auto seen = llm_.requests();
  ASSERT_EQ(seen.size(), 2u);
  const Json& messages = seen[1].body["messages"];
  ASSERT_TRUE(messages.is_array() && !messages.empty());
  const Json& result = messages.back();
  EXPECT_EQ(result.value("role", ""), "tool");
  // The tool's own clip, then jux's note of its cut, so the model knows the clipboard held more.
  EXPECT_EQ(result.value("content", ""),
            Repeat("ü", 8000) +
                "\n…(truncated)\njux: clipboard paste: cut to its first 4194304 of 6000000 bytes");
}

}  // namespace
