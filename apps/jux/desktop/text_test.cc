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

// The tab listing's fields shrink with their number so that a whole listing stays within its
// budget, whatever one page holds: one 5 MB address, or 800 tabs with titles of 1,024
// characters (each character counted as a six-byte escape).
TEST(FieldLimitTest, AWholeListingStaysWithinItsBudget) {
  constexpr size_t kBudget = 2 << 20;
  struct Case {
    size_t records;
    size_t want;
  } cases[] = {
      {0, kMaxAddressChars},
      {1, kMaxAddressChars},
      {800, 145},
      {100000, 32},
  };
  for (const Case& c : cases) {
    size_t limit = FieldLimit(c.records, 3, kBudget, kMaxAddressChars);
    EXPECT_EQ(limit, c.want) << c.records;
    if (limit > 32) {
      EXPECT_LE(c.records * 3 * limit * 6, kBudget) << c.records;
    }
  }
  std::string address = "https://example.com/?" + std::string(5'000'000, 'a');
  std::string kept = Bounded(address, FieldLimit(1, 3, kBudget, kMaxAddressChars));
  EXPECT_EQ(base::RuneCount(kept), kMaxAddressChars);
  EXPECT_TRUE(kept.ends_with("…"));
  EXPECT_EQ(FieldLimit(5, 3, kBudget, 16), 16u);  // never above its cap
}

}  // namespace
}  // namespace ruvo::jux::text
