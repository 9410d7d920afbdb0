// clipboard paste: the CLIPBOARD selection as UTF-8 text, asked from its owner through the X
// selection protocol (INCR transfers included), bounded in size and time.
//
// The owner is asked which forms it offers (TARGETS) and then for the first text form among
// them; a reply is taken as text only when its property type says so, so an owner that holds
// only an image (and answers any request with its PNG bytes) gives "the clipboard holds no
// text". A transfer is always read to its end, past the limit too (the rest is dropped): an
// owner such as xclip serves one incremental transfer at a time and waits for its requestor to
// take every piece, so a transfer left half-way would keep it from answering anyone else.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "jux/desktop/desktop.h"
#include "jux/desktop/x11.h"

namespace ruvo::jux::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The most text given, in bytes. The service reads at most 4 MiB of what jux prints (and fails a
// run that prints more), so a longer clipboard is cut here, at a character, to fit it.
constexpr size_t kMaxClipboard = size_t{4} << 20;
// How much of a transfer is kept: the limit and the rest of a character that runs past it.
constexpr size_t kKeep = kMaxClipboard + 3;
// How long the owner has to answer, for the whole exchange.
constexpr auto kOwnerLimit = std::chrono::milliseconds(5000);
// The most forms read from a TARGETS answer (256 KiB of atoms); a longer list is read to its
// end and the rest dropped, and is then no proof that a text form is missing.
constexpr uint32_t kMaxTargets = 65536;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Waits for an event that `want` accepts, until `deadline`; null when none came in time or the
// display broke. Other events are dropped.
template <typename Want>
Reply<xcb_generic_event_t> WaitFor(xcb_connection_t* c, Clock::time_point deadline, Want want) {
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      Reply<xcb_generic_event_t> owned(ev);
      if (want(ev)) return owned;
    }
    if (xcb_connection_has_error(c) != 0) return nullptr;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// One selection request and what came of it.
struct Transfer {
  enum class End {
    kRefused,   // the owner cannot give this form (no property)
    kDone,      // the whole value came
    kTimedOut,  // the owner did not answer, or did not finish, in time
  };
  End end = End::kRefused;
  xcb_atom_t type = XCB_NONE;  // the value's type (for INCR: that of its pieces)
  std::string data;            // its first `keep` bytes
  size_t total = 0;            // its whole size in bytes
};

// The requestor: a window of ours that receives the owner's answers in one property.
class Requestor {
 public:
  explicit Requestor(x11::Display* d)
      : d_(d),
        c_(d->conn()),
        w_(xcb_generate_id(c_)),
        prop_(d->Atom("JUX_CLIPBOARD")),
        incr_(d->Atom("INCR")) {
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, d->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  }
  // A transfer given up half-way ends with the window: an owner that watches its requestor
  // stops sending to it.
  ~Requestor() {
    if (!d_->Broken()) {
      xcb_destroy_window(c_, w_);
      xcb_flush(c_);
    }
  }
  Requestor(const Requestor&) = delete;
  Requestor& operator=(const Requestor&) = delete;

  // Asks the owner of `selection` for `target`, keeping at most `keep` bytes of the value and
  // reading (and dropping) the rest to the end of the transfer, until `deadline`.
  Transfer Ask(xcb_atom_t selection, xcb_atom_t target, size_t keep, Clock::time_point deadline) {
    Transfer t;
    xcb_convert_selection(c_, w_, selection, target, prop_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    auto ev = WaitFor(c_, deadline, [&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
      auto* sn = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      return sn->requestor == w_ && sn->target == target;
    });
    if (!ev) {
      t.end = Transfer::End::kTimedOut;
      return t;
    }
    if (reinterpret_cast<xcb_selection_notify_event_t*>(ev.get())->property == XCB_NONE) {
      return t;  // kRefused
    }
    // Taking the value deletes the property; for INCR that asks for the first piece.
    if (!Take(keep, &t.data, &t.type, &t.total)) {
      t.end = Transfer::End::kTimedOut;
      return t;
    }
    if (t.type != incr_) {
      t.end = Transfer::End::kDone;
      return t;
    }
    // The value comes in pieces, each after the previous one was taken; an empty piece ends it.
    t.data.clear();
    t.type = XCB_NONE;
    t.total = 0;
    for (;;) {
      auto pe = WaitFor(c_, deadline, [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return p->window == w_ && p->atom == prop_ && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      std::string piece;
      xcb_atom_t piece_type = XCB_NONE;
      size_t piece_size = 0;
      if (!pe || !Take(keep - t.data.size(), &piece, &piece_type, &piece_size)) {
        t.end = Transfer::End::kTimedOut;
        return t;
      }
      if (piece_size == 0) break;
      if (t.type == XCB_NONE) t.type = piece_type;
      t.total += piece_size;
      t.data += piece;
    }
    t.end = Transfer::End::kDone;
    return t;
  }

 private:
  // Reads the property's type, its first `room` bytes and its whole size, then deletes it (which
  // is what an owner sending in pieces waits for). False when the display broke.
  bool Take(size_t room, std::string* data, xcb_atom_t* type, size_t* size) {
    auto cookie = xcb_get_property(c_, 0, w_, prop_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                   static_cast<uint32_t>((room + 3) / 4));
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c_, cookie, nullptr));
    xcb_delete_property(c_, w_, prop_);
    xcb_flush(c_);
    if (!r) return false;
    *type = r->type;
    const auto len = static_cast<size_t>(std::max(xcb_get_property_value_length(r.get()), 0));
    *size = len + static_cast<size_t>(r->bytes_after);  // both in bytes
    data->assign(static_cast<const char*>(xcb_get_property_value(r.get())), std::min(len, room));
    return true;
  }

  x11::Display* d_;
  xcb_connection_t* c_;
  xcb_window_t w_;
  xcb_atom_t prop_;
  xcb_atom_t incr_;
};

// The forms an owner offers: its TARGETS answer, or at least the first kMaxTargets of them.
struct Offered {
  std::vector<xcb_atom_t> forms;
  bool whole = true;  // false when the list was longer than what was kept
};

// The forms an owner offers, or nullopt when it does not say.
std::optional<Offered> Targets(Requestor& req, xcb_atom_t selection, xcb_atom_t targets,
                               Clock::time_point deadline) {
  Transfer t = req.Ask(selection, targets, kMaxTargets * 4, deadline);
  // The list is of type ATOM; some older owners type it TARGETS.
  if (t.end != Transfer::End::kDone || (t.type != XCB_ATOM_ATOM && t.type != targets)) {
    return std::nullopt;
  }
  Offered out;
  out.forms.resize(t.data.size() / 4);
  std::copy_n(t.data.data(), out.forms.size() * 4, reinterpret_cast<char*>(out.forms.data()));
  out.whole = t.total <= t.data.size();
  return out;
}

int ClipboardPaste(const Args&) {
  std::string err;
  auto d = x11::Display::Open(&err);
  if (!d) return Fail(err);
  xcb_connection_t* c = d->conn();
  const xcb_atom_t clipboard = d->Atom("CLIPBOARD");
  const xcb_atom_t utf8 = d->ewmh()->UTF8_STRING;
  const xcb_atom_t mime_utf8 = d->Atom("text/plain;charset=utf-8");
  const xcb_atom_t text = d->Atom("TEXT");
  const xcb_atom_t string = XCB_ATOM_STRING;

  {
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
    if (!owner || owner->owner == XCB_NONE) {
      return Fail("clipboard paste", "the clipboard is empty");
    }
  }

  const Clock::time_point deadline = Clock::now() + kOwnerLimit;
  Requestor req(d.get());
  // The text forms in the order they are asked for: UTF-8 first; STRING is Latin-1; TEXT lets
  // the owner choose, and is taken when it chose one of the other two.
  std::vector<xcb_atom_t> forms = {utf8, mime_utf8, string, text};
  // Only a whole list rules a form out; from part of one, every text form is still asked for.
  if (auto offered = Targets(req, clipboard, d->Atom("TARGETS"), deadline);
      offered && offered->whole) {
    std::erase_if(forms, [&](xcb_atom_t f) {
      return std::find(offered->forms.begin(), offered->forms.end(), f) == offered->forms.end();
    });
    if (forms.empty()) return Fail("clipboard paste", "the clipboard holds no text");
  }
  for (xcb_atom_t form : forms) {
    Transfer t = req.Ask(clipboard, form, kKeep, deadline);
    if (t.end == Transfer::End::kRefused) continue;
    if (t.end == Transfer::End::kTimedOut) {
      return Fail("clipboard paste", t.total == 0 ? "the clipboard's owner did not answer in time"
                                                  : "the clipboard's owner did not finish in time");
    }
    if (t.type == string) {
      t.data = x11::Latin1ToUtf8(t.data);
    } else if (t.type != utf8 && t.type != mime_utf8) {
      continue;  // an image, or another form that is not text
    }
    std::string_view out = base::TruncateBytes(t.data, kMaxClipboard);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (out.size() < t.data.size() || t.data.size() < t.total) {
      std::fprintf(stderr, "jux: clipboard paste: cut to its first %zu of %zu bytes\n", out.size(),
                   t.total);
    }
    return std::ferror(stdout) ? 1 : 0;
  }
  return Fail("clipboard paste", "the clipboard holds no text");
}

}  // namespace

int RunClipboardPaste(const Args& a) { return ClipboardPaste(a); }

}  // namespace ruvo::jux::desktop
