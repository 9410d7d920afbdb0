#include "base/unicode.h"

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <utility>

namespace base {
namespace {

TEST(ToLowerRuneTest, Table) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},
      {U'z', U'z'},
      {U'@', U'@'},
      {U'[', U'['},
      {U'\u00C4', U'\u00E4'},  // Ä
      {U'\u0130', U'i'},       // dotted capital I: the simple mapping drops the dot
      {U'\u212A', U'k'},       // Kelvin sign
      {U'\u03A3', U'\u03C3'},  // capital sigma: never the final form, no context is looked at
      {U'\u00DF', U'\u00DF'},  // ß has no simple lower or upper pair
      {U'\U00010400', U'\U00010428'},  // Deseret, outside the basic plane
      {0xD800, 0xD800},                // surrogate: not a character, unchanged
      {0x110000, 0x110000},            // beyond Unicode, unchanged
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ToLowerRune(in), want) << std::hex << static_cast<unsigned>(in);
  }
}

TEST(ToLowerTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Hello, World 42!", "hello, world 42!"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"ΣΟΦΊΑ", "σοφία"},
      {"İSTANBUL", "istanbul"},
      {"\u023A", "\u2C65"},                    // grows from two bytes to three
      {"\u212A", "k"},                         // shrinks from three bytes to one
      {"a\xFF\x42", "a\uFFFDb"},               // a stray byte
      {"\xC3", "\uFFFD"},                      // a cut-off sequence
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong "/": each byte on its own
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xC3\x84\xC3", "\u00E4\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToLower(in), want) << in;
}

}  // namespace
}  // namespace base
