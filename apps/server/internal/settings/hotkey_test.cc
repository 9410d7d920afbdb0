#include "settings/hotkey.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ruvo::settings {
namespace {

TEST(Hotkey, ParsesWhatThePanelCanRegisterAndExplainsTheRest) {
  struct Case {
    std::string spec;
    std::optional<Hotkey> want;
    std::string error;  // a part of the message when refused
  };
  const std::vector<Case> cases = {
      {"ctrl+shift+space", Hotkey{49, 0x1200}, ""},
      {"Ctrl+Shift+Space", Hotkey{49, 0x1200}, ""},
      {"Cmd+Shift+K", Hotkey{40, 0x300}, ""},
      {"\u2318+\u21e7+k", Hotkey{40, 0x300}, ""},
      {" ctrl + a ", Hotkey{0, 0x1000}, ""},
      {"ctrl++a", Hotkey{0, 0x1000}, ""},
      {"alt+enter", Hotkey{36, 0x800}, ""},
      {"option+return", Hotkey{36, 0x800}, ""},
      {"control+\u2325+m", Hotkey{46, 0x1800}, ""},
      {"ctrl+a+b", Hotkey{11, 0x1000}, ""},
      {"command+q", Hotkey{12, 0x100}, ""},
      {"Ctrl+Alt+R", Hotkey{15, 0x1800}, ""},
      {"space", std::nullopt, R"(shortcut "space": add a modifier)"},
      {"ctrl+shift", std::nullopt, R"(shortcut "ctrl+shift": name a key)"},
      {"", std::nullopt, "name a key"},
      {"Ctrl+1", std::nullopt, R"(shortcut "Ctrl+1": the panel cannot use "1")"},
      {"ctrl+f5", std::nullopt, R"(cannot use "f5")"},
      {"ctrl+esc", std::nullopt, R"(cannot use "esc")"},
      {"ctrl+tab", std::nullopt, R"(cannot use "tab")"},
      {"Win+K", std::nullopt, R"(shortcut "Win+K": the panel cannot use "win")"},
      {"ctrl+  +a", std::nullopt, "blank"},
      {"ctrl+\u00e9", std::nullopt, "cannot use"},
  };
  for (const Case& c : cases) {
    auto got = ParseHotkey(c.spec);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.spec;
    } else {
      ASSERT_FALSE(got.has_value()) << c.spec;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos)
          << c.spec << ": " << got.error().message();
    }
  }
  EXPECT_EQ(HotkeyLetterCodes().size(), 26u);
}

}  // namespace
}  // namespace ruvo::settings
