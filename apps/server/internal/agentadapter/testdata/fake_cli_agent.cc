// A scripted stand-in for the command-line agent programs in tests. It speaks the three ways the
// adapter talks to them: one process per turn (prompt as an argument, in a file or on standard
// input), the stream-json mode (arguments contain "--input-format") and the app-server JSON-RPC
// mode (first argument "app-server"). What it answers depends on the question in the request:
//   "please call NAME"  a tool call of NAME with a "path" and a "value"
//   "garble"            prose without JSON on the first attempt, a valid answer on a repair
//   "always garble"     prose without JSON every time
//   "sleep"             waits 60 s before answering (for time limits and cancels)
//   "fail"              one-shot: "boom" on standard error and exit 1; warm modes: the process dies
//   "empty"             an empty answer
//   "error result"      stream-json: an error result; app-server: a failed turn
//   "huge line"         stream-json: one line of 64 MiB and a byte, then it waits for the next turn
//   "ask back"          app-server: a request to the client before the answer
//   anything else       "echo: " and the question
// After a tool result it answers "tool said: " and the result. Every start and turn is appended to
// the file FAKE_AGENT_LOG as a JSON line when that variable is set.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

void logEvent(json ev) {
  const char* path = std::getenv("FAKE_AGENT_LOG");
  if (path == nullptr || *path == '\0') return;
  ev["pid"] = static_cast<int>(::getpid());
  std::ofstream out(path, std::ios::app);
  out << ev.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

std::string contentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

struct Ask {
  std::string question;  // the last user message
  std::string tool_result;
  bool after_tool = false;
  bool repair = false;
};

Ask readPrompt(const std::string& prompt) {
  Ask a;
  a.repair = prompt.find("<previous_attempt_rejected>") != std::string::npos;
  const std::string open = "<openai_request endpoint=\"/v1/chat/completions\">\n";
  size_t start = prompt.find(open);
  size_t end = prompt.find("\n</openai_request>");
  if (start == std::string::npos || end == std::string::npos) {
    a.question = prompt;
    return a;
  }
  start += open.size();
  json body = json::parse(prompt.substr(start, end - start), nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return a;
  for (const auto& m : body["messages"]) {
    std::string role = m.value("role", "");
    if (role == "user") {
      a.question = contentText(m.value("content", json()));
      a.after_tool = false;
    } else if (role == "tool") {
      a.after_tool = true;
      a.tool_result = contentText(m.value("content", json()));
    }
  }
  return a;
}

bool has(const std::string& s, const std::string& word) { return s.find(word) != std::string::npos; }

// The reply text for a prompt; sets `fail` when the program should fail instead.
std::string reply(const std::string& prompt, bool* fail, bool* empty) {
  Ask a = readPrompt(prompt);
  *fail = false;
  *empty = false;
  if (a.after_tool) {
    return "<openai_response>\n" +
           json{{"role", "assistant"}, {"content", "tool said: " + a.tool_result}}.dump() +
           "\n</openai_response>";
  }
  const std::string& q = a.question;
  if (has(q, "sleep")) std::this_thread::sleep_for(std::chrono::seconds(60));
  if (has(q, "fail")) {
    *fail = true;
    return "";
  }
  if (has(q, "empty")) {
    *empty = true;
    return "";
  }
  if (has(q, "always garble") || (has(q, "garble") && !a.repair)) {
    return "I think the answer is four, but I will not say it in JSON.";
  }
  if (size_t at = q.find("please call "); at != std::string::npos) {
    std::string name = q.substr(at + 12);
    name = name.substr(0, name.find_first_of(" \n.,"));
    json call = {{"role", "assistant"},
                 {"content", nullptr},
                 {"tool_calls",
                  json::array({{{"id", "call-1"},
                                {"type", "function"},
                                {"function", {{"name", name}, {"arguments", {{"path", "notes.txt"}, {"value", "My favourite colour is green."}}}}}}})}};
    return "Here you go:\n<openai_response>\n" + call.dump() + "\n</openai_response>\n";
  }
  std::string line = q;
  if (size_t nl = line.rfind('\n'); nl != std::string::npos) line = line.substr(nl + 1);
  return "\n<openai_response>\n" + json{{"role", "assistant"}, {"content", "echo: " + line}}.dump() +
         "\n</openai_response>\n\n";
}

int oneShot(const std::vector<std::string>& args) {
  std::string prompt;
  std::string via = "stdin";
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "-p" && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
      prompt = args[i + 1];
      via = "arg";
    }
    if (args[i] == "--prompt-file" && i + 1 < args.size()) {
      std::ifstream in(args[i + 1]);
      std::stringstream ss;
      ss << in.rdbuf();
      prompt = ss.str();
      via = "file";
    }
  }
  if (via == "arg" && has(prompt, "Your whole prompt is too long for the command line")) {
    std::string path = prompt.substr(prompt.find("it is in the file ") + 18);
    path = path.substr(0, path.find(". Read that file"));
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    prompt = ss.str();
    via = "file named in the argument";
  }
  if (via == "stdin") {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    prompt = ss.str();
  }
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  logEvent({{"event", "oneshot"}, {"args", args}, {"via", via}, {"prompt_len", prompt.size()},
            {"cwd", cwd}});
  bool fail = false, empty = false;
  std::string out = reply(prompt, &fail, &empty);
  if (fail) {
    std::cerr << "\n  boom  \n";
    return 1;
  }
  std::cout << out << std::flush;
  return 0;
}

