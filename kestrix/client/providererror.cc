/*
 * Carries provider failures and run timeouts as typed details inside a general error, so callers
 * can get the status or timeout back without parsing text. ToError copies the object into the
 * detail; the As functions return nothing when the detail is of another type.
 */
#include "kestrix/providererror.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>

#include "base/context.h"
#include "base/text.h"

namespace kestrix {
namespace {

// Group 1 keeps the key and colon; the value may be a quoted string or a bare token. So "user_id":
// 42 becomes "user_id": "«redacted»". Compiled once, on first use.
const RE2& RedactRe() {
  static const RE2 re(
      R"re(("(?:user_id|account_id|org_id|organization)"\s*:\s*)("(?:[^"\\]|\\.)*"|[^,}\s]+))re");
  return re;
}

}  // namespace

std::string ProviderError::Error() const {
  if (Body.empty()) return fmt::format("LLM {}", Status);
  if (Body.size() > 200) return fmt::format("LLM {}: {}…", Status, Body.substr(0, 200));
  return fmt::format("LLM {}: {}", Status, Body);
}

base::Error ProviderError::ToError() const {
  return base::Error(Error()).WithDetail(std::make_shared<const ProviderError>(*this));
}

std::optional<ProviderError> AsProviderError(const base::Error& err) {
  if (const auto* detail = err.Detail<ProviderError>()) return *detail;
  return std::nullopt;
}

std::string RunTimeoutError::Error() const {
  return fmt::format("run timeout after {}ms", TimeoutMs);
}

base::Error RunTimeoutError::ToError() const {
  // Built on the shared deadline error, so the timeout keeps it as its cause.
  return base::Wrap(base::kDeadlineExceeded, Error())
      .WithDetail(std::make_shared<const RunTimeoutError>(*this));
}

std::optional<RunTimeoutError> AsRunTimeoutError(const base::Error& err) {
  if (const auto* detail = err.Detail<RunTimeoutError>()) return *detail;
  return std::nullopt;
}

std::string RedactProviderBody(int status, std::string_view body) {
  // Authentication failures drop the body entirely.
  if (status == 401 || status == 403) return "";
  std::string out(base::TrimSpace(body));
  if (out.empty()) return "";
  RE2::GlobalReplace(&out, RedactRe(), R"(\1"«redacted»")");
  return out;
}

Tier defaultClassifier(const ErrorInfo& info) { return info.Retryable ? "retry" : "fail"; }

}  // namespace kestrix
