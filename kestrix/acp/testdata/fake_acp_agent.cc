// A scripted agent program for the ACP client's tests. It speaks the protocol's lines on standard
// input and output; the first argument picks how it behaves:
//   ok          answers everything; a prompt gets the chunks "a", "b", "c" and then "end_turn"
//   silent      never answers anything
//   numeric     answers with the request's number as a numeric id (never matched)
//   error       answers "session/prompt" with the error -32601 "Method not found"
//   permission  asks for permission during a prompt and answers with the chosen option as text
//   askandfail  asks for permission during a prompt and, without waiting for the answer, fails
//               the prompt with the error -32603 "Internal error" once the file named by
//               FAKE_ACP_GO exists
//   tools       sends a tool call and its updates during a prompt
//   hang        never answers a prompt; answers "session/cancel" by ending the prompt
//   deaf        never answers a prompt, nor its cancel
//   exit        exits as soon as a prompt arrives
//   noise       sends blank lines, junk and a numeric-id reply before each real reply
//   longline    sends a line of 20 MiB before answering a prompt
//   flood       answers a prompt with message chunks of 64 KiB until its output is closed
//   permissions asks for permission 1,000 times in a row during a prompt, each after the
//               answer to the one before, and answers with the number of answers it got
//   permissionflood  asks for permission 1,500 times at once during a prompt, without waiting
//               for any answer; answers "session/cancel" by ending the prompt
//   helper      starts a helper of its own (a long sleep, in the background) and then behaves
//               as ok
// Every line received is appended to the file named by FAKE_ACP_LOG, when set.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

std::string mode;

void Send(const json& msg) {
  std::cout << msg.dump() << "\n" << std::flush;
}