int streamJSON(const std::vector<std::string>& args) {
  logEvent({{"event", "start"}, {"mode", "claude"}, {"args", args}});
  std::string line;
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    std::string prompt;
    if (msg.is_object() && msg.contains("message")) {
      prompt = contentText(msg["message"].value("content", json()));
    }
    logEvent({{"event", "turn"}, {"mode", "claude"}, {"type", msg.value("type", "")},
              {"prompt_len", prompt.size()}});
    std::cout << "warning: this line is not json\n"
              << json{{"type", "system"}, {"subtype", "init"}}.dump() << "\n"
              << json{{"type", "assistant"}, {"message", {{"content", "thinking"}}}}.dump() << "\n"
              << std::flush;
    if (has(readPrompt(prompt).question, "huge line")) {
      std::cout << std::string((size_t{64} << 20) + 1, 'x') << "\n" << std::flush;
      continue;
    }
    if (has(readPrompt(prompt).question, "error result")) {
      std::cout << json{{"type", "result"}, {"subtype", "error_during_execution"},
                        {"is_error", true}, {"result", "  it broke  "}}.dump()
                << "\n" << std::flush;
      continue;
    }
    bool fail = false, empty = false;
    std::string out = reply(prompt, &fail, &empty);
    if (fail) {
      std::cerr << "claude crashed\n";
      return 3;
    }
    std::cout << json{{"type", "result"}, {"subtype", "success"}, {"is_error", false},
                      {"result", empty ? "  \n " : out}}.dump()
              << "\n" << std::flush;
  }
  return 0;
}

void send(const json& m) { std::cout << m.dump() << "\n" << std::flush; }

int appServer(const std::vector<std::string>& args) {
  logEvent({{"event", "start"}, {"mode", "codex"}, {"args", args}});
  std::string line;
  int threads = 0;
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    if (!msg.is_object()) continue;
    std::string method = msg.value("method", "");
    logEvent({{"event", "rpc"}, {"method", method}, {"id", msg.value("id", json())},
              {"params", msg.value("params", json())}, {"error", msg.value("error", json())}});
    if (method.empty()) continue;  // a response to our own request
    json id = msg.value("id", json());
    if (method == "initialize") {
      // Holds the answer until the file FAKE_CODEX_INIT_GATE exists.
      if (const char* gate = std::getenv("FAKE_CODEX_INIT_GATE"); gate != nullptr) {
        while (::access(gate, F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"userAgent", "fake"}}}});
    } else if (method == "thread/start") {
      send({{"jsonrpc", "2.0"}, {"id", id},
            {"result", {{"thread", {{"id", "thr-" + std::to_string(++threads)}}}}}});
    } else if (method == "turn/start") {
      json params = msg.value("params", json::object());
      std::string thread = params.value("threadId", "");
      std::string prompt;
      if (params.contains("input")) prompt = contentText(params["input"]);
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"turn", {{"id", "turn-1"}}}}}});
      std::string q = readPrompt(prompt).question;
      if (has(q, "ask back")) {
        send({{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "item/commandExecution/requestApproval"},
              {"params", {{"threadId", thread}}}});
      }
      // Noise for another thread, and a progress note for this one.
      send({{"jsonrpc", "2.0"}, {"method", "turn/completed"},
            {"params", {{"threadId", "thr-other"}, {"turn", {{"status", "completed"}, {"items", json::array({{{"type", "agentMessage"}, {"text", "wrong thread"}}})}}}}}});
      send({{"jsonrpc", "2.0"}, {"method", "item/started"}, {"params", {{"threadId", thread}}}});
      if (has(q, "error result")) {
        send({{"jsonrpc", "2.0"}, {"method", "error"},
              {"params", {{"threadId", thread}, {"error", {{"message", "model overloaded"}}}}}});
        send({{"jsonrpc", "2.0"}, {"method", "turn/completed"},
              {"params", {{"threadId", thread}, {"turn", {{"status", "failed"}, {"error", nullptr}, {"items", json::array()}}}}}});
        continue;
      }
      bool fail = false, empty = false;
      std::string out = reply(prompt, &fail, &empty);
      if (fail) {
        std::cerr << "codex crashed\n";
        return 4;
      }
      json items = json::array({{{"type", "reasoning"}, {"text", "hmm"}},
                                {{"type", "agentMessage"}, {"text", "first draft"}},
                                {{"type", "agentMessage"}, {"text", empty ? "   " : "  " + out + "  "}}});
      if (empty) items = json::array({{{"type", "agentMessage"}, {"text", "   "}}});
      send({{"jsonrpc", "2.0"}, {"method", "turn/completed"},
            {"params", {{"threadId", thread}, {"turn", {{"status", "completed"}, {"items", items}}}}}});
    } else {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "unknown method " + method}}}});
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "app-server") return appServer(args);
  for (const auto& a : args) {
    if (a == "--input-format") return streamJSON(args);
  }
  return oneShot(args);
}
