// Small helpers shared by the files of this library; not part of its public interface.
#ifndef RUVO_KESTRIX_INTERNAL_H_
#define RUVO_KESTRIX_INTERNAL_H_

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrix::internal {

// Writes one warning line, prefixed "[kestrix] ", through the process-wide logger.
void Warn(std::string_view message);

// Typed errors. base::Error carries only text, a cause and an identity, so the fields of a typed
// error (a provider's status, a part error's kind) travel in a hidden link of the cause chain:
// the error's text is `text`, its cause a link holding the payload, whose own cause is `cause`
// (so Is() along the chain still finds, for example, the deadline error).
base::Error MakeTyped(std::string_view kind, const nlohmann::ordered_json& payload,
                      std::string text, const std::optional<base::Error>& cause = std::nullopt);
// The payload of the first link of `kind` along the chain of `err`.
std::optional<nlohmann::ordered_json> FindTyped(const base::Error& err, std::string_view kind);

// Milliseconds since the Unix epoch.
int64_t UnixMillis();

}  // namespace kestrix::internal

#endif  // RUVO_KESTRIX_INTERNAL_H_
