// Reading D-Bus property maps for the machine commands (on top of jux/bus.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jux/bus.h"

namespace ruvo::jux::machine {

// Typed looks into an a{sv} dictionary (or a variant holding one value); nullopt when the key
// is missing or of another type.
std::optional<std::string> Str(GVariant* dict, const char* key);  // s, o
std::optional<bool> Bool(GVariant* dict, const char* key);
std::optional<double> Double(GVariant* dict, const char* key);
std::optional<int64_t> Int(GVariant* dict, const char* key);     // any integer type
std::vector<std::string> Strs(GVariant* dict, const char* key);  // as, ao
bus::Variant Value(GVariant* dict, const char* key);

}  // namespace ruvo::jux::machine