void Reply(const json& id, const json& result) {
  Send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

void Chunk(const std::string& session, const std::string& text) {
  Send({{"jsonrpc", "2.0"},
        {"method", "session/update"},
        {"params",
         {{"sessionId", session},
          {"update",
           {{"sessionUpdate", "agent_message_chunk"},
            {"content", {{"type", "text"}, {"text", text}}}}}}}});
}

void Update(const std::string& session, const json& update) {
  Send({{"jsonrpc", "2.0"},
        {"method", "session/update"},
        {"params", {{"sessionId", session}, {"update", update}}}});
}

// Reads the next line that is a reply to our own request `id`.
json AwaitPermissionAnswer(std::ofstream& log, const std::string& id = "p-1") {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (log) log << line << "\n" << std::flush;
    json msg = json::parse(line, nullptr, false);
    if (msg.is_object() && msg.value("id", json()) == id) return msg;
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "ok";
  std::ofstream log;
  if (const char* path = std::getenv("FAKE_ACP_LOG")) log.open(path, std::ios::app);
  if (mode == "helper") {
    if (std::system("sleep 600 </dev/null >/dev/null 2>&1 &") != 0) return 1;
    mode = "ok";
  }

  std::string line;
  json pending_prompt_id;
  while (std::getline(std::cin, line)) {
    if (log) log << line << "\n" << std::flush;
    json msg = json::parse(line, nullptr, false);
    if (!msg.is_object()) continue;
    const std::string method = msg.value("method", "");
    const json id = msg.value("id", json());
    if (mode == "silent") continue;
    if (mode == "noise") {
      std::cout << "\n   \nnot json at all\n[1,2]\n" << std::flush;
      Send({{"jsonrpc", "2.0"}, {"id", 999}, {"result", {}}});
    }
    if (method == "initialize") {
      if (mode == "numeric") {
        Send({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"protocolVersion", 1}}}});
        continue;
      }
      Reply(id, {{"protocolVersion", 1}, {"agentCapabilities", json::object()}});
    } else if (method == "session/new") {
      Reply(id, {{"sessionId", "sess-1"}});
    } else if (method == "session/set_mode") {
      Reply(id, json::object());
    } else if (method == "session/prompt") {
      const std::string session = msg["params"].value("sessionId", "");
      if (mode == "exit") return 0;
      if (mode == "error") {
        Send({{"jsonrpc", "2.0"},
              {"id", id},
              {"error", {{"code", -32601}, {"message", "Method not found"}}}});
        continue;
      }
      if (mode == "permissionflood") {
        for (int n = 1; n <= 1500; ++n) {
          Send({{"jsonrpc", "2.0"},
                {"id", "f-" + std::to_string(n)},
                {"method", "session/request_permission"},
                {"params",
                 {{"sessionId", session},
                  {"toolCall", {{"toolCallId", "t" + std::to_string(n)}, {"title", "Edit file"}}},
                  {"options", {{{"optionId", "a1"}, {"name", "Allow"}, {"kind", "allow_once"}}}}}}});
        }
        pending_prompt_id = id;
        continue;
      }
      if (mode == "hang" || mode == "deaf") {
        pending_prompt_id = id;
        continue;
      }
      if (mode == "flood") {
        const std::string piece(64 * 1024, 'x');
        while (std::cout) Chunk(session, piece);
        return 0;
      }
      if (mode == "permissions") {
        int answered = 0;
        for (int n = 1; n <= 1000; ++n) {
          const std::string pid = "p-" + std::to_string(n);
          Send({{"jsonrpc", "2.0"},
                {"id", pid},
                {"method", "session/request_permission"},
                {"params",
                 {{"sessionId", session},
                  {"toolCall", {{"toolCallId", "t1"}, {"title", "Edit file"}}},
                  {"options", {{{"optionId", "a1"}, {"name", "Allow"}, {"kind", "allow_once"}}}}}}});
          if (AwaitPermissionAnswer(log, pid).contains("result")) ++answered;
        }
        Chunk(session, std::to_string(answered));
        Reply(id, {{"stopReason", "end_turn"}});
        continue;
      }
      if (mode == "askandfail") {
        Send({{"jsonrpc", "2.0"},
              {"id", "p-1"},
              {"method", "session/request_permission"},
              {"params",
               {{"sessionId", session},
                {"toolCall", {{"toolCallId", "t1"}, {"title", "Edit file"}}},
                {"options", {{{"optionId", "a1"}, {"name", "Allow"}, {"kind", "allow_once"}}}}}}});
        const char* go = std::getenv("FAKE_ACP_GO");
        while (go != nullptr && !std::ifstream(go)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Send({{"jsonrpc", "2.0"},
              {"id", id},
              {"error", {{"code", -32603}, {"message", "Internal error"}}}});
        continue;
      }
      if (mode == "longline") std::cout << std::string(20 * 1024 * 1024, 'x') << "\n" << std::flush;
      if (mode == "permission") {
        Send({{"jsonrpc", "2.0"},
              {"id", "p-1"},
              {"method", "session/request_permission"},
              {"params",
               {{"sessionId", session},
                {"toolCall", {{"toolCallId", "t1"}, {"title", "Edit file"}, {"kind", "edit"}}},
                {"options",
                 {{{"optionId", "r1"}, {"name", "Reject"}, {"kind", "reject_once"}},
                  {{"optionId", "a1"}, {"name", "Allow always"}, {"kind", "allow_always"}},
                  {{"optionId", "a2"}, {"name", "Allow once"}, {"kind", "allow_once"}}}}}}});
        json answer = AwaitPermissionAnswer(log);
        Chunk(session, answer["result"]["outcome"].dump());
        Reply(id, {{"stopReason", "end_turn"}});
        continue;
      }
      if (mode == "tools") {
        Update(session, {{"sessionUpdate", "tool_call"},
                         {"toolCallId", "t1"},
                         {"title", ""},
                         {"kind", "read"},
                         {"status", "pending"},
                         {"rawInput", {{"path", "/tmp/x"}}}});
        Update(session, {{"sessionUpdate", "tool_call_update"},
                         {"toolCallId", "t1"},
                         {"status", "in_progress"}});
        Update(session, {{"sessionUpdate", "tool_call_update"},
                         {"toolCallId", "t1"},
                         {"status", "completed"},
                         {"content",
                          {{{"type", "content"}, {"content", {{"type", "text"}, {"text", "one"}}}},
                           {{"type", "diff"}, {"path", "/tmp/x"}},
                           {{"type", "content"}, {"content", {{"type", "text"}, {"text", "two"}}}}}}});
        Update(session, {{"sessionUpdate", "tool_call"},
                         {"toolCallId", "t2"},
                         {"title", "Run tests"},
                         {"kind", "execute"}});
        Update(session, {{"sessionUpdate", "tool_call_update"},
                         {"toolCallId", "t2"},
                         {"status", "failed"},
                         {"content", {{{"content", {{"text", "boom"}}}}}}});
        Update(session, {{"sessionUpdate", "agent_thought_chunk"},
                         {"content", {{"type", "text"}, {"text", "hmm"}}}});
      }
      Chunk(session, "a");
      Chunk(session, "b");
      Chunk(session, "c");
      Reply(id, {{"stopReason", "end_turn"}});
    } else if (method == "session/cancel") {
      if ((mode == "hang" || mode == "permissionflood") && !pending_prompt_id.is_null()) {
        Reply(pending_prompt_id, {{"stopReason", "cancelled"}});
      }
    }
  }
  return 0;
}
