/*
 * Parses route patterns into segments, refuses any that conflict with a registered one, and sends
 * each request to the handler of the most specific match. Handle runs ParsePattern and then
 * Compare against the entries for the same host. ServeHTTP cleans the path, lets Find choose an
 * entry, and otherwise answers with a redirect, a 404 or a 405. Find may pick a best match by
 * pairwise comparison because Handle has already kept out equivalent and overlapping patterns. The
 * entries are shared between threads under mu_, which is let go before a response is written or a
 * handler runs.
 */
#include "base/http_router.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/http_status.h"
#include "base/text.h"
#include "base/url.h"

namespace base::http {

namespace {

// How the sets of requests two patterns match relate.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

// One piece of a parsed pattern. "/b/{id}/" becomes the literal "b", the wildcard "id" and a multi
// with an empty name.
struct Segment {
  enum Kind {
    kLiteral,  // matches a segment equal to `s` once decoded
    kWild,     // {s}: any one segment that is not the trailing slash
    kMulti,    // {s...}, or a trailing slash (s empty): the rest of the path, possibly just "/"
    kEnd,      // {$}: only the trailing slash
  };
  Kind kind;
  std::string s;
};

struct Pattern {
  std::string str;
  // Empty when the pattern names no method, which matches every method.
  std::string method;
  // Empty when the pattern names no host; such patterns are tried after those that name the
  // request's host.
  std::string host;
  std::vector<Segment> segs;  // never empty: a path pattern has at least its first "/"

  // Looking at the last segment is enough, because ParsePattern stops after a trailing slash and
  // refuses {name...} anywhere else.
  bool LastMulti() const { return segs.back().kind == Segment::kMulti; }
};

// A request path split at "/": "/a/b/" is {a, b} with a trailing slash, "/" is {} with one.
struct ReqPath {
  // Views into the path given to SplitPath, still percent-encoded; that path must outlive this
  // struct.
  std::vector<std::string_view> segs;
  bool trailing = false;
};

// Decodes %XX escapes; text with a malformed escape is returned as it is.
std::string Unescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  return base::url::PathUnescape(s).value_or(std::string(s));
}

// Compares without building a string when the request segment holds no escape. The literal was
// decoded at registration, so "a%62" in a request equals the pattern segment "ab".
bool SegmentEquals(std::string_view raw, const std::string& literal) {
  if (raw.find('%') == std::string_view::npos) return raw == literal;
  return Unescape(raw) == literal;
}

// Takes an unsigned char so that bytes from 0x80 up fail the range checks instead of turning
// negative.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    // Bytes from 0x80 up count as letters, so a UTF-8 name passes without being decoded. A digit
    // is accepted after the first position: "x1" is valid, "1x" is not.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

base::Result<Pattern> ParsePattern(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return base::Failf("parsing {}: {}", base::Quote(s), why);
  };
  if (s.empty()) return fail("empty pattern");
  Pattern p;
  p.str = std::string(s);
  std::string_view rest = s;
  // The first blank ends the method, so a pattern that starts with a blank has an empty method and
  // is refused below.
  if (size_t sp = s.find_first_of(" \t"); sp != std::string_view::npos) {
    p.method = std::string(s.substr(0, sp));
    rest = s.substr(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (p.method.empty() || !std::all_of(p.method.begin(), p.method.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c));
        })) {
      return fail(fmt::format("invalid method {}", base::Quote(p.method)));
    }
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  p.host = std::string(rest.substr(0, slash));
  if (p.host.find('{') != std::string::npos) {
    return fail("host contains '{' (missing initial '/'?)");
  }
  rest = rest.substr(slash);
  // This CleanPath keeps a trailing slash, so "GET /static/" passes while "GET /a/../b" fails.
  // ServeHTTP redirects unclean paths, so such a pattern would get no requests.
  if (!p.method.empty() && p.method != "CONNECT" && rest != CleanPath(rest)) {
    return fail("non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string, std::less<>> names;
  // At the top of each round `rest` is empty or starts with "/". "/a/{x}" yields "a", leaves
  // "/{x}", yields the wildcard and ends.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" before the segment
    if (rest.empty()) {
      p.segs.push_back({Segment::kMulti, ""});  // trailing slash: the whole subtree
      break;
    }
    size_t end = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, end);
    rest = rest.substr(end);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Decoded after splitting, so "%2F" in a pattern stays inside its segment instead of
      // starting a new one.
      p.segs.push_back({Segment::kLiteral, Unescape(seg)});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    // With "{" first and "}" last the segment has at least two characters, so the size() - 2 below
    // cannot wrap around.
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      p.segs.push_back({Segment::kEnd, ""});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    // Checked after the dots are cut off and before the name is validated, so "{...}" at the end
    // is reported as an empty wildcard.
    if (multi && !rest.empty()) return fail("{...} wildcard not at end");
    if (name.empty()) return fail("empty wildcard");
    if (!ValidWildcardName(name)) {
      return fail(fmt::format("bad wildcard name {}", base::Quote(name)));
    }
    // Handlers read path values by name, so "/{x}/{x}" would leave one of the two values
    // ambiguous.
    if (!names.insert(std::string(name)).second) {
      return fail(fmt::format("duplicate wildcard name {}", base::Quote(name)));
    }
    p.segs.push_back({multi ? Segment::kMulti : Segment::kWild, std::string(name)});
  }
  return p;
}

