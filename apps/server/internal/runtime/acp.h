// The agent that speaks the Agent Client Protocol with an external agent program: one program
// and one session at a time, one prompt turn per question. The program's message text streams
// to the question's token callback; its permission requests go to the question's approver (the
// user, through the approvals store), whatever the ask-first flag.
#ifndef RUVO_RUNTIME_ACP_H_
#define RUVO_RUNTIME_ACP_H_

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kestrix/acp.h"
#include "runtime/runtime.h"

namespace ruvo::runtime {

// Starts its program at the first question and keeps it, and its session, for later questions.
// A failed turn closes the program; the next question starts a new one. Turns never overlap: a
// second question waits for the first. Safe to call from any number of threads.
class ACPAgent final : public StreamAgent, public Closer {
 public:
  // What the ACP client is started with. Use NewACPAgent, which installs the callbacks.
  kestrix::ACPOptions Opts;

  // One turn: the program's text chunks go to `on_token`, its permission requests to `approve`
  // (asked with the tool call's title, or its kind, and the options' names).
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string& prompt,
                                         const TokenFunc& on_token,
                                         const Approver& approve) override;
  // One turn without callbacks, starting the program first when none runs. A start failure is
  // returned as it is ("kestrix: acp: start ..."); a failed turn closes the program.
  base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) override;
  // Stops the program if one runs and returns what closing it gave.
  base::Result<void> Close() override;

  // The client's callbacks: every session update (on the client's reading task), and every
  // permission request (on a task of its own), answered with the chosen option's id.
  void onUpdate(const kestrix::Json& params);
  base::Result<std::string> onPermission(const base::Context& ctx, const kestrix::Json& params);

 private:
  std::mutex mu_;  // guards client_
  std::shared_ptr<kestrix::ACPClient> client_;
  std::mutex turn_;  // held for a whole streaming turn
  std::mutex hmu_;   // guards chunk_ and permit_
  TokenFunc chunk_;
  Approver permit_;
};

// An ACP agent over `opts` with a permission time-out of 600 seconds and its own update and
// permission callbacks; starts nothing.
std::shared_ptr<ACPAgent> NewACPAgent(kestrix::ACPOptions opts);

}  // namespace ruvo::runtime

#endif  // RUVO_RUNTIME_ACP_H_
