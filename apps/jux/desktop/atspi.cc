// The accessibility side of the desktop commands, through AT-SPI: the text of a window, the tabs
// of browsers (and of any application that shows "page tab" elements), and a tab's page as
// Markdown. The accessible tree is walked within a deadline and within bounds of depth and
// count; password fields are never read.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "jux/desktop/desktop.h"
#include "jux/desktop/dl.h"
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

// The AT-SPI connection of this run. False, with the reason in `*why`, when the library is
// missing or the accessibility bus cannot be reached.
bool Connect(int timeout_ms, std::string* why) {
  static int state = -1;
  static std::string failure;
  if (state < 0) {
    g_atspi = dl::LoadAtspi(&failure);
    state = g_atspi != nullptr && A().atspi_init() != 2 ? 1 : 0;
    if (state == 1) A().atspi_set_timeout(timeout_ms, timeout_ms);
    if (state == 0 && failure.empty()) failure = kNoBus;
  }
  *why = failure;
  return state == 1;
}

std::string Name(AtspiAccessible* a) {
  return TakeString(A().atspi_accessible_get_name(a, nullptr));
}

AtspiRole Role(AtspiAccessible* a) { return A().atspi_accessible_get_role(a, nullptr); }

int ChildCount(AtspiAccessible* a) {
  return std::clamp(A().atspi_accessible_get_child_count(a, nullptr), 0, kMaxChildren);
}

Ref Child(AtspiAccessible* a, int i) {
  return Ref(A().atspi_accessible_get_child_at_index(a, i, nullptr));
}

