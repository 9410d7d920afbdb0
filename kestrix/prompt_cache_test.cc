/*
 * Checks how applyPromptCache rewrites a request body in place for each style: the Anthropic style
 * adds marks inside tools, system and messages, the OpenAI style adds one top-level key, and an
 * empty style changes nothing.
 */
#include "kestrix/prompt_cache.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(PromptCacheTest, Styles) {
  Json body{{"tools", Json::array({Json{{"name", "a"}}, Json{{"name", "b"}}})},
            {"system", "sys"},
            {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  applyPromptCache(body, "anthropic", PromptCacheOptions{"", true});
  Json mark{{"type", "ephemeral"}, {"ttl", "1h"}};
  EXPECT_FALSE(body["tools"][0].contains("cache_control"));
  EXPECT_EQ(body["tools"][1]["cache_control"], mark);
  // A plain string cannot carry a mark, so the system text is expected as a one-element array of
  // text blocks.
  EXPECT_EQ(body["system"],
            Json::array({Json{{"type", "text"}, {"text", "sys"}, {"cache_control", mark}}}));
  EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"], mark);

  Json openai{{"model", "m"}};
  applyPromptCache(openai, "openai", PromptCacheOptions{"k", false});
  EXPECT_EQ(openai, (Json{{"model", "m"}, {"prompt_cache_key", "k"}}));
  Json empty{{"model", "m"}};
  // A key alone has no effect; the style decides whether it is written.
  applyPromptCache(empty, "", PromptCacheOptions{"k", false});
  EXPECT_EQ(empty, (Json{{"model", "m"}}));
}

}  // namespace
}  // namespace kestrix
