/*
 * Runs one child program for an agent and serialises the turns sent to it. Starting a child wires
 * its standard output into a bounded line queue and its standard error into a short tail, which
 * later supplies the detail when the child's end is reported. Killing ends the quit context before
 * it touches the child, and destruction goes through the same kill. The back-off counts failures
 * in a row and turns them into a wait before the next start, while a kept agent takes its turn
 * lock before any run or preparation.
 */
#include "agentadapter/proc.h"

#include <algorithm>

#include "agentadapter/agentadapter.h"
#include "base/line_reader.h"
#include "base/text.h"

namespace ruvo::agentadapter {

size_t tailBuffer::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  b_.append(p);
  // Drops the oldest bytes: with a limit of 4096, 4000 held plus 200 new makes 4200, so the first
  // 104 go.
  if (b_.size() > max_) b_ = b_.substr(b_.size() - max_);
  return p.size();
}

std::string tailBuffer::String() const {
  std::lock_guard lock(mu_);
  return b_;
}

proc::proc(std::shared_ptr<base::Queue<std::string>> q, std::shared_ptr<tailBuffer> tail,
           std::string t)
    : lines(std::move(q)), tag(std::move(t)), tail_(std::move(tail)), quit_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  quit_ = ctx;
  quit_cancel_ = cancel;
}

proc::~proc() {
  kill();
  // Must follow the kill, or joining the readers could last as long as the child keeps running.
  process_.reset();  // reaps the child and joins the readers
}

base::Result<std::shared_ptr<proc>> proc::start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env,
                                                const std::string& folder, std::string tag) {
  auto q = std::make_shared<base::Queue<std::string>>(kLineQueueSize);
  auto tail = std::make_shared<tailBuffer>(kTailBytes);
  std::shared_ptr<proc> p(new proc(q, tail, std::move(tag)));
  // A group of its own, ended with the program: the shells, servers and other helpers an agent
  // program starts go when it goes (killed, or exited by itself), so none is left behind at a
  // restart of the program or the service's stop.
  base::Command cmd{.path = program,
                    .args = args,
                    .env = env,
                    .dir = folder,
                    .new_process_group = true,
                    .end_group_on_exit = true};
  cmd.stdin_mode = base::StdinMode::kPipe;
  cmd.stdout_sink = base::Sink::LineQueue(q, kMaxLineBytes);
  // Captures the shared flag alone, so the callback neither keeps the proc alive nor depends on
  // its lifetime.
  cmd.stdout_sink.on_end = [too_long = p->line_too_long_](std::optional<base::Error> err) {
    if (err && base::Is(*err, base::kLineTooLong)) too_long->store(true, std::memory_order_release);
  };
  cmd.stderr_sink = base::Sink::Chunks([tail](std::string_view chunk) { tail->Write(chunk); });
  auto started = base::Process::Start(cmd);
  if (!started) {
    return base::Fail(base::Wrap(started.error(),
                                 "start " + program + ": " + started.error().message()));
  }
  p->process_.emplace(std::move(*started));
  return p;
}

void proc::kill() {
  // The first caller does the work and later ones return without effect. After a failed start
  // there is no process, so only the quit context ends.
  std::call_once(once_, [this] {
    quit_cancel_();
    if (process_) {
      (void)process_->CloseStdin();
      (void)process_->Kill();
    }
  });
}

bool proc::alive() const { return process_ && !process_->Done(); }

base::Result<void> proc::write(const base::Context& ctx, std::string_view b) {
  std::string line;
  line.reserve(b.size() + 1);
  line.append(b);
  line.push_back('\n');
  return process_->Write(ctx, line);
}

bool proc::waitExit(base::Duration timeout) {
  return process_->WaitFor(timeout).has_value();
}

std::optional<base::Error> proc::err() const {
  if (!process_ || !process_->Done()) return std::nullopt;
  return const_cast<base::Process&>(*process_).Wait().Err();
}

base::Error proc::exitErr(std::string_view name) {
  // Checked before the wait below, since the child may still be running and has no exit status to
  // report.
  if (line_too_long_->load(std::memory_order_acquire)) {
    return base::Errorf("{}: the process wrote more than {} MiB in one line", name,
                        kMaxLineBytes >> 20);
  }
  std::string msg = std::string(name) + ": the process stopped";
  // Output can end shortly before the exit does; on a timeout the message simply carries no
  // status.
  if (auto st = process_->WaitFor(std::chrono::seconds(2)); st) {
    if (auto e = st->Err()) msg += " (" + e->message() + ")";
  }
  std::string tail = tail_->String();
  std::string_view trimmed = base::TrimSpace(tail);
  if (!trimmed.empty()) {
    msg += "; stderr: ";
    msg += trimmed;
  }
  return base::Error(std::move(msg));
}

base::Result<turnLock::held> turnLock::lock(const base::Context& ctx) {
  // The Done check comes first so that an ended context fails even when the token is free.
  if (!ctx.Done() && token_.Pop(ctx)) return held(this);
  return base::Fail(ctx.Err().value_or(base::kCanceled));
}

void backoff::failed() {
  const int n = fails;
  fails++;
  // Failures 1, 2 and 3 give 250, 500 and 1000 ms. The exponent stops at 6, which keeps the shift
  // in range; that gives 16 s, cut to 10 s below.
  base::Duration delay = std::chrono::milliseconds(250) * (1LL << std::min(n, 6));
  delay = std::min<base::Duration>(delay, std::chrono::seconds(10));
  until = now() + delay;
}

void backoff::ok() {
  fails = 0;
  until = {};
}

base::Duration backoff::remaining() const {
  // The default time point means no failure is pending, so the clock isn't consulted.
  if (until == base::Clock::time_point{}) return base::Duration::zero();
  auto left = until - now();
  return left > base::Duration::zero() ? left : base::Duration::zero();
}

base::Result<void> backoff::wait(const base::Context& ctx) {
  base::Duration left = remaining();
  // With nothing left to wait, this succeeds even if ctx has already ended.
  if (left <= base::Duration::zero()) return {};
  if (ctx.WaitFor(left)) return base::Fail(*ctx.Err());
  return {};
}

base::Result<std::string> KeptAgent::Execute(const base::Context& ctx, const Turn& turn) {
  // Stays in scope until run returns, so the lock covers the whole turn. A set Model wins over the
  // turn's own.
  auto held = turn_.lock(ctx);
  if (!held) return base::Fail(held.error());
  return run(ctx, Model.empty() ? turn.Model : Model, turn.Prompt);
}

base::Result<void> KeptAgent::Warm(const base::Context& ctx) {
  auto held = turn_.lock(ctx);
  if (!held) return base::Fail(held.error());
  // A warm-up prompt runs as a full turn whose answer is discarded; without one, only the
  // preparation happens.
  if (!WarmPrompt.empty()) {
    auto r = run(ctx, Model, WarmPrompt);
    if (!r) return base::Fail(r.error());
    return {};
  }
  return prepare(ctx);
}

}  // namespace ruvo::agentadapter
