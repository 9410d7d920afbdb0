// URLs: parsing and writing back a URL by the rules of RFC 3986 as Go's net/url applies them,
// the pieces of an address as it was written, hosts and ports, the loopback test, and
// percent-escaping for each part of a URL, the form encoding of queries included.
//
//   auto u = base::url::Parse("HTTP://user:pw@[::1]:8080/a%20b?q=1#top");
//   u->scheme == "http", u->Hostname() == "::1", u->Port() == "8080", u->path == "/a b",
//   u->String() == "http://user:pw@[::1]:8080/a%20b?q=1#top".
//
// Every function here is pure (no shared state) and safe to call from any thread.
#ifndef RUVO_BASE_URL_H_
#define RUVO_BASE_URL_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::url {

// ---------------------------------------------------------------------------------------------
// Percent-escaping

// The part of a URL a text is escaped for. Letters and digits are never escaped; each part keeps
// its own set of other characters as they are and writes every other byte as "%" and two
// upper-case hex digits (multi-byte characters byte by byte).
enum class Encoding {
  kPath,            // a whole path: "-._~" and "$&+,/:;=@" kept ("?" escaped)
  kPathSegment,     // one path segment: "-._~!$&'()*+,:=@" kept; "/", ";", "?" escaped
  kHost,            // a host name: "-._~!$&'()*+,;=:[]<>\"" kept
  kZone,            // the zone of an IPv6 address: as kHost
  kUserPassword,    // a user name or password: "-._~$&+,;=" kept; "@", "/", "?", ":" escaped
  kQueryComponent,  // a query key or value (form encoding): "-._~" kept, the blank as "+"
  kFragment,        // a fragment: "-._~$&+,/:;=?@!()*" kept
  kUnreserved,      // RFC 3986's unreserved characters only: "-._~" kept
};

// Whether the byte `c` is written escaped in the part `mode`.
bool ShouldEscape(unsigned char c, Encoding mode);

// `s` escaped for `mode`. Escape("a b/é", Encoding::kPathSegment) == "a%20b%2F%C3%A9".
std::string Escape(std::string_view s, Encoding mode);

// `s` with its %XX escapes decoded; with kQueryComponent a "+" is a blank, elsewhere it stays.
// Fails with `invalid URL escape "%zz"` (the "%" and up to two following bytes, quoted) for a
// "%" without two hex digits; in a host also for an escaped ASCII byte other than "%25", and
// with `invalid character " " in host name` for a byte a host may not hold.
Result<std::string> Unescape(std::string_view s, Encoding mode);

// Escape and Unescape of a query key or value (application/x-www-form-urlencoded):
// QueryEscape("a b&c=d/é") == "a+b%26c%3Dd%2F%C3%A9".
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Escape of one path segment ("/" escaped too, so the text stays one segment), and Unescape of
// a path ("+" stays "+").
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Queries

// Query values: each key with its values in order. Keys are kept sorted (byte order).
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// The values as "k1=v1&k1=v2&k2=v3", keys in sorted order, each key and value QueryEscape'd;
// the empty text for no values.
std::string EncodeQuery(const QueryValues& values);

// Parses "a=1&b=2&a=3". Pairs are separated by "&"; a pair without "=" has the empty value;
// empty pairs are skipped. A pair that holds ";" or has a bad escape is skipped, and when `err`
// is given the first such problem is stored there ("invalid semicolon separator in query" or the
// QueryUnescape error); the values that did parse are returned either way.
QueryValues ParseQuery(std::string_view query, std::optional<Error>* err = nullptr);

// ---------------------------------------------------------------------------------------------
// Hosts and ports

// Splits "host:port", "[v6]:port" or ":port" as Go's net.SplitHostPort does (the host without
// brackets, the port unchecked). Fails with "address <addr>: <why>", why being "missing port in
// address", "too many colons in address", "missing ']' in address", "unexpected '[' in address"
// or "unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// "host:port", the host in brackets when it holds a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

