#include "base/line_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(LineReaderTest, Table) {
  struct Case {
    std::string input;
    size_t max_line;  // the longest raw line: the reader's buffer holds it and its line feed
    std::vector<std::string> lines;
    bool too_long;
  };
  const std::string big(100000, 'x');  // longer than the first buffer
  const Case cases[] = {
      {"", 16, {}, false},
      {"\n", 16, {""}, false},
      {"a\nb\n", 16, {"a", "b"}, false},
      {"a\r\nb", 16, {"a", "b"}, false},  // CRLF; last line without line feed
      {"a\n\nb\n\n", 16, {"a", "", "b", ""}, false},
      {"a\r\r\n", 16, {"a\r"}, false},  // only one carriage return goes
      {"x\r", 16, {"x"}, false},
      {"abcd\nxy", 4, {"abcd", "xy"}, false},  // exactly the limit
      {"abc\r\n", 4, {"abc"}, false},          // the carriage return counts
      {"ab\nabcde\nz\n", 4, {"ab"}, true},
      {"abcd\r\n", 4, {}, true},
      {"abcde", 4, {}, true},  // the last line too
      {big + "\n" + big, 1 << 20, {big, big}, false},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, c.input.size() + 1}) {
      LineReader reader(StringSource(c.input, step), c.max_line + 1);
      std::vector<std::string> got;
      while (reader.Scan()) got.emplace_back(reader.line());
      SCOPED_TRACE("input " + c.input.substr(0, 40) + " step " + std::to_string(step));
      EXPECT_EQ(got, c.lines);
      ASSERT_EQ(reader.err().has_value(), c.too_long);
      if (c.too_long) {
        EXPECT_TRUE(base::Is(*reader.err(), kLineTooLong));
        EXPECT_EQ(reader.err()->message(), "bufio.Scanner: token too long");
      }
    }
  }
}

TEST(LineReaderTest, SourceErrorStopsReading) {
  bool first = true;
  LineReader reader(
      [&](char* buf, size_t) -> base::Result<size_t> {
        if (!first) return base::Failf("read: connection reset by peer");
        first = false;
        buf[0] = 'a';
        buf[1] = '\n';
        buf[2] = 'b';
        return 3;
      },
      16);
  ASSERT_TRUE(reader.Scan());
  EXPECT_EQ(reader.line(), "a");
  EXPECT_FALSE(reader.Scan());
  ASSERT_TRUE(reader.err());
  EXPECT_EQ(reader.err()->message(), "read: connection reset by peer");
}

TEST(LineReaderTest, BufferedBytesAreTheRestOfTheInput) {
  // A reader of lines may hand the rest of its input to a reader of whole bodies.
  LineReader reader(StringSource("head\nrest of\nthe body"), 64);
  ASSERT_TRUE(reader.Scan());
  EXPECT_EQ(reader.line(), "head");
  EXPECT_EQ(reader.buffered(), "rest of\nthe body");
  reader.SkipBuffered(5);
  EXPECT_EQ(reader.buffered(), "of\nthe body");
  ASSERT_TRUE(reader.Scan());
  EXPECT_EQ(reader.line(), "of");
  reader.SkipBuffered(100);
  EXPECT_EQ(reader.buffered(), "");
  EXPECT_FALSE(reader.Scan());
  EXPECT_FALSE(reader.err());
}

TEST(LineReaderTest, StreamSourceReadsAnIstream) {
  std::istringstream in("one\ntwo\n");
  LineReader reader(StreamSource(in), 64);
  std::vector<std::string> got;
  while (reader.Scan()) got.emplace_back(reader.line());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(reader.err());
}

}  // namespace
}  // namespace base
