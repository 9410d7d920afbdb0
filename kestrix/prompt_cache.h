// Prompt-cache hints: cache breakpoints in the Anthropic messages style, a cache key in the
// OpenAI chat-completions style.
#ifndef RUVO_KESTRIX_PROMPT_CACHE_H_
#define RUVO_KESTRIX_PROMPT_CACHE_H_

#include <string>
#include <string_view>

#include "kestrix/types.h"

namespace kestrix {

struct PromptCacheOptions {
  std::string Key;       // OpenAI-style cache key; empty means none
  bool LongTTL = false;  // ask the Anthropic style for the one-hour lifetime
};

// A copy of `value` (an object) with "cache_control" set; other values come back unchanged.
Json withCacheControl(const Json& value, const Json& cacheControl);

// Marks `body` in place for prompt caching according to `style`.
void applyPromptCache(Json& body, std::string_view style, const PromptCacheOptions& options);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_PROMPT_CACHE_H_