// Needs a path that starts with "/". For "/a/b/" it drops the first slash, takes "a" and "b", and
// finds nothing after the last slash, which sets `trailing`.
ReqPath SplitPath(std::string_view path) {
  ReqPath r;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t i = rest.find('/');
    if (i == std::string_view::npos) {
      if (rest.empty()) {
        r.trailing = true;
      } else {
        r.segs.push_back(rest);
      }
      return r;
    }
    r.segs.push_back(rest.substr(0, i));
    rest.remove_prefix(i + 1);
  }
}

// True when `p` matches `r`; the wildcard values go to `values` when given.
bool MatchPath(const Pattern& p, const ReqPath& r,
               std::vector<std::pair<std::string, std::string>>* values) {
  // Counts the request segments consumed so far; after the loop all of them must be used up, with
  // no trailing slash left over.
  size_t i = 0;
  for (const Segment& seg : p.segs) {
    switch (seg.kind) {
      case Segment::kLiteral:
        if (i >= r.segs.size() || !SegmentEquals(r.segs[i], seg.s)) return false;
        ++i;
        break;
      case Segment::kWild:
        if (i >= r.segs.size()) return false;
        if (values != nullptr) values->emplace_back(seg.s, Unescape(r.segs[i]));
        ++i;
        break;
      case Segment::kEnd:
        return i == r.segs.size() && r.trailing;
      case Segment::kMulti:
        // A multi needs at least the slash before it: the pattern "/a/" matches "/a/" and "/a/b"
        // but not "/a".
        if (i >= r.segs.size() && !r.trailing) return false;
        if (values != nullptr && !seg.s.empty()) {
          // Rebuilds the rest from the raw segments and decodes it once at the end. For
          // "/files/{path...}" and "/files/a/b/", i is 1 and the value is "a/b/"; for "/files/" it
          // is empty.
          std::string rest;
          for (size_t j = i; j < r.segs.size(); ++j) {
            if (j > i) rest += '/';
            rest += r.segs[j];
          }
          if (r.trailing && i < r.segs.size()) rest += '/';
          values->emplace_back(seg.s, Unescape(rest));
        }
        return true;
    }
  }
  return i == r.segs.size() && !r.trailing;
}

// Works in one direction: a GET pattern takes HEAD requests, but a HEAD pattern does not take GET.
bool MethodMatches(const std::string& pattern_method, std::string_view method) {
  return pattern_method.empty() || pattern_method == method ||
         (pattern_method == "GET" && method == "HEAD");
}

