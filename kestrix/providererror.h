// The errors a caller most often tells apart: a provider's refusal of a request and a run that
// ran out of time; the redaction of provider error bodies; the retry classifier's types.
#ifndef RUVO_KESTRIX_PROVIDERERROR_H_
#define RUVO_KESTRIX_PROVIDERERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrix {

// Error of a model answer whose status is outside 200-299. Its text is "LLM %d" (empty body) or
// "LLM %d: %s" with the body cut to 200 bytes plus "…".
struct ProviderError {
  int Status = 0;
  std::string Body;        // after RedactProviderBody
  std::string RetryAfter;  // the answer's "Retry-After" header, possibly empty
  std::string Error() const;
  base::Error ToError() const;
};
// The ProviderError carried by `err` or one of its causes, if any.
std::optional<ProviderError> AsProviderError(const base::Error& err);

// Error of a run stopped by its time limit: "run timeout after %dms". It wraps
// base::kDeadlineExceeded, so Is(err, kDeadlineExceeded) holds.
struct RunTimeoutError {
  int64_t TimeoutMs = 0;
  std::string Error() const;
  base::Error ToError() const;
};
std::optional<RunTimeoutError> AsRunTimeoutError(const base::Error& err);

// The body to keep of a provider's error answer: empty for 401 and 403 and for a blank body;
// otherwise the trimmed body with the values of "user_id", "account_id", "org_id" and
// "organization" replaced by "«redacted»".
std::string RedactProviderBody(int status, std::string_view body);

// What the retry classifier is told about one failed attempt.
struct ErrorInfo {
  std::optional<base::Error> Err;  // the transport failure; empty for a refused answer
  int Status = 0;                  // HTTP status; 0 for a transport failure
  int Attempt = 0;                 // 0 for the first attempt
  bool Retryable = false;
};

// The classifier's verdict: only exactly "fail" stops the retries.
using Tier = std::string;

// "retry" when the failure is retryable, else "fail".
Tier defaultClassifier(const ErrorInfo& info);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_PROVIDERERROR_H_
