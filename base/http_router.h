// ServeMux: a request router with Go's ServeMux pattern rules.
//
// A pattern is "[METHOD ][HOST]/[PATH]":
//   "/index.html"            that path, any method, any host
//   "GET /static/"           a pattern ending in "/" matches its whole subtree
//   "POST /approvals/{id}"   {name} matches one path segment; r.PathValue("id") returns it
//   "/files/{path...}"       {name...} matches the rest of the path (last segment only)
//   "/{$}"                   {$} matches the path up to its trailing slash and nothing below
//   "example.com/"           only requests whose host is example.com
// When several patterns match a request, the most specific one wins: the one that matches a
// strict subset of the other's requests. Two patterns that match some request in common without
// either being more specific conflict, and registering the second one fails. A pattern with a
// host beats one without. "GET" also matches "HEAD".
//
// Requests: a path that is not clean ("//", "/./", "/../") is answered with a 301 redirect to
// its clean form and never reaches a handler; "/tree" is redirected to "/tree/" when only the
// subtree pattern would match it; a path no pattern matches gets 404 "404 page not found"; a
// path that matches only with other methods gets 405 "Method Not Allowed" with an "Allow" header
// listing them (sorted).
#ifndef RUVO_BASE_HTTP_ROUTER_H_
#define RUVO_BASE_HTTP_ROUTER_H_

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"

namespace base::http {

// Routes requests to the handler of the most specific matching pattern. Registration and
// serving may happen from any threads at once.
class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers `handler` for `pattern`. Fails, registering nothing, when the pattern is malformed
  // ("parsing \"GET\": host/path missing /"), when `handler` is empty, or when it conflicts with
  // a registered pattern ("pattern \"GET /a/{x}\" conflicts with pattern \"/a/b\": ...").
  [[nodiscard]] base::Result<void> Handle(std::string_view pattern, Handler handler);

  // Routes `r` (setting its path values) and runs the chosen handler, or answers with the
  // redirect, 404 or 405 described above.
  void ServeHTTP(ResponseWriter& w, ServerRequest& r) const;

  // A Handler that routes through this mux; the mux must outlive it.
  Handler AsHandler() const {
    return [this](ResponseWriter& w, ServerRequest& r) { ServeHTTP(w, r); };
  }

 private:
  struct Entry;
  struct Match;
  Match Find(std::string_view host, std::string_view method, std::string_view path) const;
  std::vector<std::string> AllowedMethods(std::string_view host, std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<const Entry>> entries_;
};

// `p` in canonical form: rooted, without "." and ".." elements or repeated slashes, keeping a
// trailing slash ("" -> "/", "a//b/../c/" -> "/a/c/").
std::string CleanPath(std::string_view p);

}  // namespace base::http

#endif  // RUVO_BASE_HTTP_ROUTER_H_
