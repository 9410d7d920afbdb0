// Background agents in the real `ruvo daemon`: the agent list, a run on request streamed over the
// socket with its gathered mail and calendar, a one-way step approved and rejected over
// POST /approvals/{id}, and a scheduled run whose approval is answered from its log line. The
// model is a scripted OpenAI-compatible server on 127.0.0.1; `zuk` is a recorded stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/integration/service.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fake = ruvo::runtime::fake;
using Json = nlohmann::ordered_json;

class AgentsTest : public ruvo::testing::ServiceTest {
 protected:
  void SetUp() override {
    path_prefix_ = RUVO_SOURCES_TESTDATA;  // the recorded `zuk`
    extra_env_ = {"RUVO_LLM_BASE_URL=" + llm_.url(), "OPENROUTER_API_KEY=test-key",
                  "RUVO_CALENDAR_HANDLE=google:me", "ZUK_LOG=" + home_.Join("zuk.log"),
                  "ZUK_MAIL=" + home_.Join("mail.json")};
    auto mail = base::ReadFile(std::string(RUVO_SOURCES_TESTDATA) + "/mail.json");
    ASSERT_TRUE(mail.has_value());
    ASSERT_TRUE(base::WriteFile(home_.Join("mail.json"), *mail));
    ASSERT_TRUE(base::WriteFile(home_.Join("config.json"), R"({"machine":{"enabled":true}})"));
  }

  void Define(const std::string& folder, const std::string& content) {
    ASSERT_TRUE(base::MkdirAll(home_.Join("agents/" + folder), 0700));
    ASSERT_TRUE(base::WriteFile(home_.Join("agents/" + folder + "/AGENT.md"), content));
  }

  // A request on the service's socket with its bearer token.
  base::http::Request Request(std::string method, std::string path, std::string body = "") {
    auto token = base::ReadFile(home_.Join("token"));
    EXPECT_TRUE(token.has_value());
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://ruvod" + path;
    req.headers.Set("Authorization", "Bearer " + std::string(base::TrimSpace(token.value_or(""))));
    req.body = std::move(body);
    return req;
  }
  base::http::Response Send(std::string method, std::string path, std::string body = "") {
    auto resp = client_.Do(base::Context::Background(), Request(method, path, body));
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
    return resp.value_or(base::http::Response{});
  }
  void Approve(const std::string& id, const std::string& option) {
    auto resp = Send("POST", "/approvals/" + id,
                     R"({"option":")" + option + R"(","actor":"tester"})");
    EXPECT_EQ(resp.status_code, 204) << resp.body;
  }

  // Runs `agent` over the socket and returns its events, answering each approval with `answer`.
  std::vector<Json> Run(const std::string& agent, const std::string& body,
                        const std::string& answer) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto stream = client_.Open(ctx, Request("POST", "/agents/" + agent + "/run", body));
    EXPECT_TRUE(stream.has_value()) << stream.error().message();
    std::vector<Json> events;
    if (!stream) return events;
    EXPECT_EQ(stream->headers().Get("Content-Type"), "text/event-stream");
    std::string line;
    while (true) {
      auto more = stream->ReadLine(&line, 1 << 20);
      if (!more || !*more) break;
      if (!line.starts_with("data: ")) continue;
      auto e = base::json::Parse(line.substr(6));
      EXPECT_TRUE(e.has_value()) << line;
      if (!e) continue;
      events.push_back(*e);
      if ((*e)["type"] == "approval") Approve((*e)["id"], answer);
    }
    cancel();
    return events;
  }

  // Waits for the service's log to hold `text`; returns the whole log.
  std::string WaitForLog(const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      std::string log = Log();
      if (log.find(text) != std::string::npos) return log;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no log line with " << text << " in:\n" << Log();
    return Log();
  }

  fake::LLMServer llm_;
  base::http::Client client_{base::http::ClientOptions{.unix_socket = home_.Join("ruvod.sock")}};
};

