// clipboard paste: the CLIPBOARD selection as UTF-8 text, asked from its owner through the X
// selection protocol (INCR transfers included), bounded in size and time.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "jux/desktop/desktop.h"
#include "jux/desktop/x11.h"

namespace ruvo::jux::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The most text taken from the clipboard; an owner that offers more is cut off here.
constexpr size_t kMaxClipboard = 8 << 20;
// How long the owner has to answer, for the whole transfer.
constexpr auto kOwnerLimit = std::chrono::milliseconds(5000);

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Waits for an event that `want` accepts, until `deadline`; null when none came in time or the
// display broke. Other events are dropped.
template <typename Want>
std::unique_ptr<xcb_generic_event_t, FreeDeleter> WaitFor(xcb_connection_t* c,
                                                          Clock::time_point deadline, Want want) {
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      std::unique_ptr<xcb_generic_event_t, FreeDeleter> owned(ev);
      if (want(ev)) return owned;
    }
    if (xcb_connection_has_error(c) != 0) return nullptr;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// Takes (and deletes) property `prop` of `w`: its bytes and type, at most `room` bytes.
bool TakeProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, size_t room,
                  std::string* data, xcb_atom_t* type) {
  auto cookie = xcb_get_property(c, 1, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                 static_cast<uint32_t>((room + 3) / 4));
  std::unique_ptr<xcb_get_property_reply_t, FreeDeleter> r(
      xcb_get_property_reply(c, cookie, nullptr));
  if (!r) return false;
  *type = r->type;
  int len = xcb_get_property_value_length(r.get());
  data->assign(static_cast<const char*>(xcb_get_property_value(r.get())),
               static_cast<size_t>(std::max(len, 0)));
  if (data->size() > room) data->resize(room);
  return true;
}

int ClipboardPaste(const Args&) {
  std::string err;
  auto d = x11::Display::Open(&err);
  if (!d) return Fail(err);
  xcb_connection_t* c = d->conn();
  xcb_atom_t clipboard = d->Atom("CLIPBOARD");
  xcb_atom_t utf8 = d->ewmh()->UTF8_STRING;
  xcb_atom_t incr = d->Atom("INCR");
  xcb_atom_t prop = d->Atom("JUX_CLIPBOARD");

  auto owner_cookie = xcb_get_selection_owner(c, clipboard);
  std::unique_ptr<xcb_get_selection_owner_reply_t, FreeDeleter> owner(
      xcb_get_selection_owner_reply(c, owner_cookie, nullptr));
  if (!owner || owner->owner == XCB_NONE) return Fail("clipboard paste", "the clipboard is empty");

  xcb_window_t w = xcb_generate_id(c);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, d->root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);

  const Clock::time_point deadline = Clock::now() + kOwnerLimit;
  std::string text;
  xcb_atom_t got_type = XCB_NONE;
  bool answered = false;
  // UTF-8 first; an old owner that only offers STRING gives Latin-1, converted below.
  for (xcb_atom_t target : {utf8, static_cast<xcb_atom_t>(XCB_ATOM_STRING)}) {
    xcb_convert_selection(c, w, clipboard, target, prop, XCB_CURRENT_TIME);
    xcb_flush(c);
    auto ev = WaitFor(c, deadline, [&](xcb_generic_event_t* e) {
      return (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
             reinterpret_cast<xcb_selection_notify_event_t*>(e)->requestor == w;
    });
    if (!ev) return Fail("clipboard paste", "the clipboard's owner did not answer in time");
    auto* sn = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
    if (sn->property == XCB_NONE) continue;  // the owner cannot give this form
    if (!TakeProperty(c, w, prop, kMaxClipboard, &text, &got_type)) continue;
    xcb_flush(c);
    if (got_type == incr) {
      // The owner sends the text in pieces, each after we delete the previous one; an empty
      // piece ends it.
      text.clear();
      for (;;) {
        auto pe = WaitFor(c, deadline, [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          return p->window == w && p->atom == prop && p->state == XCB_PROPERTY_NEW_VALUE;
        });
        if (!pe) return Fail("clipboard paste", "the clipboard's owner did not finish in time");
        std::string piece;
        xcb_atom_t piece_type = XCB_NONE;
        if (!TakeProperty(c, w, prop, kMaxClipboard - text.size() + 1, &piece, &piece_type)) break;
        xcb_flush(c);
        if (piece.empty()) break;
        got_type = piece_type;
        text += piece;
        if (text.size() >= kMaxClipboard) {
          text.resize(kMaxClipboard);
          break;
        }
      }
    }
    answered = true;
    if (target == XCB_ATOM_STRING) text = x11::Latin1ToUtf8(text);
    break;
  }
  if (!answered) return Fail("clipboard paste", "the clipboard holds no text");
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::ferror(stdout) ? 1 : 0;
}

}  // namespace

int RunClipboardPaste(const Args& a) { return ClipboardPaste(a); }

}  // namespace ruvo::jux::desktop
