// Unicode case mapping for matching and keys: simple (one character to one character) lower
// casing, the same for every locale.
//
// Every function here is pure (no shared state) and safe to call from any thread.
#ifndef RUVO_BASE_UNICODE_H_
#define RUVO_BASE_UNICODE_H_

#include <string>
#include <string_view>

namespace base {

// The simple lower-case mapping of `r` ('A' -> 'a', U+00C4 -> U+00E4, U+0130 -> 'i'); `r` itself
// when it has none, and for values that are not characters (surrogates, above U+10FFFF).
char32_t ToLowerRune(char32_t r);

// `s` with every character mapped by ToLowerRune, one by one; bytes that are not valid UTF-8
// become U+FFFD each. The result may be longer or shorter than `s` in bytes.
std::string ToLower(std::string_view s);

}  // namespace base

#endif  // RUVO_BASE_UNICODE_H_
