// The text protocol with the agent program: the prompt that wraps a request, and the reading of
// the reply back into text or tool calls.
#include <re2/re2.h>

#include "agentadapter/agentadapter.h"
#include "base/json.h"
#include "base/text.h"

namespace ruvo::agentadapter {

namespace {

constexpr std::string_view kPreamble =
    "You are the model serving an OpenAI-compatible endpoint. Below is a real request to POST "
    "/v1/chat/completions, exactly as it arrived.\n\n";
constexpr std::string_view kOpenTag = "<openai_request endpoint=\"/v1/chat/completions\">";
constexpr std::string_view kInstructions =
    "<instructions>\n"
    "Answer that request as the model. Reply with ONLY the assistant message object, inside "
    "<openai_response> tags, and no prose outside them:\n"
    "\n"
    "<openai_response>\n"
    "{\"role\":\"assistant\",\"content\":\"your answer here\"}\n"
    "</openai_response>\n"
    "\n"
    "Rules:\n"
    "- The CALLER executes the functions in the request's \"tools\" \u2014 you cannot run them "
    "yourself, and you must NOT use any tools of your own to do the task.\n"
    "- To call functions, put them in the message:\n"
    "  {\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"type\":\"function\","
    "\"function\":{\"name\":\"NAME\",\"arguments\":{...}}}]}\n"
    "- Count your brackets: every { and [ you open must be closed before </openai_response>.\n"
    "- \"content\" is plain prose or null \u2014 NEVER structured data. Data a function takes goes "
    "in that call's \"arguments\". Describing a call in \"content\" does nothing; it is not a "
    "call.\n"
    "- Put ALL independently runnable calls in one array. Never guess a value that must come "
    "from another call's result \u2014 make the prerequisite call first and wait for it.\n"
    "- The request's \"messages\" already contain every call you have made and its result. Never "
    "repeat a call whose result is already there; use the result.\n"
    "- Finish with a content-only message once the work is done.\n"
    "</instructions>\n";

// The patterns match bytes, not UTF-8: a byte that is not valid UTF-8 inside a reply must not
// hide the tag or the fence around it (the JSON reader turns such bytes into U+FFFD, as it does
// for an untagged reply). Every character of the patterns is ASCII, so bytes match the same.
RE2::Options bytewise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& responseTag() {
  static const RE2 re("(?s)<openai_response[^>]*>(.*?)</openai_response>", bytewise());
  return re;
}

const RE2& fencedJSON() {
  static const RE2 re("(?s)```(?:json)?\\s*(\\{.*\\})\\s*```", bytewise());
  return re;
}

// The name of a decoded value's type, for the %T of the rejections.
std::string typeName(const Json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_boolean()) return "bool";
  if (v->is_number()) return "float64";
  if (v->is_string()) return "string";
  if (v->is_array()) return "[]interface {}";
  return "map[string]interface {}";
}

base::Error reject(std::string_view reason) {
  return base::Wrap(ErrUnparseable, ErrUnparseable.message() + ": " + std::string(reason));
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string buildPrompt(std::string_view body, std::string_view reply,
                        const std::optional<base::Error>& rejection) {
  std::string out;
  out.reserve(body.size() + kInstructions.size() + reply.size() + 512);
  out += kPreamble;
  out += kOpenTag;
  out += "\n";
  out += body;
  out += "\n</openai_request>\n\n";
  out += kInstructions;
  if (rejection) {
    out += "\n<previous_attempt_rejected>\n";
    out += "Your previous reply to THIS request could not be parsed: ";
    out += rejection->message();
    out += "\n\n";
    out += "It was:\n";
    out += base::TrimSpace(reply);
    out += "\n\n";
    out += "Send the corrected <openai_response> now. Do not explain the correction.\n";
    out += "</previous_attempt_rejected>\n";
  }
  return out;
}

std::string BuildPrompt(std::string_view body) { return buildPrompt(body, "", std::nullopt); }

std::string BuildRepairPrompt(std::string_view body, std::string_view reply,
                              const base::Error& rejection) {
  return buildPrompt(body, reply, rejection);
}

base::Result<std::string> EncodeBody(const Json& body) {
  base::json::WriteOptions o;
  o.sort_keys = true;
  o.indented = true;
  o.indent = "  ";
  auto out = base::json::MarshalStrict(body, o);
  if (!out) {
    return base::Fail(base::Wrap(out.error(), "agentadapter: encode request: " +
                                                  out.error().message()));
  }
  return out;
}

base::Result<std::vector<kestrix::InProcessToolCall>> normalizeToolCalls(const Json* value) {
  std::vector<kestrix::InProcessToolCall> calls;
  if (value == nullptr || value->is_null()) return calls;
  if (!value->is_array()) {
    return base::Fail(reject("tool_calls must be an array, got " + typeName(value)));
  }
  for (size_t i = 0; i < value->size(); i++) {
    const Json& el = (*value)[i];
    if (!el.is_object()) return base::Fail(reject(fmt::format("tool_calls[{}] is not an object", i)));
    const Json* fn = member(el, "function");
    const Json& part = (fn != nullptr && fn->is_object()) ? *fn : el;
    const Json* name = member(part, "name");
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      return base::Fail(reject(fmt::format("tool_calls[{}] has no function name", i)));
    }
    kestrix::InProcessToolCall call;
    call.Name = name->get<std::string>();
    const Json* args = member(part, "arguments");
    if (args == nullptr || args->is_null()) args = member(part, "args");
    if (args != nullptr) call.Arguments = *args;
    if (const Json* id = member(el, "id"); id != nullptr && id->is_string()) {
      call.ID = id->get<std::string>();
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

base::Result<kestrix::InProcessResponse> fromLegacyEnvelope(const Json& object,
                                                            const std::string& kind) {
  auto calls = normalizeToolCalls(member(object, "tool_calls"));
  if (!calls) return base::Fail(calls.error());
  kestrix::InProcessResponse resp;
  if (!calls->empty()) {
    resp.ToolCalls = std::move(*calls);
    return resp;
  }
  if (kind != "answer") return base::Fail(reject("kind=" + base::Quote(kind) + " with no tool_calls"));
  const Json* answer = member(object, "answer");
  if (answer != nullptr && answer->is_string()) {
    resp.Content = answer->get<std::string>();
    return resp;
  }
  return base::Fail(reject("answer must be a plain string, got " + typeName(answer)));
}

base::Result<kestrix::InProcessResponse> ParseReply(std::string_view reply) {
  std::string_view text = reply;
  re2::StringPiece inner;
  if (RE2::PartialMatch(re2::StringPiece(reply.data(), reply.size()), responseTag(), &inner)) {
    text = std::string_view(inner.data(), inner.size());
  }

  std::string_view candidate;
  if (re2::StringPiece fenced;
      RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), fencedJSON(), &fenced)) {
    candidate = std::string_view(fenced.data(), fenced.size());
  } else {
    std::string_view trimmed = base::TrimSpace(text);
    if (!trimmed.empty() && trimmed.front() == '{' && trimmed.back() == '}') candidate = trimmed;
  }
  if (candidate.empty()) {
    return base::Fail(
        reject("no json object found \u2014 expected one inside <openai_response> tags"));
  }
  auto decoded = base::json::Parse(candidate);
  if (!decoded) return base::Fail(reject("invalid json (" + decoded.error().message() + ")"));
  if (!decoded->is_object()) {
    return base::Fail(reject("invalid json (json: cannot unmarshal into an object)"));
  }
  Json object = std::move(*decoded);

  if (const Json* choices = member(object, "choices");
      choices != nullptr && choices->is_array() && !choices->empty() &&
      (*choices)[0].is_object()) {
    if (const Json* msg = member((*choices)[0], "message"); msg != nullptr && msg->is_object()) {
      Json m = *msg;
      object = std::move(m);
    }
  }

  const Json* kind = member(object, "kind");
  const Json* role = member(object, "role");
  if (kind != nullptr && kind->is_string() && (role == nullptr || role->is_null())) {
    return fromLegacyEnvelope(object, kind->get<std::string>());
  }

  auto calls = normalizeToolCalls(member(object, "tool_calls"));
  if (!calls) return base::Fail(calls.error());
  kestrix::InProcessResponse resp;
  if (!calls->empty()) {
    resp.ToolCalls = std::move(*calls);
    return resp;
  }
  const Json* content = member(object, "content");
  if (content == nullptr) return base::Fail(reject("object has neither content nor tool_calls"));
  if (content->is_string()) {
    const auto& s = content->get_ref<const std::string&>();
    if (base::TrimSpace(s).empty()) {
      return base::Fail(reject("content is empty and tool_calls is empty"));
    }
    resp.Content = s;
    return resp;
  }
  if (content->is_null()) {
    return base::Fail(reject(
        "content is null and tool_calls is empty \u2014 say something or call something"));
  }
  return base::Fail(reject("content must be a plain string, got " + typeName(content) +
                           " \u2014 structured data belongs in a tool call's arguments"));
}

std::set<std::string> offeredTools(std::string_view body) {
  std::set<std::string> names;
  auto decoded = base::json::Parse(body);
  if (!decoded) return names;
  const Json* tools = member(*decoded, "tools");
  if (tools == nullptr || !tools->is_array()) return names;
  for (const Json& t : *tools) {
    if (!t.is_object()) continue;
    std::string name;
    if (const Json* fn = member(t, "function"); fn != nullptr && fn->is_object()) {
      if (const Json* n = member(*fn, "name"); n != nullptr && n->is_string()) {
        name = n->get<std::string>();
      }
    }
    names.insert(name);
  }
  return names;
}

std::string clipEnds(std::string_view s, size_t n) {
  std::string collapsed;
  for (std::string_view piece : base::Fields(s)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += piece;
  }
  if (collapsed.size() <= 2 * n) return base::Quote(collapsed);
  std::string_view c = collapsed;
  return base::Quote(c.substr(0, n)) + " \u2026 " + base::Quote(c.substr(c.size() - n));
}

std::vector<kestrix::InProcessToolCall> TranslateNativeCalls(const std::vector<NativeCall>& calls,
                                                             const std::set<std::string>& offered) {
  std::vector<kestrix::InProcessToolCall> out;
  for (const NativeCall& c : calls) {
    if (!c.Input || !c.Input->is_object()) continue;
    const std::string tool = base::ToLowerASCII(c.Tool);
    const Json& in = *c.Input;
    auto str = [&](std::string_view key) -> std::optional<std::string> {
      const Json* v = member(in, key);
      if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
        return std::nullopt;
      }
      return v->get<std::string>();
    };
    std::string name;
    Json args = Json::object();
    if (tool == "read" || c.Kind == "read") {
      auto path = str("filePath");
      if (!path) path = str("path");
      if (!path) path = str("file");
      if (!path) continue;
      name = "read";
      args["path"] = *path;
    } else if (tool == "glob") {
      auto pattern = str("pattern");
      if (!pattern) continue;
      name = "glob";
      args["pattern"] = *pattern;
      if (auto path = str("path")) args["path"] = *path;
    } else if (tool == "list") {
      auto path = str("path");
      if (!path) continue;
      name = "glob";
      args["pattern"] = "*";
      args["path"] = *path;
    } else if (tool == "grep" || c.Kind == "search") {
      auto pattern = str("pattern");
      if (!pattern) continue;
      name = "grep";
      args["pattern"] = *pattern;
      if (auto path = str("path")) args["path"] = *path;
      if (auto include = str("include")) args["include"] = *include;
    } else if (c.Kind == "execute" || tool == "bash") {
      auto command = str("command");
      if (!command) continue;
      name = "bash";
      args["command"] = *command;
    } else {
      continue;
    }
    if (!offered.contains(name)) continue;
    out.push_back({.ID = "native-" + c.ID, .Name = name, .Arguments = std::move(args)});
  }
  return out;
}

}  // namespace ruvo::agentadapter
