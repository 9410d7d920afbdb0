/*
 * Pins down where the server map is looked for, how entries are decoded and normalised, the exact
 * error texts, header expansion and the tools filter. Most cases pass JSON text through the Parse
 * helper and then inspect the resulting map or the start of the error message. The tests share no
 * fixture, but HeaderExpansion changes the environment of the whole process.
 */
#include "kestrix/mcp_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/files.h"
#include "base/log.h"

namespace kestrix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Goes in as bytes, so the cases need no file and errors start with "parse mcp config".
base::Result<McpConfig> Parse(std::string doc) { return ParseMcpConfig(ConfigBytes{doc}); }

// Covers the lookup order of the keys and the fallback in which the document itself is the map.
TEST(McpConfig, WhereTheServerMapIs) {
  // The first of the three keys that is present counts, whatever the others hold.
  auto both = Parse(R"({"servers": {"b": {}}, "mcpServers": {"a": {"command": "x"}}})");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 1u);
  EXPECT_TRUE(both->contains("a"));

  // A null map still counts as found: the result is empty and "b" is never reached.
  auto null = Parse(R"({"mcpServers": null, "servers": {"b": {"command": "x"}}})");
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->empty());

  // A key of the wrong kind is an error that names the key; the valid "servers" beside it does not
  // rescue the parse.
  auto array = Parse(R"({"mcpServers": [], "servers": {"b": {}}})");
  ASSERT_FALSE(array.has_value());
  EXPECT_THAT(array.error().message(), StartsWith("parse mcp config \"mcpServers\": "));

  // Without the keys the document is the map, less the other toolkit sections.
  auto whole = Parse(R"({"builtins": {"enabled": false}, "agents": {}, "a2a": {},
                         "mcpServer": {}, "fs": {"command": ["npx", "fs"]}})");
  // Four of the five keys are erased before decoding, so only "fs" is left as a server.
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 1u);
  EXPECT_THAT(whole->at("fs").Command, ElementsAre("npx", "fs"));

  // "$schema" is not among the erased sections, so its text is decoded as a server entry and
  // refused.
  auto schema = Parse(R"({"$schema": "https://example.test/s.json", "fs": {"command": "x"}})");
  ASSERT_FALSE(schema.has_value());
  EXPECT_THAT(schema.error().message(), StartsWith("parse mcp config: mcp server \"$schema\": "));
  // The underlying error must survive the added prefixes as a cause.
  ASSERT_NE(schema.error().cause(), nullptr);

  // Broken JSON and a document that is no object fail in different branches but share the prefix.
  EXPECT_THAT(Parse("{nope").error().message(), StartsWith("parse mcp config: "));
  EXPECT_THAT(Parse("[1]").error().message(), StartsWith("parse mcp config: "));
}

// Runs each alternative of the config value through ParseMcpConfig: file, JSON value, ready map,
// and JSON values that are not objects.
TEST(McpConfig, FormsOfTheValue) {
  base::TempDir dir;
  const std::string path = dir.path() + "/mcp.json";
  // This also covers the third key, "mcp", and an entry that is remote through its URL alone.
  ASSERT_TRUE(base::WriteFile(path, R"({"mcp": {"f": {"url": "http://h/mcp"}}})").has_value());
  auto file = ParseMcpConfig(ConfigFile{path});
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->at("f").isRemote());

  // A text is a path, never JSON.
  auto text = ParseMcpConfig(ConfigFile{R"({"mcp": {}})"});
  // The failure comes from reading, so the prefix is "read", not "parse".
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), StartsWith("read mcp config: "));

  auto object = ParseMcpConfig(Json{{"servers", Json{{"s", Json{{"command", "srv"}}}}}});
  ASSERT_TRUE(object.has_value());
  EXPECT_THAT(object->at("s").Command, ElementsAre("srv"));

  // An entry without a command or URL comes back untouched, as a ready map is not checked.
  McpConfig ready{{"raw", ServerConfig{.Command = {}}}};
  auto same = ParseMcpConfig(ready);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->contains("raw"));

  EXPECT_EQ(ParseMcpConfig(Json::array()).error().message(),
            "unsupported mcp config type: []interface {}");
  EXPECT_EQ(ParseMcpConfig(Json()).error().message(), "unsupported mcp config type: <nil>");
}

