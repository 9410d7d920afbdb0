// The A2A remote-agent client: remote agents that speak the Agent2Agent protocol become toolkit
// tools. For each agent the client fetches its agent card once and makes one tool per skill the
// card lists; the tool takes one text argument, "task". Calling it sends the task with the
// JSON-RPC method "SendMessage", then asks "GetTask" at a fixed interval until the remote task
// ends, the time limit runs out or the caller cancels, and returns the agent's text output.
//
// The client speaks the JSON-RPC form with lower-case task states ("completed") and "kind"-tagged
// parts, and also the later form in which states read "TASK_STATE_COMPLETED", roles
// "ROLE_AGENT", parts carry no "kind" and results come wrapped as {"task": ...}; it announces
// "A2A-Version: 1.0" and asks for an immediate reply, so current agent servers answer at once.
//
// Configured header values may name environment variables as ${NAME}; they are expanded on
// every request. Those headers go only to the origin of the configured card URL: an agent whose
// card names a JSON-RPC endpoint on another origin while headers are configured is refused, and
// a redirect to another host drops them.
//
// Everything here is safe to use from several threads; a tool may run on several at once.
#ifndef RUVO_KESTRIX_A2A_A2A_H_
#define RUVO_KESTRIX_A2A_A2A_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kestrix/types.h"

namespace kestrix {

// One remote agent as the toolkit sees it. JSON form: "card", "headers" (left out when empty),
// "timeout" and "pollEvery" (left out when 0).
struct Agent {
  std::string Card{};                          // URL of the agent card, fetched as given
  std::map<std::string, std::string> Headers{};  // sent with the card fetch and every call
  int64_t Timeout = 0;    // ms; limit of one tool call and of the card fetch; <= 0: 300 s
  int64_t PollEvery = 0;  // ms; pause between "GetTask" calls; <= 0: 1 s

  std::chrono::milliseconds timeout() const;
  std::chrono::milliseconds pollEvery() const;
};
void to_json(Json& j, const Agent& a);

// One entry of the toolkit configuration's "agents" section.
struct AgentConfig {
  std::string Card{};
  std::map<std::string, std::string> Headers{};
  int64_t Timeout = 0;
  int64_t PollEvery = 0;
  std::optional<bool> Enabled{};
  std::optional<bool> Disabled{};
};
// The "agents" section: entry name to entry. The name only keys the map; entries are taken in
// name order.
using AgentsConfig = std::map<std::string, AgentConfig>;

// The section as decoded from JSON. Entries and members of the wrong type are skipped; what did
// decode is kept (a section that is not an object gives no entries).
AgentsConfig decodeAgentsConfig(const Json& section);

// False when "disabled" is true, else false when "enabled" is false, else true.
bool agentConfigEnabled(const AgentConfig& entry);

// The agents of the section, in name order: entries without a card and switched-off entries are
// left out.
std::vector<Agent> ParseAgentsConfig(const AgentsConfig& config);

// The tools of one agent, one per skill of its card in card order. Fetches the card under the
// agent's time limit and `ctx`; fails with the fetch's error ("HTTP 404: body", a transport
// error, a decoding error), or when headers are configured and the card's endpoint lies on
// another origin than the card URL. A card without skills gives no tools and no error.
base::Result<std::vector<Tool>> AgentTools(const base::Context& ctx, const Agent& agent);

// ---------------------------------------------------------------------------------------------
// The card and the remote task, as decoded (exposed for tests).

struct A2ASkill {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::vector<std::string> Tags{};
  std::vector<std::string> Examples{};
};

struct AgentCard {
  std::string Name{};
  std::string Description{};
  std::string Version{};
  std::string ProtocolVersion{};
  Json Capabilities{};
  std::vector<std::string> DefaultInputModes{};
  std::vector<std::string> DefaultOutputModes{};
  std::vector<A2ASkill> Skills{};
  std::string URL{};  // the JSON-RPC endpoint; empty: the card URL's origin
};

struct A2APart {
  std::string Kind{};
  std::optional<std::string> Text{};  // absent or null is told apart from empty
};
struct A2AMessage {
  std::string Role{};
  std::string MessageID{};
  std::vector<A2APart> Parts{};
};
struct A2AArtifact {
  std::string ArtifactID{};
  std::vector<A2APart> Parts{};
};
struct A2ATaskStatus {
  std::string State{};
  std::optional<A2AMessage> Message{};
};
struct A2ATask {
  std::string ID{};
  std::string ContextID{};
  A2ATaskStatus Status{};
  std::vector<A2AArtifact> Artifacts{};
  std::vector<A2AMessage> History{};
};

// The card in `body`; fails with the JSON decoder's error (bad JSON, a member of the wrong type).
base::Result<AgentCard> decodeAgentCard(std::string_view body);

// The task a JSON-RPC result holds. Lenient: members of the wrong type are skipped, anything
// that is not an object gives an empty task. A result wrapped as {"task": ...} is unwrapped; a
// message given instead of a task ({"message": ...}, or a bare message) counts as a completed
// task whose history is that message. States of the later form ("TASK_STATE_WORKING") read as
// their short names ("working").
A2ATask decodeTask(const Json& result);

// True for "completed", "failed", "canceled" and "rejected".
bool terminal(std::string_view state);

// The output of a completed task: the text parts of all artifacts joined with "\n"; else the
// joined text parts of the last agent message of the history that has any text; else "".
std::string extractOutput(const A2ATask& task);

// The text parts of the status message joined with "\n"; "" without a message.
std::string statusMessageText(const A2ATask& task);

// ---------------------------------------------------------------------------------------------
// Value helpers (exposed for tests).

// An argument value as text: null gives "", a string itself, anything else its compact JSON
// (42, 0.5, true, [1,2]).
std::string toStr(const Json& value);

// A random version-4 UUID in its 36-character form.
std::string newUUID();

}  // namespace kestrix

#endif  // RUVO_KESTRIX_A2A_A2A_H_
