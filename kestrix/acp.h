// The Agent Client Protocol client: drives one external agent program over JSON-RPC 2.0, one
// message per line on the program's standard input and output, with exactly one session.
//
//   auto client = kestrix::LoadACP(ctx, {.Command = "my-agent"});   // starts it, opens a session
//   auto answer = (*client)->GenerateCtx(ctx, request);              // one prompt turn
//   (*client)->Close();                                              // kills the program
//
// Turns on one client run one after another. The program's output is read by one reader task per
// client, which routes replies to their waiting requests, session updates to the running turn
// and permission requests to the owner's callback (or answers them itself).
//
// The agent's requests are answered by a small pool of the client's threads: at most 4 at once
// (an owner's callback waiting for a person holds one), and 32 more wait for their turn. An
// agent that sends more than that at once has the rest refused with a JSON-RPC error, and its
// running turn ends with kACPTooManyRequests.
//
// When the program's output ends (it exited or closed it), every waiting request and the running
// turn fail at once with "acp: agent process exited", and so does every later request: the owner
// closes the client and loads a new one. A line longer than 16 MiB ends the reading the same way,
// with an error that says so. A turn whose gathered answer passes 16 MiB ends with
// kACPAnswerTooLong.
//
// Thread-safe: every method may be called from any thread.
#ifndef RUVO_KESTRIX_ACP_H_
#define RUVO_KESTRIX_ACP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "kestrix/client.h"
#include "kestrix/inprocess.h"
#include "kestrix/jsonrpc.h"
#include "kestrix/types.h"

namespace kestrix {

// How to start the agent program and run its session.
struct ACPOptions {
  // The agent program: a bare name looked up on the search path, or a path. Required.
  std::string Command{};
  std::vector<std::string> Args{};
  // Extra "NAME=value" entries after the host's environment (a later entry wins); empty: the
  // child inherits the host's environment unchanged.
  std::vector<std::string> Env{};
  // The session's working folder announced to the agent (absolute); empty: the host's current
  // folder. The program itself always runs in the host's working folder.
  std::string Cwd{};
  // The protocol version offered in "initialize"; exactly 0 means 1.
  int64_t ProtocolVersion = 0;
  // A session mode selected right after the session is made; empty: none.
  std::string Mode{};
  // The limit of one whole prompt turn; zero or negative: 30 seconds.
  base::Duration PermissionTimeout{};
  // The limit of every other request, and of the wait for a turn's reply after a cancel; zero
  // or negative: 30 seconds.
  base::Duration RequestTimeout{};
  // Answers "session/request_permission": given the running turn's context (or one that never
  // ends) and the request's params, the chosen option id. Runs on a task of its own per request.
  // Empty: the first option whose kind starts with "allow" is chosen automatically.
  std::function<base::Result<std::string>(const base::Context&, const Json& params)>
      OnPermission{};
  // Sees the params of every "session/update", on the reader task (keep it quick).
  std::function<void(const Json& params)> OnUpdate{};
};

// The turn outlasted its limit. Carried as a detail of the error a turn returns.
struct ACPPermissionTimeoutError {
  base::Duration Waited{};
  // "kestrix: acp: turn hung waiting on session/request_permission for 10m0s".
  std::string Error() const;
};

// The error a turn, or a request, fails with once the agent's output has ended.
extern const base::Error kACPAgentExited;  // "acp: agent process exited"
// The error a turn fails with when the agent's message text of that turn passes 16 MiB (the
// longest line, and so the longest record, this system takes): "kestrix: acp: the agent's
// answer passed 16 MiB; the turn was ended". The agent is told to cancel the turn.
extern const base::Error kACPAnswerTooLong;
// The error a turn fails with when the agent sends more requests at once than the client takes
// (4 being answered, 32 waiting): "kestrix: acp: the agent sent more than 36 requests at once;
// the turn was ended". The agent is told to cancel the turn.
extern const base::Error kACPTooManyRequests;

class ACPClient;

// Starts the agent program, runs "initialize" and "session/new" (and "session/set_mode" when
// options name a mode) under `ctx`, and returns the ready client. The program is not tied to
// `ctx`: it lives until Close. On failure nothing is left running; errors read
// "kestrix: acp: ACPOptions.Command is required", "kestrix: acp: Cwd must be absolute, got %q",
// "kestrix: acp: start %q: CAUSE", "kestrix: acp: initialize: CAUSE",
// "kestrix: acp: session/new: CAUSE", "kestrix: acp: session/new: no sessionId in response",
// "kestrix: acp: session/set_mode: CAUSE".
base::Result<std::shared_ptr<ACPClient>> LoadACP(const base::Context& ctx, ACPOptions opts);

// One agent program with one open session. Made by LoadACP.
class ACPClient : public std::enable_shared_from_this<ACPClient> {
 public:
  ~ACPClient();
  ACPClient(const ACPClient&) = delete;
  ACPClient& operator=(const ACPClient&) = delete;

