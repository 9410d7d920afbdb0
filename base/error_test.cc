#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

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

struct RefusalDetail {
  int code = 0;
  std::string body;
};
struct LimitDetail {
  int limit = 0;
};

TEST(ErrorTest, DetailTravelsAlongTheChainAndKeepsTheError) {
  const Error limit_reached = Error::Sentinel("limit reached", 429);
  Error plain = Wrap(limit_reached, "quota: limit reached");
  Error typed = plain.WithDetail(std::make_shared<const RefusalDetail>(RefusalDetail{7, "slow"}));

  // The copy is the same error in every other respect.
  EXPECT_EQ(typed.message(), "quota: limit reached");
  ASSERT_NE(typed.cause(), nullptr);
  EXPECT_EQ(typed.cause()->message(), "limit reached");
  EXPECT_EQ(typed.cause()->cause(), nullptr);  // no extra link in the chain
  EXPECT_EQ(typed.status(), 429);
  EXPECT_TRUE(Is(typed, limit_reached));
  EXPECT_TRUE(Is(typed, plain));
  EXPECT_TRUE(Is(plain, typed));
  EXPECT_FALSE(Is(typed, Error("quota: limit reached")));
  EXPECT_EQ(plain.Detail<RefusalDetail>(), nullptr);  // the original is unchanged

  // Found through wrappers; other types and errors without details answer nullptr.
  Error outer = Prefix("run", Prefix("turn", typed));
  const RefusalDetail* d = outer.Detail<RefusalDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 7);
  EXPECT_EQ(d->body, "slow");
  EXPECT_EQ(outer.Detail<const RefusalDetail>(), d);
  EXPECT_EQ(outer.Detail<LimitDetail>(), nullptr);
  EXPECT_EQ(Error("x").Detail<RefusalDetail>(), nullptr);
  EXPECT_EQ(outer.WithStatus(500).Detail<RefusalDetail>(), d);

  // A sentinel with a detail still matches the sentinel, and the sentinel matches the copy.
  Error typed_sentinel =
      limit_reached.WithDetail(std::make_shared<const LimitDetail>(LimitDetail{5}));
  EXPECT_TRUE(Is(Prefix("x", typed_sentinel), limit_reached));
  EXPECT_TRUE(Is(limit_reached, typed_sentinel));
  EXPECT_EQ(typed_sentinel.status(), 429);
}

TEST(ErrorTest, DetailsOfSeveralTypesAndTheNearestOfOneType) {
  Error inner = Error("inner").WithDetail(std::make_shared<const LimitDetail>(LimitDetail{1}));
  Error both = inner.WithDetail(std::make_shared<const RefusalDetail>(RefusalDetail{2, ""}));
  ASSERT_NE(both.Detail<LimitDetail>(), nullptr);
  EXPECT_EQ(both.Detail<LimitDetail>()->limit, 1);
  EXPECT_EQ(both.Detail<RefusalDetail>()->code, 2);

  // Same type on the same error: replaced. On a wrapper: the nearest wins.
  Error replaced = inner.WithDetail(std::make_shared<const LimitDetail>(LimitDetail{3}));
  EXPECT_EQ(replaced.Detail<LimitDetail>()->limit, 3);
  Error wrapped =
      Prefix("outer", inner).WithDetail(std::make_shared<const LimitDetail>(LimitDetail{4}));
  EXPECT_EQ(wrapped.Detail<LimitDetail>()->limit, 4);
  EXPECT_EQ(wrapped.cause()->Detail<LimitDetail>()->limit, 1);

  // A null detail drops this error's own detail of that type; a cause's is still found.
  EXPECT_EQ(inner.WithDetail(std::shared_ptr<const LimitDetail>()).Detail<LimitDetail>(), nullptr);
  EXPECT_EQ(wrapped.WithDetail(std::shared_ptr<const LimitDetail>()).Detail<LimitDetail>()->limit,
            1);

  // The detail outlives every other holder: the error owns a share of it.
  auto owned = std::make_shared<const RefusalDetail>(RefusalDetail{9, "kept"});
  Error holder = Error("e").WithDetail(owned);
  owned.reset();
  EXPECT_EQ(holder.Detail<RefusalDetail>()->body, "kept");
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

// One text per errno value for every caller (files, processes, sockets): Go's lower-case form,
// acronyms kept, a number for what the library does not know.
TEST(ErrnoTextTest, Table) {
  struct Case {
    int errnum;
    const char* text;
  };
  for (const Case& c :
       {Case{ENOENT, "no such file or directory"}, Case{EACCES, "permission denied"},
        Case{EEXIST, "file exists"}, Case{ENOTDIR, "not a directory"},
        Case{ENOSPC, "no space left on device"}, Case{ECONNREFUSED, "connection refused"},
        Case{ECONNRESET, "connection reset by peer"}, Case{EPIPE, "broken pipe"},
        Case{EIO, "input/output error"}, Case{EDOTDOT, "RFS specific error"},
        Case{99999, "errno 99999"}}) {
    EXPECT_EQ(ErrnoText(c.errnum), c.text) << c.errnum;
  }
}

}  // namespace
}  // namespace base