// Table of command and args forms with either the joined command line or the exact error.
TEST(McpConfig, CommandLines) {
  struct Case {
    std::string entry;
    std::vector<std::string> command;
    std::string error;  // empty: no error
  };
  // The value "args": 5 appears three times: it passes with a null command and on a remote entry,
  // where args are not read, and fails on a local entry with a command.
  const Case cases[] = {
      {R"({"command": "npx -y server"})", {"npx -y server"}, ""},
      {R"({"command": ["npx", "-y", "server"]})", {"npx", "-y", "server"}, ""},
      {R"({"command": "npx", "args": ["-y", "server"]})", {"npx", "-y", "server"}, ""},
      {R"({"command": ["a", ""]})", {"a", ""}, ""},
      {R"({"args": ["-y"]})", {}, ""},
      {R"({"command": null, "args": 5})", {}, ""},
      {R"({"type": "remote", "command": "x", "args": 5})", {"x"}, ""},
      {R"({"command": ""})", {}, "mcp server \"s\": invalid command: empty string"},
      {R"({"command": []})", {}, "mcp server \"s\": invalid command: empty array"},
      {R"({"command": 7})", {},
       "mcp server \"s\": invalid command: must be a string or an array of strings"},
      {R"({"command": ["a", 1]})", {},
       "mcp server \"s\": invalid command: array elements must be strings"},
      {R"({"type": "local", "command": "x", "args": 5})", {},
       "mcp server \"s\": invalid args: must be an array of strings"},
      {R"({"command": "x", "args": ["a", true]})", {},
       "mcp server \"s\": invalid args: elements must be strings"},
  };
  for (const Case& c : cases) {
    // Each entry is spliced in as server "s", the name the expected errors carry.
    auto got = Parse(R"({"mcpServers": {"s": )" + c.entry + "}}");
    if (c.error.empty()) {
      // The text after << is evaluated only when the assertion fails, so error() is not called on
      // a success.
      ASSERT_TRUE(got.has_value()) << c.entry << ": " << got.error().message();
      EXPECT_EQ(got->at("s").Command, c.command) << c.entry;
    } else {
      ASSERT_FALSE(got.has_value()) << c.entry;
      // Comparing the whole message also shows that the server's name is added only once.
      EXPECT_EQ(got.error().message(), "parse mcp config \"mcpServers\": " + c.error) << c.entry;
    }
  }
}

