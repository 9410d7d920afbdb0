/*
 * Converts the two error structs to base::Error and back, and cleans provider bodies before they
 * are kept. ToError stores the fields as JSON under a type tag, and the matching As function finds
 * that tag and rebuilds the struct, so tag and key names must stay the same on both sides.
 */
#include "kestrix/providererror.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/context.h"
#include "base/text.h"
#include "kestrix/internal.h"

namespace kestrix {
namespace {

using Json = nlohmann::ordered_json;

const RE2& RedactRe() {
  // Group 1 is the key with its colon, group 2 the value: a quoted string, escaped quotes
  // included, or a bare value that ends at a comma, closing brace or white space.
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
  return internal::MakeTyped(
      "provider", Json{{"status", Status}, {"body", Body}, {"retryAfter", RetryAfter}}, Error());
}

std::optional<ProviderError> AsProviderError(const base::Error& err) {
  auto payload = internal::FindTyped(err, "provider");
  if (!payload) return std::nullopt;
  return ProviderError{payload->value("status", 0), payload->value("body", ""),
                       payload->value("retryAfter", "")};
}

std::string RunTimeoutError::Error() const {
  return fmt::format("run timeout after {}ms", TimeoutMs);
}

base::Error RunTimeoutError::ToError() const {
  return internal::MakeTyped("timeout", Json{{"timeoutMs", TimeoutMs}}, Error(),
                             base::kDeadlineExceeded);
}

std::optional<RunTimeoutError> AsRunTimeoutError(const base::Error& err) {
  auto payload = internal::FindTyped(err, "timeout");
  if (!payload) return std::nullopt;
  // The default's type picks the type that is read; a plain 0 would read the limit as int and cut
  // large values.
  return RunTimeoutError{payload->value("timeoutMs", int64_t{0})};
}

std::string RedactProviderBody(int status, std::string_view body) {
  if (status == 401 || status == 403) return "";
  std::string out(base::TrimSpace(body));
  if (out.empty()) return "";
  // Keeps the key and always writes a quoted string, so {"user_id": 42} becomes {"user_id":
  // "«redacted»"}.
  RE2::GlobalReplace(&out, RedactRe(), R"(\1"«redacted»")");
  return out;
}

Tier defaultClassifier(const ErrorInfo& info) { return info.Retryable ? "retry" : "fail"; }

}  // namespace kestrix