  // One prompt turn: the request's messages flattened into one prompt (renderACPPrompt), sent
  // with "session/prompt"; the agent's message chunks make the answer's Content. `on_event`
  // (may be empty) gets "text", "tool_call" and "tool_result" events on the reader task. Ends on
  // the agent's reply ("acp error %d: %s" when it is an error), on the turn limit (an error
  // carrying ACPPermissionTimeoutError), when the agent exits (kACPAgentExited), or when `ctx`
  // ends: then "session/cancel" is sent, the reply awaited at most RequestTimeout, and the
  // context's own error returned. An answer over 16 MiB ends it with kACPAnswerTooLong.
  base::Result<InProcessResponse> GenerateStream(const base::Context& ctx,
                                                 const InProcessRequest& req,
                                                 const std::function<void(StreamEvent)>& on_event);
  // GenerateStream without events.
  base::Result<InProcessResponse> GenerateCtx(const base::Context& ctx,
                                              const InProcessRequest& req);

  // Closes the program's input, kills it (SIGKILL) and waits for it. Runs once; every call
  // returns the same result: "signal: killed" after the kill, or how the program ended when it
  // ended by itself first (it may exit as soon as its input closes). A waiting turn fails with
  // kACPAgentExited.
  base::Result<void> Close();

  // The session id the agent gave.
  const std::string& SessionID() const { return sessionID_; }

  // Sends a request and waits for its result under `ctx` and the request time limit:
  // "acp: %s timed out after %s", "acp error %d: %s", the context's error, or kACPAgentExited.
  base::Result<Json> call(const base::Context& ctx, const std::string& method, Json params);

 private:
  struct Turn;
  friend base::Result<std::shared_ptr<ACPClient>> LoadACP(const base::Context&, ACPOptions);

  explicit ACPClient(const ACPOptions& opts);

  // The next request id, "c-N".
  jsonrpc::ID nextID();
  // Requests and notifications of the agent, routed by the connection.
  base::Result<Json> onRequest(const base::Context& ctx, const jsonrpc::Message& request);
  void onNotification(const jsonrpc::Message& notification);
  // The connection refused a request of the agent: the running turn ends.
  void onRefused();
  void handleUpdate(const std::shared_ptr<Turn>& turn, const Json& params);
  base::Result<std::string> answerPermissionHost(const base::Context& request_ctx,
                                                 const Json& params);
  base::Result<std::string> sendPrompt(const base::Context& ctx, const std::string& prompt,
                                       const std::function<void(StreamEvent)>& on_event);

  std::function<base::Result<std::string>(const base::Context&, const Json&)> onPermission_;
  std::function<void(const Json&)> onUpdate_;
  base::Duration permissionTimeout_{};
  base::Duration requestTimeout_{};
  std::string sessionID_;

  std::mutex promptMu_;  // one turn at a time

  std::mutex mu_;  // guards the fields below
  uint64_t nextID_ = 0;
  std::shared_ptr<Turn> turn_;            // the running turn, or null
  std::optional<base::Context> turnCtx_;  // its context
  // The last turn ended by an overflowing answer: the rest of its flood, arriving after the
  // turn, is dropped too, until the next turn starts.
  bool flooded_ = false;

  std::once_flag closeOnce_;
  std::optional<base::Error> closeErr_;

  // The program and the connection over its standard input and output, whose reading thread
  // (`reader_`) routes replies to their requests and calls the handlers above.
  std::shared_ptr<jsonrpc::ProcessTransport> transport_;
  std::unique_ptr<jsonrpc::Conn> conn_;
  std::thread reader_;
};

// The prompt text of a turn: one "role: text" line per message (acpFlattenMessage; a message
// with neither is skipped), then "\nSUPERSEDES-ALL-PRIOR: " and the latest non-empty user text
// (else the last message's text).
std::string renderACPPrompt(const InProcessRequest& req);
// A message's role and text: the string "content" as it is, a missing or null one as empty, any
// other value as compact JSON with sorted keys. A message that is not an object gives two empty
// texts.
std::pair<std::string, std::string> acpFlattenMessage(const Json& message);
// The texts of a tool call's content list ([{"content":{"text":…}}, …]) joined together.
std::string acpToolContentText(const Json& content);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_ACP_H_
