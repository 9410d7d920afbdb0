/*
 * Writes the redirect page for several tokens and checks its path, its script and its file mode,
 * and that a folder which does not exist is an error.
 */
#include "api/settingslink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"

namespace ruvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SettingsLinkTest, TheRedirectPageHoldsTheTokenForTheUserAlone) {
  base::TempDir home;
  struct Case {
    std::string token;
    std::string target;
  };
  const Case cases[] = {
      {"abc123", "http://127.0.0.1:9000/settings#token=abc123"},
      {"", "http://127.0.0.1:9000/settings"},
      // Nothing in the address can end the script it stands in.
      {"</script><b>", "http://127.0.0.1:9000/settings#token=\\u003c/script\\u003e\\u003cb\\u003e"},
  };
  EXPECT_EQ(SettingsPageURL("127.0.0.1:9000"), "http://127.0.0.1:9000/settings");
  // The rounds share one folder, so each later one replaces the page written before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto path = WriteSettingsRedirect(home.path(), SettingsPageURL("127.0.0.1:9000"), c.token);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, home.Join("settings.html"));
    auto html = base::ReadFile(*path);
    ASSERT_TRUE(html.has_value());
    EXPECT_THAT(*html, HasSubstr("location.replace(\"" + c.target + "\")"));
    EXPECT_THAT(*html, Not(HasSubstr("</script><b>")));
    auto info = base::Stat(*path);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->mode & 0777, 0600u);
  }
  // The folder "gone" was never made, and the write does not create it.
  auto missing = WriteSettingsRedirect(home.Join("gone"), "http://x/settings", "t");
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace ruvo::api
