#include "kestrix/interrupted.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

Json Call(const std::string& id) {
  return Json{
      {"id", id}, {"type", "function"}, {"function", Json{{"name", "t"}, {"arguments", "{}"}}}};
}

TEST(InterruptedTest, SealsOpenAIShape) {
  Messages in = {Json{{"role", "user"}, {"content", "go"}},
                 Json{{"role", "assistant"},
                      {"content", ""},
                      {"tool_calls", Json::array({Call("a"), Call("b"), Call("c")})}},
                 Json{{"role", "tool"}, {"tool_call_id", "b"}, {"content", "ok"}}};
  // Only b was answered, so a and c each get a message at the end, in call order: 3 + 2 = 5.
  Messages out = sealInterrupted(in);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3], (Json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", kInterruptedText}}));
  EXPECT_EQ(out[4]["tool_call_id"], "c");

  // An empty call list counts as no calls, and plain-text content has no blocks to search, so
  // nothing changes.
  Messages nothing = {Json{{"role", "assistant"}, {"content", "x"}, {"tool_calls", Json::array()}}};
  EXPECT_EQ(sealInterrupted(nothing), nothing);
}

TEST(InterruptedTest, SealsAnthropicShape) {
  Json assistant{{"role", "assistant"},
                 {"content", Json::array({Json{{"type", "tool_use"}, {"id", "x"}},
                                          Json{{"type", "tool_use"}, {"id", "y"}}})}};
  // Answers x but not y, and has a text block after the result. The result for y must be added
  // behind both, at index 2, without a new message.
  Json answered{{"role", "user"},
                {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "x"}},
                                         Json{{"type", "text"}, {"text", "note"}}})}};
  Messages out = sealInterrupted({Json{{"role", "user"}, {"content", "go"}}, assistant, answered});
  ASSERT_EQ(out.size(), 3u);
  ASSERT_EQ(out[2]["content"].size(), 3u);
  EXPECT_EQ(out[2]["content"][2], (Json{{"type", "tool_result"},
                                        {"tool_use_id", "y"},
                                        {"content", kInterruptedText},
                                        {"is_error", true}}));
  // With no message after it, both results go into one new user message.
  Messages ending = sealInterrupted({assistant});
  ASSERT_EQ(ending.size(), 2u);
  EXPECT_EQ(ending[1]["content"].size(), 2u);
  // A plain-text user message after it is left alone; the closing message goes to the end.
  Messages plain = sealInterrupted({assistant, Json{{"role", "user"}, {"content", "hm"}}});
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[1]["content"], "hm");
}

TEST(InterruptedTest, KeepPartialFillsHolder) {
  auto holder = std::make_shared<partialTranscript>();
  Messages in = {Json{{"role", "assistant"}, {"tool_calls", Json::array({Call("a")})}}};
  Messages out = keepPartial(withPartialSink(base::Context::Background(), holder), in);
  EXPECT_TRUE(holder->set);
  EXPECT_EQ(holder->messages, out);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(resumeMarker.size(), 16u);
}

}  // namespace
}  // namespace kestrix
