#include "base/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_recorder.h"

namespace base::sse {
namespace {

using http::Recorder;

// A ByteSource over `data` that hands out at most `step` bytes per read.
ByteSource Chunks(std::string data, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), step, pos](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, step, data.size() - *pos});
    std::copy_n(data.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

TEST(SseLineReaderTest, Table) {
  struct Case {
    std::string input;
    size_t max_line;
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
      LineReader reader(Chunks(c.input, step), c.max_line);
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

TEST(SseLineReaderTest, SourceErrorStopsReading) {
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

TEST(SseReaderTest, Table) {
  struct Case {
    std::string input;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"event: token\ndata: {\"text\":\"hi\"}\n\n", {{"token", "{\"text\":\"hi\"}", ""}}},
      {"event: a\r\ndata: 1\r\n\r\nevent: b\r\ndata: 2\r\n\r\n", {{"a", "1", ""}, {"b", "2", ""}}},
      {"data: line one\ndata: line two\n\n", {{"", "line one\nline two", ""}}},
      {": keep-alive\ndata: x\n: more\n\n", {{"", "x", ""}}},
      {"data:x\n\n", {{"", "x", ""}}},                  // the blank after the colon is optional
      {"data:  two\n\n", {{"", " two", ""}}},           // only one blank is dropped
      {"data\n\n", {{"", "", ""}}},                     // a field name alone has an empty value
      {"event: lost\n\ndata: y\n\n", {{"", "y", ""}}},  // no data: nothing, and the type resets
      {"data: [DONE]\n\n", {{"", "[DONE]", ""}}},
      {"id: 7\ndata: a\n\ndata: b\n\n", {{"", "a", "7"}, {"", "b", "7"}}},
      {"retry: 10\nfoo: bar\ndata: a\n\n", {{"", "a", ""}}},
      {"\xEF\xBB\xBF"
       "data: bom\n\n",
       {{"", "bom", ""}}},
      {"data: cut off\n", {}},  // an event needs its blank line
      {"\n\n\n", {}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    Reader reader(StreamSource(in), 1 << 16);
    std::vector<Event> got;
    while (reader.Scan()) got.push_back(reader.event());
    EXPECT_FALSE(reader.err()) << c.input;
    ASSERT_EQ(got.size(), c.events.size()) << c.input;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.events[i].type) << c.input;
      EXPECT_EQ(got[i].data, c.events[i].data) << c.input;
      EXPECT_EQ(got[i].id, c.events[i].id) << c.input;
    }
  }
}

TEST(SseWriterTest, FramesHeadersAndClose) {
  Recorder w;
  Writer events(w);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-cache");
  EXPECT_TRUE(w.body.empty());

  EXPECT_TRUE(events.Send("context", R"({"type":"context"})"));
  EXPECT_TRUE(events.Send("", "[DONE]"));
  EXPECT_TRUE(events.Send("x", "a\nb"));
  EXPECT_EQ(w.body,
            "event: context\ndata: {\"type\":\"context\"}\n\n"
            "data: [DONE]\n\n"
            "event: x\ndata: a\ndata: b\n\n");
  EXPECT_EQ(w.flushes, 3);

  Writer copy = events;  // copies share the stream
  copy.Close();
  EXPECT_FALSE(events.Send("late", "{}"));
  EXPECT_EQ(w.flushes, 3);
}

TEST(SseWriterTest, ConcurrentSendsKeepFramesWhole) {
  Recorder w;
  Writer events(w);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([events, t]() mutable {
      for (int i = 0; i < kEach; ++i) {
        events.Send("t" + std::to_string(t), "{\"i\":" + std::to_string(i) + "}");
      }
    });
  }
  for (auto& th : threads) th.join();
  events.Close();

  std::istringstream in(w.body);
  Reader reader(StreamSource(in), 1 << 16);
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (reader.Scan()) {
    int t = std::stoi(reader.event().type.substr(1));
    // Each thread's events arrive whole and in its own order.
    EXPECT_EQ(reader.event().data, "{\"i\":" + std::to_string(next[t]++) + "}");
    ++total;
  }
  EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace
}  // namespace base::sse
