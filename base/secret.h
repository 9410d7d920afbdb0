// Comparing secrets (bearer tokens) without telling an attacker, through the time it takes, how
// much of a guess was right.
#ifndef RUVO_BASE_SECRET_H_
#define RUVO_BASE_SECRET_H_

#include <string_view>

namespace base {

// Whether `got` and `want` are the same bytes. For equal lengths the time taken does not depend on
// where they differ; different lengths fail at once (a token's length is no secret).
bool SameSecret(std::string_view got, std::string_view want);

}  // namespace base

#endif  // RUVO_BASE_SECRET_H_
