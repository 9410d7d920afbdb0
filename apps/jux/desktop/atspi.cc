// The accessibility side of the desktop commands, through AT-SPI: the text of a window, the tabs
// of browser and terminal windows, and a tab's page as Markdown. The accessible tree is walked
// within a deadline (counted from the program's start) and within bounds of depth and count,
// checked in every loop; an application that leaves two calls unanswered ends the walk, reported
// as a time-out, and a text that a call left a gap in, or that a bound ended, is marked as cut
// ("…", and why on standard error). Password fields are never read.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "jux/desktop/desktop.h"
#include "jux/desktop/dl.h"
#include "jux/desktop/text.h"
#include "jux/desktop/x11.h"

namespace ruvo::jux::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxDepth = 128;
constexpr size_t kMaxNodes = 50000;
constexpr size_t kMaxApps = 512;
constexpr int kMaxChildren = 10000;
// The most characters of one text element that are read.
constexpr int kMaxElementChars = 1 << 20;
// The most characters of a title or name in a plain listing or an error line.
constexpr size_t kMaxLineChars = text::kMaxNameChars;
constexpr std::string_view kObjectChar = "\xEF\xBF\xBC";  // U+FFFC: an embedded child

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using Ref = std::unique_ptr<AtspiAccessible, Unref>;

std::string TakeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// The accessibility library's functions, once Connect has loaded them.
const dl::Atspi* g_atspi = nullptr;
const dl::Atspi& A() { return *g_atspi; }

constexpr std::string_view kNoBus =
    "accessibility is off: the AT-SPI bus does not answer (jux permission request accessibility "
    "turns it on)";

// The time one call to an application may take before the library gives up on it, and whether
// the application stopped answering. A healthy application answers in milliseconds; a busy one
// (a browser building the tree of a page that has just loaded) may keep one call waiting, and
// one that is stopped lets every call run to the library's time-out, and every later call to it
// would wait as long again. So one unanswered call is borne, and the second ends the walk
// (Budget::Over).
Clock::duration g_call_timeout = std::chrono::seconds(2);
int g_unanswered = 0;
bool g_stalled = false;

