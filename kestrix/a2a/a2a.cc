/*
 * Turns the skills of a remote A2A agent into tools: AgentTools fetches the agent's card over
 * HTTP, settles the endpoint and builds one tool per skill. Running a tool sends the task text
 * with SendMessage, then polls GetTask until the state is terminal, the limit passes or the
 * context is cancelled. Replies of several shapes are first reduced by decodeTask to one A2ATask
 * with short state names, which the polling loop and the output readers rely on. A failed run
 * comes back as an error result with metadata, while a failed card fetch fails AgentTools itself.
 */
#include "kestrix/a2a/a2a.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url.h"
#include "kestrix/types/remote.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;

// Five minutes and one second, used when an agent's own setting is zero or negative.
constexpr auto kDefaultTimeout = 300000ms;
constexpr auto kDefaultPollEvery = 1000ms;

// The argument schema shared by every agent tool.
Json taskSchema() {
  return Json{{"type", "object"},
              {"properties",
               Json{{"task",
                     Json{{"type", "string"},
                          {"description", "The task to send to the agent, in natural language."}}}}},
              {"required", Json::array({"task"})},
              {"additionalProperties", false}};
}

// ---------------------------------------------------------------------------------------------
// Lenient readers for the task: a member of the wrong type is skipped.

std::string str(const Json& object, const char* key) {
  // A missing key, a value that is not a string and a non-object all read as "", so callers cannot
  // tell them apart from an empty string.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<A2APart> decodeParts(const Json& parts) {
  std::vector<A2APart> out;
  if (!parts.is_array()) return out;
  for (const Json& p : parts) {
    if (!p.is_object()) {
      // A part that is not an object still takes its place as an empty part; having no Text, it is
      // passed over by isTextPart.
      out.emplace_back();
      continue;
    }
    A2APart part;
    part.Kind = str(p, "kind");
    auto text = p.find("text");
    // Text stays unset when the member is absent, which differs from an empty text: the first is
    // no text part, the second adds an empty piece.
    if (text != p.end() && text->is_string()) part.Text = text->get<std::string>();
    out.push_back(std::move(part));
  }
  return out;
}

A2AMessage decodeMessage(const Json& m) {
  A2AMessage msg;
  msg.Role = str(m, "role");
  msg.MessageID = str(m, "messageId");
  if (m.is_object()) {
    if (auto it = m.find("parts"); it != m.end()) msg.Parts = decodeParts(*it);
  }
  return msg;
}

// The short name of a state of the later form: "TASK_STATE_INPUT_REQUIRED" reads
// "input-required", "TASK_STATE_CANCELLED" reads "canceled". Other texts stay as they are.
std::string normalizeState(std::string state) {
  constexpr std::string_view kPrefix = "TASK_STATE_";
  if (!state.starts_with(kPrefix)) return state;
  std::string s = base::ToLowerASCII(std::string_view(state).substr(kPrefix.size()));
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  if (s == "cancelled") s = "canceled";
  return s;
}

// The plain name and the later form's enum name are both accepted, since roles are not normalized
// on decoding as states are.
bool isAgentRole(std::string_view role) { return role == "agent" || role == "ROLE_AGENT"; }

// A text part: kind "text", or, in the later form, no kind and a "text" member.
bool isTextPart(const A2APart& p) { return p.Text && (p.Kind == "text" || p.Kind.empty()); }

// The texts of the text parts of `parts`, in order, each one a piece (an empty text counts).
std::vector<std::string> partTexts(const std::vector<A2APart>& parts) {
  std::vector<std::string> out;
  for (const A2APart& p : parts) {
    if (isTextPart(p)) out.push_back(*p.Text);
  }
  return out;
}

bool looksLikeMessage(const Json& v) {
  // The absence of "status" is part of the test, so a task that also carries these two members is
  // still read as a task.
  return v.is_object() && v.contains("messageId") && v.contains("parts") && !v.contains("status");
}

// ---------------------------------------------------------------------------------------------
// HTTP

// scheme://host:port of `url`, lower-cased and with the scheme's default port made explicit,
// for comparing origins; nullopt when it has no scheme or host.
std::optional<std::string> canonicalOrigin(std::string_view url) {
  auto u = base::url::Parse(url);
  if (!u || u->scheme.empty() || u->host.empty()) return std::nullopt;
  return u->Origin();
}

// "HTTP 404: body" for a reply outside 200-299.
base::Error httpError(const base::http::Response& resp) {
  return base::Errorf("HTTP {}: {}", resp.status_code, resp.body);
}

