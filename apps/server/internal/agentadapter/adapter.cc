// The attempt loop: prompt, executor, parse, repair.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agentadapter/agentadapter.h"
#include "base/files.h"
#include "base/random.h"
#include "base/text.h"

namespace ruvo::agentadapter {

const base::Error ErrEmptyTurn = base::Error::Sentinel("the session produced no text");
const base::Error ErrUnparseable =
    base::Error::Sentinel("agentadapter: reply is not an OpenAI assistant message");
const base::Error ErrClosed = base::Error::Sentinel("agentadapter: agent is closed");
const base::Error errStalled = base::Error::Sentinel("agentadapter: the backend call stalled");

namespace {

// Given to the in-process client when no model is configured. GenerateCtx filters it out again, so
// it is never passed to the program as a model name.
constexpr std::string_view kPlaceholderModel = "cli-default";

// Creates a new owner-only file named devin-prompt-*.md in `dir`.
base::Result<std::pair<int, std::string>> createPromptFile(const std::string& dir) {
  // O_EXCL refuses a name that is already taken; only that case draws a new random name, and any
  // other error ends the search at once. The caller owns the open descriptor and the file.
  for (int tries = 0; tries < 100; tries++) {
    std::string path = dir + "/devin-prompt-" + base::RandomHex(10) + ".md";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) {
      return base::Fail(base::PathError("open", path, errno));
    }
  }
  return base::Failf("pattern contains path separator or no unique name in {}", dir);
}

// Marks the errors of Generate, so that the caller can find them again under the texts a
// transport wraps around them.
struct ownError {};

// A duration in seconds for messages: "180 s", "0.25 s".
std::string seconds(base::Duration d) {
  // 1500 ms gives "1.5 s"; parts of a millisecond are cut off, so 0.9 ms reads "0 s".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{:g} s", static_cast<double>(ms) / 1000);
}

}  // namespace

std::optional<base::Error> BackendError(const base::Error& err) {
  // The innermost error that carries the mark is the adapter's own.
  std::optional<base::Error> own;
  // When the outermost error does not show the mark, the loop never runs and the result is
  // nullopt.
  for (const base::Error* e = &err; e != nullptr && e->Detail<ownError>() != nullptr;
       e = e->cause()) {
    own = *e;
  }
  return own;
}

Adapter::Adapter(Options opts) : opts_(std::move(opts)) {
  if (!opts_.Agent) opts_.Agent = Devin(CLI{});
  if (opts_.Workdir.empty()) opts_.Workdir = ".";
  if (opts_.Timeout == base::Duration::zero()) opts_.Timeout = std::chrono::seconds(600);
  // Zero is tested before negative values: the other way round, a -1 turned into 0 would then
  // become 2. The default of 2 repairs means three attempts, a negative value means one.
  if (opts_.Repairs == 0) opts_.Repairs = 2;
  if (opts_.Repairs < 0) opts_.Repairs = 0;
}

std::shared_ptr<Adapter> New(Options opts) { return std::make_shared<Adapter>(std::move(opts)); }

// The returned function holds a bare pointer to this adapter, so the adapter must outlive the
// client that uses these options.
kestrix::InProcessOptions Adapter::InProcessOptions() {
  kestrix::InProcessOptions o;
  o.Model = opts_.Model.empty() ? std::string(kPlaceholderModel) : opts_.Model;
  // The question's context must reach the executor, so the context-taking form answers whole
  // requests too; it sends no events, the answer arrives whole.
  o.GenerateStream = [this](const base::Context& ctx, const kestrix::InProcessRequest& req,
                            const std::function<void(const kestrix::StreamEvent&)>&) {
    return GenerateCtx(ctx, req);
  };
  return o;
}

base::Result<kestrix::InProcessResponse> Adapter::Generate(const kestrix::InProcessRequest& req) {
  return GenerateCtx(base::Context::Background(), req);
}

