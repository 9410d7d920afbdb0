#include "kestrix/builtin/builtin_question.h"

#include "base/json.h"
#include "base/text.h"
#include "kestrix/builtin/builtin_env.h"

namespace kestrix {
namespace {

base::Result<ToolResult> ask(const Json& args, const ToolContext* tc) {
  // The contains check has to come first: args is const, and reading a missing key with [] is not
  // allowed then. Missing questions end up as an empty list.
  Json questions = asArray(args.is_object() && args.contains("questions") ? args["questions"]
                                                                          : Json());
  if (tc != nullptr && tc->Answer) {
    const Json& data = tc->Answer->Data;
    base::json::WriteOptions options;
    options.sort_keys = true;
    // Null data is sent as {}, so the model gets an object either way. Sorted keys give equal data
    // the same text, and data that cannot be encoded becomes a tool error.
    auto encoded = base::json::MarshalStrict(data.is_null() ? Json::object() : data, options);
    if (!encoded) return bErr("question: " + encoded.error().message());
    return bOk(std::move(*encoded));
  }
  Request request;
  request.Kind = "question";
  request.Prompt = renderQuestionPrompt(questions);
  request.Data = Json::object();
  // Carries the questions in full, including fields the prompt leaves out, such as "header" and
  // "multiple".
  request.Data["questions"] = questions;
  return Pending(std::move(request));
}

base::Result<ToolResult> todos(const Json& args, const ToolContext*) {
  Json list = asArray(args.is_object() && args.contains("todos") ? args["todos"] : Json());
  std::vector<std::string> lines;
  for (const Json& item : list) {
    // Only a boolean true ticks the box; the string "true" does not. An entry that is no object
    // keeps these defaults and still gives a line "[ ] ".
    bool done = false;
    std::string text;
    if (item.is_object()) {
      auto completed = item.find("completed");
      done = completed != item.end() && completed->is_boolean() && completed->get<bool>();
      auto t = item.find("text");
      if (t != item.end() && t->is_string()) text = t->get<std::string>();
    }
    lines.push_back(std::string("[") + (done ? "x" : " ") + "] " + text);
  }
  std::string out = base::Join(lines, "\n");
  // Happens only for an empty list, since each entry adds at least "[ ] ".
  if (out.empty()) out = "(no todos)";
  return bOk(std::move(out), Json{{"todos", list}});
}

}  // namespace

std::vector<std::string> questionOptions(const Json& options) {
  std::vector<std::string> out;
  if (!options.is_array()) return out;
  for (const Json& o : options) {
    if (o.is_string()) {
      out.push_back(o.get<std::string>());
    } else if (o.is_null()) {
      out.push_back("<nil>");
    } else {
      // Other values appear as JSON text, so 2.5 and true read as written. Escaping is off to keep
      // characters such as "<" readable for the host.
      out.push_back(base::json::Marshal(o, {.escape_html = false}));
    }
  }
  return out;
}

std::string renderQuestionPrompt(const Json& questions) {
  std::vector<std::string> lines;
  // An entry without usable text keeps its place as an empty line, so later questions do not move
  // up.
  for (const Json& q : asArray(questions)) {
    std::string line;
    if (q.is_object()) {
      auto text = q.find("question");
      if (text != q.end() && text->is_string()) line = text->get<std::string>();
      auto options = q.find("options");
      if (options != q.end()) {
        auto opts = questionOptions(*options);
        // An empty options list adds nothing, not an empty pair of brackets.
        if (!opts.empty()) line += " (options: " + base::Join(opts, ", ") + ")";
      }
    }
    lines.push_back(std::move(line));
  }
  return base::Join(lines, "\n");
}

Tool questionTool() {
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = Json{{"question", {{"type", "string"}}},
                            {"header", {{"type", "string"}}},
                            {"options", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                            {"multiple", {{"type", "boolean"}}}};
  // The schema asks for the text only. It tells the model what to send; the handler still copes
  // with entries that do not follow it.
  item["required"] = Json::array({"question"});
  Json props = Json::object();
  props["questions"] = Json{{"type", "array"}, {"description", "Questions to ask"}, {"items", item}};
  return builtin("question",
                 "Ask the host one or more questions. Suspends via a kind:\"question\" Request "
                 "(§10); the host's waitFor resolves it and the answer is returned to the model.",
                 objectSchema(std::move(props), {"questions"}), ask);
}

Tool todowriteTool() {
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = Json{{"id", {{"type", "string"}}},
                            {"text", {{"type", "string"}}},
                            {"completed", {{"type", "boolean"}}}};
  // The id is never rendered; it only travels back inside the metadata.
  item["required"] = Json::array({"id", "text", "completed"});
  Json props = Json::object();
  props["todos"] = Json{{"type", "array"}, {"description", "The full todo list to store"}, {"items", item}};
  return builtin("todowrite", "Replace the session todo list. Returns the rendered list.",
                 objectSchema(std::move(props), {"todos"}), todos);
}

}  // namespace kestrix
