/*
 * Checks length, alphabet and distinctness of the ids, with zero bytes as the edge case.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(RandomHexTest, LowerHexOfTheAskedLengthAndNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = RandomHex(8);
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // insert gives false in `second` when the id is already in the set.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_EQ(RandomHex(32).size(), 64u);
  EXPECT_EQ(RandomHex(0), "");
}

}  // namespace
}  // namespace base