// The configured model wins over the request's; if neither names a real one, the model stays empty
// and the program uses its own default. Only errors from call get the mark that BackendError looks
// for; a body that cannot be encoded fails without it.
base::Result<kestrix::InProcessResponse> Adapter::GenerateCtx(
    const base::Context& ctx, const kestrix::InProcessRequest& req) {
  auto body = EncodeBody(req.Body);
  if (!body) return base::Fail(body.error());
  std::string model = opts_.Model;
  if (model.empty() && req.Model != kPlaceholderModel) model = req.Model;
  auto answer = call(ctx, *body, model);
  if (!answer) {
    return base::Fail(answer.error().WithDetail(std::make_shared<const ownError>()));
  }
  return answer;
}

base::Error Adapter::ended(const base::Context& parent, const base::Context& turn,
                           const base::Error& err) const {
  // An error from a turn whose context is still running is passed on unchanged.
  if (!turn.Done()) return err;
  const std::string name = opts_.Agent->Name();
  // The parent is asked first because its end also ends the turn's context; otherwise a cancelled
  // question would be reported as a program that did not answer in time.
  if (auto why = parent.Err()) {
    const bool cancelled = base::Is(*why, base::kCanceled);
    return base::Wrap(*why, fmt::format("{} stopped: {}", name,
                                        cancelled ? "the question was cancelled"
                                                  : "the question's time limit passed"));
  }
  return base::Wrap(turn.Err().value_or(base::kDeadlineExceeded),
                    fmt::format("{} did not answer within {}", name, seconds(opts_.Timeout)));
}