// Counts the call of its scope as unanswered when it ran to the call time-out.
class Call {
 public:
  Call() : start_(Clock::now()) {}
  ~Call() {
    if (Clock::now() - start_ >= g_call_timeout * 19 / 20 && ++g_unanswered >= 2) g_stalled = true;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  Clock::time_point start_;
};

// The AT-SPI connection of this run, whose calls wait at most `call_timeout_ms` for an answer.
// False, with the reason in `*why`, when the library is missing or the accessibility bus cannot
// be reached.
bool Connect(int call_timeout_ms, std::string* why) {
  static int state = -1;
  static std::string failure;
  if (state < 0) {
    g_atspi = dl::LoadAtspi(&failure);
    state = g_atspi != nullptr && A().atspi_init() != 2 ? 1 : 0;
    if (state == 1) {
      A().atspi_set_timeout(call_timeout_ms, call_timeout_ms);
      g_call_timeout = std::chrono::milliseconds(call_timeout_ms);
    }
    if (state == 0 && failure.empty()) failure = kNoBus;
  }
  *why = failure;
  return state == 1;
}

// The moment `limit` after this process was started: a caller that gives a read a time limit
// counts it from when it started the program, which on a busy machine may be a good while
// before the program's own code runs. Now plus `limit` when the start cannot be read.
Clock::time_point SinceStart(Clock::duration limit) {
  Clock::time_point now = Clock::now();
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (f == nullptr) return now + limit;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The fields after the command's name, which is in parentheses and may hold anything; the
  // start time, in clock ticks after boot, is the 20th of them.
  const char* p = std::strrchr(buf, ')');
  unsigned long long ticks = 0;
  for (int field = 0; p != nullptr && field < 20; ++field) {
    p = std::strchr(p + 1, ' ');
    if (p != nullptr && field == 19) ticks = std::strtoull(p + 1, nullptr, 10);
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (ticks == 0 || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now + limit;
  auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  auto started = std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(hz));
  auto elapsed = std::clamp<Clock::duration>(since_boot - started, Clock::duration::zero(), limit);
  return now - elapsed + limit;
}

// The deadline of a read: a time limit the caller gave counts from when it started the program;
// without one, the default counts from now.
Clock::time_point ReadDeadline(const Args& args, long long timeout_ms) {
  auto limit = std::chrono::milliseconds(timeout_ms);
  return args.Has("timeout") ? SinceStart(limit) : Clock::now() + limit;
}

// The bounds of one command's walk of the accessible trees, checked in every loop.
struct Budget {
  Clock::time_point deadline;
  size_t nodes = 0;
  bool expired = false;  // the deadline ended the walk

  bool Over() {
    if (g_stalled || nodes >= kMaxNodes) return true;
    if (!expired && Clock::now() >= deadline) expired = true;
    return expired;
  }
  // Whether the walk was cut short by time rather than by what it walked, or may have missed
  // something because a call went unanswered: what it did not find may still be there.
  bool TimedOut() const { return expired || g_unanswered > 0; }
};

std::string Name(AtspiAccessible* a) {
  Call call;
  return TakeString(A().atspi_accessible_get_name(a, nullptr));
}

AtspiRole Role(AtspiAccessible* a) {
  Call call;
  return A().atspi_accessible_get_role(a, nullptr);
}

int ChildCount(AtspiAccessible* a) {
  Call call;
  return std::clamp(A().atspi_accessible_get_child_count(a, nullptr), 0, kMaxChildren);
}

// The i-th child of `a`, which says it has more than i. Null, counted as an unanswered call,
// when it cannot be had: what is looked for may be there.
Ref Child(AtspiAccessible* a, int i) {
  Call call;
  Ref child(A().atspi_accessible_get_child_at_index(a, i, nullptr));
  if (!child) ++g_unanswered;
  return child;
}

bool HasState(AtspiAccessible* a, AtspiStateType s) {
  Call call;
  AtspiStateSet* set = A().atspi_accessible_get_state_set(a);
  if (set == nullptr) return false;
  bool has = A().atspi_state_set_contains(set, s) != FALSE;
  g_object_unref(set);
  return has;
}

std::string BusName(AtspiAccessible* a) {
  auto* o = reinterpret_cast<AtspiObject*>(a);
  return o->app != nullptr && o->app->bus_name != nullptr ? o->app->bus_name : "";
}
std::string Path(AtspiAccessible* a) {
  auto* o = reinterpret_cast<AtspiObject*>(a);
  return o->path != nullptr ? o->path : "";
}
// A tab's id: the bus name of its application and its object path, stable while it lives.
std::string TabId(AtspiAccessible* a) { return BusName(a) + Path(a); }

// The text of element `a` when it offers one (at most `max_chars` characters).
std::optional<std::string> Text(AtspiAccessible* a, int max_chars = kMaxElementChars) {
  Call call;
  AtspiText* t = A().atspi_accessible_get_text_iface(a);
  if (t == nullptr) return std::nullopt;
  int count = A().atspi_text_get_character_count(t, nullptr);
  std::optional<std::string> out;
  if (count > 0) {
    out = TakeString(A().atspi_text_get_text(t, 0, std::min(count, max_chars), nullptr));
  } else {
    out = std::string();
  }
  g_object_unref(t);
  return out;
}

std::string Attribute(AtspiAccessible* a, const char* key) {
  Call call;
  GHashTable* attrs = A().atspi_accessible_get_attributes(a, nullptr);
  if (attrs == nullptr) return {};
  auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
  std::string out = v != nullptr ? v : "";
  g_hash_table_unref(attrs);
  return out;
}

std::string LinkTarget(AtspiAccessible* a) {
  Call call;
  AtspiHyperlink* link = A().atspi_accessible_get_hyperlink(a);
  if (link == nullptr) return {};
  std::string uri = TakeString(A().atspi_hyperlink_get_uri(link, 0, nullptr));
  g_object_unref(link);
  return uri;
}

std::string DocumentUrl(AtspiAccessible* doc) {
  Call call;
  AtspiDocument* d = A().atspi_accessible_get_document_iface(doc);
  if (d == nullptr) return {};
  // Firefox names the address DocURL, Chromium URI.
  std::string url;
  for (const char* key : {"DocURL", "URI"}) {
    url = TakeString(
        A().atspi_document_get_document_attribute_value(d, const_cast<gchar*>(key), nullptr));
    if (!url.empty()) break;
  }
  g_object_unref(d);
  return url;
}

bool IsDocument(AtspiRole r) {
  return r == ATSPI_ROLE_DOCUMENT_WEB || r == ATSPI_ROLE_DOCUMENT_FRAME ||
         r == ATSPI_ROLE_DOCUMENT_TEXT || r == ATSPI_ROLE_DOCUMENT_EMAIL;
}

bool IsBlock(AtspiRole r) {
  switch (r) {
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_FORM:
      return true;
    default:
      return false;
  }
}

// Where an element lies on the screen, when it says.
std::optional<AtspiRect> Extents(AtspiAccessible* a) {
  Call call;
  AtspiComponent* c = A().atspi_accessible_get_component_iface(a);
  if (c == nullptr) return std::nullopt;
  AtspiRect* r = A().atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(c);
  if (r == nullptr) return std::nullopt;
  AtspiRect out = *r;
  g_free(r);
  return out;
}

// The invisible format characters that a toolkit may put into a window's title and not into the
// accessible name of the same window: marks and embeddings of writing direction, isolates,
// zero-width characters, the soft hyphen and the byte-order mark.
bool IsFormatChar(char32_t r) {
  return r == 0x00AD || r == 0x061C || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) ||
         (r >= 0x2066 && r <= 0x206F) || r == 0xFEFF;
}

// `s` without its format characters, for comparing a title with a name.
std::string WithoutFormatChars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (!IsFormatChar(d.rune)) out.append(s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
  return out;
}

// A title or name as one line of a plain listing or an error: escaped and bounded as every
// listing of other programs' text is.
std::string OneLine(std::string_view s) {
  return base::EscapeLine(text::Bounded(s, kMaxLineChars));
}

// The elements embedded in an element's text, in text order, fetched one at a time as the
// reading reaches them: through its hyperlinks where it offers them (Chromium also lists text
// leaves among its children, which the text already holds), else the k-th child for the k-th
// embedded character.
class Embeds {
 public:
  explicit Embeds(AtspiAccessible* a) : a_(a) {
    Call call;
    h_ = A().atspi_accessible_get_hypertext_iface(a);
    if (h_ != nullptr)
      links_ = std::min(A().atspi_hypertext_get_n_links(h_, nullptr), kMaxChildren);
  }
  ~Embeds() {
    if (h_ != nullptr) g_object_unref(h_);
  }
  Embeds(const Embeds&) = delete;
  Embeds& operator=(const Embeds&) = delete;

