// The background-agent scheduler: starts runs by itself when a schedule trigger's cron expression
// selects the current minute, when a heartbeat trigger's interval has passed, and when new mail
// arrives from a sender that a mail trigger names. It checks its triggers on a tick every 30
// seconds, polls the mail feed at most every PollEvery (2 minutes by default), and runs each
// fired agent on a thread of its own through the runner, passing the run's events to Emit with
// the agent's name.
//
// Every mail fire gets its run: one agent's mail runs go side by side, up to kMaxRunsPerAgent at
// once (so one waiting for an approval holds up nothing), and further ones wait in the order
// they fired until one of the agent's runs ends. A schedule or heartbeat fire comes again, so it
// is skipped, with a log line, while a run of the same agent is still going.
// Nothing is stored: every start of the service begins afresh, and the first successful mail
// poll only learns the mail that is already there.
#ifndef RUVO_AGENTS_SCHEDULER_H_
#define RUVO_AGENTS_SCHEDULER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/runner.h"
#include "base/context.h"
#include "base/timefmt.h"
#include "core/core.h"

namespace ruvo::agents {

// One run to start.
struct Fire {
  AgentPtr Agent{};
  std::string Reason{};  // "schedule", "heartbeat" or "mail"
  std::string Input{};   // the run's input; empty for schedule and heartbeat fires
};

// Receives every event of every scheduled run with the agent's name. Calls for one run come one
// at a time; calls for different runs may overlap.
using AgentEmit = std::function<void(const std::string& agent, const core::Event& e)>;

// The interval of the scheduler's tick.
inline constexpr base::Duration kTickEvery = std::chrono::seconds(30);
// The default interval between two mail polls.
inline constexpr base::Duration kPollEvery = std::chrono::minutes(2);
// How many scheduled runs of one agent go at once, and how many of its mail fires may wait for
// them (past that a fire is dropped with a log line: a flood, not mail a user reads).
inline constexpr size_t kMaxRunsPerAgent = 4;
inline constexpr size_t kMaxWaitingRuns = 1000;

// Lives as long as the service. The fields are set before Run; Run and Tick may be called from
// any thread (a tick holds the scheduler's lock from start to end, mail poll included).
class Scheduler {
 public:
  std::shared_ptr<agents::Registry> Registry;  // the agents whose triggers are examined
  std::shared_ptr<agents::Runner> Runner;      // runs each fired agent
  std::shared_ptr<agents::Feed> Feed;          // null: mail triggers never fire
  std::shared_ptr<agents::Clock> Clock;        // null: the system clock (local time)
  base::Duration PollEvery{0};                 // zero or less: kPollEvery
  AgentEmit Emit;                              // empty: events are dropped

  // Ticks at once and then kTickEvery after the end of each tick, starting a thread per fire
  // (within the bounds above), until `ctx` ends; then waits for every run it started and
  // returns. Mail fires still waiting then are not started.
  void Run(const base::Context& ctx);

  // Decides which agents fire at `now`: schedule and heartbeat fires in registry and trigger
  // order, then the fires of the mail poll when one is due.
  std::vector<Fire> Tick(const base::Context& ctx, const base::Time& now);

  // Runs one fire to its end: a "tool" event named "trigger:<reason>" with status "started", the
  // run's events, an "error" event with the error text as reason when the run failed, and
  // "done". Returns when the last event has been emitted.
  void dispatch(const base::Context& ctx, const Fire& fire);

 private:
  std::vector<Fire> pollMail(const base::Context& ctx);

  std::mutex mu_;  // held for the whole of each tick
  std::map<std::string, base::Time> lastMin_;   // minute in which each schedule trigger fired
  std::map<std::string, base::Time> lastBeat_;  // when each heartbeat last fired or was seen
  base::Time lastPoll_{};                       // zero before the first poll
  std::set<std::string> seen_;                  // references of all mail seen since start
  bool seeded_ = false;                         // set by the first successful poll
};

// A scheduler over the registry, the runner, the feed and the emit callback, with the system
// clock and the default poll interval.
std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<agents::Registry> registry,
                                        std::shared_ptr<agents::Runner> runner,
                                        std::shared_ptr<agents::Feed> feed, AgentEmit emit);

// Whether sender `text` matches `pattern`: "" and "*" match everything; otherwise the
// lower-cased pattern must match the whole trimmed, lower-cased text, where "*" matches any run of
// characters but "/", "?" one character but "/", "[...]" one character of a class ("a-z" ranges,
// "^" negates) and "\" makes the next character literal. A malformed pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace ruvo::agents

#endif  // RUVO_AGENTS_SCHEDULER_H_
