/*
 * Checks the shortcut parser through a table of specs and then the life of one registration
 * against a local HotKeyCenter. The second test runs in order: register, press, try a duplicate,
 * destroy, press again.
 */
#include "RuvoMac/HotKey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ruvo::mac {
namespace {

TEST(HotKey, ParsesSpecs) {
  using C = HotKey::Combination;
  // The second number is the sum of the modifiers: ctrl 0x1000 and shift 0x200 give 0x1200, cmd
  // 0x100 and shift give 0x300. With two keys the last one wins, so "ctrl+a+b" yields 11, the code
  // of b.
  const std::vector<std::pair<std::string, std::optional<C>>> cases = {
      {"ctrl+shift+space", C{49, 0x1200}},
      {"Cmd+Shift+K", C{40, 0x300}},
      {"\u2318+\u21e7+k", C{40, 0x300}},
      {" ctrl + a ", C{0, 0x1000}},
      {"ctrl++a", C{0, 0x1000}},
      {"alt+enter", C{36, 0x800}},
      {"option+return", C{36, 0x800}},
      {"control+\u2325+m", C{46, 0x1800}},
      {"ctrl+a+b", C{11, 0x1000}},
      {"command+q", C{12, 0x100}},
      {"win+k", C{40, 0x100}},
      {"Super+Space", C{49, 0x100}},
      {"ctrl+1", C{18, 0x1000}},
      {"alt+f4", C{118, 0x800}},
      {"ctrl+shift+f24", C{132, 0x1200}},
      {"space", std::nullopt},
      {"ctrl+shift", std::nullopt},
      {"", std::nullopt},
      {"ctrl+12", std::nullopt},
      {"ctrl+f25", std::nullopt},
      {"ctrl+esc", std::nullopt},
      {"ctrl+tab", std::nullopt},
      {"hyper+a", std::nullopt},
      {"ctrl+  +a", std::nullopt},
  };
  for (const auto& [spec, want] : cases) EXPECT_EQ(HotKey::parse(spec), want) << spec;
  EXPECT_EQ(HotKey::letterCodes().size(), 26u);
}

TEST(HotKey, RegistersCallsAndUnregisters) {
  platform::HotKeyCenter center;
  std::vector<double> times;
  auto hk = HotKey::make("ctrl+shift+space", [&](double t) { times.push_back(t); }, center);
  ASSERT_NE(hk, nullptr);
  EXPECT_TRUE(center.press(49, 0x1200, 3.5));
  EXPECT_THAT(times, ::testing::ElementsAre(3.5));
  // The same combination cannot be taken twice; a bad spec registers nothing.
  EXPECT_EQ(HotKey::make("ctrl+shift+space", [](double) {}, center), nullptr);
  EXPECT_EQ(HotKey::make("ctrl+tab", [](double) {}, center), nullptr);
  // Destroying the object must free the combination, so the count drops to zero and the same press
  // finds no taker.
  hk.reset();
  EXPECT_EQ(center.count(), 0u);
  EXPECT_FALSE(center.press(49, 0x1200, 4));
}

}  // namespace
}  // namespace ruvo::mac