  Ref Get(int k, Budget& budget) {
    if (links_ <= 0) return k < Children() ? Child(a_, k) : nullptr;
    if (k >= links_) return nullptr;
    Ref object;
    {
      Call call;
      if (AtspiHyperlink* link = A().atspi_hypertext_get_link(h_, k, nullptr)) {
        object = Ref(A().atspi_hyperlink_get_object(link, 0, nullptr));
        g_object_unref(link);
      }
    }
    // A container's link to a page outlives the page: once the tab has moved on it names the
    // old document, or nothing. The document the container holds now is among its children.
    AtspiRole role = object ? Role(object.get()) : ATSPI_ROLE_INVALID;
    if (role == ATSPI_ROLE_INVALID || IsDocument(role)) {
      if (Ref doc = NextDocumentChild(budget)) return doc;
    }
    return object;
  }

 private:
  int Children() {
    if (children_ < 0) children_ = ChildCount(a_);
    return children_;
  }
  Ref NextDocumentChild(Budget& budget) {
    for (; next_child_ < Children() && !budget.Over(); ++next_child_) {
      Ref c = Child(a_, next_child_);
      if (c && IsDocument(Role(c.get()))) {
        ++next_child_;
        return c;
      }
    }
    return nullptr;
  }

  AtspiAccessible* a_;
  AtspiHypertext* h_ = nullptr;
  int links_ = 0;
  int children_ = -1;
  int next_child_ = 0;
};

// Collects the text of a subtree in reading order, as plain text or simple Markdown, until it
// holds `max_chars` characters of the elements' own text.
class Reader {
 public:
  Reader(bool markdown, size_t max_chars, Budget& budget)
      : markdown_(markdown), max_chars_(max_chars), budget_(budget) {}

  void Read(AtspiAccessible* a) { Emit(a, 0, out_, false); }
  std::string& out() { return out_; }
  // Whether the budget (time, an unanswered call, the count of elements) ended the read before
  // it had taken all there was.
  bool cut() const { return cut_; }

 private:
  bool Stop() {
    if (chars_ >= max_chars_) return true;
    if (budget_.Over()) cut_ = true;
    return cut_;
  }

  // Appends text of an element; what is appended counts towards the characters kept.
  void Take(std::string& out, std::string_view text) {
    out.append(text);
    chars_ += base::RuneCount(text);
  }

  void Break(std::string& out, bool paragraph) const {
    if (out.empty()) return;
    std::string_view want = markdown_ && paragraph ? "\n\n" : "\n";
    size_t have = 0;
    while (have < out.size() && out[out.size() - 1 - have] == '\n') ++have;
    if (have < want.size()) out.append(want.size() - have, '\n');
  }

  // The children of `a`, each a block of its own; with `showing_only`, only those on screen.
  void EmitChildren(AtspiAccessible* a, int depth, std::string& out, bool showing_only) {
    int n = ChildCount(a);
    for (int i = 0; i < n && !Stop(); ++i) {
      Ref c = Child(a, i);
      if (!c || (showing_only && !HasState(c.get(), ATSPI_STATE_SHOWING))) continue;
      Emit(c.get(), depth + 1, out, false);
    }
  }

  // The content of `a`: its text with each embedded element in its place, or its children
  // (with `showing_only`, those on screen).
  void Content(AtspiAccessible* a, AtspiRole role, int depth, std::string& out,
               bool showing_only = false) {
    // No more of an element's text than is still wanted (and room for what it embeds).
    size_t want = max_chars_ > chars_ ? max_chars_ - chars_ : 0;
    std::optional<std::string> text =
        Text(a, static_cast<int>(std::min<size_t>(want + 4096, kMaxElementChars)));
    if (text && !text->empty()) {
      std::optional<Embeds> embeds;
      int k = 0;
      std::string_view rest = *text;
      for (;;) {
        size_t at = rest.find(kObjectChar);
        Take(out, rest.substr(0, at));
        if (at == std::string_view::npos || Stop()) break;
        if (!embeds) embeds.emplace(a);
        if (Ref e = embeds->Get(k, budget_)) Emit(e.get(), depth + 1, out, true);
        ++k;
        rest.remove_prefix(at + kObjectChar.size());
      }
      return;
    }
    int n = ChildCount(a);
    if (n == 0) {
      // An element without text of its own: a label or heading may carry it as its name.
      if (role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_HEADING ||
          role == ATSPI_ROLE_LINK || role == ATSPI_ROLE_CAPTION || role == ATSPI_ROLE_PAGE_TAB) {
        Take(out, Name(a));
      }
      return;
    }
    EmitChildren(a, depth, out, showing_only);
  }

