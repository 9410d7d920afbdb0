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
  EXPECT_EQ(body["system"],
            Json::array({Json{{"type", "text"}, {"text", "sys"}, {"cache_control", mark}}}));
  EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"], mark);

  Json openai{{"model", "m"}};
  applyPromptCache(openai, "openai", PromptCacheOptions{"k", false});
  EXPECT_EQ(openai, (Json{{"model", "m"}, {"prompt_cache_key", "k"}}));
  Json empty{{"model", "m"}};
  applyPromptCache(empty, "", PromptCacheOptions{"k", false});
  EXPECT_EQ(empty, (Json{{"model", "m"}}));
}

TEST(PromptCacheTest, AnthropicShapes) {
  const Json mark{{"type", "ephemeral"}};
  auto marked = [&](Json body) {
    applyPromptCache(body, "anthropic", PromptCacheOptions{});
    return body;
  };
  // Nothing to mark: no tools, an empty system text, no messages.
  Json bare{{"model", "m"}, {"system", ""}, {"tools", Json::array()}};
  EXPECT_EQ(marked(bare), bare);
  // An empty text content still gets its one block; a system list gets the mark on its last block.
  Json body{{"system", Json::array({Json{{"type", "text"}, {"text", "a"}},
                                    Json{{"type", "text"}, {"text", "b"}}})},
            {"messages", Json::array({Json{{"role", "user"}, {"content", "first"}},
                                      Json{{"role", "user"}, {"content", ""}}})}};
  Json out = marked(body);
  EXPECT_FALSE(out["system"][0].contains("cache_control"));
  EXPECT_EQ(out["system"][1]["cache_control"], mark);
  EXPECT_EQ(out["messages"][0]["content"], "first");
  EXPECT_EQ(out["messages"][1]["content"],
            Json::array({Json{{"type", "text"}, {"text", ""}, {"cache_control", mark}}}));
  // A content list ending with a tool result: that block carries the mark; a message that is not
  // an object is left as it is.
  Json results{
      {"messages", Json::array({Json{{"role", "user"},
                                     {"content", Json::array({Json{{"type", "text"}, {"text", "x"}},
                                                              Json{{"type", "tool_result"},
                                                                   {"tool_use_id", "u"},
                                                                   {"content", "ok"}}})}}})}};
  Json r = marked(results);
  EXPECT_FALSE(r["messages"][0]["content"][0].contains("cache_control"));
  EXPECT_EQ(r["messages"][0]["content"][1]["cache_control"], mark);
  Json odd{{"messages", Json::array({"text"})}};
  EXPECT_EQ(marked(odd), odd);
}

}  // namespace
}  // namespace kestrix
