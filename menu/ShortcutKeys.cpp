/*
 * Finds which keys type the shortcut letters in the current layout, turns key codes back into
 * shortcut characters, and packs output pairs into menu objects. The installed source supplies a
 * layout, its translator feeds letterKeyCodesForLayout, and the result stays in one process-wide
 * cache. canonicalGlobalShortcutKey and targetSlotShowsShortcut read that cache, while
 * targetHotKeyEquivalent asks the layout afresh on each call. The cache holds until
 * invalidateShortcutLetterKeys is called, so a new layout or a new source needs that call.
 */
#include "menu/ShortcutKeys.h"

#include <limits>
#include <type_traits>

namespace ostrel::menu {

namespace {

std::function<std::shared_ptr<const hotkeys::KeyboardLayout>()>& layoutSource() {
  static std::function<std::shared_ptr<const hotkeys::KeyboardLayout>()> source;
  return source;
}

LetterKeyCodes gShortcutLetterKeys;
bool gShortcutLetterKeysValid = false;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Each entry starts as its fallback and changes only when a key matches. If key 41 is the first to
// type 'M', the m entry becomes 41 instead of 46.
LetterKeyCodes letterKeyCodesForLayout(const Translator& translator) {
  LetterKeyCodes out;
  for (std::size_t i = 0; i < kShortcutLetters.size(); ++i) {
    out.codes[i] = kShortcutLetters[i].fallbackKeyCode;
    if (!translator) continue;
    for (std::uint16_t key = 0; key < 128; ++key) {
      if (lower(translator(key)) == kShortcutLetters[i].letter) {
        out.codes[i] = key;
        break;
      }
    }
  }
  return out;
}

void setKeyboardLayoutSource(std::function<std::shared_ptr<const hotkeys::KeyboardLayout>()> source) {
  layoutSource() = std::move(source);
}

std::shared_ptr<const hotkeys::KeyboardLayout> currentKeyboardLayout() {
  // An empty std::function throws when called, so the source is tested first.
  return layoutSource() ? layoutSource()() : nullptr;
}

Translator currentLayoutTranslator() {
  std::shared_ptr<const hotkeys::KeyboardLayout> layout = currentKeyboardLayout();
  if (!layout) return {};
  // The lambda holds its own share of the layout, so the translator keeps working after the source
  // moves on to another one.
  return [layout](std::uint16_t key) { return layout->asciiCharacter(key); };
}

// The reference is to the cache itself: a later recomputation changes the codes behind it, so copy
// them to compare old with new.
const LetterKeyCodes& shortcutLetterKeys() {
  if (!gShortcutLetterKeysValid) {
    gShortcutLetterKeys = letterKeyCodesForLayout(currentLayoutTranslator());
    gShortcutLetterKeysValid = true;
  }
  return gShortcutLetterKeys;
}

void invalidateShortcutLetterKeys() { gShortcutLetterKeysValid = false; }
bool shortcutLetterKeysValid() { return gShortcutLetterKeysValid; }

}  // namespace ostrel::menu

namespace ostrel::menu {

namespace {

template <typename T>
std::optional<std::uint32_t> asChannel(const std::any& value) {
  // any_cast matches the exact type and converts nothing, which is why unsignedNumber tries a list
  // of integer types in turn.
  const T* v = std::any_cast<T>(&value);
  if (!v) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    if (*v < 0) return 0u;
  }
  // 4294967295 passes unchanged and 4294967296 becomes 0, a channel number that pairFitsDevice
  // refuses.
  return static_cast<unsigned long long>(*v) > std::numeric_limits<std::uint32_t>::max()
             ? 0u
             : static_cast<std::uint32_t>(*v);
}

// An unsigned number of any integer kind; nothing for other kinds.
std::optional<std::uint32_t> unsignedNumber(const std::any& value) {
  for (auto read : {asChannel<std::uint32_t>, asChannel<int>, asChannel<long>, asChannel<long long>,
                    asChannel<unsigned long>, asChannel<unsigned long long>, asChannel<std::uint16_t>}) {
    if (auto n = read(value)) return n;
  }
  return std::nullopt;
}

}  // namespace

char canonicalGlobalShortcutKey(std::uint16_t keyCode) {
  const menu::LetterKeyCodes& letters = menu::shortcutLetterKeys();
  // Letters come before the digit row, so a layout that types one of them on a key in 18..29 gives
  // the letter, not the digit.
  for (std::size_t i = 0; i < letters.codes.size(); ++i) {
    if (letters.codes[i] == keyCode) return menu::kShortcutLetters[i].letter;
  }
  // Key codes 18..29: 1 2 3 4 6 5 = 9 7 - 8 0.
  static constexpr char kTopRow[] = {'1', '2', '3', '4', '6', '5', 0, '9', '7', 0, '8', '0'};
  // Code 22 reads index 4, '6', and code 23 reads index 5, '5'.
  if (keyCode >= 18 && keyCode <= 29) return kTopRow[keyCode - 18];
  return 0;
}

char targetHotKeyEquivalent(std::uint32_t slot) {
  if (slot < 1 || slot > 10) return 0;
  const std::uint16_t key = menu::kPhysicalKeyCodes[slot - 1];
  if (key == menu::kNoKey) return 0;
  if (menu::Translator translate = menu::currentLayoutTranslator()) {
    char c = translate(key);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= 33 && c <= 126) return c;
  }
  return menu::kUSLetters[slot - 1];
}

