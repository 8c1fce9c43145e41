// The key vocabulary the global shortcuts and the open menu's shortcuts
// share: which key types each shortcut letter in the current layout, the
// fixed digit and top-row keys, the character each stands for, and the
// ⌃⌥⌘ key equivalents of the menu rows. Key codes are virtual key codes
// (platform/hotkeys/KeyCodes.h). Main thread only.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkeys/KeyboardLayout.h"
#include "platform/ui/Menu.h"

namespace ostrel::menu {

struct ShortcutLetter {
  char letter;
  std::uint16_t fallbackKeyCode;
};

// v, m, b, n are the primary letters (volume control, mono, Bass Focus, Bass
// Night); l, t, r, x are used only while the menu is open.
inline constexpr std::array<ShortcutLetter, 8> kShortcutLetters = {
    {{'v', 9}, {'m', 46}, {'b', 11}, {'n', 45}, {'l', 37}, {'t', 17}, {'r', 15}, {'x', 7}}};

enum LetterIndex : std::size_t { kLetterV, kLetterM, kLetterB, kLetterN, kLetterL, kLetterT, kLetterR, kLetterX };

// The key codes of the eight letters, in the order of kShortcutLetters.
struct LetterKeyCodes {
  std::array<std::uint16_t, 8> codes{};
  std::uint16_t operator[](LetterIndex i) const { return codes[i]; }
  bool operator==(const LetterKeyCodes&) const = default;
};

// Key code -> the ASCII character it types unmodified, or 0.
using Translator = std::function<char(std::uint16_t keyCode)>;

// For each letter the lowest key code 0..127 typing it (either case), else
// its fallback. An empty translator gives all the fallbacks.
LetterKeyCodes letterKeyCodesForLayout(const Translator& translator);

// Where the current layout comes from (the owner of the keyboard sets it);
// empty or answering null: no ASCII-capable layout.
void setKeyboardLayoutSource(std::function<std::shared_ptr<const hotkeys::KeyboardLayout>()> source);
// The translator of the current ASCII-capable layout; empty when none.
Translator currentLayoutTranslator();
// The current ASCII-capable layout; null when none.
std::shared_ptr<const hotkeys::KeyboardLayout> currentKeyboardLayout();

// The process-wide letter codes, computed on first use after each invalidation.
const LetterKeyCodes& shortcutLetterKeys();
// A layout change: the next use computes them again.
void invalidateShortcutLetterKeys();
bool shortcutLetterKeysValid();

}  // namespace ostrel::menu

namespace ostrel::menu {

// Target slots 1..10: the keys Q W E R T Y U I O P; kNoKey gives no shortcut.
inline constexpr std::uint16_t kNoKey = 0xffff;
inline constexpr std::array<std::uint16_t, 10> kPhysicalKeyCodes = {12, 13, 14, 15, 17, 16, 32, 34, 31, 35};
// What target slot n shows when the layout gives nothing.
inline constexpr const char* kUSLetters = "qwertyuiop";

}  // namespace ostrel::menu

namespace ostrel::menu {

// Output pair slots 1..10: the keys 1 2 3 4 5 6 7 8 9 0.
inline constexpr std::array<std::uint16_t, 10> kOutputPairDigitKeyCodes = {18, 19, 20, 21, 23, 22, 26, 28, 25, 29};

// The ⌃⌥⌘ mask of every menu key equivalent.
inline constexpr std::uint32_t kShortcutModifierMask =
    ui::kModifierControl | ui::kModifierOption | ui::kModifierCommand;

// The shortcut character a key code stands for: a letter by the cached
// letter codes, a digit by position (the = and - keys give none); else 0.
char canonicalGlobalShortcutKey(std::uint16_t keyCode);

// The character shown for target slot 1..10: what its key types in the
// current layout (lower case, 33..126), else the US letter; 0 outside 1..10.
char targetHotKeyEquivalent(std::uint32_t slot);

// The represented object of an output pair row: [UID, left, right].
using OutputPairIntentObject = std::vector<std::any>;
std::any makeOutputPairIntent(const std::string& uid, std::uint32_t left, std::uint32_t right);

// The object when it is an output pair intent (exactly three elements, the
// first a string); null otherwise.
const OutputPairIntentObject* validatedOutputPairIntent(const std::any& object);

struct OutputPairIntent {
  std::string uid;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};
// The three values of an intent whose channels are unsigned numbers (a
// number out of the 32-bit range or of another kind counts as 0).
std::optional<OutputPairIntent> outputPairIntentValues(const std::any& object);

// Sets one target row's key equivalent: armed, slot 1..10, a key, and that
// key not one of the primary letters -> targetHotKeyEquivalent with the mask;
// otherwise "".
void applyTargetRowKeyEquivalent(ui::MenuItem& item, std::uint32_t slot, bool armed);

// True when target slot 1..10 has a key and it is not a primary letter's.
bool targetSlotShowsShortcut(std::uint32_t slot);

}  // namespace ostrel::menu
