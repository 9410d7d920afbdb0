#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <tuple>

#include "base/text.h"

namespace base::url {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool OneOf(unsigned char c, std::string_view chars) {
  return chars.find(static_cast<char>(c)) != std::string_view::npos;
}

// The characters that may stand unescaped in an escaped path or fragment whatever the part.
constexpr std::string_view kSubDelims = "!$&'()*+,;=";

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }

// Whether `s` is a valid escaping in `mode`: no byte that `mode` would have escaped stands bare.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (OneOf(c, kSubDelims) || OneOf(c, ":@[]%")) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

// The written form `raw` when it is a valid escaping of `decoded`, else the standard escaping.
std::string EscapedForm(const std::string& decoded, const std::string& raw, Encoding mode) {
  if (!raw.empty() && ValidEncoded(raw, mode)) {
    Result<std::string> again = Unescape(raw, mode);
    if (again && *again == decoded) return raw;
  }
  return Escape(decoded, mode);
}

// Empty, or ":" and digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!IsAlnum(c) && !OneOf(c, kSubDelims) && !OneOf(c, "-._:~%@")) return false;
  }
  return true;
}

// The host of an authority, decoded; the port is checked, the zone of an IPv6 address decoded
// by its own rules.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Failf("invalid port {} after host", Quote(port));
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Encoding::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Encoding::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Failf("invalid port {} after host", Quote(port));
  }
  return Unescape(host, Encoding::kHost);
}

Result<Userinfo> ParseUserinfo(std::string_view userinfo) {
  if (!ValidUserinfo(userinfo)) return Fail(Error("net/url: invalid userinfo"));
  Userinfo out;
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!user) return Fail(user.error());
  out.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!pass) return Fail(pass.error());
    out.password = std::move(*pass);
  }
  return out;
}

// Go's getScheme: the scheme before the first ":" and the rest; no scheme when the text does not
// start with one. Fails only for a text that starts with ":".
Result<std::pair<std::string_view, std::string_view>> CutScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

// Cuts the query off `rest` as Parse does: a lone "?" at the end forces an empty query.
std::string_view CutQuery(std::string_view& rest, bool* force) {
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = rest.substr(q + 1);
  if (query.empty()) *force = true;
  rest = rest.substr(0, q);
  return query;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Percent-escaping

bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if ((mode == Encoding::kHost || mode == Encoding::kZone) &&
      (OneOf(c, kSubDelims) || OneOf(c, ":[]<>\""))) {
    return false;
  }
  if (OneOf(c, "-_.~")) return false;
  if (OneOf(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Encoding::kPath:
        return c == '?';
      case Encoding::kPathSegment:
        return c == '/' || c == ';' || c == '?';
      case Encoding::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Encoding::kFragment:
        return false;
      default:
        return true;
    }
  }
  if ((mode == Encoding::kFragment || mode == Encoding::kPathSegment) && OneOf(c, "!()*")) {
    return false;
  }
  if (mode == Encoding::kPathSegment && c == '\'') return false;
  return true;
}

std::string Escape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Encoding mode) {
  const bool host = mode == Encoding::kHost || mode == Encoding::kZone;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // In a host only escaped UTF-8 bytes (and "%25") may appear; a zone may also hold
      // escaped bytes a host keeps as they are.
      const std::string_view escape = s.substr(i, 3);
      const int hi = HexDigitValue(s[i + 1]);
      const auto v = static_cast<unsigned char>(hi << 4 | HexDigitValue(s[i + 2]));
      if (mode == Encoding::kHost && hi < 8 && escape != "%25") return Fail(EscapeError(escape));
      if (mode == Encoding::kZone && escape != "%25" && v != ' ' &&
          ShouldEscape(v, Encoding::kHost)) {
        return Fail(EscapeError(escape));
      }
      i += 3;
      continue;
    }
    if (host && c < 0x80 && ShouldEscape(c, mode)) {
      return Failf("invalid character {} in host name", Quote(s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPath); }

// ---------------------------------------------------------------------------------------------
// Queries

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view query, std::optional<Error>* err) {
  QueryValues values;
  std::optional<Error> first;
  while (!query.empty()) {
    std::string_view pair = query;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos) {
      // A semicolon is reported in preference to a bad escape.
      first = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view key_text = pair, value_text;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key_text = pair.substr(0, eq);
      value_text = pair.substr(eq + 1);
    }
    Result<std::string> key = QueryUnescape(key_text);
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    Result<std::string> value = QueryUnescape(value_text);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    values[std::move(*key)].push_back(std::move(*value));
  }
  if (err != nullptr) *err = std::move(first);
  return values;
}

