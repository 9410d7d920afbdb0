/*
 * Pins StatusText to exact phrases for a table of codes, and to the empty text for codes that have
 * none.
 */
#include "base/http_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::http {
namespace {

TEST(StatusTextTest, Table) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(204), "No Content");
  EXPECT_EQ(StatusText(400), "Bad Request");
  EXPECT_EQ(StatusText(401), "Unauthorized");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(501), "Not Implemented");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  // 299 lies within the 2xx range and 0 outside every range; neither may borrow the phrase of a
  // neighbouring code.
  EXPECT_EQ(StatusText(299), "");
  EXPECT_EQ(StatusText(0), "");
}

}  // namespace
}  // namespace base::http
