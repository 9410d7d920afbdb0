#include "kestrix/mcp_protocol.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kestrix::mcp {
namespace {

Json J(std::string_view text) { return Json::parse(text); }

TEST(McpProtocol, NegotiatesTheRevision) {
  struct Case {
    const char* requested;
    const char* answered;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateProtocolVersion(c.requested), c.answered) << c.requested;
  }
  EXPECT_FALSE(IsSupportedProtocolVersion("2024-10-07"));
}

TEST(McpProtocol, InitializeRoundTrip) {
  InitializeResult r;
  r.protocolVersion = "2025-06-18";
  r.capabilities = Json{{"tools", Json{{"listChanged", false}}}};
  r.serverInfo = {"ruvo", "0.1.0", ""};
  EXPECT_EQ(base::json::Marshal(ToJSON(r)),
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},)"
            R"("serverInfo":{"name":"ruvo","version":"0.1.0"}})");
  auto back = DecodeInitializeResult(ToJSON(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serverInfo.name, "ruvo");
  EXPECT_FALSE(DecodeInitializeResult(J(R"({"capabilities":{}})")));

  auto params = DecodeInitializeParams(J(
      R"({"protocolVersion":"2024-11-05","capabilities":{"elicitation":{}},"clientInfo":{"name":"c","version":"1"}})"));
  ASSERT_TRUE(params);
  EXPECT_EQ(params->protocolVersion, "2024-11-05");
  EXPECT_TRUE(params->capabilities.contains("elicitation"));
  EXPECT_EQ(params->clientInfo.version, "1");
  EXPECT_FALSE(DecodeInitializeParams(J(R"({"protocolVersion":5})")));
}

TEST(McpProtocol, ToolsAndTheirSchemas) {
  Tool t;
  t.name = "ruvo_ask";
  t.description = "Ask.";
  t.inputSchema = StringParamsSchema({{"question", "The question.", true}, {"agent", "Agent.", false}});
  EXPECT_EQ(base::json::Marshal(ToJSON(t)),
            R"({"name":"ruvo_ask","description":"Ask.","inputSchema":{"type":"object","properties":)"
            R"({"question":{"type":"string","description":"The question."},"agent":{"type":"string",)"
            R"("description":"Agent."}},"required":["question"]}})");
  // No parameters: an object schema with no properties and no required list.
  EXPECT_EQ(base::json::Marshal(StringParamsSchema({})), R"({"type":"object","properties":{}})");

  auto list = DecodeListToolsResult(
      J(R"({"tools":[{"name":"a","inputSchema":{"type":"object"}},{"name":"b","annotations":{"readOnlyHint":true}}],"nextCursor":"p2"})"));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->tools.size(), 2u);
  EXPECT_EQ(list->tools[1].annotations->dump(), R"({"readOnlyHint":true})");
  EXPECT_EQ(list->nextCursor, "p2");
  EXPECT_FALSE(DecodeListToolsResult(J(R"({"tools":[{"description":"no name"}]})")));
  EXPECT_FALSE(DecodeListToolsResult(J(R"({"tools":{}})")));
}

TEST(McpProtocol, ToolCalls) {
  auto p = DecodeCallToolParams(
      J(R"({"name":"ruvo_ask","arguments":{"question":"hi"},"_meta":{"progressToken":9}})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "ruvo_ask");
  EXPECT_EQ(*p->progressToken, 9);
  EXPECT_EQ(ToJSON(*p).dump(),
            R"({"name":"ruvo_ask","arguments":{"question":"hi"},"_meta":{"progressToken":9}})");

  EXPECT_EQ(RequireString(p->arguments, "question").value_or("?"), "hi");
  EXPECT_EQ(RequireString(p->arguments, "query").error().message(),
            "required argument \"query\" not found");
  EXPECT_EQ(RequireString(J(R"({"q":1})"), "q").error().message(),
            "argument \"q\" is not a string");
  EXPECT_FALSE(RequireString(Json(), "q"));

  EXPECT_EQ(ToJSON(ErrorResult("ask failed", base::Error("boom"))).dump(),
            R"({"content":[{"type":"text","text":"ask failed: boom"}],"isError":true})");
  EXPECT_EQ(ToJSON(TextResult("ok")).dump(), R"({"content":[{"type":"text","text":"ok"}]})");
  auto r = DecodeCallToolResult(J(R"({"content":[{"type":"text","text":"x"}],"isError":true})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isError);
  EXPECT_FALSE(DecodeCallToolResult(J(R"({"content":"x"})")));

  auto progress = DecodeProgressParams(J(R"({"progressToken":"t","progress":2,"total":5})"));
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->progress, 2);
  EXPECT_EQ(*progress->total, 5);
  EXPECT_FALSE(DecodeProgressParams(J(R"({"progress":2})")));
}

}  // namespace
}  // namespace kestrix::mcp
