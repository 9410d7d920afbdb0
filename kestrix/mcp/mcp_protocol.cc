#include "kestrix/mcp_protocol.h"

#include <utility>

namespace kestrix::mcp {

namespace {

base::Error Malformed(std::string_view what, std::string_view why) {
  return jsonrpc::Errorf(jsonrpc::kInvalidParams, fmt::format("mcp: malformed {}: {}", what, why));
}

// The string member `key` of `j` ("" when missing or null); fails for another type.
base::Result<std::string> StringMember(const Json& j, std::string_view key, std::string_view what) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(Malformed(what, fmt::format("{} is not a string", key)));
  return it->get<std::string>();
}

}  // namespace

bool IsSupportedProtocolVersion(std::string_view version) {
  for (auto v : kProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

std::string NegotiateProtocolVersion(std::string_view requested) {
  return std::string(IsSupportedProtocolVersion(requested) ? requested : kLatestProtocolVersion);
}

Json ToJSON(const Implementation& i) {
  Json j = Json::object();
  j["name"] = i.name;
  if (!i.title.empty()) j["title"] = i.title;
  j["version"] = i.version;
  return j;
}

Implementation DecodeImplementation(const Json& j) {
  Implementation i;
  if (!j.is_object()) return i;
  if (auto it = j.find("name"); it != j.end() && it->is_string()) i.name = it->get<std::string>();
  if (auto it = j.find("version"); it != j.end() && it->is_string()) {
    i.version = it->get<std::string>();
  }
  if (auto it = j.find("title"); it != j.end() && it->is_string()) i.title = it->get<std::string>();
  return i;
}

Json ToJSON(const InitializeParams& p) {
  Json j = Json::object();
  j["protocolVersion"] = p.protocolVersion;
  j["capabilities"] = p.capabilities.is_object() ? p.capabilities : Json::object();
  j["clientInfo"] = ToJSON(p.clientInfo);
  return j;
}

base::Result<InitializeParams> DecodeInitializeParams(const Json& j) {
  if (!j.is_object()) return base::Fail(Malformed("initialize params", "not an object"));
  InitializeParams p;
  auto version = StringMember(j, "protocolVersion", "initialize params");
  if (!version) return base::Fail(version.error());
  p.protocolVersion = *version;
  if (auto it = j.find("capabilities"); it != j.end() && it->is_object()) p.capabilities = *it;
  if (auto it = j.find("clientInfo"); it != j.end()) p.clientInfo = DecodeImplementation(*it);
  return p;
}

Json ToJSON(const InitializeResult& r) {
  Json j = Json::object();
  j["protocolVersion"] = r.protocolVersion;
  j["capabilities"] = r.capabilities.is_object() ? r.capabilities : Json::object();
  j["serverInfo"] = ToJSON(r.serverInfo);
  if (!r.instructions.empty()) j["instructions"] = r.instructions;
  return j;
}

base::Result<InitializeResult> DecodeInitializeResult(const Json& j) {
  if (!j.is_object()) return base::Fail(Malformed("initialize result", "not an object"));
  InitializeResult r;
  auto version = StringMember(j, "protocolVersion", "initialize result");
  if (!version) return base::Fail(version.error());
  if (version->empty()) {
    return base::Fail(Malformed("initialize result", "protocolVersion missing"));
  }
  r.protocolVersion = *version;
  if (auto it = j.find("capabilities"); it != j.end() && it->is_object()) r.capabilities = *it;
  if (auto it = j.find("serverInfo"); it != j.end()) r.serverInfo = DecodeImplementation(*it);
  auto instructions = StringMember(j, "instructions", "initialize result");
  if (!instructions) return base::Fail(instructions.error());
  r.instructions = *instructions;
  return r;
}

Json ToJSON(const Tool& t) {
  Json j = Json::object();
  j["name"] = t.name;
  if (!t.title.empty()) j["title"] = t.title;
  if (!t.description.empty()) j["description"] = t.description;
  j["inputSchema"] = t.inputSchema;
  if (t.outputSchema) j["outputSchema"] = *t.outputSchema;
  if (t.annotations) j["annotations"] = *t.annotations;
  return j;
}

base::Result<Tool> DecodeTool(const Json& j) {
  if (!j.is_object()) return base::Fail(Malformed("tool", "not an object"));
  Tool t;
  auto name = StringMember(j, "name", "tool");
  if (!name) return base::Fail(name.error());
  if (name->empty()) return base::Fail(Malformed("tool", "name missing"));
  t.name = *name;
  auto title = StringMember(j, "title", "tool");
  if (!title) return base::Fail(title.error());
  t.title = *title;
  auto description = StringMember(j, "description", "tool");
  if (!description) return base::Fail(description.error());
  t.description = *description;
  if (auto it = j.find("inputSchema"); it != j.end() && it->is_object()) t.inputSchema = *it;
  if (auto it = j.find("outputSchema"); it != j.end() && it->is_object()) t.outputSchema = *it;
  if (auto it = j.find("annotations"); it != j.end() && it->is_object()) t.annotations = *it;
  return t;
}

Json StringParamsSchema(const std::vector<StringParam>& params) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& p : params) {
    Json prop = Json::object();
    prop["type"] = "string";
    if (!p.description.empty()) prop["description"] = p.description;
    properties[p.name] = std::move(prop);
    if (p.required) required.push_back(p.name);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

Json ToJSON(const ListToolsResult& r) {
  Json tools = Json::array();
  for (const auto& t : r.tools) tools.push_back(ToJSON(t));
  Json j = Json::object();
  j["tools"] = std::move(tools);
  if (!r.nextCursor.empty()) j["nextCursor"] = r.nextCursor;
  return j;
}

base::Result<ListToolsResult> DecodeListToolsResult(const Json& j) {
  if (!j.is_object()) return base::Fail(Malformed("tools/list result", "not an object"));
  ListToolsResult r;
  auto tools = j.find("tools");
  if (tools != j.end() && !tools->is_null()) {
    if (!tools->is_array()) return base::Fail(Malformed("tools/list result", "tools not a list"));
    for (const auto& t : *tools) {
      auto tool = DecodeTool(t);
      if (!tool) return base::Fail(tool.error());
      r.tools.push_back(std::move(*tool));
    }
  }
  auto cursor = StringMember(j, "nextCursor", "tools/list result");
  if (!cursor) return base::Fail(cursor.error());
  r.nextCursor = *cursor;
  return r;
}

Json ToJSON(const CallToolParams& p) {
  Json j = Json::object();
  j["name"] = p.name;
  j["arguments"] = p.arguments.is_null() ? Json::object() : p.arguments;
  if (p.progressToken) j["_meta"] = Json{{"progressToken", *p.progressToken}};
  return j;
}

base::Result<CallToolParams> DecodeCallToolParams(const Json& j) {
  if (!j.is_object()) return base::Fail(Malformed("tools/call params", "not an object"));
  CallToolParams p;
  auto name = StringMember(j, "name", "tools/call params");
  if (!name) return base::Fail(name.error());
  p.name = *name;
  auto args = j.find("arguments");
  p.arguments = args == j.end() ? Json() : *args;
  if (auto meta = j.find("_meta"); meta != j.end() && meta->is_object()) {
    if (auto token = meta->find("progressToken"); token != meta->end()) p.progressToken = *token;
  }
  return p;
}

Json ToJSON(const CallToolResult& r) {
  Json content = Json::array();
  for (const auto& c : r.content) content.push_back(c);
  Json j = Json::object();
  j["content"] = std::move(content);
  if (r.structuredContent) j["structuredContent"] = *r.structuredContent;
  if (r.isError) j["isError"] = true;
  return j;
}

base::Result<CallToolResult> DecodeCallToolResult(const Json& j) {
  if (!j.is_object()) return base::Fail(Malformed("tools/call result", "not an object"));
  CallToolResult r;
  if (auto it = j.find("content"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(Malformed("tools/call result", "content not a list"));
    for (const auto& c : *it) r.content.push_back(c);
  }
  if (auto it = j.find("structuredContent"); it != j.end() && !it->is_null()) {
    r.structuredContent = *it;
  }
  if (auto it = j.find("isError"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(Malformed("tools/call result", "isError not a bool"));
    r.isError = it->get<bool>();
  }
  return r;
}

Json TextContent(std::string text) {
  Json j = Json::object();
  j["type"] = "text";
  j["text"] = std::move(text);
  return j;
}

CallToolResult TextResult(std::string text, bool is_error) {
  CallToolResult r;
  r.content.push_back(TextContent(std::move(text)));
  r.isError = is_error;
  return r;
}

CallToolResult ErrorResult(std::string_view prefix, const base::Error& err) {
  return TextResult(fmt::format("{}: {}", prefix, err.message()), true);
}

base::Result<std::string> RequireString(const Json& arguments, std::string_view key) {
  auto it = arguments.is_object() ? arguments.find(key) : arguments.end();
  if (!arguments.is_object() || it == arguments.end()) {
    return base::Failf("required argument \"{}\" not found", key);
  }
  if (!it->is_string()) return base::Failf("argument \"{}\" is not a string", key);
  return it->get<std::string>();
}

Json ToJSON(const ProgressParams& p) {
  Json j = Json::object();
  j["progressToken"] = p.progressToken;
  j["progress"] = p.progress;
  if (p.total) j["total"] = *p.total;
  if (!p.message.empty()) j["message"] = p.message;
  return j;
}

base::Result<ProgressParams> DecodeProgressParams(const Json& j) {
  if (!j.is_object()) return base::Fail(Malformed("progress params", "not an object"));
  ProgressParams p;
  auto token = j.find("progressToken");
  if (token == j.end() || !(token->is_string() || token->is_number())) {
    return base::Fail(Malformed("progress params", "progressToken missing"));
  }
  p.progressToken = *token;
  if (auto it = j.find("progress"); it != j.end() && it->is_number()) {
    p.progress = it->get<double>();
  }
  if (auto it = j.find("total"); it != j.end() && it->is_number()) p.total = it->get<double>();
  auto message = StringMember(j, "message", "progress params");
  if (!message) return base::Fail(message.error());
  p.message = *message;
  return p;
}

}  // namespace kestrix::mcp
