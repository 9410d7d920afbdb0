// The server's request, and the helpers handlers use to read it and to answer with an error.
#include <algorithm>
#include <utility>

#include "base/http_server.h"
#include "base/http_server_internal.h"
#include "base/json.h"

namespace base::http {
namespace {

// The body of a request made by ServerRequest::New.
class StringBody : public internal::BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  // Returns 0 once everything has been handed out, which ReadBody takes as the end of the body.
  // `pos_` never passes the size, so the subtraction cannot wrap.
  base::Result<size_t> Read(std::string* out, size_t max) override {
    size_t n = std::min(max, body_.size() - pos_);
    out->append(body_, pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string body_;
  size_t pos_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// ServerRequest

ServerRequest::ServerRequest() = default;
ServerRequest::ServerRequest(ServerRequest&&) noexcept = default;
ServerRequest& ServerRequest::operator=(ServerRequest&&) noexcept = default;
ServerRequest::~ServerRequest() = default;

base::Result<ServerRequest> ServerRequest::New(std::string method, std::string_view target,
                                               std::string body, base::Context ctx) {
  ServerRequest r;
  if (auto ok = internal::RequestAccess::SetTarget(r, target); !ok) return base::Fail(ok.error());
  // Taken in a statement of its own because the call below moves `body` away, and the order in
  // which arguments are evaluated is not fixed.
  int64_t length = static_cast<int64_t>(body.size());
  internal::RequestAccess::Set(r, std::move(method), 11, Header(), length, "", std::move(ctx),
                               std::make_unique<StringBody>(std::move(body)));
  return r;
}

// Gives the first value of a repeated key. A missing key and a key with an empty value both give
// "".
std::string ServerRequest::Query(std::string_view key) const {
  const base::url::QueryValues& values = QueryValues();
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

// Parses on the first call and keeps the result until SetTarget resets it. That first call writes
// to the request although the method is const, so threads sharing a request must not race on it.
const base::url::QueryValues& ServerRequest::QueryValues() const {
  if (!query_) query_ = base::url::ParseQuery(raw_query_);
  return *query_;
}

std::string ServerRequest::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

// Overwriting in place keeps one entry per name, so the first match in PathValue is the only one.
// Names are compared exactly, case included.
void ServerRequest::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

// Returns the number of bytes appended to `out`, and 0 at the end, without a body or for a `max`
// of 0. A negative limit means none. Once the limit has been passed, each later read fails without
// touching the body source.
base::Result<size_t> ServerRequest::ReadSome(std::string* out, size_t max) {
  if (body_too_large_) return base::Fail(kRequestBodyTooLarge);
  if (!body_ || max == 0) return size_t{0};
  size_t want = std::min(max, internal::kReadChunk);
  if (body_limit_ >= 0) {
    // One byte past the limit at most, so that a body of exactly the limit passes.
    int64_t left = body_limit_ - body_read_ + 1;
    // A limit set after reading began can already be passed: limit 4 with 10 bytes read gives -5,
    // which would become a huge size_t in the cast below.
    if (left <= 0) left = 1;
    want = std::min(want, static_cast<size_t>(left));
  }
  const size_t before = out->size();
  base::Result<size_t> n = body_->Read(out, want);
  if (!n) return base::Fail(n.error());
  const size_t got = out->size() - before;
  body_read_ += static_cast<int64_t>(got);
  // With limit 10 and 8 bytes read, up to 3 are asked for: 2 more reach 10 and pass, 3 make 11 and
  // fail. The bytes stay in `out` even then, which ReadFirstJSONValue relies on.
  if (body_limit_ >= 0 && body_read_ > body_limit_) {
    body_too_large_ = true;
    if (on_body_too_large_) on_body_too_large_();
    return base::Fail(kRequestBodyTooLarge);
  }
  return got;
}

// Reads on from wherever ReadSome stopped, since both share `body_read_` and the limit covers
// their sum. On failure the part read so far is dropped.
base::Result<std::string> ServerRequest::ReadBody() {
  std::string out;
  if (body_too_large_) return base::Fail(kRequestBodyTooLarge);
  if (!body_) return out;
  for (;;) {
    size_t want = internal::kReadChunk;
    if (body_limit_ >= 0) {
      // Ask for one byte past the limit, so that a body of exactly the limit passes.
      int64_t left = body_limit_ - body_read_ + 1;
      if (left <= 0) left = 1;
      want = std::min(want, static_cast<size_t>(left));
    }
    size_t before = out.size();
    base::Result<size_t> n = body_->Read(&out, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    body_read_ += static_cast<int64_t>(out.size() - before);
    if (body_limit_ >= 0 && body_read_ > body_limit_) {
      body_too_large_ = true;
      if (on_body_too_large_) on_body_too_large_();
      return base::Fail(kRequestBodyTooLarge);
    }
  }
  return out;
}

namespace internal {

base::Result<void> RequestAccess::SetTarget(ServerRequest& r, std::string_view target) {
  std::string_view rest = target;
  std::string host;
  if (rest.empty()) return base::Failf("malformed request target {}", base::Quote(target));
  if (rest.front() != '/') {
    size_t scheme_end = rest.find("://");
    std::string_view scheme =
        scheme_end == std::string_view::npos ? "" : rest.substr(0, scheme_end);
    // Without "://" the scheme is empty and fails here, so `scheme_end + 3` is never computed from
    // npos.
    if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) {
      return base::Failf("malformed request target {}", base::Quote(target));
    }
    rest.remove_prefix(scheme_end + 3);
    size_t host_end = rest.find_first_of("/?");
    host = std::string(rest.substr(0, host_end));
    rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  if (raw_path.empty()) raw_path = "/";
  if (raw_path.front() != '/') {
    return base::Failf("malformed request target {}", base::Quote(target));
  }
  // Unescaped only after the split at '?', so that a "%3F" inside the path is not taken for the
  // start of the query.
  base::Result<std::string> path = base::url::PathUnescape(raw_path);
  if (!path) return base::Fail(base::Prefix("malformed request target", path.error()));
  r.target_ = std::string(target);
  r.raw_path_ = std::string(raw_path);
  r.raw_query_ = std::string(raw_query);
  r.path_ = std::move(*path);
  if (!host.empty()) r.host_ = std::move(host);
  r.query_.reset();
  return {};
}

void RequestAccess::Set(ServerRequest& r, std::string method, int version, Header header,
                        int64_t content_length, std::string remote_addr, base::Context ctx,
                        std::unique_ptr<BodySource> body) {
  r.method_ = std::move(method);
  r.version_ = version;
  r.header_ = std::move(header);
  // A host from the target wins over the Host field, which requires SetTarget to run before Set.
  // The header must already be moved in for this lookup.
  if (r.host_.empty()) r.host_ = r.header_.Get("Host");
  r.content_length_ = content_length;
  r.remote_addr_ = std::move(remote_addr);
  r.ctx_ = std::move(ctx);
  r.body_ = std::move(body);
}

bool RequestAccess::BodyTooLarge(const ServerRequest& r) { return r.body_too_large_; }

// Bytes read earlier count towards the new limit, as `body_read_` is not reset. The callback runs
// at most once, because the too-large flag it follows blocks further reads.
void RequestAccess::SetLimit(ServerRequest& r, int64_t limit, std::function<void()> on_exceeded) {
  r.body_limit_ = limit;
  r.on_body_too_large_ = std::move(on_exceeded);
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Helpers

void WriteError(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.header();
  // A length the handler set for its own body would not fit this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, ServerRequest&) { WriteError(w, "404 page not found", 404); }

// A negative `n` becomes 0, which admits only an empty body, because a negative limit would switch
// the check off. The callback holds `w` by reference and ReadSome can call it too, so `w` must
// outlive reads from `r`.
void MaxBytesReader(ResponseWriter& w, ServerRequest& r, int64_t n) {
  // The writer is only touched from ReadBody, which runs inside the handler.
  internal::RequestAccess::SetLimit(r, n < 0 ? 0 : n,
                                    [&w] { w.header().Set("Connection", "close"); });
}

base::Result<std::string> ReadFirstJSONValue(ResponseWriter& w, ServerRequest& r, int64_t max) {
  MaxBytesReader(w, r, max);
  base::json::FirstValueScanner scan;
  std::string body;
  for (;;) {
    const size_t before = body.size();
    base::Result<size_t> n = r.ReadSome(&body, 64 * 1024);
    // Fed before `n` is checked, because a read that fails on the limit has still appended its
    // bytes. With max 2 and the body "{}x", all 3 bytes arrive and the read fails, yet the value
    // ends at 2 and "{}" is returned.
    const size_t end = scan.Feed(std::string_view(body).substr(before));
    if (end != std::string_view::npos && before + end <= static_cast<size_t>(max)) {
      // `end` counts from the start of the piece just fed, so `before` is added to get the place
      // in `body`. Whatever follows the value is cut off.
      body.resize(before + end);
      return body;
    }
    if (!n) return base::Fail(n.error());
    // A body that ends before a value is complete, or is empty, is returned as read and not as an
    // error, so the caller has to handle such text.
    if (*n == 0) return body;
  }
}

}  // namespace base::http
