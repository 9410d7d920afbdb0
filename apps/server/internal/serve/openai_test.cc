/*
 * Checks the chat endpoint at two levels: toQuery is called directly over a table of requests, and
 * the HTTP handler is driven through a real server and client. The endpoint tests script a fake
 * asker with the events a run should emit, send a request, and compare status, headers and body.
 * The fixture builds the handler afresh from its shared deps for each request, so a test must set
 * agents and events before it sends. Many bodies are compared as exact bytes, which pins key order
 * and the closing newline as well as the values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "serve/fakes_test.h"
#include "serve/serve.h"

namespace ruvo::serve {
namespace {

using testing::Answer;
using testing::Ev;
using testing::FakeAsker;
using Json = nlohmann::ordered_json;

TEST(OpenAIQuery, TakesTheLastUserMessageAndTheModel) {
  Deps deps;
  deps.Agents = {"mail", "news"};
  // The content is raw JSON, so a case can hold a string, a number or a list of parts.
  auto msg = [](std::string role, Json content) { return oaiMessage{std::move(role), content}; };

  // No wanted query means the request must be refused. Wanted texts keep their spacing, as in " hi
  // ", because only the blank test trims. In the "parts" case the image is skipped but the empty
  // text part still counts, so "a", "" and "b" joined by newlines give "a\n\nb".
  struct Case {
    const char* name;
    oaiRequest req;
    std::optional<core::Query> want;
  } cases[] = {
      {"no model", {"", {msg("user", " hi ")}, false}, core::Query{" hi ", "ask", ""}},
      {"ruvo", {"ruvo", {msg("user", "hi")}, false}, core::Query{"hi", "ask", ""}},
      {"case matters", {"Ruvo", {msg("user", "hi")}, false}, std::nullopt},
      {"agent", {"mail", {msg("user", "hi")}, true}, core::Query{"hi", "agent", "mail"}},
      {"unknown model", {"gpt-4o", {msg("user", "hi")}, false}, std::nullopt},
      {"last user message",
       {"", {msg("user", "first"), msg("user", "second"), msg("assistant", "reply")}, false},
       core::Query{"second", "ask", ""}},
      {"role case matters", {"", {msg("User", "x")}, false}, std::nullopt},
      {"only system", {"", {msg("system", "be nice")}, false}, std::nullopt},
      {"blank", {"", {msg("user", " \n\t")}, false}, std::nullopt},
      {"no messages", {}, std::nullopt},
      {"parts",
       {"",
        {msg("user", Json::array({{{"type", "text"}, {"text", "a"}},
                                  {{"type", "image_url"}, {"image_url", {{"url", "x"}}}},
                                  {{"type", "text"}, {"text", ""}},
                                  {{"type", "text"}, {"text", "b"}}}))},
        false},
       core::Query{"a\n\nb", "ask", ""}},
      {"a malformed part spoils the list",
       {"", {msg("user", Json::array({{{"type", "text"}, {"text", 5}}}))}, false}, std::nullopt},
      {"number content", {"", {msg("user", 5)}, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = toQuery(deps, c.req);
    // This must stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(q.has_value(), c.want.has_value()) << c.name;
    if (!q) continue;
    EXPECT_EQ(q->Text, c.want->Text) << c.name;
    EXPECT_EQ(q->Mode, c.want->Mode) << c.name;
    EXPECT_EQ(q->Agent, c.want->Agent) << c.name;
  }
}

// The endpoint behind a real server on a loopback port.
class OpenAIEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    asker_ = std::make_shared<FakeAsker>();
    deps_.Asker = asker_;
    // Port 0 lets the system pick a free port; the address is read back from the listener for
    // base_.
    auto l = base::http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    base_ = "http://" + listener_->addr();
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
          // Building the handler per request matters because it copies deps: one built in SetUp
          // would miss the agents a test sets later.
          NewOpenAIHandler(deps_)(w, r);
        });
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  void TearDown() override {
    // Close has to come before join, because the thread ends only when Serve returns.
    server_->Close();
    serving_.join();
  }

  base::http::Response Do(std::string method, std::string path, std::string body = "") {
    base::http::Request req;
    req.method = std::move(method);
    req.url = base_ + path;
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    auto r = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(r) << r.error().message();
    // A failed transfer is recorded above and yields an empty response, so the caller's own checks
    // still run.
    return r ? *r : base::http::Response{};
  }

  // The JSON of each "data: " line of a streamed answer, and whether it ended with [DONE].
  static std::vector<Json> Chunks(const std::string& body, bool* done) {
    std::vector<Json> out;
    *done = false;
    // Newlines inside JSON strings are escaped, so a blank line can only end an event. The split
    // leaves an empty piece after the last one, which is skipped.
    for (const auto& frame : base::Split(body, "\n\n")) {
      if (frame.empty()) continue;
      EXPECT_TRUE(frame.starts_with("data: ")) << frame;
      // Drops the six characters of "data: ".
      std::string data = frame.substr(6);
      // The end marker is not JSON, so it has to be caught before the parse.
      if (data == "[DONE]") {
        *done = true;
        continue;
      }
      EXPECT_FALSE(*done) << "data after [DONE]";
      out.push_back(Json::parse(data));
    }
    return out;
  }

  Deps deps_;
  // The same object as deps_.Asker, kept under its concrete type so tests can script events and
  // read the queries it received.
  std::shared_ptr<FakeAsker> asker_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  std::string base_;
  base::http::Client client_;
};

TEST_F(OpenAIEndpoint, ListsTheModels) {
  deps_.Agents = {"mail", "news"};
  auto r = Do("GET", "/v1/models");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // The built-in "ruvo" comes first, then the agents in the order of deps_.Agents.
  EXPECT_EQ(r.body,
            R"({"object":"list","data":[{"id":"ruvo","object":"model","created":0,"owned_by":"ruvo"},)"
            R"({"id":"mail","object":"model","created":0,"owned_by":"ruvo"},)"
            R"({"id":"news","object":"model","created":0,"owned_by":"ruvo"}]})"
            "\n");
  // A known path with the wrong method gives 405, an unknown path 404.
  EXPECT_EQ(Do("POST", "/v1/models").status_code, 405);
  EXPECT_EQ(Do("GET", "/v1/embeddings").status_code, 404);
}

TEST_F(OpenAIEndpoint, AnswersWhole) {
  // The answer event's text wins over the token, so "ignored" must not show up in the reply.
  asker_->events = {Ev("token", "ignored"), Answer("Paris.", {{"notes/fr.md", "capital"}})};
  // The unknown "temperature" key and the text after the first JSON value must both be tolerated.
  auto r = Do("POST", "/v1/chat/completions",
              R"({"messages":[{"role":"user","content":"Capital of France?"}],"temperature":0.2} trailing)");
  ASSERT_EQ(r.status_code, 200) << r.body;
  auto body = Json::parse(r.body);
  EXPECT_TRUE(body["id"].get<std::string>().starts_with("chatcmpl-"));
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "ruvo");
  // The id and the time come from the clock, so they are checked loosely and only the choices
  // below are compared as bytes.
  EXPECT_GT(body["created"].get<int64_t>(), 1700000000);
  EXPECT_EQ(base::json::Marshal(body["choices"]),
            R"([{"index":0,"message":{"role":"assistant","content":"Paris.\n\nSources:\n- notes/fr.md: \"capital\""},"finish_reason":"stop"}])");
  EXPECT_FALSE(body.contains("usage"));
  EXPECT_EQ(asker_->queries().back().Text, "Capital of France?");

  // An error event alone fails the run, without Ask itself returning an error.
  asker_->events = {Ev("error", "agent: model unreachable")};
  auto failed = Do("POST", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"q"}]})");
  EXPECT_EQ(failed.status_code, 500);
  EXPECT_EQ(failed.body,
            R"({"error":{"message":"agent: model unreachable","type":"server_error"}})"
            "\n");
}

TEST_F(OpenAIEndpoint, RefusesBadRequests) {
  const std::string invalid = R"({"error":{"message":"invalid JSON body","type":"invalid_request_error"}})"
                              "\n";
  const std::string unknown =
      R"({"error":{"message":"unknown model or no user message","type":"invalid_request_error"}})"
      "\n";
  // The content alone is 4 << 20 = 4194304 bytes, exactly the handler's body limit, so the JSON
  // around it pushes the body over. The failed read is answered like any invalid body.
  std::string huge = R"({"messages":[{"role":"user","content":")" + std::string(4 << 20, 'a') +
                     R"("}]})";
  // Wrong types are refused while decoding. A body of "null" decodes to an empty request and so
  // fails later, for want of a user message; "RUVO" fails there too, as model names match by exact
  // case.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"not json", invalid},
      {"", invalid},
      {R"({"model":5,"messages":[]})", invalid},
      {R"({"messages":{"role":"user"}})", invalid},
      {R"({"stream":"yes","messages":[{"role":"user","content":"q"}]})", invalid},
      {huge, invalid},
      {R"({"model":"RUVO","messages":[{"role":"user","content":"q"}]})", unknown},
      {R"({"messages":[{"role":"system","content":"q"}]})", unknown},
      {"null", unknown},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/v1/chat/completions", c.body);
    EXPECT_EQ(r.status_code, 400) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.want) << c.body.substr(0, 80);
  }
  // Every refusal must happen before a question is run, so one check after the loop covers all the
  // cases.
  EXPECT_TRUE(asker_->queries().empty());
}

TEST_F(OpenAIEndpoint, StreamsTokensThenTheSources) {
  // The tokens spell out the same text as the answer, so the answer must not be sent a second
  // time.
  asker_->events = {Ev("token", "Par"), Ev("token", "is"),
                    Answer("Paris", {{"notes/fr.md", "capital"}, {"atlas", ""}})};
  auto r = Do("POST", "/v1/chat/completions",
              R"({"model":"ruvo","stream":true,"messages":[{"role":"user","content":"q"}]})");
  ASSERT_EQ(r.status_code, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache");
  bool done;
  auto chunks = Chunks(r.body, &done);
  EXPECT_TRUE(done);
  std::vector<std::string> deltas;
  for (const auto& c : chunks) {
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    // All chunks of one response share a single id and creation time.
    EXPECT_EQ(c["id"], chunks[0]["id"]);
    EXPECT_EQ(c["created"], chunks[0]["created"]);
    EXPECT_EQ(c["model"], "ruvo");
    // Joining delta and finish reason into one string lets the whole sequence be compared at once.
    deltas.push_back(base::json::Marshal(c["choices"][0]["delta"]) + " " +
                     base::json::Marshal(c["choices"][0]["finish_reason"]));
  }
  // The rendered text is "Paris" plus the sources; its first five characters were already
  // streamed, so only the rest follows as one chunk. "atlas" has no quote and stands without a
  // colon.
  EXPECT_EQ(deltas, (std::vector<std::string>{
                        R"({"role":"assistant"} null)", R"({"content":"Par"} null)",
                        R"({"content":"is"} null)",
                        R"({"content":"\n\nSources:\n- notes/fr.md: \"capital\"\n- atlas"} null)",
                        R"({} "stop")"}));
}

TEST_F(OpenAIEndpoint, StreamsAWholeAnswerOrAFailure) {
  // With no tokens, the answer arrives in one piece: role, content and stop make three chunks.
  asker_->events = {Answer("All at once.")};
  auto whole = Do("POST", "/v1/chat/completions",
                  R"({"stream":true,"messages":[{"role":"user","content":"q"}]})");
  bool done;
  auto chunks = Chunks(whole.body, &done);
  EXPECT_TRUE(done);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["content"], "All at once.");
  EXPECT_EQ(chunks[2]["choices"][0]["finish_reason"], "stop");

  asker_->events = {Ev("token", "a"), Ev("token", "b")};
  // The fake now fails after emitting both tokens, which covers a run that breaks off in
  // mid-stream.
  asker_->fail = base::Error("agent: cut off");
  auto failed = Do("POST", "/v1/chat/completions",
                   R"({"stream":true,"messages":[{"role":"user","content":"q"}]})");
  // The status went out before the run began, so the failure can only be told inside the stream.
  EXPECT_EQ(failed.status_code, 200);
  chunks = Chunks(failed.body, &done);
  EXPECT_TRUE(done);
  // Role, "a", "b", the error text and stop make five; a failed stream still closes in the normal
  // way.
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["content"], "a");
  EXPECT_EQ(chunks[2]["choices"][0]["delta"]["content"], "b");
  EXPECT_EQ(chunks[3]["choices"][0]["delta"]["content"], "\n[ruvo error: agent: cut off]");
  EXPECT_EQ(chunks[4]["choices"][0]["finish_reason"], "stop");
}

TEST_F(OpenAIEndpoint, StreamedBytesAreThoseOfTheGeneralEncoder) {
  // Content chunks take a short way to their bytes; the whole body must be what encoding each
  // chunk as a document gives: "data: <compact JSON>\n\n" per chunk, then "data: [DONE]\n\n".
  const std::vector<std::string> pieces = {
      "Hello", " <b>&</b> \"q\" \\ \n\t\x01 \u2028\u2029 \u00e9\U0001F600", "bad \xff utf-8 \xe2\x82"};
  asker_->events.clear();
  // One token per piece sends each through the prebuilt JSON prefix. The pieces cover what an
  // encoder may treat specially: markup characters, quotes, control characters, line separators,
  // characters beyond ASCII and broken UTF-8.
  for (const auto& p : pieces) asker_->events.push_back(Ev("token", p));
  auto r = Do("POST", "/v1/chat/completions",
              R"({"model":"ruvo","stream":true,"messages":[{"role":"user","content":"q"}]})");
  ASSERT_EQ(r.status_code, 200);
  bool done;
  auto chunks = Chunks(r.body, &done);
  // The first chunk supplies the id and time for the expected text, so it must exist.
  ASSERT_FALSE(chunks.empty());
  // Rebuilds a chunk as a full document. Keys are kept in insertion order, so they must be added
  // in the order the server writes them.
  auto chunk = [&](Json delta, Json finish) {
    Json c = Json::object();
    c["id"] = chunks[0]["id"];
    c["object"] = "chat.completion.chunk";
    c["created"] = chunks[0]["created"];
    c["model"] = "ruvo";
    Json choice = Json::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = std::move(finish);
    c["choices"] = Json::array({std::move(choice)});
    return "data: " + base::json::Marshal(c) + "\n\n";
  };
  std::string want = chunk(Json{{"role", "assistant"}}, nullptr);
  for (const auto& p : pieces) want += chunk(Json{{"content", p}}, nullptr);
  // No citations were scripted, so nothing comes between the last piece and the stop chunk.
  want += chunk(Json::object(), "stop") + "data: [DONE]\n\n";
  EXPECT_EQ(r.body, want);
}

}  // namespace
}  // namespace ruvo::serve