  // `in_text`: `a` is embedded in its parent's text, so it flows with it unless it is a block.
  void Emit(AtspiAccessible* a, int depth, std::string& out, bool in_text) {
    if (depth > kMaxDepth || Stop()) return;
    ++budget_.nodes;
    AtspiRole role = Role(a);
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return;
    // A window's menus are its controls, not its text, and a closed menu's items (visible, not
    // showing) may be hundreds of elements: none is read.
    if (role == ATSPI_ROLE_MENU_BAR || role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_MENU_ITEM ||
        role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM ||
        role == ATSPI_ROLE_TEAROFF_MENU_ITEM || role == ATSPI_ROLE_POPUP_MENU) {
      return;
    }
    // What is hidden is not read; what is only scrolled out of view is.
    if (!HasState(a, ATSPI_STATE_VISIBLE) && !HasState(a, ATSPI_STATE_SHOWING)) return;
    // A page of a notebook that is not on show keeps its content visible but not showing (its
    // label is on screen, its page is not): of such a page only what is on screen is read, so
    // an editor's hidden documents stay out of the text of the one it shows.
    bool hidden_page = role == ATSPI_ROLE_PAGE_TAB && !HasState(a, ATSPI_STATE_SELECTED);
    if (markdown_ && role == ATSPI_ROLE_LINK) {
      std::string inner;
      Content(a, role, depth, inner);
      std::string uri = LinkTarget(a);
      std::string label(Trim(inner));
      if (label.empty() && uri.empty()) return;
      out += uri.empty() ? label : "[" + (label.empty() ? uri : label) + "](" + uri + ")";
      return;
    }
    bool block = IsBlock(role) || !in_text;
    bool paragraph = role != ATSPI_ROLE_LIST_ITEM && role != ATSPI_ROLE_TABLE_ROW && IsBlock(role);
    if (block) Break(out, paragraph);
    // A control inside a line of text (the buttons of a title bar) stands apart from its
    // neighbours; a link or a run of text flows with them.
    if (!block && role != ATSPI_ROLE_LINK && role != ATSPI_ROLE_STATIC && role != ATSPI_ROLE_TEXT &&
        role != ATSPI_ROLE_SECTION && !out.empty() &&
        !std::isspace(static_cast<unsigned char>(out.back()))) {
      out += ' ';
    }
    std::string content;
    Content(a, role, depth, content, hidden_page);
    if (role == ATSPI_ROLE_LIST_ITEM) {
      // The browser's own bullet gives way to the Markdown one.
      std::string_view item = Trim(content);
      for (std::string_view bullet : {"\u2022", "\u25E6", "\u25AA", "-", "*"}) {
        if (item.starts_with(bullet)) {
          item.remove_prefix(bullet.size());
          break;
        }
      }
      content = std::string(Trim(item));
      if (markdown_) out += "- ";
    } else if (markdown_ && role == ATSPI_ROLE_HEADING) {
      int level = std::clamp(std::atoi(Attribute(a, "level").c_str()), 1, 6);
      out.append(static_cast<size_t>(level), '#');
      out += ' ';
      content = std::string(Trim(content));
    }
    out += content;
    if (block) Break(out, paragraph);
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }

  bool markdown_;
  size_t max_chars_;
  Budget& budget_;
  size_t chars_ = 0;
  bool cut_ = false;
  std::string out_;
};

// The first `max_chars` characters of `text`, blank lines at both ends removed; `*cut` tells
// whether text was left out.
std::string Clip(std::string text, size_t max_chars, bool* cut) {
  *cut = false;
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  text.erase(0, start);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t kept = base::TruncateRunes(text, max_chars).size();
  if (kept < text.size()) {
    *cut = true;
    text.resize(kept);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  }
  return text;
}

// The applications on the accessibility bus.
std::vector<Ref> Applications(Budget& budget) {
  std::vector<Ref> apps;
  // The list comes from the registry, not from an application: on a busy desktop it may take
  // longer than one call to an application is given, and is waited for while the budget lasts.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - Clock::now());
  A().atspi_set_timeout(static_cast<int>(std::max<long long>(left.count(), 25)),
                        static_cast<int>(std::max<long long>(left.count(), 25)));
  Ref desktop(A().atspi_get_desktop(0));
  int n = desktop ? std::min<int>(A().atspi_accessible_get_child_count(desktop.get(), nullptr),
                                  kMaxApps)
                  : 0;
  int call_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(g_call_timeout).count());
  A().atspi_set_timeout(call_ms, call_ms);
  if (!desktop) return apps;
  for (int i = 0; i < n && !budget.Over(); ++i) {
    // An application the registry lists and that cannot be reached counts as unanswered: a
    // search that does not find what it looks for then ends as a time-out, not as an absence.
    if (Ref app = Child(desktop.get(), i)) apps.push_back(std::move(app));
  }
  return apps;
}

uint32_t Pid(AtspiAccessible* app) { return A().atspi_accessible_get_process_id(app, nullptr); }

