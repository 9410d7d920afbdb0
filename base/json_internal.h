// What the parts of the JSON codec share; not for use outside base/json*.cc.
#ifndef RUVO_BASE_JSON_INTERNAL_H_
#define RUVO_BASE_JSON_INTERNAL_H_

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"

namespace base::json::internal {

// The bytes of the valid UTF-8 sequence at p (p[0] >= 0x80), or 0 when p[0] starts none. Valid
// means Go's rules (base::DecodeRune): shortest form only, no surrogates, at most U+10FFFF.
inline int Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  return static_cast<int>(ValidMultiByteSize(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p))));
}

// Go's encoding of a float64 as text (see json_writer.cc).
std::string GoFloat(double v);

// The member of `members` named `key`: the exact name first, else the last name equal to it
// without regard to case (Go's rule for decoding into a struct field).
const nlohmann::ordered_json::object_t::value_type* FindMember(
    const nlohmann::ordered_json::object_t& members, std::string_view key);

}  // namespace base::json::internal

#endif  // RUVO_BASE_JSON_INTERNAL_H_
