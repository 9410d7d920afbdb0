#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kNotFound = Error::Sentinel("approval not found", 404);

TEST(ErrorTest, WrapKeepsChainAndTexts) {
  Error inner("dial tcp: connection refused");
  Error wrapped = Prefix("serve", inner);
  EXPECT_EQ(wrapped.message(), "serve: dial tcp: connection refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "dial tcp: connection refused");

  Error formatted = Wrapf(wrapped, "codex: turn {}: {}", 3, wrapped.message());
  EXPECT_EQ(formatted.message(), "codex: turn 3: serve: dial tcp: connection refused");
  EXPECT_EQ(Errorf("bad addr {}", "\"x\"").message(), "bad addr \"x\"");
}

TEST(ErrorTest, SentinelIdentityAndStatusAlongTheChain) {
  Error plain("approval not found");  // same text, different identity
  Error wrapped = Prefix("approvals", Prefix("resolve", kNotFound));
  EXPECT_TRUE(Is(wrapped, kNotFound));
  EXPECT_TRUE(Is(kNotFound, kNotFound));
  EXPECT_FALSE(Is(plain, kNotFound));
  EXPECT_EQ(wrapped.status(), 404);
  EXPECT_EQ(plain.status(), 0);

  Error with_status = Prefix("x", kNotFound).WithStatus(400);
  EXPECT_EQ(with_status.status(), 400);  // nearest status wins
  EXPECT_TRUE(Is(with_status, kNotFound));
  EXPECT_EQ(with_status.message(), "x: approval not found");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2) return Failf("odd number {}", n);
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd number 3");
  Result<void> ok{};
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace base
