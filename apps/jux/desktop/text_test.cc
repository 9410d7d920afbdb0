#include "jux/desktop/text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace ruvo::jux::text {
namespace {

TEST(BoundedTest, ValidAndCutAtACharacter) {
  EXPECT_EQ(Bounded("short"), "short");
  EXPECT_EQ(Bounded("a\xff"
                    "b"),
            "a\uFFFDb");
  std::string exact;
  for (size_t i = 0; i < kMaxNameChars; ++i) exact += "é";
  EXPECT_EQ(Bounded(exact), exact);
  std::string longer = exact + "x";
  std::string want;
  for (size_t i = 0; i + 1 < kMaxNameChars; ++i) want += "é";
  EXPECT_EQ(Bounded(longer), want + "…");
  EXPECT_EQ(base::RuneCount(Bounded(longer)), kMaxNameChars);
  EXPECT_EQ(Bounded("abcdef", 4), "abc…");
  EXPECT_EQ(Bounded("日本語テキスト", 3), "日本…");
  // Control characters are kept: the JSON listing escapes them itself.
  EXPECT_EQ(Bounded("a\nb"), "a\nb");
}

}  // namespace
}  // namespace ruvo::jux::text
