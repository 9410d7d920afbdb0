// The agent adapter: an external coding-agent program (claude, codex, gemini, copilot, opencode,
// devin) answers as an OpenAI-compatible chat model. Each model turn of the engine's loop reaches
// Adapter::Generate as one chat-completions request; the adapter renders the request into a text
// prompt (the request envelope), lets an executor run the program on it, parses the reply back
// into text or tool calls and, when the reply cannot be used, sends it back with the reason.
//
// Executors: CommandAgent (one process per attempt: gemini, copilot, opencode, devin),
// ClaudeStream (one long-lived claude process in stream-json mode) and CodexServer (one
// long-lived `codex app-server` spoken to over JSON-RPC).
#ifndef RUVO_AGENTADAPTER_AGENTADAPTER_H_
#define RUVO_AGENTADAPTER_AGENTADAPTER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "kestrix/inprocess.h"

namespace ruvo::agentadapter {

using Json = kestrix::Json;

// The package's fixed conditions; callers test them with base::Is along the chain.
extern const base::Error ErrEmptyTurn;    // "the session produced no text"
extern const base::Error ErrUnparseable;  // "agentadapter: reply is not an OpenAI assistant message"
extern const base::Error ErrClosed;       // "agentadapter: agent is closed"
extern const base::Error errStalled;      // "agentadapter: the backend call stalled"

// One attempt handed to an executor.
struct Turn {
  int Index = 0;           // the adapter's turn number, from 1
  int Attempt = 0;         // attempt within the turn, from 1
  std::string Model{};       // empty: the program's own default
  std::string PromptFile{};  // a file that holds exactly Prompt
  std::string Prompt{};
  std::string Workdir{};
};

// An executor: runs the agent program on one prompt and returns its whole reply text. The
// context carries the attempt's limits and the question's cancellation; the executor stops the
// program's work when it ends.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual base::Result<std::string> Execute(const base::Context& ctx, const Turn& turn) = 0;
  virtual std::string Name() const = 0;
};

// An executor that keeps a long-lived process.
class WarmAgent : public Agent {
 public:
  // Stops the process; later calls of Execute and Warm fail with ErrClosed.
  virtual base::Result<void> Close() = 0;
  // Starts the process (and optionally runs a first turn) ahead of the first question.
  virtual base::Result<void> Warm(const base::Context& ctx) = 0;
};

// A tool call that the agent program made with its own tools and that was refused.
struct NativeCall {
  std::string ID{};
  std::string Tool{};  // compared without regard to letter case
  std::string Kind{};  // "read", "search", "execute", ... (compared exactly)
  std::optional<Json> Input{};  // an object; none: the call is skipped
};

// The optional capability of an executor that can report refused native calls.
class RefusedCaller {
 public:
  virtual ~RefusedCaller() = default;
  virtual std::vector<NativeCall> RefusedCalls() = 0;
};

// The trace record of one executor call.
struct Exchange {
  int Turn = 0;
  int Attempt = 0;
  std::string PromptFile{};
  std::string Prompt{};
  std::string Reply{};
  std::optional<base::Error> ParseErr{};  // the rejection this attempt's prompt answers
  std::optional<base::Error> Err{};       // the executor's error
};

struct Options {
  std::shared_ptr<ruvo::agentadapter::Agent> Agent{};  // none: a devin command agent with empty settings
  std::string Model{};             // empty: the request's own model
  std::string Workdir{};           // prompt files and the program's folder; empty: "."
  base::Duration Timeout{0};     // one whole Generate; zero: 600 s
  base::Duration AttemptTimeout{0};  // one attempt; zero or negative: none
  int Repairs = 0;                   // zero: 2; negative: none
  bool KeepPromptFiles = false;
  std::function<void(const Exchange&)> Trace{};
};

// Answers chat-completions requests through an executor. Safe for concurrent Generate calls;
// whether the program runs two turns at once is the executor's business.
class Adapter {
 public:
  explicit Adapter(Options opts);

  // The options of the in-process client: model name Options.Model or "cli-default"; the
  // requests are answered by GenerateCtx, so the question's context reaches the executor
  // (cancelling the question stops the program's turn).
  kestrix::InProcessOptions InProcessOptions();

  // One request with no context of its own (only the time limits apply).
  base::Result<kestrix::InProcessResponse> Generate(const kestrix::InProcessRequest& req);
  // One request bounded by `ctx` as well as the time limits.
  base::Result<kestrix::InProcessResponse> GenerateCtx(const base::Context& ctx,
                                                       const kestrix::InProcessRequest& req);

  const Options& options() const { return opts_; }

 private:
  base::Result<kestrix::InProcessResponse> call(const base::Context& ctx, const std::string& body,
                                                const std::string& model);
  base::Result<std::string> invokeBounded(const base::Context& ctx, int turn, int attempt,
                                          const std::string& prompt, const std::string& model,
                                          const std::optional<base::Error>& last);
  base::Result<std::string> invoke(const base::Context& ctx, int turn, int attempt,
                                   const std::string& prompt, const std::string& model,
                                   const std::optional<base::Error>& last);
  // err, or, when the turn's context has ended, what happened: "NAME did not answer within
  // 180 s", "NAME stopped: the question was cancelled".
  base::Error ended(const base::Context& parent, const base::Context& turn,
                    const base::Error& err) const;