base::Result<kestrix::InProcessResponse> Adapter::call(const base::Context& parent,
                                                       const std::string& body,
                                                       const std::string& model) {
  // Atomic, so concurrent requests get different turn numbers, beginning at 1.
  const int index = static_cast<int>(++turn_);
  // One time limit spans all attempts of the request, repairs and the repeated stall included.
  // Release cancels the context on every way out.
  auto [ctx, cancel] = base::WithTimeout(parent, opts_.Timeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  std::string prompt = BuildPrompt(body);
  std::optional<base::Error> last;
  std::string last_reply;
  bool stall_repeated = false;
  const int attempts = opts_.Repairs + 1;
  for (int attempt = 1; attempt <= attempts; attempt++) {
    auto reply = invokeBounded(ctx, index, attempt, prompt, model, last);
    if (!reply) {
      const base::Error& err = reply.error();
      // The first stall of a request is repeated with the same prompt and attempt number: the
      // decrement cancels the loop's increment. With 2 repairs the executor thus runs at most four
      // times. A second stall is returned as the error.
      if (base::Is(err, errStalled) && !ctx.Done() && !stall_repeated) {
        stall_repeated = true;
        attempt--;
        continue;
      }
      if (base::Is(err, ErrEmptyTurn) && !ctx.Done()) {
        // A turn without text may still have tried the program's own tools. If those refused calls
        // translate into offered tools, they become the answer; if none do, the attempt counts as
        // rejected.
        if (auto* rc = dynamic_cast<RefusedCaller*>(opts_.Agent.get()); rc != nullptr) {
          auto calls = TranslateNativeCalls(rc->RefusedCalls(), offeredTools(body));
          if (!calls.empty()) {
            kestrix::InProcessResponse resp;
            resp.ToolCalls = std::move(calls);
            return resp;
          }
        }
        last = base::Wrap(
            ErrUnparseable,
            ErrUnparseable.message() + ": your turn ended with no reply at all (" +
                err.message() +
                "). Your own tools are not available here \u2014 every request to use them is "
                "refused. The CALLER runs the functions in the request's \"tools\" (read, grep, "
                "glob, bash, \u2026): put those calls in your <openai_response> as tool_calls");
        // There is no reply to quote, so the block carries only the reason. last_reply keeps the
        // text of an earlier attempt, if there was one, for the final error.
        prompt = buildPrompt(body, "", last);
        continue;
      }
      // A turn that ran out of time or was cancelled says so with the program's name, whatever
      // the executor saw of it (a killed process, an ended context).
      return base::Fail(ended(parent, ctx, err));
    }
    auto parsed = ParseReply(*reply);
    if (parsed) return parsed;
    last = parsed.error();
    last_reply = std::move(*reply);
    // Built anew from the request body, so the prompt holds only the newest rejected reply and
    // does not grow with each attempt.
    prompt = buildPrompt(body, last_reply, last);
  }
  // Always set here: there is at least one attempt, and the loop runs out only after a rejection
  // has been stored.
  const base::Error& why = *last;
  return base::Fail(base::Wrap(
      why, fmt::format("agentadapter: {} gave no valid reply after {} attempts: {}; last reply "
                       "({} chars): {}",
                       opts_.Agent->Name(), attempts, why.message(), last_reply.size(),
                       clipEnds(last_reply, 300))));
}

// Runs one attempt under its own limit, when there is one, and tells a stalled attempt from a turn
// that is over.
base::Result<std::string> Adapter::invokeBounded(const base::Context& ctx, int turn, int attempt,
                                                 const std::string& prompt,
                                                 const std::string& model,
                                                 const std::optional<base::Error>& last) {
  if (opts_.AttemptTimeout <= base::Duration::zero()) {
    return invoke(ctx, turn, attempt, prompt, model, last);
  }
  auto [actx, cancel] = base::WithTimeout(ctx, opts_.AttemptTimeout);
  auto reply = invoke(actx, turn, attempt, prompt, model, last);
  // A stall is a failure with the attempt's deadline passed while the turn still has time. A reply
  // that did arrive is kept even if the deadline has passed meanwhile.
  const bool stalled = !reply && actx.Err() && base::Is(*actx.Err(), base::kDeadlineExceeded) &&
                       !ctx.Done();
  cancel();
  if (stalled) {
    // Only the text of the executor's error is carried over; errStalled is what base::Is finds, so
    // call does not take the stall for an empty turn.
    return base::Fail(base::Wrap(
        errStalled, fmt::format("{} after {}: {}", errStalled.message(),
                                base::FormatDuration(opts_.AttemptTimeout),
                                reply.error().message())));
  }
  return reply;
}

// Writes the prompt file, runs the executor on it and reports the exchange. A failure to create,
// write or close the file returns before the executor runs and leaves no trace record.
base::Result<std::string> Adapter::invoke(const base::Context& ctx, int turn, int attempt,
                                          const std::string& prompt, const std::string& model,
                                          const std::optional<base::Error>& last) {
  Exchange ex{.Turn = turn, .Attempt = attempt, .Prompt = prompt, .ParseErr = last};
  auto file = createPromptFile(opts_.Workdir);
  if (!file) return base::Fail(file.error());
  auto [fd, path] = *file;
  ex.PromptFile = path;
  // Removes the file on every return from here on, failed writes included, unless prompt files are
  // kept.
  struct Remove {
    std::string path;
    bool keep;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{path, opts_.KeepPromptFiles};

  size_t off = 0;
  // A write may take only part of the data: if 4 of 10 bytes went out, the next round sends the
  // other 6. An interrupted write is simply tried again.
  while (off < prompt.size()) {
    ssize_t n = ::write(fd, prompt.data() + off, prompt.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  // Closing can report a write error that came late, and the program must not start on an
  // incomplete prompt.
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));

  Turn t{.Index = turn,
         .Attempt = attempt,
         .Model = model,
         .PromptFile = path,
         .Prompt = prompt,
         .Workdir = opts_.Workdir};
  auto reply = opts_.Agent->Execute(ctx, t);
  if (reply) {
    ex.Reply = *reply;
  } else {
    ex.Err = reply.error();
  }
  // Called before Remove deletes the file, so the callback can still read it. Concurrent requests
  // may call it from several threads at once.
  if (opts_.Trace) opts_.Trace(ex);
  return reply;
}

}  // namespace ruvo::agentadapter
