// Interrupted turns: closing tool calls that a failed run left without a result, keeping the
// closed transcript of a failed run, and the resume marker.
#ifndef RUVO_KESTRIX_INTERRUPTED_H_
#define RUVO_KESTRIX_INTERRUPTED_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "kestrix/types.h"

namespace kestrix {

// The result text given to a tool call that a failed run left unanswered.
inline constexpr std::string_view kInterruptedText =
    "interrupted: the turn ended before this tool returned. Whether its side effects happened is "
    "unknown. Do not re-run it automatically; check first.";

// The input with which a run adds no user message and goes on from its history.
inline const std::string resumeMarker = std::string("\0kestrix:resume\0", 16);

// The partial transcript of one failed run. Written once by the loop's failure path, read after
// the run has returned; no lock needed.
struct partialTranscript {
  bool set = false;
  Messages messages;
};

// The context key a conversation run carries its holder under.
extern const base::ContextKey<std::shared_ptr<partialTranscript>> partialSinkKey;

// `ctx` extended with `holder` so that keepPartial finds it.
base::Context withPartialSink(const base::Context& ctx, std::shared_ptr<partialTranscript> holder);

// `messages` with every dangling tool call of the last assistant message closed by an
// interrupted result (OpenAI "tool_calls" or Anthropic "tool_use" shape). Never fails.
Messages sealInterrupted(Messages messages);

// The sealed list; when `ctx` carries a holder, also stores a copy there and marks it set.
Messages keepPartial(const base::Context& ctx, Messages messages);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_INTERRUPTED_H_