// The X window, of the windows `mine` of the frame's process, that the top-level element
// `frame` stands for; null when that cannot be known. The title decides when exactly one window
// bears the frame's name (format characters aside, which a toolkit may add to the one and not
// the other); else the frame's place and size on the screen against the windows' geometry.
const x11::WindowInfo* WindowOf(AtspiAccessible* frame,
                                const std::vector<const x11::WindowInfo*>& mine) {
  if (mine.empty()) return nullptr;
  std::string name = WithoutFormatChars(Name(frame));
  std::vector<const x11::WindowInfo*> titled;
  if (!name.empty()) {
    for (const x11::WindowInfo* w : mine) {
      if (WithoutFormatChars(w->title) == name) titled.push_back(w);
    }
  }
  if (titled.size() == 1) return titled.front();
  std::vector<const x11::WindowInfo*> alike = titled;
  if (std::optional<AtspiRect> at = Extents(frame); at && at->width > 0 && at->height > 0) {
    std::vector<const x11::WindowInfo*> placed;
    for (const x11::WindowInfo* w : titled.empty() ? mine : titled) {
      if (w->x == at->x && w->y == at->y && w->width == at->width && w->height == at->height)
        placed.push_back(w);
    }
    if (placed.size() == 1) return placed.front();
    if (!placed.empty()) alike = std::move(placed);
  }
  if (alike.size() < 2) return nullptr;
  std::vector<const x11::WindowInfo*> focused, others;
  for (const x11::WindowInfo* w : alike) (w->focused ? focused : others).push_back(w);
  if (focused.size() != 1) return nullptr;
  if (HasState(frame, ATSPI_STATE_ACTIVE)) return focused.front();
  return alike.size() == 2 ? others.front() : nullptr;
}

// The windows of `windows` that belong to process `pid`.
std::vector<const x11::WindowInfo*> WindowsOf(const std::vector<x11::WindowInfo>& windows,
                                              uint32_t pid) {
  std::vector<const x11::WindowInfo*> mine;
  for (const x11::WindowInfo& w : windows) {
    if (pid != 0 && w.pid == pid) mine.push_back(&w);
  }
  return mine;
}

// Every element of `role` under `a`, depth first, within the budget.
void FindAll(AtspiAccessible* a, AtspiRole role, int depth, Budget& budget, std::vector<Ref>* found,
             bool stop_at_first = false) {
  if (depth > kMaxDepth || budget.Over()) return;
  int n = ChildCount(a);
  for (int i = 0; i < n && !budget.Over(); ++i) {
    Ref c = Child(a, i);
    if (!c) continue;
    ++budget.nodes;
    AtspiRole r = Role(c.get());
    if (r == role || (role == ATSPI_ROLE_DOCUMENT_WEB && IsDocument(r))) {
      found->push_back(std::move(c));
      if (stop_at_first) return;
      continue;  // no tab inside a tab, no document inside a document
    }
    // A page's content holds no tabs of its browser, and a hidden part (a closed tab strip)
    // none that are on screen: neither is walked.
    if (role == ATSPI_ROLE_PAGE_TAB &&
        (IsDocument(r) ||
         (!HasState(c.get(), ATSPI_STATE_VISIBLE) && !HasState(c.get(), ATSPI_STATE_SHOWING)))) {
      continue;
    }
    FindAll(c.get(), role, depth + 1, budget, found, stop_at_first);
    if (stop_at_first && !found->empty()) return;
  }
}

// The title of a page tab: its name, or, where the toolkit names every tab alike ("Tab" in GTK)
// or not at all, the text of the label it holds.
std::string TabTitle(AtspiAccessible* tab) {
  std::string name = Name(tab);
  // Chromium may add the tab's memory use to its name.
  if (size_t memory = name.find(" - Memory usage - "); memory != std::string::npos)
    name.resize(memory);
  if (!name.empty() && name != "Tab") return name;
  int n = std::min(ChildCount(tab), 8);
  for (int i = 0; i < n; ++i) {
    Ref c = Child(tab, i);
    if (!c || Role(c.get()) != ATSPI_ROLE_LABEL) continue;
    std::optional<std::string> text = Text(c.get(), static_cast<int>(kMaxLineChars));
    std::string label = text && !text->empty() ? *text : Name(c.get());
    if (!label.empty()) return label;
  }
  return name;
}

// The document shown in `frame` (the one that is showing), if any.
Ref ShownDocument(AtspiAccessible* frame, Budget& budget) {
  std::vector<Ref> docs;
  FindAll(frame, ATSPI_ROLE_DOCUMENT_WEB, 0, budget, &docs);
  for (Ref& d : docs) {
    if (HasState(d.get(), ATSPI_STATE_SHOWING)) return std::move(d);
  }
  return docs.empty() ? nullptr : std::move(docs.front());
}

// The line that ends a read of `what` which the deadline or an unanswered call cut short.
std::string TimedOut(const std::string& what) {
  return g_unanswered > 0
             ? "timed out: " + OneLine(what) + " does not answer accessibility requests"
             : "timed out reading " + OneLine(what);
}

// What one read of a subtree gave.
struct Reading {
  std::string text;
  bool cut_by_budget = false;  // the deadline, an unanswered call or the element count ended it
  bool cut_by_chars = false;   // it went on past the characters asked for
};

Reading ReadSubtree(AtspiAccessible* root, bool markdown, size_t max_chars, Budget& budget) {
  // One character past the limit, so that a text that goes on is told from one that ends there.
  Reader reader(markdown, max_chars + 1, budget);
  reader.Read(root);
  Reading r;
  r.text = Clip(std::move(reader.out()), max_chars, &r.cut_by_chars);
  r.cut_by_budget = reader.cut();
  return r;
}

// The pause before a page is looked at again: a browser builds the tree of a page that has just
// loaded over a moment, and until then shows a document that is busy, or empty, or none.
constexpr auto kReread = std::chrono::milliseconds(100);

// Pauses before another look at a page; false when the budget leaves no time for one.
bool PauseToReread(Budget& budget) {
  if (budget.Over() || budget.deadline - Clock::now() < 3 * kReread) return false;
  std::this_thread::sleep_for(kReread);
  return true;
}

