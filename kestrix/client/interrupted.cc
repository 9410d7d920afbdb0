#include "kestrix/interrupted.h"

#include <set>

namespace kestrix {
namespace {

// Gives an empty string for a non-object, a missing key or a value that isn't a string, so
// malformed messages are passed over instead of throwing.
std::string TextOf(const Json& m, const char* key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

const base::ContextKey<std::shared_ptr<partialTranscript>> partialSinkKey{"kestrix.partialSink"};

base::Context withPartialSink(const base::Context& ctx, std::shared_ptr<partialTranscript> holder) {
  return base::WithValue(ctx, partialSinkKey, std::move(holder));
}

Messages sealInterrupted(Messages messages) {
  size_t at = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].is_object() && TextOf(messages[i], "role") == "assistant") {
      at = i;
      break;
    }
  }
  // No assistant message, so no call can be open.
  if (at == messages.size()) return messages;
  const Json& assistant = messages[at];
  auto calls = assistant.find("tool_calls");
  if (calls != assistant.end() && calls->is_array() && !calls->empty()) {
    std::set<std::string> answered;
    for (size_t i = at + 1; i < messages.size(); ++i) {
      if (TextOf(messages[i], "role") == "tool")
        answered.insert(TextOf(messages[i], "tool_call_id"));
    }
    // Ids are collected first because appending to messages can reallocate it, which would leave
    // assistant and calls pointing at freed memory.
    std::vector<std::string> dangling;
    for (const Json& call : *calls) {
      std::string id = TextOf(call, "id");
      // A call without an id can't be matched to a result, so it gets none.
      if (id.empty() || answered.contains(id)) continue;
      dangling.push_back(std::move(id));
    }
    for (auto& id : dangling) {
      messages.push_back(
          Json{{"role", "tool"}, {"tool_call_id", id}, {"content", kInterruptedText}});
    }
    return messages;
  }
  auto content = assistant.find("content");
  if (content == assistant.end() || !content->is_array()) return messages;
  std::vector<std::string> candidates;
  for (const Json& block : *content) {
    if (TextOf(block, "type") != "tool_use") continue;
    std::string id = TextOf(block, "id");
    if (!id.empty()) candidates.push_back(std::move(id));
  }
  if (candidates.empty()) return messages;
  Json blocks = Json::array();
  std::set<std::string> answered;
  // Results belong in the user message right after the assistant's. If that message has a block
  // list, the new results are added behind its blocks and it is replaced; otherwise a new user
  // message goes to the end.
  bool nextIsUserList = false;
  if (at + 1 < messages.size()) {
    const Json& next = messages[at + 1];
    if (next.is_object() && TextOf(next, "role") == "user" && next.contains("content") &&
        next["content"].is_array()) {
      nextIsUserList = true;
      blocks = next["content"];
      for (const Json& b : blocks) {
        if (TextOf(b, "type") == "tool_result") answered.insert(TextOf(b, "tool_use_id"));
      }
    }
  }
  bool appended = false;
  for (const auto& id : candidates) {
    if (answered.contains(id)) continue;
    blocks.push_back(Json{{"type", "tool_result"},
                          {"tool_use_id", id},
                          {"content", kInterruptedText},
                          {"is_error", true}});
    appended = true;
  }
  // Everything was answered, so the messages go back unchanged and no empty user message is added.
  if (!appended) return messages;
  Json user{{"role", "user"}, {"content", std::move(blocks)}};
  if (nextIsUserList) {
    messages[at + 1] = std::move(user);
  } else {
    messages.push_back(std::move(user));
  }
  return messages;
}

Messages keepPartial(const base::Context& ctx, Messages messages) {
  Messages sealed = sealInterrupted(std::move(messages));
  // The key may be absent from the context or hold a null pointer; either way the sealed messages
  // are still returned.
  if (const auto* holder = ctx.Value(partialSinkKey); holder != nullptr && *holder) {
    (*holder)->set = true;
    (*holder)->messages = sealed;
  }
  return sealed;
}

}  // namespace kestrix
