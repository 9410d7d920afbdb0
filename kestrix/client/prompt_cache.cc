/*
 * Adds prompt-cache settings to a request body in place, by provider style: a key for "openai",
 * block marks for "anthropic", nothing for other styles.
 */
#include "kestrix/prompt_cache.h"

namespace kestrix {

Json withCacheControl(const Json& value, const Json& cacheControl) {
  // Non-objects can't hold the mark and come back unchanged.
  if (!value.is_object()) return value;
  Json out = value;
  out["cache_control"] = cacheControl;
  return out;
}

void applyPromptCache(Json& body, std::string_view style, const PromptCacheOptions& options) {
  if (!body.is_object()) return;
  if (style == "openai") {
    if (!options.Key.empty()) body["prompt_cache_key"] = options.Key;
    return;
  }
  if (style != "anthropic") return;
  Json mark{{"type", "ephemeral"}};
  if (options.LongTTL) mark["ttl"] = "1h";
  // Marks the last entry only, so a request gets at most three marks: tools, system and the last
  // message.
  auto markLast = [&](Json& list) {
    if (!list.is_array() || list.empty()) return;
    list.back() = withCacheControl(list.back(), mark);
  };
  if (auto it = body.find("tools"); it != body.end()) markLast(*it);
  if (auto it = body.find("system"); it != body.end()) {
    // A plain string has no place for a mark, so it is turned into a list with one text block. An
    // empty system text is left alone, but empty message content is still converted.
    if (it->is_array()) {
      markLast(*it);
    } else if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *it = Json::array({Json{{"type", "text"}, {"text", *it}, {"cache_control", mark}}});
    }
  }
  if (auto it = body.find("messages"); it != body.end() && it->is_array() && !it->empty()) {
    Json& last = it->back();
    if (last.is_object()) {
      auto c = last.find("content");
      if (c != last.end()) {
        if (c->is_array() && !c->empty()) {
          markLast(*c);
        } else if (c->is_string()) {
          *c = Json::array({Json{{"type", "text"}, {"text", *c}, {"cache_control", mark}}});
        }
      }
    }
  }
}

}  // namespace kestrix
