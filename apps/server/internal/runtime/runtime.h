// The innermost layer of the answering chain: the question becomes one prompt (answer-style
// instructions, desktop context, the text of the page in front, recalled passages, the question),
// which runs on the current agent; the answer streams back as "token" events and ends with one
// "answer" event.
//
// The agent is reached through the small interfaces below. An agent always answers a prompt
// (Agent); it may also stream with callbacks (StreamAgent), start its work ahead of the first
// question (Warmer) and hold resources that must be released (Closer). Callers discover the
// optional abilities with dynamic_cast.
#ifndef RUVO_RUNTIME_RUNTIME_H_
#define RUVO_RUNTIME_RUNTIME_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/core.h"
#include "ctxsnap/ctxsnap.h"
#include "runtime/steps.h"

namespace ruvo::runtime {

// Receives one piece of answer text. Called from one thread at a time per question, but not
// necessarily the question's own thread.
using TokenFunc = std::function<void(std::string_view text)>;

// Something that answers prompts. Implementations are safe to call from several threads at once.
class Agent {
 public:
  virtual ~Agent() = default;

  // Answers `prompt` whole. Returns the answer text, or the error that ended the run.
  virtual base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) = 0;
};

// An agent that streams its answer and can ask the user for permissions.
class StreamAgent : public virtual Agent {
 public:
  // Answers `prompt`, handing answer text to `on_token` as it arrives (may be empty: no
  // streaming) and asking `approve` (may be empty) when the agent itself needs a permission.
  // Returns the whole answer text, or the error that ended the run.
  virtual base::Result<std::string> PromptStream(const base::Context& ctx,
                                                 const std::string& prompt,
                                                 const TokenFunc& on_token,
                                                 const Approver& approve) = 0;
};

// An agent that can do its one-time work before the first question.
class Warmer {
 public:
  virtual ~Warmer() = default;
  // Prepares the agent; the error is what preparing met (the agent stays usable).
  virtual base::Result<void> Warm(const base::Context& ctx) = 0;
};

// An agent that holds resources (processes, connections) released by Close.
class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the agent's resources. Safe to call more than once.
  virtual base::Result<void> Close() = 0;
};

// The user's mail account as the accounts program knows it, named in the answer-style
// instructions so the model picks the right account.
struct Account {
  std::string Mail{};    // the user's mail address
  std::string Handle{};  // the accounts program's google handle of that address
};

// The account of this deployment: RUVO_USER_EMAIL and RUVO_GOOGLE_HANDLE, read at each call.
Account AccountFromEnv();

// The prompt text for `question`: the answer-style instructions naming `account` (when its mail
// address or handle is empty, the instructions point the model at `zuk accounts` instead), the
// snapshot's summary when it is not blank, `page_text` when not empty, the hits in order (each
// quote cut to 800 bytes, at a character boundary, followed by "…" when longer), then
// "Question: " and the question.
std::string BuildPromptWithMemory(const std::string& question, const ctxsnap::Snapshot* snap,
                                  const std::string& page_text, const std::vector<core::Hit>& hits,
                                  const Account& account);

// The same with the account of AccountFromEnv.
std::string BuildPromptWithMemory(const std::string& question, const ctxsnap::Snapshot* snap,
                                  const std::string& page_text, const std::vector<core::Hit>& hits);

// Answers questions with an agent. Keeps no state between questions; safe to call from any
// number of threads at once. The fields are set by the assembly before the first question; only
// AskFirst changes afterwards.
class Runtime final : public core::Asker {
 public:
  // The text of the page or window in front. In the service: the context store's
  // ForegroundText.
  using ScreenTextFunc = std::function<std::string(const base::Context& ctx)>;
  // Passages recalled for a question. In the service: the follow-up recall.
  using RecallFunc = std::function<std::vector<core::Hit>(
      const base::Context& ctx, const std::string& question, const ctxsnap::SnapshotPtr& snap)>;

  Runtime() = default;
  Runtime(std::shared_ptr<runtime::Agent> agent, std::shared_ptr<core::Approvals> approvals,
          ScreenTextFunc screen_text, RecallFunc recall)
      : Agent(std::move(agent)),
        Approvals(std::move(approvals)),
        ScreenText(std::move(screen_text)),
        Recall(std::move(recall)) {}

  // The agent that answers (in the service, the live holder). Required.
  std::shared_ptr<runtime::Agent> Agent;
  // The approvals store; null: no consent can be given by a person.
  std::shared_ptr<core::Approvals> Approvals;
  // Set: actions of the runtime's tools that need consent wait for the user. Read at the moment
  // of each approval.
  std::atomic<bool> AskFirst{false};
  // May be empty: no page text.
  ScreenTextFunc ScreenText;
  // May be empty: no recalled passages.
  RecallFunc Recall;
  // The service's context (in the service: the one daemon::Run serves under). The tools' program
  // runs end when it ends, whatever their own time limit; the background context by default.
  base::Context Service = base::Context::Background();

  // Answers q.Text (mode and agent name are not looked at): "token" events while the answer
  // grows, tool steps and approvals as they happen, then one "answer" event carrying the whole
  // answer. Returns no error after the "answer" event, or the agent's error unchanged (no
  // "answer" then).
  base::Result<void> Ask(const base::Context& ctx, const core::Query& q,
                         const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) override;
};

}  // namespace ruvo::runtime

#endif  // RUVO_RUNTIME_RUNTIME_H_
