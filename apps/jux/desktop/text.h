// Other programs' text (window titles, class names, desktop entries) made safe for jux's
// listings: valid UTF-8, bounded in length, and, for the plain-text lines, with every control
// character written out, so that no title can start a line of its own or drive the terminal
// that shows it. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ruvo::jux::text {

// The most characters of one title or class name a listing carries.
inline constexpr size_t kMaxNameChars = 1024;

// `s` as valid UTF-8 (each invalid byte becomes U+FFFD) of at most `max_chars` characters: a
// longer text is cut at a character and ends in "…" (which counts as one of them).
std::string Bounded(std::string_view s, size_t max_chars = kMaxNameChars);

}  // namespace ruvo::jux::text