// The client every request of one agent goes through: the configured header names count as
// sensitive, so a redirect to another host does not carry them along.
std::shared_ptr<base::http::Client> agentClient(const Agent& agent) {
  base::http::ClientOptions options;
  for (const auto& [name, value] : agent.Headers) options.sensitive_headers.push_back(name);
  return std::make_shared<base::http::Client>(std::move(options));
}

base::Result<AgentCard> fetchCard(const base::Context& ctx, const base::http::Client& client,
                                  const std::string& url,
                                  const std::map<std::string, std::string>& headers,
                                  std::chrono::milliseconds timeout) {
  auto [callCtx, cancel] = base::WithTimeout(ctx, timeout);
  base::http::Request req;
  req.method = "GET";
  req.url = url;
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  auto resp = client.Do(callCtx, req);
  // The body is already held in the response when Do returns, so the timeout can be released
  // before the result is looked at.
  cancel();
  if (!resp) return base::Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) return base::Fail(httpError(*resp));
  return decodeAgentCard(resp->body);
}

// One JSON-RPC call: the raw "result" of the reply (null when it has none), or the error.
base::Result<Json> jsonRPC(const base::Context& ctx, const base::http::Client& client,
                           const std::string& endpoint, const std::string& method,
                           const Json& params, const std::map<std::string, std::string>& headers,
                           std::chrono::milliseconds timeout) {
  auto [callCtx, cancel] = base::WithTimeout(ctx, timeout);
  Json body{{"jsonrpc", "2.0"}, {"id", newUUID()}, {"method", method}, {"params", params}};
  base::http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.body = base::json::Marshal(body);
  req.headers.Set("Content-Type", "application/json");
  // Current agent servers answer the later wire form only when asked for it by version.
  req.headers.Set("A2A-Version", "1.0");
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  auto resp = client.Do(callCtx, req);
  cancel();
  if (!resp) return base::Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) return base::Fail(httpError(*resp));

  auto reply = base::json::Parse(resp->body);
  if (!reply || !reply->is_object()) return Json();  // undecodable: no result, no error
  // An "error" member that is null counts as no error, and the reply goes on to its "result".
  if (auto err = reply->find("error"); err != reply->end() && !err->is_null()) {
    std::string message = str(*err, "message");
    if (!message.empty()) return base::Fail(base::Error(message));
    std::string text = "JSON-RPC error";
    if (err->is_object()) {
      auto code = err->find("code");
      // Without a message the code is what is left to report: an error of {"code": -32601} reads
      // "JSON-RPC error -32601", and one without an integer code reads "JSON-RPC error".
      if (code != err->end() && code->is_number_integer()) {
        text += " " + std::to_string(code->get<int64_t>());
      }
    }
    return base::Fail(base::Error(text));
  }
  auto result = reply->find("result");
  return result == reply->end() ? Json() : *result;
}

// ---------------------------------------------------------------------------------------------
// One tool call

struct SkillToolState {
  Agent agent;  // headers unexpanded
  std::string cardName;
  std::string endpoint;
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds pollEvery;
  std::shared_ptr<base::http::Client> client;
};

