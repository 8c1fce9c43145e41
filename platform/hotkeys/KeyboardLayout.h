// A keyboard layout as the shortcut code reads it: what each key (by virtual
// key code) types without modifiers, when that is one ASCII character.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::hotkeys {

class KeyboardLayout {
 public:
  // Compiles the xkb layout by name ("us", "fr", "us,ru") without a display
  // and reads the group chosen by the rule below, starting from `activeGroup`.
  // Null when the names do not compile or no group types ASCII letters.
  static std::shared_ptr<const KeyboardLayout> fromNames(const std::string& layout,
                                                         const std::string& variant = {},
                                                         std::uint32_t activeGroup = 0);

  // The keyboard of the X11 display `display` (DISPLAY when empty) as it is
  // now, by the rule below from its effective group; null without a display
  // or its keyboard extension, or when no group types ASCII letters.
  static std::shared_ptr<const KeyboardLayout> fromDisplay(const std::string& display = {});

  // The rule: the active group when it types the ASCII letters a-z, else the
  // first group that does; null when none does. `keymap` is an xkb_keymap*.
  static std::shared_ptr<const KeyboardLayout> fromKeymap(void* keymap, std::uint32_t activeGroup);

  // What the key types unmodified, 1..127; 0 when nothing, more than one
  // character, a dead key or not ASCII.
  char asciiCharacter(std::uint16_t virtualKeyCode) const;
  // What the key types unmodified when that is one printable character of any
  // script, as UTF-8 ("ı" on a Turkish layout); "" otherwise.
  std::string character(std::uint16_t virtualKeyCode) const;
  // The xkb group read.
  std::uint32_t group() const { return group_; }

  // A layout from a table of characters (tests of the code that reads layouts).
  explicit KeyboardLayout(const std::array<char, 128>& characters, std::uint32_t group = 0);
  // The same with the code point each key types (0 for none).
  KeyboardLayout(const std::array<char, 128>& characters, const std::array<char32_t, 128>& codePoints,
                 std::uint32_t group = 0)
      : characters_(characters), codePoints_(codePoints), group_(group) {}

 private:
  std::array<char, 128> characters_{};
  std::array<char32_t, 128> codePoints_{};
  std::uint32_t group_ = 0;
};

}  // namespace ostrel::hotkeys