// The page that `find` gives (asked afresh at every look), read once it has loaded: a document
// that is busy loading is waited for through the first half of the budget, and one that shows
// no text yet, or (with `wait_for_page`) none at all, is looked at again while the budget lasts.
// `*found` tells whether there was a page.
Reading ReadPage(const std::function<Ref()>& find, bool wait_for_page, bool markdown,
                 size_t max_chars, Budget& budget, bool* found) {
  const Clock::time_point busy_until = Clock::now() + (budget.deadline - Clock::now()) / 2;
  for (;;) {
    Ref page = find();
    *found = page != nullptr;
    if (!page) {
      if (wait_for_page && PauseToReread(budget)) continue;
      return {};
    }
    if (Clock::now() < busy_until && HasState(page.get(), ATSPI_STATE_BUSY) &&
        PauseToReread(budget)) {
      continue;
    }
    int unanswered = g_unanswered;
    Reading r = ReadSubtree(page.get(), markdown, max_chars, budget);
    // A call left unanswered (a browser busy with the page it has just loaded) leaves a gap in
    // the text: it is read again while there is time, and else said to be incomplete.
    bool gap = g_unanswered > unanswered;
    if ((r.text.empty() || gap) && !r.cut_by_budget && PauseToReread(budget)) continue;
    if (gap) r.cut_by_budget = true;
    return r;
  }
}

// Writes a reading on standard output, with "…" where it was cut, and says on standard error
// why it was cut.
int PrintReading(std::string_view command, Reading r, size_t max_chars, const Budget& budget) {
  size_t chars = base::RuneCount(r.text);
  if (r.cut_by_budget || r.cut_by_chars) r.text += "…";
  r.text += '\n';
  std::fwrite(r.text.data(), 1, r.text.size(), stdout);
  // The text first: a caller that ends the program once it has said why finds the text there.
  std::fflush(stdout);
  std::string why;
  if (r.cut_by_budget) {
    why = g_unanswered > 0 ? "an accessibility request went unanswered, which"
          : budget.expired ? "the time limit"
                           : "the limit of " + std::to_string(kMaxNodes) + " elements read";
    why += " cut the text after " + std::to_string(chars) + " characters";
  } else if (r.cut_by_chars) {
    why = "cut to its first " + std::to_string(max_chars) + " characters";
  }
  if (!why.empty())
    std::fprintf(stderr, "jux: %.*s: %s\n", static_cast<int>(command.size()), command.data(),
                 why.c_str());
  return 0;
}

int WindowText(const Args& args) {
  auto id_text = args.Flag("id");
  if (!id_text) return Usage("window text needs --id=ID (from window list)");
  auto id = x11::ParseId(*id_text);
  if (!id) return Usage("window text: not a window id: " + OneLine(*id_text));
  auto max_chars = args.IntFlag("max-chars", 6000, 1, 1000000);
  auto timeout = args.IntFlag("timeout", 2000, 50, 30000);
  if (!max_chars || !timeout) return Usage("window text: --max-chars or --timeout out of range");
  Budget budget{.deadline = ReadDeadline(args, *timeout)};

  std::string err;
  auto d = x11::Display::Open(&err);
  if (!d) return Fail(err);
  std::vector<x11::WindowInfo> windows = d->Windows();
  const x11::WindowInfo* window = nullptr;
  for (const x11::WindowInfo& w : windows) {
    if (w.id == *id) window = &w;
  }
  if (window == nullptr) return Fail("window text", "no window " + OneLine(*id_text));
  std::string why;
  // A third of the time for one call: an application that leaves two calls unanswered still
  // leaves time to say so.
  if (!Connect(static_cast<int>(std::max<long long>(*timeout / 3, 25)), &why))
    return Fail("window text", why);

  Ref frame;
  for (Ref& app : Applications(budget)) {
    if (budget.Over()) break;
    if (window->pid != 0) {
      if (Pid(app.get()) != window->pid) continue;
      std::vector<const x11::WindowInfo*> mine = WindowsOf(windows, window->pid);
      int n = ChildCount(app.get());
      for (int i = 0; i < n && !frame && !budget.Over(); ++i) {
        Ref f = Child(app.get(), i);
        if (f && WindowOf(f.get(), mine) == window) frame = std::move(f);
      }
      // An application with one top-level element and one window: they are the same.
      if (!frame && n == 1 && mine.size() == 1 && !budget.Over()) frame = Child(app.get(), 0);
    } else if (!window->title.empty()) {
      // A client that does not give its process id: the top-level element of the same title.
      std::string title = WithoutFormatChars(window->title);
      int n = ChildCount(app.get());
      for (int i = 0; i < n && !frame && !budget.Over(); ++i) {
        Ref f = Child(app.get(), i);
        if (f && WithoutFormatChars(Name(f.get())) == title) frame = std::move(f);
      }
    }
    if (frame) break;
  }
  if (!frame) {
    if (budget.TimedOut()) return Fail("window text", TimedOut(window->app));
    return Fail("window text", OneLine(window->app) +
                                   " exposes no accessible text (its accessibility is "
                                   "off, or it does not support it)");
  }
  Reading r;
  if (window->kind == "browser") {
    // A browser window's text is the page it shows; its own controls (the tab strip, the
    // address bar, the buttons) are never given as if they were the page.
    bool found = false;
    r = ReadPage([&] { return ShownDocument(frame.get(), budget); }, true, false,
                 static_cast<size_t>(*max_chars), budget, &found);
    if (r.text.empty()) {
      if (budget.TimedOut()) return Fail("window text", TimedOut(window->app));
      return Fail("window text", found ? "the page in this window shows no text"
                                       : "this window shows no page that can be read");
    }
  } else {
    int unanswered = g_unanswered;
    r = ReadSubtree(frame.get(), false, static_cast<size_t>(*max_chars), budget);
    // A call left unanswered left a gap: the text is said to be incomplete.
    if (g_unanswered > unanswered) r.cut_by_budget = true;
    if (r.text.empty()) {
      if (budget.TimedOut()) return Fail("window text", TimedOut(window->app));
      return Fail("window text", OneLine(window->app) + " shows no text in this window");
    }
  }
  return PrintReading("window text", std::move(r), static_cast<size_t>(*max_chars), budget);
}

