/*
 * Checks the error helpers on fixed inputs: how a provider's body is redacted, how error texts
 * read, and what the default classifier answers. The text cases also turn typed errors into
 * base::Error and back, so they cover both the wording and the recovery of the fields.
 */
#include "kestrix/providererror.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace kestrix {
namespace {

TEST(ProviderErrorTest, Redaction) {
  EXPECT_EQ(RedactProviderBody(401, "{\"error\":\"bad key sk-123\"}"), "");
  EXPECT_EQ(RedactProviderBody(500, "  \n "), "");
  EXPECT_EQ(RedactProviderBody(429, R"({"error":{"message":"slow down","organization":"org-9"}})"),
            R"({"error":{"message":"slow down","organization":"«redacted»"}})");
  // The number 12345 comes back as a quoted string, while the space before the colon and the other
  // member stay as they were.
  EXPECT_EQ(RedactProviderBody(400, R"({"user_id" : 12345, "x": 1})"),
            R"({"user_id" : "«redacted»", "x": 1})");
  // The escaped quote inside a\"b must not end the value early, or b would leak into the output.
  EXPECT_EQ(RedactProviderBody(400, R"({"org_id":"a\"b","k":2})"),
            R"({"org_id":"«redacted»","k":2})");
  EXPECT_EQ(RedactProviderBody(400, R"({"account_id":{"n":1},"k":2})"),
            R"({"account_id":"«redacted»"},"k":2})");
}

TEST(ProviderErrorTest, Texts) {
  EXPECT_EQ((ProviderError{401, "", ""}).Error(), "LLM 401");
  EXPECT_EQ((ProviderError{500, std::string(200, 'a'), ""}).Error(),
            "LLM 500: " + std::string(200, 'a'));
  // 200 characters pass uncut; 500 are cut to 200 plus an ellipsis.
  EXPECT_EQ((ProviderError{500, std::string(500, 'a'), ""}).Error(),
            "LLM 500: " + std::string(200, 'a') + "…");
  base::Error err = ProviderError{429, "busy", "2"}.ToError();
  EXPECT_EQ(err.message(), "LLM 429: busy");
  // The typed error must survive being wrapped with a prefix.
  auto back = AsProviderError(base::Prefix("agent", err));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, 429);
  EXPECT_EQ(back->RetryAfter, "2");

  base::Error timeout = RunTimeoutError{30000}.ToError();
  EXPECT_EQ(timeout.message(), "run timeout after 30000ms");
  EXPECT_TRUE(timeout.Is(base::kDeadlineExceeded));
  EXPECT_EQ(AsRunTimeoutError(timeout)->TimeoutMs, 30000);
  EXPECT_FALSE(AsRunTimeoutError(err));
}

TEST(ProviderErrorTest, DefaultClassifier) {
  EXPECT_EQ(defaultClassifier({std::nullopt, 503, 0, true}), "retry");
  EXPECT_EQ(defaultClassifier({std::nullopt, 400, 0, false}), "fail");
}

}  // namespace
}  // namespace kestrix
