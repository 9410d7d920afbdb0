/*
 * Checks how built-ins settings are interpreted, without creating any tool. One table runs the
 * master switch over the forms a setting can take; the second test covers the per-tool switches
 * and the conversion of a JSON object to a record, mostly with wrongly typed values that must be
 * ignored.
 */
#include "kestrix/builtin_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrix {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(BuiltinsEnabledTest, Forms) {
  auto record = [](std::optional<bool> enabled, std::optional<bool> disabled) {
    BuiltinsConfig c;
    c.Enabled = enabled;
    c.Disabled = disabled;
    return c;
  };
  struct Case {
    const char* label;
    std::optional<BuiltinsValue> value;
    bool on;
  };
  // The rows pin two rules: disabled=true beats enabled=true, while disabled=false does not undo
  // enabled=false; and a value of the wrong type leaves the default, which is on.
  const Case cases[] = {
      {"none", std::nullopt, true},
      {"true", true, true},
      {"false", false, false},
      {"empty record", BuiltinsConfig{}, true},
      {"record enabled false", record(false, std::nullopt), false},
      {"record disabled wins over enabled", record(true, true), false},
      {"record disabled false keeps enabled false", record(false, false), false},
      {"absent reference", std::shared_ptr<const BuiltinsConfig>(), true},
      {"reference", std::make_shared<const BuiltinsConfig>(record(std::nullopt, true)), false},
      {"json false", Json(false), false},
      {"json enabled false", Json{{"enabled", false}}, false},
      {"json disabled wins", Json{{"enabled", true}, {"disabled", true}}, false},
      {"json disabled as text is ignored", Json{{"disabled", "yes"}}, true},
      {"json enabled as number is ignored", Json{{"enabled", 0}}, true},
      {"json text counts as none", Json("off"), true},
      {"json list counts as none", Json::array({false}), true},
  };
  for (const Case& c : cases) {
    // A failed EXPECT does not stop the loop, so the label tells which row failed.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(BuiltinsEnabled(c.value), c.on);
  }
}

TEST(BuiltinsConfigTest, ToolSwitchesAndJSONKeys) {
  EXPECT_EQ(builtinToolSwitches(std::nullopt), std::nullopt);
  EXPECT_EQ(builtinToolSwitches(false), std::nullopt);
  EXPECT_EQ(builtinToolSwitches(Json{{"tools", "bash"}}), std::nullopt);
  auto switches = builtinToolSwitches(Json{{"tools", {{"bash", "off"}, {"read", false}}}});
  // ASSERT ends the test here if the map is absent, since the next line dereferences it.
  ASSERT_TRUE(switches);
  EXPECT_THAT(*switches, ElementsAre(Pair("read", false)));
  BuiltinsConfig record;
  record.Tools = {{"grep", false}};
  EXPECT_EQ(builtinToolSwitches(record), record.Tools);

  // Mixes good and bad values in one object: the number 1 drops out of the shell list, the text
  // "yes" does not turn confinement on, and 1500.9 loses its fraction.
  BuiltinsConfig c = builtinsConfigFromJSON(Json{{"shell", Json::array({"/bin/bash", 1, "-c"})},
                                                 {"baseDir", "/w"},
                                                 {"confineToBaseDir", "yes"},
                                                 {"killGraceMs", 1500.9},
                                                 {"notebookEdit", true},
                                                 {"enabled", 1}});
  EXPECT_THAT(c.Shell, ElementsAre("/bin/bash", "-c"));
  EXPECT_EQ(c.BaseDir, "/w");
  EXPECT_FALSE(c.ConfineToBaseDir);
  EXPECT_EQ(c.KillGraceMs, 1500);
  EXPECT_TRUE(c.NotebookEdit);
  // The number 1 is not taken as true; the field stays unset.
  EXPECT_FALSE(c.Enabled.has_value());
}

}  // namespace
}  // namespace kestrix
