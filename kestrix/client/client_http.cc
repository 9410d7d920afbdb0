// The HTTP exchange with a model API: the key of a run, request finishing, retries with
// back-off, and the default transport.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "kestrix/client.h"
#include "kestrix/client/client_internal.h"
#include "kestrix/types/internal.h"

namespace kestrix {
namespace {

constexpr std::string_view kOpenAIHost = "api.openai.com";
constexpr std::string_view kAnthropicHost = "api.anthropic.com";
constexpr std::string_view kGatewayDomain = "openrouter.ai";

// The response of the default transport.
class StreamResponse : public HTTPResponse {
 public:
  explicit StreamResponse(base::http::ResponseStream s) : s_(std::move(s)) {}
  int Status() const override { return s_.status_code(); }
  std::string Header(std::string_view name) const override { return s_.headers().Get(name); }
  base::Result<size_t> Read(char* buf, size_t n) override { return s_.Read(buf, n); }
  base::Result<void> ReadAll(std::string* out, size_t maxBytes) override {
    return s_.ReadAll(out, maxBytes);
  }
  void Close() override { s_.Close(); }

 private:
  base::http::ResponseStream s_;
};

class HTTPTransport : public RoundTripper {
 public:
  explicit HTTPTransport(const base::http::Client* client) : client_(client) {}
  base::Result<std::unique_ptr<HTTPResponse>> RoundTrip(const base::Context& ctx,
                                                        const base::http::Request& req) override {
    const base::http::Client& c = client_ != nullptr ? *client_ : base::http::DefaultClient();
    auto s = c.Open(ctx, req);
    if (!s) return base::Fail(s.error());
    return std::unique_ptr<HTTPResponse>(new StreamResponse(std::move(*s)));
  }

