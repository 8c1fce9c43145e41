// Key codes: the system names keys by the virtual key codes of the ANSI
// keyboard (V 9, Q 12, 1 18, Escape 53, arrows 123-126); X11 names them by
// evdev code + 8. This is the one table between the two, used for the
// window layer's key events, the key grabs and the layout translator.
#pragma once

#include <cstdint>

namespace ostrel::hotkeys {

// A virtual key code that names no key.
inline constexpr std::uint16_t kNoVirtualKey = 0xffff;

// A few virtual key codes by name.
inline constexpr std::uint16_t kVirtualKeyReturn = 36;
inline constexpr std::uint16_t kVirtualKeyTab = 48;
inline constexpr std::uint16_t kVirtualKeySpace = 49;
inline constexpr std::uint16_t kVirtualKeyEscape = 53;
inline constexpr std::uint16_t kVirtualKeyLeftArrow = 123;
inline constexpr std::uint16_t kVirtualKeyRightArrow = 124;
inline constexpr std::uint16_t kVirtualKeyDownArrow = 125;
inline constexpr std::uint16_t kVirtualKeyUpArrow = 126;

// The X11 key code of a virtual key code; 0 when the key has none.
std::uint32_t x11KeyCodeForVirtualKey(std::uint16_t virtualKeyCode);
// The virtual key code of an X11 key code; kNoVirtualKey when none.
std::uint16_t virtualKeyForX11KeyCode(std::uint32_t x11KeyCode);

}  // namespace ostrel::hotkeys
