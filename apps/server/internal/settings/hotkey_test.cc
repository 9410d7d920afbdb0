#include "settings/hotkey.h"

#include <gtest/gtest.h>

#include <map>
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
      // Super, under each name the settings accept, and the keys an X display can grab.
      {"Win+K", Hotkey{40, 0x100}, ""},
      {"Super+Space", Hotkey{49, 0x100}, ""},
      {"Win+Space", Hotkey{49, 0x100}, ""},
      {"Ctrl+1", Hotkey{18, 0x1000}, ""},
      {"Ctrl+Alt+0", Hotkey{29, 0x1800}, ""},
      {"shift+win+9", Hotkey{25, 0x300}, ""},
      {"Alt+F4", Hotkey{118, 0x800}, ""},
      {"ctrl+f1", Hotkey{122, 0x1000}, ""},
      {"Super+F12", Hotkey{111, 0x100}, ""},
      {"Ctrl+F20", Hotkey{90, 0x1000}, ""},
      {"Ctrl+Shift+F24", Hotkey{132, 0x1200}, ""},
      {"space", std::nullopt, R"(shortcut "space": add a modifier)"},
      {"ctrl+shift", std::nullopt, R"(shortcut "ctrl+shift": name a key)"},
      {"", std::nullopt, "name a key"},
      {"Win", std::nullopt, "name a key"},
      {"Ctrl+12", std::nullopt, R"(shortcut "Ctrl+12": the panel cannot use "12")"},
      {"ctrl+f25", std::nullopt, R"(cannot use "f25")"},
      {"ctrl+f0", std::nullopt, R"(cannot use "f0")"},
      {"ctrl+esc", std::nullopt, R"(cannot use "esc")"},
      {"ctrl+tab", std::nullopt, R"(cannot use "tab")"},
      {"Hyper+K", std::nullopt, R"(cannot use "hyper")"},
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

// Why a shortcut is not usable, in words that follow the shortcut's name on the settings page:
// one clause ending with a full stop, the key named as the page names keys, the shortcut itself
// not named again.
TEST(Hotkey, FaultIsAClauseThatNamesOnlyTheKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ctrl+Shift+Space", ""},
      {"ctrl+esc", "the panel cannot use Esc."},
      {"Ctrl+Escape", "the panel cannot use Escape."},
      {"ctrl+f25", "the panel cannot use F25."},
      {"Ctrl+12", "the panel cannot use 12."},
      {"Hyper+K", "the panel cannot use Hyper."},
      {"K", "it has no modifier."},
      {"Ctrl+Alt", "it names no key."},
      {"", "it names no key."},
      {"ctrl+  +a", "a piece between two \u201c+\u201d is blank."},
  };
  for (const auto& [spec, want] : cases) {
    EXPECT_EQ(HotkeyFault(spec), want) << spec;
    EXPECT_EQ(want.empty(), ParseHotkey(spec).has_value()) << spec;
  }
}

// Every key has a code of its own (return and enter are one key), so a registration can be
// told back to the key that was named.
TEST(Hotkey, KeysHaveDistinctCodes) {
  const auto& keys = HotkeyKeyCodes();
  EXPECT_EQ(keys.size(), 26u + 10u + 24u + 3u);
  std::map<uint32_t, std::string> names;
  for (const auto& [name, code] : keys) {
    if (name == "enter") continue;
    auto [it, fresh] = names.emplace(code, name);
    EXPECT_TRUE(fresh) << name << " and " << it->second << " share " << code;
  }
  for (const auto& [letter, code] : HotkeyLetterCodes()) EXPECT_EQ(keys.at(letter), code);
}

}  // namespace
}  // namespace ruvo::settings