// "type status name" of each tool event, "type kind ref" of each result, the type of the others.
std::vector<std::string> Summary(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    std::string type = e.value("type", "");
    if (type == "tool") {
      out.push_back("tool " + e.value("name", "") + " " + e.value("status", "") +
                    (e.contains("reason") ? " (" + e.value("reason", "") + ")" : ""));
    } else if (type == "result") {
      out.push_back("result " + e.value("kind", "") + " " + e.value("source", ""));
    } else if (type == "token") {
      if (out.empty() || out.back() != "token") out.push_back("token");
    } else {
      out.push_back(type);
    }
  }
  return out;
}

TEST_F(AgentsTest, ARunOnRequestGathersAsksAndWaitsForApproval) {
  Define("brief", R"(---
name: brief
approvals: {before: [remember]}
gather: {mail: "is:unread", calendar: today}
---
Brief me on my day.
)");
  Define("broken", "no front matter here\n");
  llm_.Add(fake::ToolCall("c1", "remember", R"({"value":"Lunch with Ann on Friday"})"));
  llm_.Add(fake::Text({"Noted ", "your lunch."}));
  llm_.Add(fake::ToolCall("c2", "remember", R"({"value":"Invoice 42"})"));
  llm_.Add(fake::Text({"Not noted."}));
  StartDaemon();
  EXPECT_THAT(Log(), HasSubstr("agent: " + home_.Join("agents/broken/AGENT.md") +
                               ": AGENT.md: missing front-matter"));

  auto list = Send("GET", "/agents");
  EXPECT_EQ(list.status_code, 200);
  EXPECT_EQ(list.body, R"({"agents":[{"name":"brief","huddle":{},"approvals":{"before":["remember"]},)"
                       R"("gather":{"mail":"is:unread","calendar":"today"},"path":")" +
                           home_.Join("agents/brief/AGENT.md") + "\"}]}\n");

  // Approved: the step runs and the note is written.
  std::vector<Json> approved = Run("brief", R"({"text":"Be short."})", "approve");
  EXPECT_THAT(Summary(approved),
              ElementsAre("result gmail gmail:18e0a1", "result gmail gmail:18e09f",
                          "result calendar https://calendar.example.com/event?eid=evt1",
                          "result calendar gcal:evt2", "tool remember awaiting_approval",
                          "approval", "tool remember approved (tester)", "tool remember done",
                          "token", "answer", "done"));
  ASSERT_EQ(approved.size(), 12u);
  EXPECT_EQ(approved[5]["action"], "remember");
  EXPECT_EQ(approved[5]["options"], Json::array({"approve", "reject"}));
  EXPECT_EQ(approved[10]["text"], "Noted your lunch.");
  auto notes = base::ReadDirNames(home_.Join("notes"));
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->size(), 1u);

  // The prompt carries the instructions, the input and the cited sources.
  auto seen = llm_.requests();
  ASSERT_GE(seen.size(), 1u);
  std::string messages = seen[0].body["messages"].dump();
  EXPECT_THAT(messages, HasSubstr("Brief me on my day.\\n\\n## Input\\nBe short.\\n\\n## Sources"));
  EXPECT_THAT(messages, HasSubstr("Shall we meet at noon on Friday? (ref: gmail:18e0a1)"));
  EXPECT_THAT(messages, HasSubstr("[4] calendar \u00B7 2026-03-02T00:00:00Z"));
  auto zuk_log = base::ReadFile(home_.Join("zuk.log"));
  ASSERT_TRUE(zuk_log.has_value());
  EXPECT_THAT(*zuk_log, HasSubstr("find|is:unread|--json|--only|gmail|--limit|20|\n"));
  EXPECT_THAT(*zuk_log, HasSubstr("call|google:me|GET|https://www.googleapis.com/calendar/v3/"));

  // Rejected: the step never runs; the model reads that it was refused.
  std::vector<Json> rejected = Run("brief", "", "reject");
  EXPECT_THAT(Summary(rejected),
              ElementsAre("result gmail gmail:18e0a1", "result gmail gmail:18e09f",
                          "result calendar https://calendar.example.com/event?eid=evt1",
                          "result calendar gcal:evt2", "tool remember awaiting_approval",
                          "approval", "tool remember denied (tester)", "token", "answer",
                          "done"));
  notes = base::ReadDirNames(home_.Join("notes"));
  EXPECT_EQ(notes.value_or(std::vector<std::string>{}).size(), 1u);
  seen = llm_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_THAT(seen[3].body["messages"].dump(),
              HasSubstr("remember was not approved, so it did not run"));

  // A mail search that fails is reported, and the run goes on with the calendar.
  ASSERT_TRUE(base::WriteFile(home_.Join("mail.json"), "not json"));
  llm_.Add(fake::Text({"Only meetings today."}));
  std::vector<Json> partial = Run("brief", "", "reject");
  ASSERT_FALSE(partial.empty());
  EXPECT_EQ(partial[0].value("name", ""), "gather");
  EXPECT_EQ(partial[0].value("status", ""), "error");
  EXPECT_THAT(partial[0].value("reason", ""), StartsWith("mail: zuk find: decode: "));
  EXPECT_THAT(Summary(std::vector<Json>(partial.begin() + 1, partial.end())),
              ElementsAre("result calendar https://calendar.example.com/event?eid=evt1",
                          "result calendar gcal:evt2", "token", "answer", "done"));

  // Nothing of these runs is remembered as a question and answer.
  EXPECT_FALSE(base::Exists(home_.Join("memory/qa.jsonl")));
  auto unknown = Send("POST", "/agents/nobody/run");
  EXPECT_EQ(unknown.status_code, 404);
  EXPECT_EQ(unknown.body, "unknown agent\n");
}

