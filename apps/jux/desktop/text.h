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

// The most characters of a page's address a listing carries.
inline constexpr size_t kMaxAddressChars = 4096;

// The most characters each of `fields` text fields of `records` records may keep for the whole
// listing to stay within `budget` bytes, every character counted as a six-byte \u escape: at
// most `cap`, and never below 32 (a listing of very many records is bounded by their count).
size_t FieldLimit(size_t records, size_t fields, size_t budget, size_t cap);

// `s` as valid UTF-8 (each invalid byte becomes U+FFFD) of at most `max_chars` characters: a
// longer text is cut at a character and ends in "…" (which counts as one of them).
std::string Bounded(std::string_view s, size_t max_chars = kMaxNameChars);

}  // namespace ruvo::jux::text
