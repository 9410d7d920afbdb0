/*
 * Builds the two web tools and holds the code they run. Each call follows the same path: read the
 * arguments and fall back to defaults, make the outside call under the caller's context, then
 * shape the reply into output text plus JSON metadata. Bad arguments, failed calls and HTTP error
 * statuses become error results whose text the caller can read. The regular expressions are built
 * on first use and shared by later calls.
 */
#include "kestrix/builtin/builtin_web.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/context.h"
#include "base/http_client.h"
#include "base/text.h"
#include "kestrix/builtin/builtin_env.h"

namespace kestrix {
namespace {

// Byte-wise expressions: a page's text need not be valid UTF-8.
const RE2& compiled(const char* pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  // A budget of 64 << 20 = 67108864 bytes. RE2 falls back to a slower matcher when its automaton
  // outgrows the budget, which large pages could cause.
  options.set_max_mem(int64_t{64} << 20);
  // Never freed on purpose: the callers keep the reference in a function-local static, so each
  // pattern is compiled once, under the language's thread-safe initialisation.
  return *new RE2(pattern, options);
}

const RE2& scriptRe() {
  // The `s` flag lets `.` cross line ends, and the lazy `.*?` stops at the first closing tag, so
  // text between two scripts survives.
  static const RE2& re = compiled("(?is)<script.*?</script>");
  return re;
}
const RE2& styleRe() {
  static const RE2& re = compiled("(?is)<style.*?</style>");
  return re;
}
const RE2& tagRe() {
  static const RE2& re = compiled("<[^>]+>");
  return re;
}
const RE2& trailingWsRe() {
  static const RE2& re = compiled("[ \t]+\n");
  return re;
}
const RE2& multiNlRe() {
  static const RE2& re = compiled("\n{3,}");
  return re;
}

base::Context callContext(const ToolContext* tc) {
  return tc != nullptr && tc->Ctx ? *tc->Ctx : base::Context::Background();
}

base::Result<ToolResult> fetch(const Json& args, const ToolContext* tc) {
  std::string url = argText(args, "url");
  if (url.empty()) return bErr("webfetch: url is required");
  std::string format = argText(args, "format");
  if (format != "text" && format != "html") format = "markdown";
  int64_t limitMs = 30000;
  if (auto timeout = argNumber(args, "timeout")) {
    // Seconds become milliseconds: 0.2 gives 200. Zero or a negative number is kept and yields a
    // deadline that has already passed, not the default.
    limitMs = clampInt(*timeout * 1000, -kMaxWaitMs, kMaxWaitMs);
  }

  auto [ctx, cancel] = base::WithTimeout(callContext(tc), std::chrono::milliseconds(limitMs));
  base::http::Request req;
  req.method = "GET";
  req.url = url;
  // Only http and https are fetched (the client refuses every other scheme, also in a
  // redirect), so a model cannot read local files through this tool.
  auto resp = base::http::DefaultClient().Do(ctx, req);
  cancel();
  if (!resp) return bErr("webfetch: " + resp.error().message());
  if (resp->status_code < 200 || resp->status_code > 299) {
    return bErr(fmt::format("HTTP {}", resp->status_code), Json{{"status", resp->status_code}});
  }
  // "text" and "markdown" share the stripped output and differ only in the metadata.
  std::string text = format == "html" ? std::move(resp->body) : stripHTML(resp->body);
  Json meta = Json::object();
  meta["status"] = resp->status_code;
  meta["format"] = format;
  return bOk(std::move(text), std::move(meta));
}

base::Result<ToolResult> search(const WebSearchFunc& fn, const Json& args, const ToolContext* tc) {
  std::string query = argText(args, "query");
  if (base::TrimSpace(query).empty()) return bErr("websearch: query is required");
  int64_t limit = 5;
  // Anything below 1 or not a number leaves 5 in place; 2.7 becomes 2. The upper bound keeps the
  // cast to int below in range.
  if (auto n = argNumber(args, "limit"); n && *n >= 1) limit = clampInt(*n, 1, INT32_MAX);
  auto results = fn(callContext(tc), query, static_cast<int>(limit));
  if (!results) return bErr("websearch: " + results.error().message());
  // The search function may ignore the limit, so it is enforced here too, before the count is
  // taken.
  if (static_cast<int64_t>(results->size()) > limit) results->resize(static_cast<size_t>(limit));
  if (results->empty()) return bOk("No results.", Json{{"count", 0}});
  std::string out;
  Json list = Json::array();
  for (size_t i = 0; i < results->size(); i++) {
    const WebSearchResult& r = (*results)[i];
    if (i > 0) out += "\n\n";
    out += fmt::format("{}. {}\n   {}", i + 1, r.Title, r.URL);
    if (!r.Snippet.empty()) out += "\n   " + r.Snippet;
    list.push_back(Json{{"title", r.Title}, {"url", r.URL}, {"snippet", r.Snippet}});
  }
  Json meta = Json::object();
  meta["count"] = results->size();
  meta["results"] = std::move(list);
  return bOk(std::move(out), std::move(meta));
}

}  // namespace

std::string stripHTML(std::string_view text) {
  std::string s(text);
  // Script and style go first: once the tags are gone, their contents could not be told from page
  // text. Blanks at line ends go before newline runs are collapsed, so "a\n \n \nb" becomes
  // "a\n\n\nb" and then "a\n\nb".
  RE2::GlobalReplace(&s, scriptRe(), "");
  RE2::GlobalReplace(&s, styleRe(), "");
  RE2::GlobalReplace(&s, tagRe(), "");
  RE2::GlobalReplace(&s, trailingWsRe(), "\n");
  RE2::GlobalReplace(&s, multiNlRe(), "\n\n");
  return std::string(base::TrimSpace(s));
}

Tool webfetchTool() {
  Json props = Json::object();
  props["url"] = prop("string", "URL to fetch");
  props["format"] = prop("string", "Response format (default markdown)");
  props["format"]["enum"] = Json::array({"text", "markdown", "html"});
  props["timeout"] = prop("number", "Timeout in seconds (default 30)");
  return builtin("webfetch", "HTTP GET a URL and return its body as text, markdown, or html.",
                 objectSchema(std::move(props), {"url"}), fetch);
}

Tool webSearchTool(WebSearchFunc fn) {
  Json props = Json::object();
  props["query"] = prop("string", "The search query");
  props["limit"] = prop("number", "Maximum number of results (default 5)");
  return builtin("websearch",
                 "Search the web. Returns numbered results with title, URL and snippet.",
                 objectSchema(std::move(props), {"query"}),
                 [fn = std::move(fn)](const Json& args, const ToolContext* tc) {
                   // The tool owns `fn` and overlapping calls share it, so `fn` must tolerate
                   // being run concurrently.
                   return search(fn, args, tc);
                 });
}

}  // namespace kestrix
