// Background agents: standing instructions that the service runs on its own (on a cron
// schedule, on a heartbeat, on new mail) or when a client asks for one by name.
//
// Each agent is one Markdown file, <home>/agents/<folder>/AGENT.md: a front matter of YAML
// between "---" lines holds its settings and triggers, the body its instructions:
//
//   ---
//   name: morning
//   triggers:
//     - schedule: "0 8 * * 1-5"
//     - heartbeat: 2h
//     - event: {mail: {from: "*@example.com"}}
//   approvals: {before: [zuk]}
//   gather: {mail: "is:unread", calendar: today}
//   ---
//   Summarise my unread mail and today's meetings.
//
// This header holds the definitions (Agent, Trigger), the parser, the folder loader and the
// name index (Registry). The runner, the scheduler and the HTTP routes have headers of their own.
#ifndef RUVO_AGENTS_AGENTS_H_
#define RUVO_AGENTS_AGENTS_H_

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/cron.h"
#include "base/error.h"

namespace ruvo::agents {

// Who takes part in a huddle. Stored and listed; runs do not use it.
struct HuddleCfg {
  std::vector<std::string> Personas{};
  std::string When{};
};

// Tool names whose steps wait for the user's approval (compared without regard to case), besides
// the one-way names (see NeedsApproval in runner.h).
struct ApprovalsCfg {
  std::vector<std::string> Before{};
};

// Documents fetched before each run: a mail search query handed as it is to the feed (empty: no
// mail), and the calendar ("today", exactly, fetches today's events; anything else none).
struct GatherCfg {
  std::string Mail{};
  std::string Calendar{};
};

// One trigger of an agent. Several kinds may be set at once; the scheduler counts a trigger with
// a schedule as a schedule trigger, else one with a heartbeat as a heartbeat trigger, else one
// with Mail as a mail trigger. Hotkey, Window and Channel are stored and listed only.
struct Trigger {
  std::string Hotkey{};
  std::string Schedule{};                 // the cron text as written
  std::chrono::nanoseconds Heartbeat{0};  // greater than zero when set
  std::string MailFrom{};                 // sender pattern of a mail trigger ("*": anyone)
  bool Mail = false;
  std::string Window{};
  nlohmann::ordered_json Channel{};  // a mapping, or null
  std::optional<Cron> sched{};       // the parsed Schedule; never listed
};

// One agent's definition. Built once by Parse or LoadDir and not changed afterwards.
struct Agent {
  std::string Name{};  // required; the registry key and the name given with every event
  std::string Model{};
  std::vector<std::string> Skills{};
  nlohmann::ordered_json Tools{};   // a mapping, or null
  nlohmann::ordered_json Memory{};  // a mapping, or null
  std::vector<std::string> Context{};
  HuddleCfg Huddle{};
  std::vector<Trigger> Triggers{};
  std::string Workflow{};
  ApprovalsCfg Approvals{};
  GatherCfg Gather{};
  std::string Body{};  // the instructions; never listed
  std::string Path{};  // the file it came from (set by LoadDir)
};

using AgentPtr = std::shared_ptr<const Agent>;

// The JSON form of an agent as the agent list sends it: "name", "huddle", "approvals" and
// "gather" always (the last three as objects), every other member only when not empty, "path"
// last; the body never. Mapping values keep their YAML scalars as JSON numbers, booleans, null
// or strings. A trigger's heartbeat is a whole number of nanoseconds.
nlohmann::ordered_json ToJSON(const Agent& a);
nlohmann::ordered_json ToJSON(const Trigger& t);

// The largest AGENT.md that LoadDir reads, and the largest front matter that Parse decodes.
inline constexpr size_t kMaxAgentFileBytes = 1 << 20;
inline constexpr size_t kMaxFrontMatter = 64 << 10;

// Parses one AGENT.md (bytes as read; a leading UTF-8 byte-order mark is skipped). Path stays
// empty. Fails with "AGENT.md: missing front-matter", "AGENT.md: unterminated front-matter",
// "AGENT.md: name is required", "AGENT.md: front-matter too large (N bytes; at most M)", or
// "AGENT.md: " followed by the YAML error, a schedule error (cron.h) or "heartbeat \"x\":
// invalid duration". YAML aliases are expanded within bounds: an alias that refers to the value
// holding it, more than 10,000 values in all or nesting deeper than 64 levels is a YAML error.
base::Result<Agent> Parse(std::string_view content);

// Loads <dir>/<entry>/AGENT.md for every entry of `dir` (hidden ones and links to folders
// included), in byte order of the whole path. Never fails as a whole: a file that cannot be read
// adds the file system's error (a FIFO, a device or a file over kMaxAgentFileBytes is refused
// unread, with an error naming it), one that does not parse adds "<path>: <parse error>", and the
// others load. A missing `dir` gives neither agents nor errors. `dir` is taken literally.
std::pair<std::vector<AgentPtr>, std::vector<base::Error>> LoadDir(const std::string& dir);

// The agents by name, in load order. Built once, then only read: safe across threads.
class Registry {
 public:
  Registry() = default;
  // Among agents of the same name the first one wins; the others are dropped silently.
  explicit Registry(const std::vector<AgentPtr>& agents);

  // The agent named exactly `name` (case-sensitive), or null.
  AgentPtr Get(std::string_view name) const;
  // Every agent, in load order.
  const std::vector<AgentPtr>& List() const { return list_; }

 private:
  std::map<std::string, AgentPtr, std::less<>> byName_;
  std::vector<AgentPtr> list_;
};

// The registry over `agents` (see Registry).
std::shared_ptr<Registry> NewRegistry(const std::vector<AgentPtr>& agents);

}  // namespace ruvo::agents

#endif  // RUVO_AGENTS_AGENTS_H_
