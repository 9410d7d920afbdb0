// The version text, fixed when the program is built ("dev" unless the build sets RUVO_VERSION).
#ifndef RUVO_VERSION_VERSION_H_
#define RUVO_VERSION_VERSION_H_

#include <string_view>

namespace ruvo::version {

extern const std::string_view Version;

}  // namespace ruvo::version

#endif  // RUVO_VERSION_VERSION_H_