// The host and the port of a URL's authority "host[:port]" as written (no user information),
// as Go's URL.Hostname and URL.Port read it: a port is the digits after the last ":" (that colon
// starting a valid port), brackets around the host are dropped. Hostname("[::1]:80") == "::1",
// Port("example.com") == "".
std::string_view Hostname(std::string_view host_port);
std::string_view Port(std::string_view host_port);

// The port of a scheme when a URL names none: "80" for http, "443" for https (any letter case),
// "" for others.
std::string_view DefaultPort(std::string_view scheme);

// Whether `host` is an IP address literal of the loopback range: 127.0.0.0/8, the same written as
// an IPv4-mapped IPv6 address (::ffff:127.0.0.1), or ::1. Brackets are not part of an address
// ("[::1]" is no literal), nor is a zone. Names, "localhost" included, are not IP literals:
// callers decide how they treat names.
bool IsLoopbackIP(std::string_view host);

// ---------------------------------------------------------------------------------------------
// URLs as written

// The pieces of an address as written, nothing decoded or checked, split the way Parse splits
// it: the fragment after the first "#", a scheme (a letter, then letters, digits, "+", "-", "."
// before the first ":"), the query after the first "?", an authority after "//" up to the next
// "/", the user information before its last "@". Views point into the text split.
struct Pieces {
  std::string_view scheme;                   // as written, empty when there is none
  bool has_authority = false;                // "//" stood after the scheme
  std::optional<std::string_view> userinfo;  // before the authority's last "@"
  std::string_view host_port;                // the authority without user information
  std::string_view path;
  std::optional<std::string_view> query;     // after "?", even when empty
  std::optional<std::string_view> fragment;  // after "#", even when empty
};
Pieces Split(std::string_view raw);

// `raw` with the password of its user information replaced by "***", for messages; the text
// unchanged when it has none. The authority is what follows the first "://" up to "/", "?" or
// "#", whatever stands before it. RedactPassword("http://u:pw@h/x") == "http://u:***@h/x".
std::string RedactPassword(std::string_view raw);

// ---------------------------------------------------------------------------------------------
// Parsed URLs

// A user name and an optional password, decoded.
struct Userinfo {
  std::string username;
  std::optional<std::string> password;
};

// A URL parsed into its parts, as Go's url.URL holds it: [scheme:][//[userinfo@]host][/]path
// [?query][#fragment], or scheme:opaque[?query][#fragment].
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of a URL without "//" or "/" after its scheme ("mailto:x@y")
  std::optional<Userinfo> user;
  std::string host;          // host or host:port, decoded; an IPv6 address in brackets
  std::string path;          // decoded
  std::string raw_path;      // the path as written when that is not Escape(path, kPath)
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // as written, without "?"
  std::string fragment;      // decoded, without "#"
  std::string raw_fragment;  // the fragment as written when that is not its standard escaping

  // The host without port and brackets, and the port ("" when none); see Hostname and Port.
  std::string Hostname() const;
  std::string Port() const;
  // "scheme://host:port" with the scheme and host in lower case, the port defaulted for http
  // and https, an IPv6 host in brackets; for telling whether two URLs share an origin.
  std::string Origin() const;
  // The path and the fragment as written when that was a valid escaping of them, else escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL written out: the scheme lower-cased, user information and host escaped, path and
  // fragment as EscapedPath and EscapedFragment give them, the query as written.
  std::string String() const;
};

// Parses `raw`, absolute or relative. Fails with the reason alone (callers add "parse %q: "):
// "net/url: invalid control character in URL", "missing protocol scheme", "first path segment
// in URL cannot contain colon", "net/url: invalid userinfo", "missing ']' in host",
// `invalid port ":x" after host`, or an Unescape error.
Result<URL> Parse(std::string_view raw);

}  // namespace base::url

#endif  // RUVO_BASE_URL_H_