 private:
  const base::http::Client* client_;
};

// The URL without user information, query and fragment, for messages.
std::string RedactedURL(std::string_view url) {
  const base::url::Pieces p = base::url::Split(url);
  if (!p.has_authority || p.scheme.empty()) {
    std::string_view s = url.substr(0, url.find_first_of("?#"));
    size_t at = s.rfind('@');
    return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
  }
  return std::string(p.scheme) + "://" + std::string(p.host_port) + std::string(p.path);
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

std::shared_ptr<RoundTripper> NewHTTPTransport(const base::http::Client* client) {
  return std::make_shared<HTTPTransport>(client);
}

// The lower-cased host name of a URL without port, or "".
std::string hostOf(std::string_view url) {
  const base::url::Pieces p = base::url::Split(url);
  if (!p.has_authority || p.scheme.empty()) return "";
  return base::ToLowerASCII(base::url::Hostname(p.host_port));
}

std::string keyEnvForBaseURL(std::string_view baseURL) {
  if (base::ToLowerASCII(base::url::Split(baseURL).scheme) != "https") return "";
  std::string host = hostOf(baseURL);
  if (host.empty()) return "";
  if (host == kOpenAIHost) return "OPENAI_API_KEY";
  if (host == kAnthropicHost) return "ANTHROPIC_API_KEY";
  const size_t n = kGatewayDomain.size();
  if (host == kGatewayDomain ||
      (host.size() > n && host.ends_with(kGatewayDomain) && host[host.size() - n - 1] == '.')) {
    return "OPENROUTER_API_KEY";
  }
  return "";
}

base::Result<std::string> ClientImpl::resolveKey() const {
  if (!opts_.APIKey.empty()) return opts_.APIKey;
  std::string env = opts_.APIKeyEnv.empty() ? keyEnvForBaseURL(opts_.BaseURL) : opts_.APIKeyEnv;
  if (env.empty()) {
    // The base URL may carry credentials (user information, a key in the query): they stay out
    // of the message.
    return base::Failf(
        "no API key: set APIKey or APIKeyEnv (provider env vars are only used for https://{}, "
        "https://{} and https://{}, never for {})",
        kOpenAIHost, kAnthropicHost, kGatewayDomain, base::Quote(RedactedURL(opts_.BaseURL)));
  }
  const char* value = std::getenv(env.c_str());
  if (value == nullptr || *value == '\0') return base::Failf("no API key: set APIKey or {}", env);
  return std::string(value);
}

void ClientImpl::finalizeBody(Json& body) const {
  if (opts_.PromptCache) applyPromptCache(body, opts_.Style, *opts_.PromptCache);
  if (opts_.RequestParams.is_object()) {
    for (const auto& [key, value] : opts_.RequestParams.items()) {
      if (key == "messages" || key == "tools" || key == "stream") {
        internal::Warn("requestParams key " + base::Quote(key) +
                       " is not allowed — ignored (use BodyTransform)");
        continue;
      }
      body[key] = value;
    }
  }
  if (opts_.BodyTransform) {
    if (auto replaced = opts_.BodyTransform(body)) body = std::move(*replaced);
  }
}

std::optional<base::Duration> retryAfterSeconds(std::string_view header) {
  std::string_view s = base::TrimSpace(header);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 2147483647) return std::nullopt;
  }
  return std::chrono::seconds(v);
}

base::Duration ClientImpl::backoff(int attempt, std::string_view retryAfter) const {
  if (auto d = retryAfterSeconds(retryAfter)) return *d;
  int64_t base = opts_.RetryBaseMs > 0 ? opts_.RetryBaseMs : 500;
  int64_t jitter = static_cast<int64_t>(Rng()() % 100);
  // The wait doubles with every attempt without an upper bound; only keep it inside the range
  // a duration can hold.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000 / 2;
  int64_t ms = base;
  for (int i = 0; i < attempt && ms < kMaxMs; ++i) ms *= 2;
  ms = std::min(ms, kMaxMs) + jitter;
  return std::chrono::milliseconds(ms);
}

base::Result<std::unique_ptr<HTTPResponse>> ClientImpl::llmFetch(const base::Context& ctx,
                                                                 const std::string& url,
                                                                 const base::http::Headers& headers,
                                                                 const std::string& body) const {
  int retries = opts_.Retries == -1 ? 0 : (opts_.Retries < 1 ? 2 : opts_.Retries);
  auto classify = [&](const ErrorInfo& info) {
    return opts_.OnError ? opts_.OnError(info) : defaultClassifier(info);
  };
  for (int attempt = 0;; ++attempt) {
    bool last = attempt >= retries;
    base::http::Request req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    for (const auto& [name, value] : headers) req.headers.Set(name, value);
    for (const auto& [name, value] : opts_.Headers) req.headers.Set(name, value);
    auto resp = http_->RoundTrip(ctx, req);
    if (!resp) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      ErrorInfo info{resp.error(), 0, attempt, true};
      if (classify(info) == "fail" || last) return base::Fail(resp.error());
      if (auto err = sleep_(ctx, backoff(attempt, ""))) return base::Fail(*err);
      continue;
    }
    int status = (*resp)->Status();
    if (status < 300) return resp;
    bool retryable = status == 429 || status == 500 || status == 502 || status == 503 ||
                     status == 504 || status == 529 ||
                     std::find(opts_.RetryableStatuses.begin(), opts_.RetryableStatuses.end(),
                               status) != opts_.RetryableStatuses.end();
    ErrorInfo info{std::nullopt, status, attempt, retryable};
    if (classify(info) == "fail" || last) return resp;
    std::string retryAfter = (*resp)->Header("Retry-After");
    (*resp)->Close();
    resp->reset();
    if (auto err = sleep_(ctx, backoff(attempt, retryAfter))) return base::Fail(*err);
  }
}

base::Result<std::string> ClientImpl::postJSON(const base::Context& ctx, const std::string& url,
                                               const base::http::Headers& headers,
                                               const std::string& body) const {
  auto resp = llmFetch(ctx, url, headers, body);
  if (!resp) return base::Fail(resp.error());
  std::string bytes;
  auto read = (*resp)->ReadAll(&bytes, kMaxWholeBody);
  int status = (*resp)->Status();
  std::string retryAfter = (*resp)->Header("Retry-After");
  (*resp)->Close();
  if (!read && read.error().Is(base::http::kBodyTooLarge)) {
    if (status < 200 || status > 299) {
      // A refusal is still reported as the provider's, from the capped body.
      return base::Fail(
          ProviderError{status, RedactProviderBody(status, bytes), retryAfter}.ToError());
    }
    return base::Fail(base::Wrapf(read.error(), "kestrix: model response body over {} bytes: {}",
                                  kMaxWholeBody, read.error().message()));
  }
  // A run that ended while the body was read fails with its context's error; any other read
  // failure leaves the bytes read so far, and the decoder then reports them.
  if (!read && ctx.Done()) return base::Fail(*ctx.Err());
  if (status < 200 || status > 299) {
    return base::Fail(
        ProviderError{status, RedactProviderBody(status, bytes), retryAfter}.ToError());
  }
  return bytes;
}

}  // namespace kestrix