ToolResult runTask(const SkillToolState& s, const Json& args, const ToolContext* tc) {
  const auto start = base::Clock::now();
  // This one limit serves twice: as the timeout of each HTTP call and as the bound on the polling
  // loop. A positive timeout from the tool context replaces the agent's.
  std::chrono::milliseconds limit = s.timeout;
  if (tc != nullptr && tc->Timeout > 0) limit = std::chrono::milliseconds(tc->Timeout);
  base::Context ctx =
      tc != nullptr && tc->Ctx ? *tc->Ctx : base::Context::Background();
  const int64_t timeoutMs = limit.count();

  int64_t polls = 0;
  std::string taskId;
  std::string state = "submitted";
  // Captures by reference, so the metadata shows the task ID, state and poll count as they stand
  // when the run ends, not when the lambda was made.
  auto result = [&](std::string output, bool isError) {
    ToolResult r;
    r.Output = std::move(output);
    r.IsError = isError;
    r.Metadata = Json{{"agent", s.cardName},
                      {"taskId", taskId},
                      {"state", state},
                      {"polls", polls},
                      {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                 base::Clock::now() - start)
                                 .count()}};
    return r;
  };
  auto canceled = [&] {
    // The state is overwritten before the result is built so that the metadata agrees with the
    // text. This is decided locally; no request goes to the agent.
    state = "canceled";
    return result("A2A task " + taskId + " canceled", true);
  };

  try {
    const auto headers = expandHeaders(s.agent.Headers);
    // A missing task becomes an empty text, and one that is not a string is sent as its JSON, so 5
    // is sent as "5".
    const std::string text = toStr(args.is_object() && args.contains("task") ? args["task"] : Json());
    // Both configuration flags ask the agent to reply without waiting for the work to end, which
    // leaves the waiting to the loop below, where cancellation and the limit are checked.
    Json params{
        {"message",
         Json{{"role", "user"},
              {"messageId", newUUID()},
              {"parts", Json::array({Json{{"kind", "text"}, {"text", text}}})}}},
        {"configuration", Json{{"blocking", false}, {"returnImmediately", true}}}};
    auto sent = jsonRPC(ctx, *s.client, s.endpoint, "SendMessage", params, headers, limit);
    if (!sent) {
      // Cancelling the context can itself make the call fail, so it is tested first; otherwise a
      // cancelled run would be reported as a transport error.
      if (ctx.Done()) return canceled();
      return result(sent.error().message(), true);
    }
    A2ATask task = decodeTask(*sent);
    taskId = task.ID;
    // A reply without a state leaves the last known one in place, at first "submitted", which is
    // not terminal and so leads to polling.
    if (!task.Status.State.empty()) state = task.Status.State;

    // An answer that is already finished skips the loop and reports 0 polls. States outside the
    // terminal four, such as "working" or "input-required", keep it going.
    while (!terminal(state)) {
      if (ctx.Done()) return canceled();
      // Tested before each wait, not after it. With a limit of 2500 ms, a poll interval of 1000 ms
      // and instant replies, the tests at 0, 1000 and 2000 ms pass, the third poll runs at 3000
      // ms, and the next test ends the run. The message names the limit, the metadata the time
      // really spent.
      if (base::Clock::now() - start >= limit) {
        return result("A2A task " + taskId + " timed out after " + std::to_string(timeoutMs) +
                          "ms (state=" + state + ")",
                      true);
      }
      ctx.WaitFor(s.pollEvery);
      // Looked at again after the wait, so a cancellation that came during it starts no further
      // request.
      if (ctx.Done()) return canceled();
      auto got = jsonRPC(ctx, *s.client, s.endpoint, "GetTask", Json{{"id", taskId}}, headers,
                         limit);
      if (!got) {
        if (ctx.Done()) return canceled();
        return result(got.error().message(), true);
      }
      // Each poll replaces the whole task, so the output is taken from the last reply alone;
      // taskId stays the one from the first reply.
      task = decodeTask(*got);
      ++polls;
      if (!task.Status.State.empty()) state = task.Status.State;
    }

    // Only "completed" is a success. The other terminal states become errors such as "A2A task 7
    // failed: no quota", the part after the colon appearing only when the status message has text.
    if (state == "completed") return result(extractOutput(task), false);
    std::string output = "A2A task " + taskId + " " + state;
    if (std::string msg = statusMessageText(task); !msg.empty()) output += ": " + msg;
    return result(output, true);
  } catch (const std::exception& e) {
    // Exceptions from the steps above end here as error results, so callers of the tool see one
    // kind of failure with the usual metadata.
    return result(e.what(), true);
  } catch (...) {
    return result("unknown failure", true);
  }
}

