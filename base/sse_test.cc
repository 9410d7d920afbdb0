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