TEST_F(AgentsTest, AScheduledRunLogsItsApprovalSoItCanBeAnswered) {
  Define("tick", R"(---
name: tick
triggers:
  - schedule: "* * * * *"
approvals: {before: [remember]}
---
Note the time.
)");
  Define("watch", R"(---
name: watch
triggers:
  - event: {mail: {from: "*@example.com"}}
---
Tell me about new mail.
)");
  llm_.Add(fake::ToolCall("c1", "remember", R"({"value":"It is time"})"));
  llm_.Add(fake::Text({"Noted the time."}));
  StartDaemon();

  // The first tick fires the schedule; its approval is logged with the id that answers it.
  std::string log = WaitForLog("agent tick: approval remember");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("agent tick: approval remember \\(id ([0-9a-f]+)\\)")))
      << log;
  Approve(m[1], "approve");
  log = WaitForLog("agent tick: answer Noted the time.");
  auto notes = base::ReadDirNames(home_.Join("notes"));
  EXPECT_EQ(notes.value_or(std::vector<std::string>{}).size(), 1u);
  // Tokens and steps are not logged.
  EXPECT_THAT(log, Not(HasSubstr("agent tick: token")));
  EXPECT_THAT(log, Not(HasSubstr("agent tick: tool")));

  // The mail trigger made the first tick poll the latest mail, which only seeds.
  auto zuk_log = base::ReadFile(home_.Join("zuk.log"));
  ASSERT_TRUE(zuk_log.has_value());
  EXPECT_THAT(*zuk_log, HasSubstr("find|--json|--only|gmail|--limit|20|\n"));
  EXPECT_THAT(log, Not(HasSubstr("agent watch:")));

  // Stopping waits for the scheduler; the service ends cleanly.
  ASSERT_EQ(daemon_->Signal(SIGTERM).has_value(), true);
  auto status = daemon_->WaitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

TEST_F(AgentsTest, StoppingTheServiceEndsAScheduledRunWaitingForApproval) {
  Define("tick", R"(---
name: tick
triggers:
  - schedule: "* * * * *"
approvals: {before: [remember]}
---
Note the time.
)");
  llm_.Add(fake::ToolCall("c1", "remember", R"({"value":"It is time"})"));
  llm_.SetDefault(fake::Text({"Stopped."}));
  StartDaemon();
  WaitForLog("agent tick: approval remember");
  ASSERT_TRUE(daemon_->Signal(SIGTERM).has_value());
  auto status = daemon_->WaitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(base::Exists(home_.Join("notes")) &&
               !base::ReadDirNames(home_.Join("notes")).value_or(std::vector<std::string>{}).empty());
}

}  // namespace
