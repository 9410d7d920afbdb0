// The key codes and modifier masks a parsed shortcut is made of (those of the ANSI keyboard
// layout), in one place for the shortcut parser and for the desktop backend that turns them into
// X key symbols. Constants only, with no dependencies, so the backend's module can include it.
#ifndef RUVO_SETTINGS_HOTKEY_CODES_H_
#define RUVO_SETTINGS_HOTKEY_CODES_H_

#include <array>
#include <cstdint>

namespace ruvo::settings {

// Modifier masks. Command is the Super (Windows logo, Mod4) key on Linux desktops.
inline constexpr uint32_t kCommandKey = 0x100;
inline constexpr uint32_t kShiftKey = 0x200;
inline constexpr uint32_t kOptionKey = 0x800;
inline constexpr uint32_t kControlKey = 0x1000;

inline constexpr uint32_t kSpaceKey = 49;
inline constexpr uint32_t kReturnKey = 36;
// The letters "a" to "z", in that order.
inline constexpr std::array<uint32_t, 26> kLetterKeys = {
    0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
// The digits "0" to "9", in that order.
inline constexpr std::array<uint32_t, 10> kDigitKeys = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
// F1 to F24, in that order. F21 to F24 have no code on the layout and take 129 to 132, past its
// range.
inline constexpr std::array<uint32_t, 24> kFunctionKeys = {
    122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111,
    105, 107, 113, 106, 64, 79, 80, 90, 129, 130, 131, 132};

}  // namespace ruvo::settings

#endif  // RUVO_SETTINGS_HOTKEY_CODES_H_