// The relation with both operands swapped; the other three relations are symmetric and stay as
// they are.
Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Joins the relations of two parts of a pattern that must both match. One disjoint part makes the
// whole disjoint, and opposite directions make an overlap: "GET /a/{x}" is narrower than "/a/b" by
// method but wider by path, so neither wins.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;  // GET also gets HEAD
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& s1, const Segment& s2) {
  using K = Segment::Kind;
  if (s1.kind == K::kMulti && s2.kind == K::kMulti) return Rel::kEquivalent;
  if (s1.kind == K::kMulti) return Rel::kMoreGeneral;
  if (s2.kind == K::kMulti) return Rel::kMoreSpecific;
  if (s1.kind == K::kWild && s2.kind == K::kWild) return Rel::kEquivalent;
  // A wildcard needs a real segment and {$} needs there to be none, so no path satisfies both.
  if (s1.kind == K::kWild) return s2.kind == K::kEnd ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (s2.kind == K::kWild) return s1.kind == K::kEnd ? Rel::kDisjoint : Rel::kMoreSpecific;
  // Literals and ends.
  if (s1.kind != s2.kind) return Rel::kDisjoint;
  // Two ends both carry an empty string and so compare as equivalent here.
  return s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  // Without a multi at the end, a pattern matches only paths of its own number of segments.
  if (p1.segs.size() != p2.segs.size() && !p1.LastMulti() && !p2.LastMulti()) {
    return Rel::kDisjoint;
  }
  Rel rel = Rel::kEquivalent;
  // Walks the positions both patterns have; the length difference is settled afterwards. For
  // "/a/b/c" against "/a/", "a" is equivalent and "b" against the multi is more specific, which is
  // also the final result.
  size_t n = std::min(p1.segs.size(), p2.segs.size());
  for (size_t i = 0; i < n; ++i) {
    rel = Combine(rel, CompareSegments(p1.segs[i], p2.segs[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (p1.segs.size() == p2.segs.size()) return rel;
  // The shorter pattern can only overlap the longer one through its final multi.
  if (p1.segs.size() < p2.segs.size() && p1.LastMulti()) return Combine(rel, Rel::kMoreGeneral);
  if (p2.segs.size() < p1.segs.size() && p2.LastMulti()) return Combine(rel, Rel::kMoreSpecific);
  // The shorter pattern has no multi to cover the extra segments: "/a" and "/a/" share no request.
  return Rel::kDisjoint;
}

Rel Compare(const Pattern& p1, const Pattern& p2) {
  Rel m = CompareMethods(p1, p2);
  if (m == Rel::kDisjoint) return m;
  return Combine(m, ComparePaths(p1, p2));
}

// "host" of "host:port" or "[v6]:port"; other forms unchanged.
std::string StripHostPort(std::string_view h) {
  // Also returns for an empty host, so front() below has a character to read.
  if (h.find(':') == std::string_view::npos) return std::string(h);
  if (h.front() == '[') {
    size_t end = h.find(']');
    if (end != std::string_view::npos && (end + 1 == h.size() || h[end + 1] == ':')) {
      // For "[::1]:80", `end` is 4 and the three characters from index 1 give "::1".
      return std::string(h.substr(1, end - 1));
    }
    return std::string(h);
  }
  size_t colon = h.find(':');
  // A second colon outside brackets means an IPv6 address without a port, so nothing is cut off.
  if (h.find(':', colon + 1) != std::string_view::npos) return std::string(h);
  return std::string(h.substr(0, colon));
}

// Escapes both kinds of quote as well, so that the text cannot end the href attribute it is placed
// in.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Leaves ASCII alone, including "%", so escapes already in the URL are not encoded twice. Byte
// 0xC3 splits into 12 and 3 and becomes "%C3".
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A 301 to `url` (a path, possibly with a query).
void RedirectPermanently(ResponseWriter& w, const ServerRequest& r, const std::string& url) {
  Header& h = w.header();
  // Read before Content-Type is set below, because the same answer decides later whether to write
  // a body. HEAD gets the header but no body.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_type && (r.method() == "GET" || r.method() == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (!had_type && r.method() == "GET") {
    (void)w.Write("<a href=\"" + HtmlEscape(url) + "\">" +
                  std::string(base::http::StatusText(301)) + "</a>.\n\n");
  }
}

std::string WithQuery(std::string path, const std::string& raw_query) {
  if (!raw_query.empty()) {
    path += '?';
    path += raw_query;
  }
  return path;
}

}  // namespace

// Held through unique_ptr, so its address stays the same when entries_ grows and a Match can keep
// pointing to it.
struct ServeMux::Entry {
  Pattern pattern;
  Handler handler;
};

// The outcome of Find; a null entry means that no pattern matched.
struct ServeMux::Match {
  const Entry* entry = nullptr;
  std::vector<std::pair<std::string, std::string>> values;
};

ServeMux::ServeMux() = default;
// Defined here because destroying entries_ needs the complete Entry type, which the header only
// declares.
ServeMux::~ServeMux() = default;

base::Result<void> ServeMux::Handle(std::string_view pattern, Handler handler) {
  base::Result<Pattern> p = ParsePattern(pattern);
  if (!p) return base::Fail(p.error());
  if (!handler) return base::Failf("http: nil handler for pattern {}", base::Quote(pattern));
  // Held exclusively across both the conflict check and the insertion, so two threads cannot each
  // pass the check and then add conflicting patterns.
  std::unique_lock lock(mu_);
  for (const auto& e : entries_) {
    // Patterns for different hosts never conflict: a host beats no host, other hosts are apart.
    if (e->pattern.host != p->host) continue;
    Rel rel = Compare(*p, e->pattern);
    // Disjoint patterns can coexist, and so can a general and a more specific one, since Find can
    // tell which of them wins.
    if (rel != Rel::kEquivalent && rel != Rel::kOverlaps) continue;
    std::string why =
        rel == Rel::kEquivalent
            ? fmt::format("{} matches the same requests as {}", p->str, e->pattern.str)
            : fmt::format(
                  "{} and {} both match some paths, but neither is more specific than "
                  "the other",
                  p->str, e->pattern.str);
    return base::Failf("pattern {} conflicts with pattern {}: {}", base::Quote(p->str),
                       base::Quote(e->pattern.str), why);
  }
  entries_.push_back(std::make_unique<const Entry>(Entry{std::move(*p), std::move(handler)}));
  return {};
}

// The caller must hold mu_, since this walks entries_ and returns a pointer into it.
ServeMux::Match ServeMux::Find(std::string_view host, std::string_view method,
                               std::string_view path) const {
  const ReqPath rp = SplitPath(path);
  // Among matching patterns registration left no two incomparable, so the most specific one is
  // unique. Patterns naming the request's host go first.
  auto best_of = [&](bool with_host) -> const Entry* {
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
      const Pattern& p = e->pattern;
      if (with_host ? p.host != host : !p.host.empty()) continue;
      if (!MethodMatches(p.method, method) || !MatchPath(p, rp, nullptr)) continue;
      // Does not depend on registration order: a later match replaces the current one just when it
      // is strictly more specific.
      if (best == nullptr || Compare(p, best->pattern) == Rel::kMoreSpecific) best = e.get();
    }
    return best;
  };
  Match m;
  // The host takes precedence over the path: for example.com, "example.com/" beats "/items/{id}".
  // The patterns without a host are tried when this finds nothing.
  if (!host.empty()) m.entry = best_of(true);
  if (m.entry == nullptr) m.entry = best_of(false);
  // Matches the winner a second time to collect its values, so the search itself builds no strings
  // for candidates that lose.
  if (m.entry != nullptr) MatchPath(m.entry->pattern, rp, &m.values);
  return m;
}

// Runs under the caller's lock, like Find. The set removes duplicates and gives the sorted order
// used in the Allow header.
std::vector<std::string> ServeMux::AllowedMethods(std::string_view host,
                                                  std::string_view path) const {
  std::set<std::string> methods;
  auto collect = [&](std::string_view p) {
    const ReqPath rp = SplitPath(p);
    for (const auto& e : entries_) {
      const Pattern& pat = e->pattern;
      if (pat.method.empty() || !(pat.host.empty() || pat.host == host)) continue;
      if (MatchPath(pat, rp, nullptr)) methods.insert(pat.method);
    }
  };
  collect(path);
  // Without this, a POST to "/tree" with "GET /tree/" registered would be a 404 instead of a 405.
  if (!path.ends_with('/')) collect(std::string(path) + "/");
  if (methods.contains("GET")) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

void ServeMux::ServeHTTP(ResponseWriter& w, ServerRequest& r) const {
  const std::string host = StripHostPort(r.host());
  const std::string& escaped = r.raw_path();
  const std::string path = CleanPath(escaped);
  // A pattern ending in a multi matches "exactly" when the multi covers only the final slash.
  auto exact = [](const Entry* e, std::string_view p) {
    if (e == nullptr) return false;
    if (!e->pattern.LastMulti()) return true;
    if (!p.ends_with('/')) return false;
    // With the multi on the final slash, segments and slashes are equal in number: "/tree/" has
    // two of each, while "/tree/a/" has three slashes and is merely inside the subtree.
    return e->pattern.segs.size() == static_cast<size_t>(std::count(p.begin(), p.end(), '/'));
  };
  Match m;
  {
    std::shared_lock lock(mu_);
    m = Find(host, r.method(), path);
    // Comes before the check for an unclean path, so "//tree" goes to "/tree/" in one redirect
    // instead of two. A broad match such as "/" is not exact and does not prevent it.
    if (!exact(m.entry, path) && !path.ends_with('/')) {
      // "/tree" when "/tree/" is registered: send the client to the subtree.
      const std::string with_slash = path + "/";
      if (exact(Find(host, r.method(), with_slash).entry, with_slash)) {
        lock.unlock();
        RedirectPermanently(w, r, WithQuery(with_slash, r.raw_query()));
        return;
      }
    }
    if (path != escaped) {
      lock.unlock();
      RedirectPermanently(w, r, WithQuery(path, r.raw_query()));
      return;
    }
    if (m.entry == nullptr) {
      std::vector<std::string> allowed = AllowedMethods(host, path);
      lock.unlock();
      if (allowed.empty()) {
        NotFound(w, r);
      } else {
        w.header().Set("Allow", base::Join(allowed, ", "));
        WriteError(w, "Method Not Allowed", 405);
      }
      return;
    }
  }
  // Reached with the lock already released, so a slow handler does not hold up registration, and a
  // handler may itself call Handle.
  for (auto& [name, value] : m.values) r.SetPathValue(name, std::move(value));
  // Entries are never removed, so the handler outlives the lock.
  m.entry->handler(w, r);
}

std::string CleanPath(std::string_view p) {
  // Works on the escaped path, so "%2F" is not taken for a separator. A relative path is rooted
  // first: "a" becomes "/a".
  std::string out = p.starts_with('/') ? base::CleanPath(p) : base::CleanPath("/" + std::string(p));
  // base::CleanPath drops a trailing slash, but to a web server "/a/" and "/a" differ.
  if (p.ends_with('/') && out != "/") out += '/';
  return out;
}

}  // namespace base::http