Tool skillTool(const std::string& cardName, const std::string& endpoint, const Agent& agent,
               const std::shared_ptr<base::http::Client>& client, const A2ASkill& skill) {
  // The name stands in for a missing ID, as the tool name is built from the card name, an
  // underscore and this value.
  std::string skillId = !skill.ID.empty() ? skill.ID : skill.Name;
  Tool t;
  t.Name = Sanitize(cardName) + "_" + Sanitize(skillId);
  t.Description = !skill.Description.empty() ? skill.Description
                  : !skill.Name.empty()      ? skill.Name
                                             : skillId;
  t.InputSchema = taskSchema();
  t.Source = "a2a";
  // The tool outlives the arguments of this function, so it keeps its own copy of the agent and
  // strings. Copies of the tool share this one const state, and the tools of one agent share the
  // client.
  auto state = std::make_shared<const SkillToolState>(SkillToolState{
      agent, cardName, endpoint, agent.timeout(), agent.pollEvery(), client});
  t.Execute = [state](const Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    return runTask(*state, args, tc);
  };
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::chrono::milliseconds Agent::timeout() const {
  return Timeout > 0 ? std::chrono::milliseconds(Timeout) : kDefaultTimeout;
}

std::chrono::milliseconds Agent::pollEvery() const {
  return PollEvery > 0 ? std::chrono::milliseconds(PollEvery) : kDefaultPollEvery;
}

void to_json(Json& j, const Agent& a) {
  // Settings left at their defaults are not written, so an agent with just a card becomes an
  // object with the single key "card".
  j = Json{{"card", a.Card}};
  if (!a.Headers.empty()) {
    Json h = Json::object();
    for (const auto& [k, v] : a.Headers) h[k] = v;
    j["headers"] = std::move(h);
  }
  if (a.Timeout != 0) j["timeout"] = a.Timeout;
  if (a.PollEvery != 0) j["pollEvery"] = a.PollEvery;
}

AgentsConfig decodeAgentsConfig(const Json& section) {
  AgentsConfig out;
  if (!section.is_object()) return out;
  for (const auto& [name, value] : section.items()) {
    // A null value is let through as an entry with nothing set; its empty card later makes
    // ParseAgentsConfig pass over it. Other non-objects are dropped here.
    if (!value.is_object() && !value.is_null()) continue;
    AgentConfig entry;
    base::json::Fields f(value, "kestrix.AgentConfig");
    f.Get("card", &entry.Card);
    if (const Json* headers = f.Find("headers"); headers != nullptr && headers->is_object()) {
      for (const auto& [k, v] : headers->items()) {
        if (v.is_string()) entry.Headers[k] = v.get<std::string>();
      }
    }
    f.Get("timeout", &entry.Timeout);
    f.Get("pollEvery", &entry.PollEvery);
    f.Get("enabled", &entry.Enabled);
    f.Get("disabled", &entry.Disabled);
    out[name] = std::move(entry);
  }
  return out;
}

bool agentConfigEnabled(const AgentConfig& entry) {
  // Disabled is tested first and wins: an entry with both flags true is off. With neither flag
  // present the entry is on.
  if (entry.Disabled && *entry.Disabled) return false;
  if (entry.Enabled && !*entry.Enabled) return false;
  return true;
}

std::vector<Agent> ParseAgentsConfig(const AgentsConfig& config) {
  std::vector<Agent> out;
  for (const auto& [name, entry] : config) {
    // The entry's name in the configuration is not carried into Agent; the tools are later named
    // after the card instead.
    if (entry.Card.empty() || !agentConfigEnabled(entry)) continue;
    out.push_back(Agent{.Card = entry.Card,
                        .Headers = entry.Headers,
                        .Timeout = entry.Timeout,
                        .PollEvery = entry.PollEvery});
  }
  return out;
}

base::Result<std::vector<Tool>> AgentTools(const base::Context& ctx, const Agent& agent) {
  auto client = agentClient(agent);
  auto card = fetchCard(ctx, *client, agent.Card, expandHeaders(agent.Headers), agent.timeout());
  if (!card) return base::Fail(card.error());
  std::string cardName = card->Name.empty() ? "agent" : card->Name;
  // A card without a URL is taken to be served by the agent itself, so the endpoint falls back to
  // the origin the card came from.
  std::string endpoint = card->URL.empty() ? originOf(agent.Card) : card->URL;
  // The card's content decides where later calls go, so headers configured for one origin must not
  // follow it to another. An https URL with port 443 written out still matches one without a port,
  // while a change of scheme, host or port is refused, as is a URL with no readable origin.
  // Without headers there is nothing to hold back, and the fallback endpoint needs no test.
  if (!agent.Headers.empty() && !card->URL.empty()) {
    auto want = canonicalOrigin(agent.Card);
    auto got = canonicalOrigin(card->URL);
    if (!want || !got || *want != *got) {
      return base::Fail(base::Error("a2a: the card names the endpoint " + base::Quote(card->URL) +
                                    " on another origin than the card; the configured headers "
                                    "are not sent there"));
    }
  }
  std::vector<Tool> tools;
  // A card that lists no skills gives an empty list, not an error.
  for (const A2ASkill& skill : card->Skills) {
    tools.push_back(skillTool(cardName, endpoint, agent, client, skill));
  }
  return tools;
}

base::Result<AgentCard> decodeAgentCard(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  AgentCard card;
  base::json::Fields f(*doc, "kestrix.AgentCard");
  f.Get("name", &card.Name);
  f.Get("description", &card.Description);
  f.Get("version", &card.Version);
  f.Get("protocolVersion", &card.ProtocolVersion);
  f.Get("capabilities", &card.Capabilities);
  f.Get("defaultInputModes", &card.DefaultInputModes);
  f.Get("defaultOutputModes", &card.DefaultOutputModes);
  f.Records("skills", "kestrix.A2ASkill", [&](base::json::Fields& s) {
    A2ASkill skill;
    s.Get("id", &skill.ID);
    s.Get("name", &skill.Name);
    s.Get("description", &skill.Description);
    s.Get("tags", &skill.Tags);
    s.Get("examples", &skill.Examples);
    card.Skills.push_back(std::move(skill));
  });
  f.Get("url", &card.URL);
  // Checked once after the reads, so a card with a recorded field error is refused as a whole
  // instead of being returned half filled.
  if (auto err = f.error()) return base::Fail(*err);
  return card;
}

A2ATask decodeTask(const Json& result) {
  A2ATask task;
  const Json* v = &result;
  // Unwraps {"task": {...}} and {"message": {...}}. A value with its own "id" or "status" is
  // already a task and is left alone; a bare message has neither wrapper key and passes through
  // unchanged.
  if (v->is_object() && !v->contains("id") && !v->contains("status")) {
    if (auto it = v->find("task"); it != v->end() && it->is_object()) {
      v = &*it;
    } else if (auto m = v->find("message"); m != v->end() && looksLikeMessage(*m)) {
      v = &*m;
    }
  }
  if (looksLikeMessage(*v)) {
    // The agent answered with a message of its own: that is the whole, finished answer.
    task.ID = str(*v, "taskId");
    task.ContextID = str(*v, "contextId");
    // A message carries no status, so the state is set here. That ends the polling at once, and
    // extractOutput then finds the text in the history entry added below.
    task.Status.State = "completed";
    task.History.push_back(decodeMessage(*v));
    return task;
  }
  // A null or other non-object result gives an empty task, whose empty state tells runTask to keep
  // the one it had.
  if (!v->is_object()) return task;
  task.ID = str(*v, "id");
  task.ContextID = str(*v, "contextId");
  if (auto st = v->find("status"); st != v->end() && st->is_object()) {
    // Brought to the short form here because terminal and runTask compare against that spelling
    // only.
    task.Status.State = normalizeState(str(*st, "state"));
    if (auto m = st->find("message"); m != st->end() && m->is_object()) {
      task.Status.Message = decodeMessage(*m);
    }
  }
  if (auto arts = v->find("artifacts"); arts != v->end() && arts->is_array()) {
    for (const Json& a : *arts) {
      A2AArtifact art;
      art.ArtifactID = str(a, "artifactId");
      if (a.is_object()) {
        if (auto p = a.find("parts"); p != a.end()) art.Parts = decodeParts(*p);
      }
      task.Artifacts.push_back(std::move(art));
    }
  }
  if (auto hist = v->find("history"); hist != v->end() && hist->is_array()) {
    for (const Json& m : *hist) task.History.push_back(decodeMessage(m));
  }
  return task;
}

bool terminal(std::string_view state) {
  // Expects a normalized state: "TASK_STATE_COMPLETED" as sent by the agent would not match.
  return state == "completed" || state == "failed" || state == "canceled" || state == "rejected";
}

std::string extractOutput(const A2ATask& task) {
  std::vector<std::string> pieces;
  // Artifacts come first and are joined across their borders: texts "a" and "b" in one and "c" in
  // the next give three lines.
  for (const A2AArtifact& a : task.Artifacts) {
    for (std::string& t : partTexts(a.Parts)) pieces.push_back(std::move(t));
  }
  // The test is on the number of pieces, not their length, so a single empty artifact text already
  // settles the output as "" and the history is not consulted.
  if (!pieces.empty()) return base::Join(pieces, "\n");
  // Walks from the newest entry back and returns the first agent message with text, so user
  // messages and empty agent messages are passed over.
  for (auto it = task.History.rbegin(); it != task.History.rend(); ++it) {
    if (!isAgentRole(it->Role)) continue;
    std::string joined = base::Join(partTexts(it->Parts), "\n");
    if (!joined.empty()) return joined;
  }
  return "";
}

std::string statusMessageText(const A2ATask& task) {
  if (!task.Status.Message) return "";
  return base::Join(partTexts(task.Status.Message->Parts), "\n");
}

std::string toStr(const Json& value) {
  if (value.is_null()) return "";
  // Strings are returned as they are, since marshalling would put quotes around them.
  if (value.is_string()) return value.get<std::string>();
  return base::json::Marshal(value);
}

std::string newUUID() {
  std::string hex = base::RandomHex(16);
  // Position 12 of the 32 hex digits is the first digit of the third group, where a UUID holds its
  // version.
  hex[12] = '4';                                        // version 4
  // Keeps the low two bits of the random digit and uses them to pick one of the four allowed ones:
  // "e" is 14, 14 & 3 is 2, which gives "a".
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];  // RFC 4122 variant
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace kestrix