  Options opts_;
  std::atomic<int64_t> turn_{0};
};

std::shared_ptr<Adapter> New(Options opts);

// The adapter's own error of a failed Generate inside err, which a transport may have wrapped
// in texts of its own (the in-process client's "Post ..."); nullopt when err holds none.
std::optional<base::Error> BackendError(const base::Error& err);

// ---------------------------------------------------------------------------------------------
// The request envelope and reply parsing.

// The prompt for an encoded request body, without and with the rejected-attempt block.
std::string BuildPrompt(std::string_view body);
std::string BuildRepairPrompt(std::string_view body, std::string_view reply,
                              const base::Error& rejection);
std::string buildPrompt(std::string_view body, std::string_view reply,
                        const std::optional<base::Error>& rejection);

// The assistant message found in a reply, or a rejection that wraps ErrUnparseable.
base::Result<kestrix::InProcessResponse> ParseReply(std::string_view reply);
base::Result<kestrix::InProcessResponse> fromLegacyEnvelope(const Json& object,
                                                            const std::string& kind);
base::Result<std::vector<kestrix::InProcessToolCall>> normalizeToolCalls(const Json* value);
// The tool names that an encoded request offers.
std::set<std::string> offeredTools(std::string_view body);

// The request as the adapter renders it: indented by two spaces, keys sorted, "<", ">", "&"
// escaped.
base::Result<std::string> EncodeBody(const Json& body);

// A short quoted excerpt of `s` for error texts: white space collapsed; longer than 2n bytes:
// the first and the last n bytes, joined by " … ".
std::string clipEnds(std::string_view s, size_t n);

// Refused native calls as calls of the offered tools.
std::vector<kestrix::InProcessToolCall> TranslateNativeCalls(const std::vector<NativeCall>& calls,
                                                             const std::set<std::string>& offered);

// ---------------------------------------------------------------------------------------------
// One-shot command agents.

// Settings of the backend constructors.
struct CLI {
  std::string Bin{};
  std::string Model{};
  std::string PermissionMode{};  // devin; empty: "dangerous"
  std::vector<std::string> ExtraArgs{};
  std::vector<std::string> Env{};

  std::string bin(std::string_view fallback) const;
  std::string modelFlag(std::string_view flag) const;
  std::string permissionMode() const;
};

// One process per attempt. "{{file}}" and "{{prompt}}" in Args are replaced by the prompt
// file's path and the prompt text. Holds no state: concurrent Execute calls start separate
// processes.
class CommandAgent final : public Agent {
 public:
  std::string Label{};
  std::string Bin{};
  std::vector<std::string> Args{};
  std::vector<std::string> Env{};
  std::string ModelFlag{};
  std::string OutputFile{};
  bool Stdin = false;

  std::string Name() const override;
  // Runs the program to its end (killed with what it started when ctx ends) and returns its
  // trimmed output; a start failure or a failed exit is "NAME: RUN ERROR: STDERR". A program
  // that prints more than kMaxReplyBytes is ended there: "NAME: standard output exceeds 16 MiB: ".
  base::Result<std::string> Execute(const base::Context& ctx, const Turn& turn) override;
  // The argument list for one turn.
  std::vector<std::string> args(const Turn& turn) const;
};

// The longest single argument the system passes to a program (a prompt longer than this goes
// through the prompt file instead).
inline constexpr size_t kMaxArgBytes = 128 * 1024;

// The longest reply a one-shot program may print (or leave in its output file): the longest
// record the agent protocols carry.
inline constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;

std::shared_ptr<CommandAgent> Devin(const CLI& c);
std::shared_ptr<CommandAgent> Gemini(const CLI& c);
std::shared_ptr<CommandAgent> Copilot(const CLI& c);
std::shared_ptr<CommandAgent> OpenCode(const CLI& c);

// ---------------------------------------------------------------------------------------------
// Warm executors.

class proc;
struct backoff;

// The turn lock of a warm executor: one turn at a time, and a caller that waits for its go gives
// up when its context ends (a warm-up or a turn stuck on a program that does not answer holds no
// later question past that question's own time limit or cancel).
class turnLock {
 public:
  // Holds the lock until destroyed.
  class held {
   public:
    explicit held(turnLock* l) : l_(l) {}
    held(held&& other) noexcept : l_(std::exchange(other.l_, nullptr)) {}
    held& operator=(held&&) = delete;
    ~held() {
      if (l_ != nullptr) l_->token_.TryPush(true);
    }

   private:
    turnLock* l_;
  };

  turnLock() { token_.TryPush(true); }
  // The context's error when ctx ends before the lock is free.
  base::Result<held> lock(const base::Context& ctx);

