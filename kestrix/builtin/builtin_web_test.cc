/*
 * Exercises the web tools through their Execute entry point, as a caller would. Fetches go over
 * real HTTP to a server on the loopback interface whose handler picks a behaviour by path: a page,
 * an error, an empty reply, redirects or a stall. Searches use an in-process function that records
 * the query and limit it was given, so both the arguments passed on and the text returned can be
 * checked.
 */
#include "kestrix/builtin/builtin_web.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http_server.h"

namespace kestrix {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback HTTP server for the duration of a test.
class LoopbackServer {
 public:
  // Port 0 lets the system choose a free port, so the URL can be built only after listening. The
  // listener and URL are set before the thread starts, because the thread uses `listener_` at
  // once.
  explicit LoopbackServer(base::http::Handler handler) : server_(std::move(handler)) {
    auto l = base::http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    url_ = "http://" + listener_->addr();
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  // Close comes first so that Serve returns; joining before that would wait forever, and
  // destroying an unjoined thread would terminate the process.
  ~LoopbackServer() {
    server_.Close();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return url_ + path; }

 private:
  base::http::Server server_;
  std::unique_ptr<base::http::Listener> listener_;
  std::string url_;
  std::thread thread_;
};

// A tool failure is still a successful Execute with IsError set, so the outer result is expected
// to hold a value in every case.
ToolResult Call(const Tool& t, const Json& args, const ToolContext* tc = nullptr) {
  auto r = t.Execute(args, tc);
  EXPECT_TRUE(r);
  return r ? *r : ToolResult{};
}

TEST(StripHTMLTest, Cases) {
  struct Case {
    std::string in, out;
  };
  // In "a < b and c > d" the span "< b and c >" counts as a tag, which leaves the two spaces
  // around it. An unclosed script loses only its opening tag, since the element pattern needs a
  // closing one.
  const Case cases[] = {
      {"<p>Hello</p>\n\n\n\n<p>World</p>", "Hello\n\nWorld"},
      {"a < b and c > d", "a  d"},
      {"<SCRIPT type=x>var a = '<p>';\n</Script>text<style>p{}</style>", "text"},
      {"<script>never closed", "never closed"},
      {"line   \t\nnext &nbsp; &amp;", "line\nnext &nbsp; &amp;"},
      {"  <!-- c -->  \n x \n", "x"},
      {"bad \xff byte<b>!</b>", "bad \xff byte!"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripHTML(c.in), c.out) << c.in;
}

TEST(WebfetchTest, FormatsStatusesAndRedirects) {
  std::atomic<int> hops{0};
  LoopbackServer server([&](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    if (r.path() == "/page") {
      w.header().Set("Content-Type", "text/html");
      (void)w.Write("<html><script>x()</script><h1>Title</h1>\n\n\n\n<p>Body</p></html>");
    } else if (r.path() == "/missing") {
      w.WriteHeader(404);
      (void)w.Write("<p>not here</p>");
    } else if (r.path() == "/empty") {
      w.WriteHeader(204);
    } else if (r.path().starts_with("/hop/")) {
      // The number follows the five characters of "/hop/". /hop/0 leads to /page, so /hop/n costs
      // n + 1 redirects: 9 for /hop/8 and 10 for /hop/9.
      int n = std::stoi(r.path().substr(5));
      hops++;
      w.header().Set("Location", n > 0 ? "/hop/" + std::to_string(n - 1) : "/page");
      w.WriteHeader(302);
    } else if (r.path() == "/file") {
      w.header().Set("Location", "file:///etc/passwd");
      w.WriteHeader(302);
    } else if (r.path() == "/slow") {
      // No reply is ever written, so only the client's deadline or cancellation can end the fetch.
      r.context().Wait();  // until the client goes away
    }
  });
  Tool fetch = webfetchTool();
  ToolResult md = Call(fetch, {{"url", server.URL("/page")}});
  EXPECT_FALSE(md.IsError) << md.Output;
  // Stripping leaves "Title", four newlines and "Body"; the run of four shrinks to two.
  EXPECT_EQ(md.Output, "Title\n\nBody");
  EXPECT_EQ(md.Metadata, (Json{{"status", 200}, {"format", "markdown"}}));
  // Format names are case-sensitive. The metadata reports the format applied, not the one asked
  // for.
  EXPECT_EQ(Call(fetch, {{"url", server.URL("/page")}, {"format", "HTML"}}).Metadata["format"], "markdown");
  EXPECT_EQ(Call(fetch, {{"url", server.URL("/page")}, {"format", "text"}}).Output, "Title\n\nBody");
  ToolResult html = Call(fetch, {{"url", server.URL("/page")}, {"format", "html"}});
  EXPECT_THAT(html.Output, StartsWith("<html><script>"));

  ToolResult missing = Call(fetch, {{"url", server.URL("/missing")}});
  EXPECT_TRUE(missing.IsError);
  EXPECT_EQ(missing.Output, "HTTP 404");
  EXPECT_EQ(missing.Metadata, (Json{{"status", 404}}));
  ToolResult empty = Call(fetch, {{"url", server.URL("/empty")}});
  // 204 lies within 200 to 299, so an empty body is a success.
  EXPECT_FALSE(empty.IsError);
  EXPECT_EQ(empty.Output, "");

  // Nine redirects are followed, a tenth fails.
  EXPECT_EQ(Call(fetch, {{"url", server.URL("/hop/8")}}).Output, "Title\n\nBody");
  ToolResult tooMany = Call(fetch, {{"url", server.URL("/hop/9")}});
  EXPECT_TRUE(tooMany.IsError);
  EXPECT_THAT(tooMany.Output, HasSubstr("stopped after 10 redirects"));

  // Only http and https, also after a redirect.
  ToolResult local = Call(fetch, {{"url", "file:///etc/passwd"}});
  EXPECT_TRUE(local.IsError);
  EXPECT_THAT(local.Output, HasSubstr("unsupported protocol scheme \"file\""));
  ToolResult redirected = Call(fetch, {{"url", server.URL("/file")}});
  EXPECT_TRUE(redirected.IsError);
  EXPECT_THAT(redirected.Output, StartsWith("webfetch: "));
  EXPECT_THAT(redirected.Output, Not(HasSubstr("root:")));

  // Zero seconds is a deadline already passed, while 0.2 below gives the request 200 ms before it
  // is cut off.
  ToolResult late = Call(fetch, {{"url", server.URL("/slow")}, {"timeout", 0}});
  EXPECT_TRUE(late.IsError);
  EXPECT_THAT(late.Output, HasSubstr("context deadline exceeded"));
  ToolResult timed = Call(fetch, {{"url", server.URL("/slow")}, {"timeout", 0.2}});
  EXPECT_THAT(timed.Output, HasSubstr("context deadline exceeded"));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call. The fetch derives its own 30 second context from this one, so the
  // error must name the cancellation and not a deadline.
  cancel();
  ToolContext tc;
  tc.Ctx = ctx;
  EXPECT_THAT(Call(fetch, {{"url", server.URL("/slow")}}, &tc).Output, HasSubstr("context canceled"));
  EXPECT_EQ(Call(fetch, Json::object()).Output, "webfetch: url is required");
}

TEST(WebsearchTest, ListsResults) {
  std::string seenQuery;
  int seenLimit = 0;
  auto make = [&](int n) {
    // `n` is captured by value because make's parameter is gone by the time the tool runs; the
    // recording variables are captured by reference and outlive the tools.
    return webSearchTool([&, n](const base::Context&, const std::string& q,
                                int limit) -> base::Result<std::vector<WebSearchResult>> {
      seenQuery = q;
      seenLimit = limit;
      if (q == "fail") return base::Fail(base::Error("backend down"));
      std::vector<WebSearchResult> out;
      // Returns `n` results whatever the limit, so cutting the list is left to the tool. The
      // second has no snippet, to cover the shorter entry.
      for (int i = 1; i <= n; i++) {
        out.push_back({"T" + std::to_string(i), "https://example.invalid/" + std::to_string(i),
                       i == 2 ? "" : "snip " + std::to_string(i)});
      }
      return out;
    });
  };
  Tool seven = make(7);
  ToolResult r = Call(seven, {{"query", " cats "}, {"limit", 3}});
  // The blanks around the query reach the search function; trimming is used only to detect an
  // empty query.
  EXPECT_EQ(seenQuery, " cats ");
  EXPECT_EQ(seenLimit, 3);
  EXPECT_EQ(r.Output,
            "1. T1\n   https://example.invalid/1\n   snip 1\n\n"
            "2. T2\n   https://example.invalid/2\n\n"
            "3. T3\n   https://example.invalid/3\n   snip 3");
  EXPECT_EQ(r.Metadata["count"], 3);
  EXPECT_EQ(r.Metadata["results"][1],
            (Json{{"title", "T2"}, {"url", "https://example.invalid/2"}, {"snippet", ""}}));

  // 0 and -2 are below 1 and "3" is a string, so each falls back to 5. The previous call left 3 in
  // seenLimit, so a 5 shows that the first of these calls got through.
  for (Json limit : {Json(0), Json(-2), Json("3")}) {
    Call(seven, {{"query", "q"}, {"limit", limit}});
    EXPECT_EQ(seenLimit, 5) << limit.dump();
  }
  Call(seven, {{"query", "q"}, {"limit", 2.7}});
  EXPECT_EQ(seenLimit, 2);

  EXPECT_EQ(Call(make(0), {{"query", "q"}}).Output, "No results.");
  EXPECT_EQ(Call(make(0), {{"query", "q"}}).Metadata, (Json{{"count", 0}}));
  EXPECT_EQ(Call(seven, {{"query", "fail"}}).Output, "websearch: backend down");
  // A query of blanks is rejected before the search function is called.
  EXPECT_EQ(Call(seven, {{"query", "   "}}).Output, "websearch: query is required");
}

}  // namespace
}  // namespace kestrix
