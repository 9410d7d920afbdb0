/*
 * Turns the RUVO_VERSION_TEXT macro, a string literal, into the Version constant.
 */
#include "version/version.h"

#ifndef RUVO_VERSION_TEXT
#define RUVO_VERSION_TEXT "dev"
#endif

namespace ruvo::version {

const std::string_view Version = RUVO_VERSION_TEXT;

}  // namespace ruvo::version