 private:
  base::Queue<bool> token_{1};
};

// The fixed arguments of a claude process in stream-json mode (two of them empty).
extern const std::vector<std::string> ClaudeStreamArgs;

// What the two kept-running executors share: their settings, one turn at a time, and the
// shape of a turn and of warming up. A turn runs `run` with the executor's Model, or the turn's
// when Model is empty; Warm runs WarmPrompt as a turn when it is set, else `prepare`s the
// process ahead of the first question. Set the public fields before the first call.
class KeptAgent : public WarmAgent {
 public:
  std::string Bin;      // empty: the program's own name
  std::string Model;    // empty: each turn's model
  std::vector<std::string> Env;
  std::string Workdir;  // the child's folder; empty: the service's own
  bool Reuse = false;   // keep the process (and its conversation) across successful turns
  std::string WarmPrompt;

  base::Result<std::string> Execute(const base::Context& ctx, const Turn& turn) final;
  base::Result<void> Warm(const base::Context& ctx) final;

 protected:
  // One turn's exchange with the program, under the turn lock.
  virtual base::Result<std::string> run(const base::Context& ctx, const std::string& model,
                                        const std::string& prompt) = 0;
  // Makes the program ready for a first turn of Model, under the turn lock.
  virtual base::Result<void> prepare(const base::Context& ctx) = 0;

 private:
  turnLock turn_;
};

// The claude executor: one long-lived claude process in stream-json mode; each turn writes one
// user message and reads up to the turn's result line. One turn at a time; after a turn that
// does not keep its process the next one is started at once, so the following turn finds it
// running. Bin defaults to "claude". Safe across threads.
class ClaudeStream final : public KeptAgent {
 public:
  ClaudeStream();
  ~ClaudeStream() override;

  std::vector<std::string> ExtraArgs;

  std::string Name() const override { return "claude"; }
  base::Result<void> Close() override;

  // Whether a process is running now, and the back-off's state (for tests).
  bool running();
  backoff& backoffForTest() { return *bo_; }

 private:
  base::Result<std::shared_ptr<proc>> ready(const base::Context& ctx, const std::string& model);
  base::Result<std::shared_ptr<proc>> start(const std::string& model);
  base::Result<std::string> run(const base::Context& ctx, const std::string& model,
                                const std::string& prompt) override;
  base::Result<void> prepare(const base::Context& ctx) override;

  std::mutex mu_;
  std::shared_ptr<proc> cur_;
  std::unique_ptr<backoff> bo_;
  bool closed_ = false;
};

class codexConn;

// A thread of a codex server: usable only on its connection and for its model.
struct codexThread {
  std::shared_ptr<codexConn> conn{};
  std::string id{};
  std::string model{};
};

// The codex executor: one long-lived `codex app-server` spoken to over JSON-RPC; each turn runs
// as one "turn/start" on a thread of its own (or on one kept thread with Reuse). The next turn's
// thread is prepared in the background after each successful turn. Any failed turn kills the
// server; the next turn starts a new one after the back-off. Bin defaults to "codex"; Workdir is
// also the threads' "cwd". Safe across threads.
class CodexServer final : public KeptAgent {
 public:
  CodexServer();
  ~CodexServer() override;

  std::string Sandbox;  // empty: "read-only"

  std::string Name() const override { return "codex"; }
  base::Result<void> Close() override;

  // Whether a server is connected now, and the back-off's state (for tests).
  bool running();
  backoff& backoffForTest() { return *bo_; }
  // Waits until the background preparations of spare threads have ended (for tests).
  void waitSpares();

 private:
  base::Result<std::shared_ptr<codexConn>> ready(const base::Context& ctx);
  base::Result<codexThread> takeThread(const base::Context& ctx,
                                       const std::shared_ptr<codexConn>& conn,
                                       const std::string& model);
  base::Result<codexThread> newThread(const base::Context& ctx,
                                      const std::shared_ptr<codexConn>& conn,
                                      const std::string& model);
  void prepareSpare(std::shared_ptr<codexConn> conn, std::string model);
  std::shared_ptr<base::Queue<codexThread>> spareSlot();
  base::Result<std::string> run(const base::Context& ctx, const std::string& model,
                                const std::string& prompt) override;
  base::Result<void> prepare(const base::Context& ctx) override;

  std::mutex mu_;
  std::shared_ptr<codexConn> conn_;
  std::unique_ptr<backoff> bo_;
  std::shared_ptr<base::Queue<codexThread>> spare_;
  codexThread thread_;
  bool closed_ = false;

  struct Background;
  std::mutex bg_mu_;
  std::vector<std::unique_ptr<Background>> bg_;
};

// The exchange of one turn on one claude process.
base::Result<std::string> claudeTurn(const base::Context& ctx, proc& p, const std::string& prompt);

}  // namespace ruvo::agentadapter

#endif  // RUVO_AGENTADAPTER_AGENTADAPTER_H_