bool HasState(AtspiAccessible* a, AtspiStateType s) {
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

// The text of element `a` when it offers one (at most kMaxElementChars characters).
std::optional<std::string> Text(AtspiAccessible* a) {
  AtspiText* t = A().atspi_accessible_get_text_iface(a);
  if (t == nullptr) return std::nullopt;
  int count = A().atspi_text_get_character_count(t, nullptr);
  std::optional<std::string> out;
  if (count > 0) {
    out = TakeString(A().atspi_text_get_text(t, 0, std::min(count, kMaxElementChars), nullptr));
  } else {
    out = std::string();
  }
  g_object_unref(t);
  return out;
}

std::string Attribute(AtspiAccessible* a, const char* key) {
  GHashTable* attrs = A().atspi_accessible_get_attributes(a, nullptr);
  if (attrs == nullptr) return {};
  auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
  std::string out = v != nullptr ? v : "";
  g_hash_table_unref(attrs);
  return out;
}

std::string LinkTarget(AtspiAccessible* a) {
  AtspiHyperlink* link = A().atspi_accessible_get_hyperlink(a);
  if (link == nullptr) return {};
  std::string uri = TakeString(A().atspi_hyperlink_get_uri(link, 0, nullptr));
  g_object_unref(link);
  return uri;
}

std::string DocumentUrl(AtspiAccessible* doc) {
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

// Collects the text of a subtree in reading order, as plain text or simple Markdown.
class Reader {
 public:
  Reader(bool markdown, size_t max_bytes, Clock::time_point deadline)
      : markdown_(markdown), max_bytes_(max_bytes), deadline_(deadline) {}

  void Read(AtspiAccessible* a) { Emit(a, 0, out_, false); }
  std::string& out() { return out_; }
  bool expired() const { return expired_; }

 private:
  bool Stop() {
    if (out_.size() >= max_bytes_ || nodes_ >= kMaxNodes) return true;
    if (Clock::now() >= deadline_) expired_ = true;
    return expired_;
  }

  void Break(std::string& out, bool paragraph) const {
    if (out.empty()) return;
    std::string_view want = markdown_ && paragraph ? "\n\n" : "\n";
    size_t have = 0;
    while (have < out.size() && out[out.size() - 1 - have] == '\n') ++have;
    if (have < want.size()) out.append(want.size() - have, '\n');
  }

  // The children of `a` from `from` on, each a block of its own.
  void EmitChildren(AtspiAccessible* a, int from, int depth, std::string& out) {
    int n = ChildCount(a);
    for (int i = from; i < n && !Stop(); ++i) {
      if (Ref c = Child(a, i)) Emit(c.get(), depth + 1, out, false);
    }
  }

  // The elements embedded in `a`'s text, in text order: its hyperlinks' objects where it offers
  // them (Chromium also lists text leaves among its children, which the text already holds).
  std::vector<Ref> Embedded(AtspiAccessible* a, size_t count) {
    std::vector<Ref> out;
    AtspiHypertext* h = A().atspi_accessible_get_hypertext_iface(a);
    if (h != nullptr) {
      int n = std::min(A().atspi_hypertext_get_n_links(h, nullptr), kMaxChildren);
      std::vector<std::pair<int, Ref>> links;
      for (int i = 0; i < n; ++i) {
        AtspiHyperlink* link = A().atspi_hypertext_get_link(h, i, nullptr);
        if (link == nullptr) continue;
        int at = A().atspi_hyperlink_get_start_index(link, nullptr);
        Ref object(A().atspi_hyperlink_get_object(link, 0, nullptr));
        g_object_unref(link);
        if (object) links.emplace_back(at, std::move(object));
      }
      g_object_unref(h);
      std::stable_sort(links.begin(), links.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (auto& [at, object] : links) out.push_back(std::move(object));
      if (!out.empty()) return out;
    }
    // Without hyperlinks the k-th embedded character stands for the k-th child.
    for (int i = 0; i < std::min<int>(ChildCount(a), static_cast<int>(count)); ++i) {
      out.push_back(Child(a, i));
    }
    return out;
  }

  // The content of `a`: its text with each embedded element in its place, or its children.
  void Content(AtspiAccessible* a, AtspiRole role, int depth, std::string& out) {
    std::optional<std::string> text = Text(a);
    if (text && !text->empty()) {
      size_t count = 0;
      for (size_t at = text->find(kObjectChar); at != std::string::npos;
           at = text->find(kObjectChar, at + kObjectChar.size())) {
        ++count;
      }
      std::vector<Ref> embedded = count > 0 ? Embedded(a, count) : std::vector<Ref>{};
      size_t k = 0;
      std::string_view rest = *text;
      for (;;) {
        size_t at = rest.find(kObjectChar);
        out.append(rest.substr(0, at));
        if (at == std::string_view::npos || Stop()) break;
        if (k < embedded.size() && embedded[k]) Emit(embedded[k].get(), depth + 1, out, true);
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
        out += Name(a);
      }
      return;
    }
    EmitChildren(a, 0, depth, out);
  }

  // `in_text`: `a` is embedded in its parent's text, so it flows with it unless it is a block.
  void Emit(AtspiAccessible* a, int depth, std::string& out, bool in_text) {
    if (depth > kMaxDepth || Stop()) return;
    ++nodes_;
    AtspiRole role = Role(a);
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return;
    // What is hidden (a page of a notebook that is not shown, a closed menu) is not read.
    if (!HasState(a, ATSPI_STATE_VISIBLE) && !HasState(a, ATSPI_STATE_SHOWING)) return;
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
    Content(a, role, depth, content);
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
  size_t max_bytes_;
  Clock::time_point deadline_;
  size_t nodes_ = 0;
  bool expired_ = false;
  std::string out_;
};

// The first `max_chars` characters of `text`, blank lines at both ends removed.
std::string Clip(std::string text, size_t max_chars) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  text.erase(0, start);
  size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) break;
      ++chars;
    }
  }
  text.resize(i);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The applications on the accessibility bus.
std::vector<Ref> Applications() {
  std::vector<Ref> apps;
  Ref desktop(A().atspi_get_desktop(0));
  if (!desktop) return apps;
  int n = std::min<int>(ChildCount(desktop.get()), kMaxApps);
  for (int i = 0; i < n; ++i) {
    if (Ref app = Child(desktop.get(), i)) apps.push_back(std::move(app));
  }
  return apps;
}

uint32_t Pid(AtspiAccessible* app) { return A().atspi_accessible_get_process_id(app, nullptr); }

// The top-level element of `app` that stands for the X window titled `title`.
Ref FrameFor(AtspiAccessible* app, const std::string& title) {
  Ref first, active;
  int n = ChildCount(app);
  for (int i = 0; i < n; ++i) {
    Ref f = Child(app, i);
    if (!f) continue;
    if (!title.empty() && Name(f.get()) == title) return f;
    if (!active && HasState(f.get(), ATSPI_STATE_ACTIVE)) active = Ref(g_object_ref(f.get()));
    if (!first) first = std::move(f);
  }
  return active ? std::move(active) : std::move(first);
}

// Every element of `role` under `a`, depth first, within the bounds.
void FindAll(AtspiAccessible* a, AtspiRole role, int depth, size_t* nodes,
             Clock::time_point deadline, std::vector<Ref>* found, bool stop_at_first = false) {
  if (depth > kMaxDepth || *nodes >= kMaxNodes || Clock::now() >= deadline) return;
  if (stop_at_first && !found->empty()) return;
  int n = ChildCount(a);
  for (int i = 0; i < n; ++i) {
    Ref c = Child(a, i);
    if (!c) continue;
    ++*nodes;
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
    FindAll(c.get(), role, depth + 1, nodes, deadline, found, stop_at_first);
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
    std::optional<std::string> text = Text(c.get());
    std::string label = text && !text->empty() ? *text : Name(c.get());
    if (!label.empty()) return label;
  }
  return name;
}

// The document shown in `frame` (the one that is showing), if any.
Ref ShownDocument(AtspiAccessible* frame, Clock::time_point deadline) {
  std::vector<Ref> docs;
  size_t nodes = 0;
  FindAll(frame, ATSPI_ROLE_DOCUMENT_WEB, 0, &nodes, deadline, &docs);
  for (Ref& d : docs) {
    if (HasState(d.get(), ATSPI_STATE_SHOWING)) return std::move(d);
  }
  return docs.empty() ? nullptr : std::move(docs.front());
}

int WindowText(const Args& args) {
  auto id_text = args.Flag("id");
  if (!id_text) return Usage("window text needs --id=ID (from window list)");
  auto id = x11::ParseId(*id_text);
  if (!id) return Usage("window text: not a window id: " + *id_text);
  auto max_chars = args.IntFlag("max-chars", 6000, 1, 1000000);
  auto timeout = args.IntFlag("timeout", 2000, 50, 30000);
  if (!max_chars || !timeout) return Usage("window text: --max-chars or --timeout out of range");
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(*timeout);

  std::string err;
  auto d = x11::Display::Open(&err);
  if (!d) return Fail(err);
  std::optional<x11::WindowInfo> window;
  for (x11::WindowInfo& w : d->Windows()) {
    if (w.id == *id) window = std::move(w);
  }
  if (!window) return Fail("window text", "no window " + *id_text);
  std::string why;
  if (!Connect(static_cast<int>(*timeout), &why)) return Fail("window text", why);

  Ref frame;
  for (Ref& app : Applications()) {
    if (Clock::now() >= deadline) break;
    if (window->pid != 0) {
      if (Pid(app.get()) != window->pid) continue;
      frame = FrameFor(app.get(), window->title);
    } else if (!window->title.empty()) {
      // A client that does not give its process id: the top-level element of the same title.
      Ref f = FrameFor(app.get(), window->title);
      if (f && Name(f.get()) == window->title) frame = std::move(f);
    }
    if (frame) break;
  }
  if (!frame) {
    return Fail("window text", window->app +
                                   " exposes no accessible text (its accessibility is "
                                   "off, or it does not support it)");
  }
  // Bytes are a bound on characters from above, with room for the longest UTF-8 sequences.
  Reader reader(false, static_cast<size_t>(*max_chars) * 4, deadline);
  reader.Read(frame.get());
  std::string text = Clip(std::move(reader.out()), static_cast<size_t>(*max_chars));
  if (text.empty()) {
    if (reader.expired()) return Fail("window text", "timed out reading " + window->app);
    return Fail("window text", window->app + " shows no text in this window");
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

struct TabInfo {
  std::string id, app, window, title, url;
  bool active = false;
};

// The tabs of every application that shows page tabs; with `browsers_only`, only those of
// windows that are browsers.
std::vector<TabInfo> ListTabs(bool browsers_only, Clock::time_point deadline, bool* no_bus) {
  std::vector<TabInfo> tabs;
  *no_bus = false;
  std::string err;
  std::vector<x11::WindowInfo> windows;
  if (auto d = x11::Display::Open(&err)) windows = d->Windows();
  if (browsers_only && std::none_of(windows.begin(), windows.end(),
                                    [](const x11::WindowInfo& w) { return w.kind == "browser"; })) {
    return tabs;  // no browser on screen: nothing to ask the accessibility bus
  }
  std::string why;
  if (!Connect(2000, &why)) {
    *no_bus = true;
    return tabs;
  }
  for (Ref& app : Applications()) {
    if (Clock::now() >= deadline) break;
    uint32_t pid = Pid(app.get());
    std::vector<const x11::WindowInfo*> mine;
    for (const x11::WindowInfo& w : windows) {
      if (pid != 0 && w.pid == pid) mine.push_back(&w);
    }
    if (browsers_only && std::none_of(mine.begin(), mine.end(), [](const x11::WindowInfo* w) {
          return w->kind == "browser";
        })) {
      continue;
    }
    std::string app_name = mine.empty() ? Name(app.get()) : mine.front()->app;
    int n = ChildCount(app.get());
    for (int i = 0; i < n && Clock::now() < deadline; ++i) {
      Ref frame = Child(app.get(), i);
      if (!frame) continue;
      std::string frame_name = Name(frame.get());
      const x11::WindowInfo* window = nullptr;
      for (const x11::WindowInfo* w : mine) {
        if (w->title == frame_name) window = w;
      }
      if (window == nullptr && mine.size() == 1) window = mine.front();
      if (browsers_only && (window == nullptr || window->kind != "browser")) continue;
      std::vector<Ref> found;
      size_t nodes = 0;
      FindAll(frame.get(), ATSPI_ROLE_PAGE_TAB, 0, &nodes, deadline, &found);
      std::string shown_url;
      bool url_read = false;
      for (Ref& t : found) {
        TabInfo tab;
        tab.id = TabId(t.get());
        tab.app = app_name;
        tab.window = window != nullptr ? x11::FormatId(window->id) : "";
        tab.title = TabTitle(t.get());
        tab.active = HasState(t.get(), ATSPI_STATE_SELECTED);
        if (tab.active) {
          if (!url_read) {
            if (Ref doc = ShownDocument(frame.get(), deadline)) shown_url = DocumentUrl(doc.get());
            url_read = true;
          }
          tab.url = shown_url;
        }
        tabs.push_back(std::move(tab));
      }
    }
  }
  return tabs;
}

int TabList(const Args& args) {
  bool browsers_only = args.Flag("kind").value_or("") == "browser";
  if (auto kind = args.Flag("kind"); kind && *kind != "browser") {
    return Usage("tab list: --kind takes browser");
  }
  bool no_bus = false;
  std::vector<TabInfo> tabs =
      ListTabs(browsers_only, Clock::now() + std::chrono::seconds(4), &no_bus);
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
    out = no_bus ? "no tabs: " + std::string(kNoBus) + "\n" : "no tabs\n";
  } else {
    for (const TabInfo& t : tabs) {
      out += t.id + (t.active ? " * " : "   ") + t.app + ": " + t.title +
             (t.url.empty() ? "" : " <" + t.url + ">") + "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int TabRead(const Args& args) {
  auto id = args.Flag("id");
  if (!id || id->empty()) return Usage("tab read needs --id=ID (from tab list)");
  bool markdown = args.Has("md");
  auto max_chars = args.IntFlag("max-chars", 100000, 1, 1000000);
  if (!max_chars) return Usage("tab read: --max-chars out of range");
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(8);
  std::string why;
  if (!Connect(3000, &why)) return Fail("tab read", why);
  size_t slash = id->find('/');
  if (slash == std::string::npos) return Fail("tab read", "no tab " + *id);
  std::string bus = id->substr(0, slash), path = id->substr(slash);
  for (Ref& app : Applications()) {
    if (BusName(app.get()) != bus) continue;
    int n = ChildCount(app.get());
    for (int i = 0; i < n; ++i) {
      Ref frame = Child(app.get(), i);
      if (!frame) continue;
      std::vector<Ref> tabs;
      size_t nodes = 0;
      FindAll(frame.get(), ATSPI_ROLE_PAGE_TAB, 0, &nodes, deadline, &tabs);
      for (Ref& t : tabs) {
        if (Path(t.get()) != path) continue;
        // The page: a document inside the tab itself, else, for the tab on show, the document
        // its window shows.
        std::vector<Ref> docs;
        size_t more = 0;
        FindAll(t.get(), ATSPI_ROLE_DOCUMENT_WEB, 0, &more, deadline, &docs, true);
        Ref page = docs.empty() ? nullptr : std::move(docs.front());
        if (!page && HasState(t.get(), ATSPI_STATE_SELECTED))
          page = ShownDocument(frame.get(), deadline);
        if (!page) {
          return Fail("tab read",
                      HasState(t.get(), ATSPI_STATE_SELECTED)
                          ? "the tab holds no page that can be read"
                          : "the tab is not on show; only a shown tab's page can be read");
        }
        Reader reader(markdown, static_cast<size_t>(*max_chars) * 4, deadline);
        reader.Read(page.get());
        std::string text = Clip(std::move(reader.out()), static_cast<size_t>(*max_chars));
        if (text.empty()) return Fail("tab read", "the page shows no text");
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
      }
    }
  }
  return Fail("tab read", "no tab " + *id);
}

}  // namespace

int RunWindowText(const Args& a) { return WindowText(a); }
int RunTabList(const Args& a) { return TabList(a); }
int RunTabRead(const Args& a) { return TabRead(a); }

}  // namespace ruvo::jux::desktop
