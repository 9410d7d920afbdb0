/*
 * Checks how the data home is chosen, which token files are accepted and which header values pass
 * the bearer check. The choice is tested first with explicit values and then through the process
 * environment. The token tests use real files in temporary folders, because the kind and size of
 * the file decide the outcome.
 */
#include "api/datahome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/files.h"

namespace ruvo::api {
namespace {

using ::testing::HasSubstr;

// Covers the order of choice: a non-empty first value wins, an empty one counts as not set, and
// trailing slashes of the home folder are dropped.
TEST(DataHomeTest, DirFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> ruvo_home;
    std::optional<std::string_view> home;
    std::string want;
  };
  const Case cases[] = {
      {"/data/r", "/home/u", "/data/r"},
      {"~/x/../y/", "/home/u", "~/x/../y/"},  // as given: no expansion, no cleaning
      {"", "/home/u", "/home/u/.ruvo"},
      {std::nullopt, "/home/u", "/home/u/.ruvo"},
      {std::nullopt, "/home/u//", "/home/u/.ruvo"},
      {std::nullopt, "/", "/.ruvo"},
  };
  for (const Case& c : cases) {
    auto got = Dir(c.ruvo_home, c.home);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  // No HOME given: the home folder base::HomeDir finds.
  auto user = base::HomeDir();
  auto got = Dir(std::nullopt, std::nullopt);
  // A machine without a home folder is allowed for: both lookups then have to fail together.
  ASSERT_EQ(got.has_value(), user.has_value());
  if (user) {
    EXPECT_EQ(*got, *Dir(std::nullopt, *user));
  }
}

// Changes the environment of the whole process, so HOME is put back and RUVO_HOME removed at the
// end.
TEST(DataHomeTest, ProcessEnvironmentIsReadAtEveryCall) {
  base::TempDir tmp;
  ::setenv("RUVO_HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(Dir().value_or(""), tmp.path());
  ::setenv("RUVO_HOME", "", 1);
  const char* old_home = std::getenv("HOME");
  // Copied because the setenv call below may invalidate the pointer from getenv; after that,
  // old_home is only compared with null.
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", tmp.Join("user").c_str(), 1);
  // RUVO_HOME is set but empty here, so the choice falls to HOME.
  EXPECT_EQ(Dir().value_or(""), tmp.Join("user") + "/.ruvo");
  if (old_home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(TokenPath("/d"), "/d/token");
  EXPECT_EQ(SocketPath("/d"), "/d/ruvod.sock");
  ::unsetenv("RUVO_HOME");
}

TEST(DataHomeTest, TokenIsReadOnlyFromABoundedRegularFile) {
  base::TempDir dir;
  auto missing = ReadToken(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::kErrNotExist)) << missing.error().message();

  // White space at both ends is trimmed, while the blank inside "abc def" stays part of the token.
  ASSERT_TRUE(base::WriteFile(TokenPath(dir.path()), " \tabc def\r\n\n").has_value());
  EXPECT_EQ(ReadToken(dir.path()).value_or(""), " \tabc def\r\n\n");
  EXPECT_EQ(Token(dir.path()).value_or(""), "abc def");

  // A FIFO in the token's place would block a plain read for ever: refused at once.
  base::TempDir fifo_home;
  ASSERT_EQ(::mkfifo(TokenPath(fifo_home.path()).c_str(), 0600), 0);
  auto fifo = Token(fifo_home.path());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(base::Is(fifo.error(), base::kErrNotRegular)) << fifo.error().message();

  base::TempDir big_home;
  // One byte over the limit is enough to be refused.
  ASSERT_TRUE(
      base::WriteFile(TokenPath(big_home.path()), std::string(kMaxTokenFile + 1, 'a')).has_value());
  auto big = Token(big_home.path());
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), base::kErrTooLarge)) << big.error().message();
  // The error names the file, so a user can tell which one to look at.
  EXPECT_THAT(big.error().message(), HasSubstr(TokenPath(big_home.path())));
}

// The header must match byte for byte: the scheme's case, the single blank and the token's length
// all count.
TEST(DataHomeTest, BearerCheck) {
  const std::string token = "0123456789abcdef";
  struct Case {
    const char* what;
    std::string authorization;
    std::string token;
    bool want;
  };
  // The two rows with an empty token matter most: there the presented value equals the expected
  // one, and the answer must still be no.
  const Case cases[] = {
      {"right token", "Bearer " + token, token, true},
      {"missing header", "", token, false},
      {"scheme alone", "Bearer", token, false},
      {"scheme and blank alone", "Bearer ", token, false},
      {"wrong scheme", "Basic " + token, token, false},
      {"lower-case scheme", "bearer " + token, token, false},
      {"upper-case scheme", "BEARER " + token, token, false},
      {"no blank", "Bearer" + token, token, false},
      {"two blanks", "Bearer  " + token, token, false},
      {"trailing blank", "Bearer " + token + " ", token, false},
      {"leading blank", " Bearer " + token, token, false},
      {"wrong last character", "Bearer 0123456789abcdeX", token, false},
      {"wrong first character", "Bearer X123456789abcdef", token, false},
      {"token cut short", "Bearer " + token.substr(1), token, false},
      {"token with more", "Bearer " + token + "0", token, false},
      {"empty token, nothing presented", "Bearer ", "", false},
      {"empty token, missing header", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasBearer(c.authorization, c.token), c.want) << c.what;
  }
  EXPECT_EQ(BearerValue(token), "Bearer " + token);
  // What BearerValue builds, HasBearer accepts, so client and service agree on the format.
  EXPECT_TRUE(HasBearer(BearerValue(token), token));
}

}  // namespace
}  // namespace ruvo::api
