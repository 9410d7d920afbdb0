// How values are written into our messages: quoted strings with backslash escapes (Go's "%q")
// and the plain form of booleans and lists (Go's "%v"). Pure functions, safe from any thread.
#ifndef RUVO_BASE_QUOTE_H_
#define RUVO_BASE_QUOTE_H_

#include <span>
#include <string>
#include <string_view>

namespace base {

// True for letters, marks, numbers, punctuation, symbols (Unicode 15.0 general categories L, M,
// N, P, S) and the ASCII space; false for other spaces, controls, format characters, surrogates,
// private use and unassigned code points.
bool IsPrint(char32_t r);

// `s` as a double-quoted string literal: `"` and `\` escaped by a backslash; \a \b \f \n \r \t \v
// for those controls; \xhh (lower-case hex) for other controls below U+0020, DEL and each byte
// that is not valid UTF-8; \uhhhh or \Uhhhhhhhh for other non-printable characters; printable
// characters, non-ASCII ones included, as they are. Quote("a\tb") == "\"a\\tb\"".
std::string Quote(std::string_view s);
void AppendQuote(std::string* out, std::string_view s);

// Another program's text (a window title, a class name, a page) made fit for one line of plain
// text, a listing the model reads or a terminal: invalid bytes become U+FFFD; a backslash is
// written "\\", so that an escape always stands for a character of the text; tab, line feed
// and carriage return are written "\t", "\n", "\r"; the other C0 controls and DEL "\xhh"; the
// C1 controls, the Unicode line and paragraph separators and the bidirectional embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069) "\uhhhh", so that what a line
// shows is what it holds and no text reorders the rest of its line. Everything else is kept as
// it is (the marks U+200E and U+200F that right-to-left titles carry too), so the line stays
// readable where Quote would escape it.
std::string EscapeLine(std::string_view s);
// EscapeLine of at most `max_chars` characters of `s`: a longer text is cut at a character and
// ends in "…" (which counts as one of them), then escaped. The bound is of the text, not of its
// escaped form, which may be up to six times longer.
std::string EscapeLine(std::string_view s, size_t max_chars);

// The "%v" of plain values. A string's %v is the string itself.

// "true" or "false".
std::string_view FormatBool(bool b);

// A list of strings as "[a b c]": the items joined by single blanks inside brackets, "[]" when
// empty. Items are written as they are (no quoting).
std::string FormatList(std::span<const std::string> items);
std::string FormatList(std::span<const std::string_view> items);

namespace internal {
// The quoting of "time:" and "parsing time" error texts: `"` and `\` escaped, controls and
// non-ASCII characters written byte by byte as \xhh.
std::string TimeQuote(std::string_view s);
}  // namespace internal

}  // namespace base

#endif  // RUVO_BASE_QUOTE_H_
