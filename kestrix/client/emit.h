// Provider encoding of messages and content parts: turns the neutral content parts of a message
// list into the block shapes of the OpenAI chat-completions or the Anthropic messages style just
// before a request is sent. The message list itself is never changed.
//
// Every function here is safe to call from any thread; an encoding keeps its state in its own
// partEmitter.
#ifndef RUVO_KESTRIX_CLIENT_EMIT_H_
#define RUVO_KESTRIX_CLIENT_EMIT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kestrix/content.h"
#include "kestrix/types.h"

namespace kestrix {

// "anthropic" for exactly that style, "openai" for every other value.
std::string_view styleKey(std::string_view style);

// Whether `blockType` is a block the style key may emit.
bool allowedBlock(std::string_view styleKey, std::string_view blockType);

// The parts a value holds: a non-empty list whose every element is an object with "type" "text",
// "image", "file" or "audio" (or a refused part's JSON form). nullopt when it is not parts.
std::optional<std::vector<ContentPart>> partsOf(const Json& value);

// Whether any message carries content parts and the list needs encoding.
bool anyParts(const Messages& messages);

// The wire block of one part for a style key, or an UnsupportedPartError / allowlist error.
base::Result<Json> encodePart(std::string_view styleKey, const ContentPart& part);

// The "format" of an OpenAI input_audio block for a MIME type.
std::string audioFormat(std::string_view mime);

// The text block that stands for a part that cannot be sent.
Json unsupportedPlaceholder(const ContentPart& part);

// The state of one encoding.
struct partEmitter {
  std::string style;   // style key
  int64_t limit = 0;   // byte limit of one part; 0 or less: none
  std::string policy;  // "text", "error" or anything else
  std::shared_ptr<bool> warned = std::make_shared<bool>(false);

  base::Result<std::vector<Json>> blocks(const std::vector<ContentPart>& parts,
                                         bool fromContent) const;
  base::Result<Json> degrade(const ContentPart& part, const base::Error& cause,
                             bool fromContent) const;
  base::Result<Messages> emitOpenAI(const Messages& messages) const;
  base::Result<Messages> emitAnthropic(const Messages& messages) const;
};

// The list to send for `messages`: nullopt when no message carries parts (send the list as it
// is), else the encoded copy; an error when a part is invalid or the policy refuses it.
base::Result<std::optional<Messages>> emitMessages(std::string_view style, int64_t maxPartBytes,
                                                   std::string_view onUnsupportedPart,
                                                   const Messages& messages);

// {"role": "user", "content": content}.
Json userMessage(Json content);

// Adds "parts" and "name" to a tool message or tool_result block when `parts` is not empty.
void withToolParts(Json& message, const std::vector<ContentPart>& parts,
                   const std::string& toolName);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_CLIENT_EMIT_H_
