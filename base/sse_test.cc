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

// The options, each over the same input read whole and one byte at a time.
TEST(SseReaderTest, Options) {
  struct Case {
    std::string input;
    ReaderOptions options;
    std::vector<Event> events;
  };
  const Case cases[] = {
      // One data line, one event, at once: lines are not joined and need no blank line.
      {"event: t\ndata: {\"a\":1}\ndata: [DONE]\n\ndata: x\n: c\ndata: last",
       {.each_data_line = true},
       {{"t", "{\"a\":1}", ""}, {"t", "[DONE]", ""}, {"", "x", ""}, {"", "last", ""}}},
      {"event: lost\n\ndata\nid: 3\ndata:  y\r\n",
       {.each_data_line = true},
       {{"", "", ""}, {"", " y", "3"}}},
      {"data:{\"no\":1}\ndata\ndata: {\"yes\":1}\n\ndata:x\n\n",
       {.each_data_line = true, .data_blank_required = true},
       {{"", "{\"yes\":1}", ""}}},
      {"data:x\ndata: y\n\n", {.data_blank_required = true}, {{"", "y", ""}}},
      // Line ends of every kind, mixed; a comment between fields changes nothing; the id carries.
      {"event: token\ndata: {\"text\":\"a\"}\n\r\n"
       ": a comment\rdata: a\r\ndata: b\n\n"
       "id: 7\n\n"
       "data:  two spaces\r\r"
       "event: done\n\n"
       "data\n\n",
       {.lone_cr_ends_line = true, .named_without_data = true},
       {{"token", "{\"text\":\"a\"}", ""},
        {"", "a\nb", ""},
        {"", " two spaces", "7"},
        {"done", "", "7"},
        {"", "", "7"}}},
      // Without the options a lone carriage return stays in its line, and a named event without
      // data is dropped.
      {"data: a\rb\n\nevent: done\n\n", {}, {{"", "a\rb", ""}}},
      {"event: \n\nevent: done\r\n\r\n", {.named_without_data = true}, {{"done", "", ""}}},
  };
  for (const Case& c : cases) {
    for (size_t step : {std::string::npos, size_t{1}}) {
      Reader reader(StringSource(c.input, step), 1 << 16, c.options);
      std::vector<Event> got;
      while (reader.Scan()) got.push_back(reader.event());
      EXPECT_FALSE(reader.err()) << c.input;
      ASSERT_EQ(got.size(), c.events.size()) << c.input << " step " << step;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, c.events[i].type) << c.input;
        EXPECT_EQ(got[i].data, c.events[i].data) << c.input;
        EXPECT_EQ(got[i].id, c.events[i].id) << c.input;
      }
    }
  }
}

// A data line over the bound stops the reader with the line reader's error, in every mode.
TEST(SseReaderTest, LongLineStops) {
  for (ReaderOptions options : {ReaderOptions{}, ReaderOptions{.each_data_line = true},
                                ReaderOptions{.lone_cr_ends_line = true}}) {
    Reader reader(StringSource("data: ok\n\ndata: " + std::string(100, 'x') + "\n\n", 7), 64,
                  options);
    ASSERT_TRUE(reader.Scan());
    EXPECT_EQ(reader.event().data, "ok");
    EXPECT_FALSE(reader.Scan());
    ASSERT_TRUE(reader.err());
    EXPECT_TRUE(reader.err()->Is(kLineTooLong));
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
