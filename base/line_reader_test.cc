#include "base/line_reader.h"

#include <gtest/gtest.h>

#include <cstring>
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

TEST(LineReaderTest, LineLimitLeavesTheLineEndOut) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    bool too_long;
  };
  // The limit is 4 bytes of line, whatever ends it.
  const Case cases[] = {
      {"abcd\nxy", {"abcd", "xy"}, false},
      {"abcd\r\nab\r\n", {"abcd", "ab"}, false},
      {"abcd\r", {"abcd"}, false},          // the last line's carriage return goes too
      {"abc\r\r\n", {"abc\r"}, false},     // only one carriage return is a line end
      {"ab\nabcde\nz\n", {"ab"}, true},
      {"abcd\r\r\n", {}, true},
      {"abcd\rx\n", {}, true},  // the carriage return was not the line's end after all
      {"abcde", {}, true},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{3}, c.input.size() + 1}) {
      LineReader reader(StringSource(c.input, step), 4, LineReader::Limit::kLine);
      std::vector<std::string> got;
      while (reader.Scan()) got.emplace_back(reader.line());
      SCOPED_TRACE("input " + c.input + " step " + std::to_string(step));
      EXPECT_EQ(got, c.lines);
      ASSERT_EQ(reader.err().has_value(), c.too_long);
      if (c.too_long) {
        EXPECT_TRUE(base::Is(*reader.err(), kLineTooLong));
      }
    }
  }
}

TEST(LineReaderTest, AnOverlongLineFailsWithoutWaitingForMore) {
  // A peer that writes too long a line and then falls silent is refused at once.
  for (const char* head : {"abcde", "abcd\r"}) {
    int calls = 0;
    LineReader reader(
        [&](char* buf, size_t) -> Result<size_t> {
          if (calls++ > 0) return Failf("asked for more");
          std::memcpy(buf, head, 5);
          return 5;
        },
        4, LineReader::Limit::kLine);
    EXPECT_FALSE(reader.Scan());
    ASSERT_TRUE(reader.err());
    // "abcd\r" may still end with a line feed: only it waits.
    EXPECT_EQ(reader.err()->message(), head[4] == '\r' ? "asked for more" : kLineTooLong.message());
  }
}

TEST(LineReaderTest, AClearedSourceErrorGoesOnWithTheLine) {
  // A source whose error only ends one wait: the line read so far is kept for the next Scan.
  std::vector<Result<std::string>> reads = {std::string("par"), Failf("stopped"),
                                            std::string("tial\nabcdefghi\n")};
  size_t next = 0;
  LineReader reader(
      [&](char* buf, size_t) -> Result<size_t> {
        if (next == reads.size()) return 0;
        Result<std::string> r = reads[next++];
        if (!r) return Fail(r.error());
        std::memcpy(buf, r->data(), r->size());
        return r->size();
      },
      8, LineReader::Limit::kLine);
  EXPECT_FALSE(reader.Scan());
  ASSERT_TRUE(reader.err());
  EXPECT_EQ(reader.err()->message(), "stopped");
  reader.ClearError();
  ASSERT_TRUE(reader.Scan());
  EXPECT_EQ(reader.line(), "partial");
  // A line over the limit is not cleared away.
  EXPECT_FALSE(reader.Scan());
  ASSERT_TRUE(reader.err());
  EXPECT_TRUE(base::Is(*reader.err(), kLineTooLong));
  reader.ClearError();
  EXPECT_FALSE(reader.Scan());
  ASSERT_TRUE(reader.err());
  EXPECT_TRUE(base::Is(*reader.err(), kLineTooLong));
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
