/*
 * Drives ServeMux from the outside with tables of requests and patterns. RegisterEchoes installs
 * handlers that write back their own pattern and path values, so the recorded body shows which
 * route was chosen and what it captured. Serve builds a request, runs it through the mux and
 * returns the recording. Separate tables cover precedence, error and redirect answers, conflicting
 * patterns, malformed patterns and CleanPath.
 */
#include "base/http_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http_recorder.h"

namespace base::http {
namespace {

// Registers every pattern with a handler that answers with the pattern and its path values.
void RegisterEchoes(ServeMux& mux, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    // Captures the pattern by copy, because the caller's temporary vector is gone by the time a
    // request runs the handler.
    auto ok = mux.Handle(pattern, [pattern](ResponseWriter& w, ServerRequest& r) {
      std::string out = pattern;
      // The wildcard names used by the patterns in these tests; a new name must be added here to
      // show up in a body. Empty values are left out, so an empty {rest...} prints nothing.
      for (const char* name : {"id", "rest", "path"}) {
        if (!r.PathValue(name).empty()) out += std::string(" ") + name + "=" + r.PathValue(name);
      }
      (void)w.Write(out);
    });
    // A fatal failure leaves this helper but not the calling test, which goes on with the
    // remaining patterns unregistered.
    ASSERT_TRUE(ok) << pattern << ": " << ok.error().message();
  }
}

// With a host given, the request is built again from an absolute URL, which carries the host and
// an optional port to the mux.
Recorder Serve(const ServeMux& mux, const std::string& method, const std::string& target,
               const std::string& host = "") {
  auto r = ServerRequest::New(method, target);
  EXPECT_TRUE(r) << target;
  Recorder w;
  if (!r) return w;
  if (!host.empty()) {
    // The Host header is how the mux learns the host; build the request as the server would.
    auto absolute = ServerRequest::New(method, "http://" + host + target);
    EXPECT_TRUE(absolute);
    mux.ServeHTTP(w, *absolute);
    return w;
  }
  mux.ServeHTTP(w, *r);
  return w;
}

TEST(ServeMuxTest, MostSpecificPatternWins) {
  ServeMux mux;
  // All of these can be registered together: wherever two of them match a common request, one is
  // strictly narrower or names a host. "/" catches whatever the others leave.
  RegisterEchoes(mux, {
                          "/",
                          "/index.html",
                          "GET /static/",
                          "GET /static/special",
                          "GET /items/{id}",
                          "GET /items/new",
                          "POST /items/{id}",
                          "/items/{id}/parts/{rest...}",
                          "GET /files/{path...}",
                          "GET /files/{$}",
                          "GET /exact/{$}",
                          "HEAD /head-only",
                          "example.com/",
                      });
  struct Case {
    std::string method, target, host;
    std::string want;
  };
  // Because "/" takes every method, a request refused by a narrower pattern's method lands there
  // instead of getting a 405, as with PUT on "/items/7". POST to "/items/new" skips the GET
  // literal and captures "new" as the id.
  const Case cases[] = {
      {"GET", "/", "", "/"},
      {"GET", "/index.html", "", "/index.html"},
      {"DELETE", "/index.html", "", "/index.html"},  // no method: every method
      {"GET", "/no/such/thing", "", "/"},            // "/" is the whole tree
      {"GET", "/static/", "", "GET /static/"},
      {"GET", "/static/a/b", "", "GET /static/"},
      {"GET", "/static/special", "", "GET /static/special"},  // literal beats subtree
      {"POST", "/static/x", "", "/"},                         // the GET subtree does not take POST
      {"GET", "/items/42", "", "GET /items/{id} id=42"},
      {"GET", "/items/new", "", "GET /items/new"},  // literal beats wildcard
      {"POST", "/items/new", "", "POST /items/{id} id=new"},
      {"HEAD", "/items/7", "", "GET /items/{id} id=7"},  // GET answers HEAD
      {"PUT", "/items/7", "", "/"},
      {"GET", "/items/a%2Fb", "", "GET /items/{id} id=a/b"},  // values are decoded
      {"GET", "/items/7/parts/a/b", "", "/items/{id}/parts/{rest...} id=7 rest=a/b"},
      {"GET", "/items/7/parts/", "", "/items/{id}/parts/{rest...} id=7"},
      {"GET", "/items/7/", "", "/"},             // {id} does not match the trailing slash
      {"GET", "/files/", "", "GET /files/{$}"},  // {$} beats {path...} on the folder itself
      {"GET", "/files/a/b/", "", "GET /files/{path...} path=a/b/"},
      {"GET", "/exact/", "", "GET /exact/{$}"},
      {"GET", "/exact/x", "", "/"},
      {"HEAD", "/head-only", "", "HEAD /head-only"},
      {"GET", "/head-only", "", "/"},
      {"GET", "/items/42", "example.com", "example.com/"},  // a host pattern beats no host
      {"GET", "/items/42", "example.com:8080", "example.com/"},
      {"GET", "/items/42", "other.org", "GET /items/{id} id=42"},
  };
  for (const Case& c : cases) {
    Recorder w = Serve(mux, c.method, c.target, c.host);
    // Every row must reach a handler, so a redirect or an error answer shows up here before the
    // bodies are compared.
    EXPECT_EQ(w.code, 200) << c.method << " " << c.host << c.target;
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.host << c.target;
  }
}

TEST(ServeMuxTest, NotFoundMethodNotAllowedAndRedirects) {
  ServeMux mux;
  // No catch-all "/" here, so requests that match nothing reach the 404 and 405 answers.
  RegisterEchoes(
      mux, {"GET /context", "POST /query", "POST /approvals/{id}", "GET /tree/", "GET /exact/{$}"});
  struct Case {
    std::string method, target;
    int code;
    std::string body;   // for 200, 404 and 405
    std::string allow;  // the Allow header of a 405
    std::string location;
  };
  // POST to "/tree" is not redirected, because no POST pattern matches "/tree/" either; it gets a
  // 405 listing the methods of the subtree. HEAD appears beside GET in Allow although no pattern
  // names it. Queries must survive both kinds of redirect.
  const Case cases[] = {
      {"GET", "/context", 200, "GET /context", "", ""},
      {"HEAD", "/context", 200, "GET /context", "", ""},
      {"GET", "/nope", 404, "404 page not found\n", "", ""},
      {"GET", "/approvals/", 404, "404 page not found\n", "", ""},
      {"GET", "/query", 405, "Method Not Allowed\n", "POST", ""},
      {"DELETE", "/context", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {"GET", "/approvals/abc", 405, "Method Not Allowed\n", "POST", ""},
      {"POST", "/tree", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      // A subtree root without its slash, and paths that are not clean, are redirected; the
      // handler behind a clean path never sees the unclean one.
      {"GET", "/tree", 301, "", "", "/tree/"},
      {"GET", "/exact", 301, "", "", "/exact/"},
      {"GET", "/tree?x=1", 301, "", "", "/tree/?x=1"},
      {"GET", "/query/../context", 301, "", "", "/context"},
      {"POST", "/x/../../query", 301, "", "", "/query"},
      {"GET", "//context", 301, "", "", "/context"},
      {"GET", "/./context?a=b", 301, "", "", "/context?a=b"},
      {"GET", "/tree//a", 301, "", "", "/tree/a"},
      {"GET", "/tree/a/./", 301, "", "", "/tree/a/"},
  };
  for (const Case& c : cases) {
    Recorder w = Serve(mux, c.method, c.target);
    // Adds the request to the message of each failure in the rest of this iteration, since the
    // checks below do not print it.
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(w.code, c.code);
    // The redirect rows leave `body` empty in the table, but a GET redirect does write one, so the
    // comparison below would fail for them.
    if (c.code == 301) {
      EXPECT_EQ(w.headers.Get("Location"), c.location);
      continue;
    }
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Allow"), c.allow);
    // Both the 404 and the 405 must come as plain text with content sniffing turned off; the echo
    // handlers set neither header.
    if (c.code != 200) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // Go's redirect body for a GET.
  Recorder w = Serve(mux, "GET", "/tree");
  // The path has no characters to escape, so it appears unchanged in the link, followed by the
  // status text for 301.
  EXPECT_EQ(w.body, "<a href=\"/tree/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(ServeMuxTest, ConflictingPatternsAreRefused) {
  struct Case {
    std::string first, second;
    bool conflict;
  };
  // Each pair is registered in the order given. "/a/{x}/c" and "/a/b/{y}" both match "/a/b/c", yet
  // each is wider than the other in one segment, so they conflict. Wildcard names play no part:
  // "/a/{x}" and "/a/{y}" are equivalent. "/a/{x}" and "/a/{$}" are disjoint, since one needs a
  // segment where the other needs none.
  const Case cases[] = {
      {"/a", "/a", true},
      {"GET /a", "GET /a", true},
      {"GET /a", "/a", false},
      {"GET /a", "HEAD /a", false},  // GET matches more (it takes HEAD too)
      {"GET /a", "POST /a", false},
      {"/a/{x}", "/a/{y}", true},
      {"/a/{x}", "/a/b", false},
      {"GET /a/{x}", "/a/b", true},  // one is narrower by method, the other by path
      {"/a/{x}/c", "/a/b/{y}", true},
      {"/a/", "/a/{rest...}", true},
      {"/a/{$}", "/a/", false},
      {"/a/{x}", "/a/{$}", false},
      {"/{x}/", "/a/{y...}", false},
      {"example.com/a", "/a", false},
      {"example.com/a", "example.com/a", true},
      {"a.com/", "b.com/", false},
  };
  for (const Case& c : cases) {
    // A new mux for each row, so patterns from earlier rows cannot cause a conflict.
    ServeMux mux;
    auto noop = [](ResponseWriter&, ServerRequest&) {};
    ASSERT_TRUE(mux.Handle(c.first, noop));
    auto second = mux.Handle(c.second, noop);
    // A failed result converts to false, so `!second` is true when the registration was refused.
    EXPECT_EQ(!second, c.conflict) << c.first << " vs " << c.second;
    if (!second) {
      // The message names the refused pattern first and the registered one second. The explanation
      // after the colon differs between equivalent and overlapping pairs and is not compared.
      EXPECT_TRUE(second.error().message().starts_with(
          "pattern \"" + c.second + "\" conflicts with pattern \"" + c.first + "\": "))
          << second.error().message();
    }
  }
}

TEST(ServeMuxTest, MalformedPatternsAreRefused) {
  struct Case {
    std::string pattern, error;
  };
  // The rows follow the order of the checks in ParsePattern only loosely, but each one is meant to
  // trip a single check. "{x}/a" fails as a host, because everything before the first slash is
  // read as one.
  const Case cases[] = {
      {"", "parsing \"\": empty pattern"},
      {"GET", "parsing \"GET\": host/path missing /"},
      {"G@T /a", "parsing \"G@T /a\": invalid method \"G@T\""},
      {"{x}/a", "parsing \"{x}/a\": host contains '{' (missing initial '/'?)"},
      {"/a/{x", "parsing \"/a/{x\": bad wildcard segment (must end with '}')"},
      {"/a/x{y}", "parsing \"/a/x{y}\": bad wildcard segment (must start with '{')"},
      {"/{a...}/b", "parsing \"/{a...}/b\": {...} wildcard not at end"},
      {"/{$}/b", "parsing \"/{$}/b\": {$} not at end"},
      {"/{}", "parsing \"/{}\": empty wildcard"},
      {"/{1x}", "parsing \"/{1x}\": bad wildcard name \"1x\""},
      {"/{x}/{x}", "parsing \"/{x}/{x}\": duplicate wildcard name \"x\""},
      {"GET /a/../b",
       "parsing \"GET /a/../b\": non-CONNECT pattern with unclean path can never match"},
  };
  for (const Case& c : cases) {
    ServeMux mux;
    auto r = mux.Handle(c.pattern, [](ResponseWriter&, ServerRequest&) {});
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error().message(), c.error);
  }
  ServeMux mux;
  // The pattern is well formed and the mux is empty, so the refusal can only come from the empty
  // handler.
  EXPECT_FALSE(mux.Handle("/a", Handler()));
}

TEST(CleanPathTest, Table) {
  // Pairs of input and expected result. Going up past the root stops there, so "/a/b/../../.."
  // gives "/". A trailing slash is kept without doubling the root: "/a/../" gives "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/../../..", "/"},
      {"/a%2F..", "/a%2F.."},  // escaped text is not a separator
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace base::http
