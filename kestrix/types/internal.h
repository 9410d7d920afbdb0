// Small helpers shared by the files of this library; not part of its public interface.
#ifndef RUVO_KESTRIX_TYPES_INTERNAL_H_
#define RUVO_KESTRIX_TYPES_INTERNAL_H_

#include <cstdint>
#include <string_view>

namespace kestrix::internal {

// Writes one warning line, prefixed "[kestrix] ", through the process-wide logger.
void Warn(std::string_view message);

// Milliseconds since the Unix epoch.
int64_t UnixMillis();

}  // namespace kestrix::internal

#endif  // RUVO_KESTRIX_TYPES_INTERNAL_H_