// Whether a WM_CLASS class or instance names a terminal emulator (without regard to case).
bool IsTerminalClass(std::string_view app) {
  std::string lower = base::ToLowerASCII(app);
  static constexpr std::string_view kTerminals[] = {
      "konsole", "tilix",   "terminator", "kitty",       "alacritty", "wezterm", "guake",
      "tilda",   "yakuake", "sakura",     "terminology", "foot",      "urxvt",   "xterm",
  };
  return lower.find("terminal") != std::string::npos ||
         std::find(std::begin(kTerminals), std::end(kTerminals), lower) != std::end(kTerminals);
}

// Whether a window's tabs are listed: a browser's, or, unless only browsers are asked for, a
// terminal's.
bool Listed(const x11::WindowInfo& w, bool browsers_only) {
  return w.kind == "browser" || (!browsers_only && w.kind == "normal" && IsTerminalClass(w.app));
}

struct TabInfo {
  std::string id, app, window, title, url;
  bool active = false;
};

// The most tabs a listing holds: with each text field at its least, the listing stays well
// within what its reader takes.
constexpr size_t kMaxTabs = 4096;

// The tabs of every browser window (and, unless `browsers_only`, every terminal window), each
// with the id of its own window, or "" when the window that holds it cannot be known. False,
// with the reason in `*why`, when the accessibility bus is off or an application did not answer.
// Past kMaxTabs tabs the rest are left out, and `*truncated` says so.
bool ListTabs(bool browsers_only, Budget& budget, std::vector<TabInfo>* tabs, bool* truncated,
              std::string* why) {
  std::string err;
  std::vector<x11::WindowInfo> windows;
  if (auto d = x11::Display::Open(&err)) windows = d->Windows();
  if (std::none_of(windows.begin(), windows.end(),
                   [&](const x11::WindowInfo& w) { return Listed(w, browsers_only); })) {
    return true;  // no such window on screen: nothing to ask the accessibility bus
  }
  if (!Connect(1500, why)) return false;
  for (Ref& app : Applications(budget)) {
    if (budget.Over()) break;
    std::vector<const x11::WindowInfo*> mine = WindowsOf(windows, Pid(app.get()));
    auto listed = std::find_if(mine.begin(), mine.end(),
                               [&](const x11::WindowInfo* w) { return Listed(*w, browsers_only); });
    if (listed == mine.end()) continue;
    const std::string& app_name = (*listed)->app;
    int n = ChildCount(app.get());
    for (int i = 0; i < n && !budget.Over(); ++i) {
      Ref frame = Child(app.get(), i);
      if (!frame) continue;
      // A tab whose window cannot be known keeps an empty window, never another's.
      const x11::WindowInfo* window = WindowOf(frame.get(), mine);
      if (window != nullptr && !Listed(*window, browsers_only)) continue;
      std::vector<Ref> found;
      FindAll(frame.get(), ATSPI_ROLE_PAGE_TAB, 0, budget, &found);
      std::string shown_url;
      bool url_read = false;
      for (Ref& t : found) {
        if (budget.Over()) break;
        TabInfo tab;
        tab.id = TabId(t.get());
        tab.app = app_name;
        tab.window = window != nullptr ? x11::FormatId(window->id) : "";
        tab.title = text::Bounded(TabTitle(t.get()), kMaxLineChars);
        tab.active = HasState(t.get(), ATSPI_STATE_SELECTED);
        if (tab.active) {
          if (!url_read) {
            if (Ref doc = ShownDocument(frame.get(), budget))
              shown_url = text::Bounded(DocumentUrl(doc.get()), text::kMaxAddressChars);
            url_read = true;
          }
          tab.url = shown_url;
        }
        if (tabs->size() == kMaxTabs) {
          *truncated = true;
          break;
        }
        tabs->push_back(std::move(tab));
      }
    }
  }
  // A listing cut short would drop tabs that are there: it is a failure, not a shorter list.
  if (budget.TimedOut()) {
    *why = g_unanswered > 0 ? "timed out: an application does not answer accessibility requests"
                            : "timed out";
    return false;
  }
  return true;
}