// Checks the remaining fields through four good entries, then four bad ones.
TEST(McpConfig, EntryFields) {
  auto got = Parse(R"({"mcpServers": {
    "a": {"type": "sse", "URL": "http://h/sse", "timeout": 1500, "Disabled": true, "enabled": true,
          "headers": {"Authorization": "Bearer ${X}"}, "tools": {"t": true}},
    "b": {"type": "local", "url": "http://h", "environment": {}, "env": {"A": "1"},
          "enabled": false, "timeout": -5, "cwd": "/tmp"},
    "c": null,
    "d": {"env": {"A": "1"}, "timeout": 0}
  }})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const ServerConfig& a = got->at("a");
  // "sse" is neither "remote" nor "local", so the URL decides.
  EXPECT_TRUE(a.isRemote());
  // The entry spells this key "URL" and another "Disabled"; both are still matched.
  EXPECT_EQ(a.URL, "http://h/sse");
  EXPECT_EQ(a.timeout(), 1500ms);
  // Both flags are true here, and Disabled wins.
  EXPECT_FALSE(a.isEnabled());
  EXPECT_EQ(a.Headers->at("Authorization"), "Bearer ${X}");  // expanded only when connecting
  const ServerConfig& b = got->at("b");
  // The explicit "local" wins although a URL is set.
  EXPECT_FALSE(b.isRemote());
  EXPECT_FALSE(b.isEnabled());
  // The -5 in the entry is not positive, so the default applies.
  EXPECT_EQ(b.timeout(), 30000ms);
  // An empty object must stay present, unlike the missing one in "d" below.
  ASSERT_TRUE(b.Environment.has_value());
  EXPECT_TRUE(b.Environment->empty());
  EXPECT_EQ(b.Cwd, "/tmp");
  EXPECT_FALSE(got->at("c").isRemote());
  EXPECT_TRUE(got->at("c").Command.empty());
  EXPECT_TRUE(got->at("d").isEnabled());
  EXPECT_FALSE(got->at("d").Environment.has_value());

  // A fractional timeout, an entry that is no object, a number in env and a text in tools must all
  // surface with the same key and server prefix.
  for (std::string bad : {R"({"timeout": 1.5})", R"("text")", R"({"env": {"A": 1}})",
                          R"({"tools": {"x": "yes"}})"}) {
    auto err = Parse(R"({"mcpServers": {"s": )" + bad + "}}");
    ASSERT_FALSE(err.has_value()) << bad;
    EXPECT_THAT(err.error().message(),
                StartsWith("parse mcp config \"mcpServers\": mcp server \"s\": json: "))
        << bad;
  }
}

TEST(McpConfig, HeaderExpansion) {
  // The last argument replaces a value that is already set, and unsetenv below guarantees the
  // other name is missing, so the outcome does not depend on the caller's environment. Neither
  // change is undone afterwards.
  setenv("KESTRIX_MCP_TOKEN", "t0k", 1);
  unsetenv("KESTRIX_MCP_UNSET");
  auto out = ExpandEnvHeaders(std::map<std::string, std::string>{
      {"Authorization", "Bearer ${KESTRIX_MCP_TOKEN}"},
      {"X-Two", "${KESTRIX_MCP_TOKEN}${KESTRIX_MCP_TOKEN}"},
      {"X-Unset", "word ${KESTRIX_MCP_UNSET}"},
      {"X-Kept", "$KESTRIX_MCP_TOKEN ${A-B} ${} ${a.b}"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->at("Authorization"), "Bearer t0k");
  EXPECT_EQ(out->at("X-Two"), "t0kt0k");
  // An unset variable expands to nothing, and the space before it stays.
  EXPECT_EQ(out->at("X-Unset"), "word ");
  // Only the braced form with a plain name is expanded; a bare $NAME, empty braces and names
  // holding "-" or "." stay as written.
  EXPECT_EQ(out->at("X-Kept"), "$KESTRIX_MCP_TOKEN ${A-B} ${} ${a.b}");
  EXPECT_FALSE(ExpandEnvHeaders(std::nullopt).has_value());
}

TEST(McpConfig, ToolsFilter) {
  const std::vector<std::string> listed = {"a", "b", "c"};
  // The capture must exist before the calls, since the warnings are read from it at the end.
  base::ScopedLogCapture log;
  EXPECT_EQ(applyToolsFilter("s", listed, {}), listed);
  // One true value makes this an allow list, so "c" is dropped although the filter does not
  // mention it.
  EXPECT_THAT(applyToolsFilter("s", listed, {{"a", true}, {"b", false}}), ElementsAre("a"));
  // With only false values the filter removes "b" and leaves the rest in order.
  EXPECT_THAT(applyToolsFilter("s", listed, {{"b", false}}), ElementsAre("a", "c"));
  // An allow list whose single name is unknown keeps nothing, and the name is logged.
  EXPECT_TRUE(applyToolsFilter("s", listed, {{"zz", true}}).empty());
  EXPECT_THAT(log.Text(), HasSubstr("server \"s\" tools filter name \"zz\" matched no tool"));
  EXPECT_EQ(log.Text().find("tools filter name \"a\""), std::string::npos);
}

}  // namespace
}  // namespace kestrix