std::any makeOutputPairIntent(const std::string& uid, std::uint32_t left, std::uint32_t right) {
  return OutputPairIntentObject{std::any(uid), std::any(left), std::any(right)};
}

// The result points into the given object and is valid only while that object lives unchanged. The
// two channels are not checked here; outputPairIntentValues does that.
const OutputPairIntentObject* validatedOutputPairIntent(const std::any& object) {
  const auto* array = std::any_cast<OutputPairIntentObject>(&object);
  if (!array || array->size() != 3 || !std::any_cast<std::string>(&(*array)[0])) return nullptr;
  return array;
}

std::optional<OutputPairIntent> outputPairIntentValues(const std::any& object) {
  const OutputPairIntentObject* array = validatedOutputPairIntent(object);
  if (!array) return std::nullopt;
  const auto left = unsignedNumber((*array)[1]);
  const auto right = unsignedNumber((*array)[2]);
  if (!left || !right) return std::nullopt;
  return OutputPairIntent{*std::any_cast<std::string>(&(*array)[0]), *left, *right};
}

bool targetSlotShowsShortcut(std::uint32_t slot) {
  if (slot < 1 || slot > 10) return false;
  const std::uint16_t key = menu::kPhysicalKeyCodes[slot - 1];
  if (key == menu::kNoKey) return false;
  const menu::LetterKeyCodes& letters = menu::shortcutLetterKeys();
  // Only the four primary letters block a slot. With the fallback codes slot 4 (key 15, r) and
  // slot 5 (key 17, t) still show theirs, but a layout typing b on key 12 hides slot 1.
  for (auto i : {menu::kLetterV, menu::kLetterM, menu::kLetterB,
                 menu::kLetterN}) {
    if (letters[i] == key) return false;
  }
  return true;
}

void applyTargetRowKeyEquivalent(ui::MenuItem& item, std::uint32_t slot, bool armed) {
  const char c = armed && targetSlotShowsShortcut(slot) ? targetHotKeyEquivalent(slot) : 0;
  if (c) {
    item.setKeyEquivalent(std::string(1, c), kShortcutModifierMask);
  } else {
    // Clearing passes the item's present modifiers back, so only the key goes away.
    item.setKeyEquivalent("", item.keyEquivalentModifiers());
  }
}

}  // namespace ostrel::menu