int TabList(const Args& args) {
  bool browsers_only = args.Flag("kind").value_or("") == "browser";
  if (auto kind = args.Flag("kind"); kind && *kind != "browser") {
    return Usage("tab list: --kind takes browser");
  }
  Budget budget{.deadline = Clock::now() + std::chrono::seconds(4)};
  std::vector<TabInfo> tabs;
  bool truncated = false;
  std::string why;
  if (!ListTabs(browsers_only, budget, &tabs, &truncated, &why)) return Fail("tab list", why);
  // One budget for the whole listing, as the window listing has: the more tabs, the shorter
  // each one's app, title and address may be, so no page (a long address, many long titles)
  // can make the listing too long to be read.
  const size_t limit =
      text::FieldLimit(tabs.size(), 3, x11::kListingTextBudget, text::kMaxAddressChars);
  for (TabInfo& t : tabs) {
    for (std::string* field : {&t.app, &t.title, &t.url}) {
      if (field->size() > limit) *field = text::Bounded(*field, limit);
    }
  }
  if (truncated) {
    std::fprintf(stderr, "jux: tab list: only the first %zu tabs are listed\n", kMaxTabs);
  }
  std::string out;
  if (args.Has("json")) {
    out += '[';
    for (size_t i = 0; i < tabs.size(); ++i) {
      const TabInfo& t = tabs[i];
      if (i > 0) out += ',';
      out += "{\"id\":";
      base::json::AppendQuote(out, t.id);
      out += ",\"app\":";
      base::json::AppendQuote(out, t.app);
      out += ",\"window\":";
      base::json::AppendQuote(out, t.window);
      out += ",\"title\":";
      base::json::AppendQuote(out, t.title);
      out += ",\"url\":";
      base::json::AppendQuote(out, t.url);
      out += t.active ? ",\"active\":true}" : ",\"active\":false}";
    }
    out += "]\n";
  } else if (tabs.empty()) {
    out = "no tabs\n";
  } else {
    for (const TabInfo& t : tabs) {
      out += OneLine(t.id) + (t.active ? " * " : "   ") + OneLine(t.app) + ": " + OneLine(t.title) +
             (t.url.empty() ? "" : " <" + OneLine(t.url) + ">") + "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int TabRead(const Args& args) {
  auto id = args.Flag("id");
  if (!id || id->empty()) return Usage("tab read needs --id=ID (from tab list)");
  bool markdown = args.Has("md");
  // The machine tool keeps 8000 characters of what it is given; the context store asks for its
  // own amount.
  auto max_chars = args.IntFlag("max-chars", 8000, 1, 1000000);
  // Within the command's limit of 10 s, with room for one unanswered call after the deadline.
  auto timeout = args.IntFlag("timeout", 7500, 50, 7500);
  if (!max_chars || !timeout) return Usage("tab read: --max-chars or --timeout out of range");
  Budget budget{.deadline = ReadDeadline(args, *timeout)};
  std::string why;
  if (!Connect(static_cast<int>(std::clamp<long long>(*timeout / 3, 25, 2000)), &why))
    return Fail("tab read", why);
  size_t slash = id->find('/');
  if (slash == std::string::npos) return Fail("tab read", "no tab " + OneLine(*id));
  std::string bus = id->substr(0, slash), path = id->substr(slash);
  // The application's name is not asked for: a read that ends in a time-out names the page.
  const std::string app_name = "the page";
  for (Ref& app : Applications(budget)) {
    if (budget.Over()) break;
    if (BusName(app.get()) != bus) continue;
    int n = ChildCount(app.get());
    for (int i = 0; i < n && !budget.Over(); ++i) {
      Ref frame = Child(app.get(), i);
      if (!frame) continue;
      std::vector<Ref> tabs;
      FindAll(frame.get(), ATSPI_ROLE_PAGE_TAB, 0, budget, &tabs);
      for (Ref& t : tabs) {
        if (Path(t.get()) != path) continue;
        bool selected = HasState(t.get(), ATSPI_STATE_SELECTED);
        // The page: a document inside the tab itself, else, for the tab on show, the document
        // its window shows. Looked for afresh at every look, since a page that has just loaded
        // may not be in the tree yet.
        auto find = [&]() -> Ref {
          std::vector<Ref> docs;
          FindAll(t.get(), ATSPI_ROLE_DOCUMENT_WEB, 0, budget, &docs, true);
          if (!docs.empty()) return std::move(docs.front());
          return selected ? ShownDocument(frame.get(), budget) : nullptr;
        };
        bool found = false;
        Reading r =
            ReadPage(find, selected, markdown, static_cast<size_t>(*max_chars), budget, &found);
        if (!found) {
          if (budget.TimedOut()) return Fail("tab read", TimedOut(app_name));
          return Fail("tab read",
                      selected ? "the tab holds no page that can be read"
                               : "the tab is not on show; only a shown tab's page can be read");
        }
        if (r.text.empty()) {
          if (budget.TimedOut()) return Fail("tab read", TimedOut(app_name));
          return Fail("tab read", "the page shows no text");
        }
        return PrintReading("tab read", std::move(r), static_cast<size_t>(*max_chars), budget);
      }
    }
  }
  // A browser that stopped answering while its tab was looked for: said as for its page.
  if (g_unanswered > 0) return Fail("tab read", TimedOut(app_name));
  if (budget.TimedOut()) return Fail("tab read", "timed out looking for tab " + OneLine(*id));
  return Fail("tab read", "no tab " + OneLine(*id));
}

}  // namespace

int RunWindowText(const Args& a) { return WindowText(a); }
int RunTabList(const Args& a) { return TabList(a); }
int RunTabRead(const Args& a) { return TabRead(a); }

}  // namespace ruvo::jux::desktop