// ---------------------------------------------------------------------------------------------
// Hosts and ports

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) { return Failf("address {}: {}", addr, why); };
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == addr.size()) return bad("missing port in address");
    if (addr[end + 1] != ':') {
      return bad(addr.find(']', end + 1) != std::string_view::npos ? "unexpected ']' in address"
                                                                   : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = addr.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return bad(host.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                        : "unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

namespace {
std::pair<std::string_view, std::string_view> CutPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}
}  // namespace

std::string_view Hostname(std::string_view host_port) { return CutPort(host_port).first; }
std::string_view Port(std::string_view host_port) { return CutPort(host_port).second; }

std::string_view DefaultPort(std::string_view scheme) {
  const std::string lower = ToLowerASCII(scheme);
  if (lower == "http") return "80";
  if (lower == "https") return "443";
  return "";
}

bool IsLoopbackIP(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// ---------------------------------------------------------------------------------------------
// URLs as written

Pieces Split(std::string_view raw) {
  Pieces p;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    p.fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  std::string_view rest = raw;
  if (auto cut = CutScheme(raw)) std::tie(p.scheme, rest) = *cut;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//") && (!p.scheme.empty() || !rest.starts_with("///"))) {
    p.has_authority = true;
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      p.userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    p.host_port = authority;
  }
  p.path = rest;
  return p;
}

std::string RedactPassword(std::string_view raw) {
  size_t scheme_end = raw.find("://");
  if (scheme_end == std::string_view::npos) return std::string(raw);
  size_t auth_start = scheme_end + 3;
  std::string_view authority = raw.substr(auth_start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(raw);
  std::string out(raw.substr(0, auth_start + colon + 1));
  out += "***";
  out += raw.substr(auth_start + at);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Parsed URLs

std::string URL::Hostname() const { return std::string(url::Hostname(host)); }
std::string URL::Port() const { return std::string(url::Port(host)); }

std::string URL::Origin() const {
  std::string port = Port();
  if (port.empty()) port = DefaultPort(scheme);
  return ToLowerASCII(scheme) + "://" + JoinHostPort(ToLowerASCII(Hostname()), port);
}

std::string URL::EscapedPath() const {
  if (path == "*" && raw_path.empty()) return "*";
  return EscapedForm(path, raw_path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  return EscapedForm(fragment, raw_fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += Escape(user->username, Encoding::kUserPassword);
        if (user->password) out += ":" + Escape(*user->password, Encoding::kUserPassword);
        out += "@";
      }
      out += Escape(host, Encoding::kHost);
    }
    const std::string escaped_path = EscapedPath();
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A first segment with a colon would read as a scheme.
      std::string_view segment = std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

Result<URL> Parse(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  std::optional<std::string_view> fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Fail(Error("net/url: invalid control character in URL"));
  }
  if (rest == "*") {
    u.path = "*";
  } else {
    auto cut = CutScheme(rest);
    if (!cut) return Fail(cut.error());
    u.scheme = ToLowerASCII(cut->first);
    rest = cut->second;
    u.raw_query = std::string(CutQuery(rest, &u.force_query));
    if (!rest.starts_with("/")) {
      if (!u.scheme.empty()) {
        u.opaque = std::string(rest);
        rest = {};
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return Fail(Error("first path segment in URL cannot contain colon"));
      }
    }
    if (u.opaque.empty() && rest.starts_with("//") &&
        (!u.scheme.empty() || !rest.starts_with("///"))) {
      std::string_view authority = rest.substr(2);
      size_t slash = authority.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
      authority = authority.substr(0, slash);
      size_t at = authority.rfind('@');
      auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
      if (!host) return Fail(host.error());
      u.host = std::move(*host);
      if (at != std::string_view::npos) {
        auto user = ParseUserinfo(authority.substr(0, at));
        if (!user) return Fail(user.error());
        u.user = std::move(*user);
      }
    }
    auto path = Unescape(rest, Encoding::kPath);
    if (!path) return Fail(path.error());
    u.path = std::move(*path);
    if (Escape(u.path, Encoding::kPath) != rest) u.raw_path = std::string(rest);
  }
  if (fragment && !fragment->empty()) {
    auto decoded = Unescape(*fragment, Encoding::kFragment);
    if (!decoded) return Fail(decoded.error());
    u.fragment = std::move(*decoded);
    if (Escape(u.fragment, Encoding::kFragment) != *fragment)
      u.raw_fragment = std::string(*fragment);
  }
  return u;
}

}  // namespace base::url
