/*
 * Compares one 64-byte token with near misses of equal and unequal length, then checks empty and
 * binary input.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(SameSecretTest, OnlyTheSameBytesMatch) {
  const std::string token(64, 'a');
  struct Case {
    std::string got;
    bool same;
  } cases[] = {
      {token, true},
      {std::string(63, 'a') + "b", false},  // the last byte differs
      {"b" + std::string(63, 'a'), false},  // the first byte differs
      {std::string(63, 'a'), false},        // a prefix
      {token + "a", false},                 // longer
      {"", false},
      {std::string(64, '\0'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameSecret(c.got, token), c.same) << c.got.size();
  EXPECT_TRUE(SameSecret("", ""));
  // The explicit length 3 keeps the byte after the NUL; built from the bare literals, both strings
  // would stop at "a" and the next check would find them equal.
  EXPECT_TRUE(SameSecret(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(SameSecret(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace base
