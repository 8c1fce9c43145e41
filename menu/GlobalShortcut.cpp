/*
 * Turns key presses into commands and decides which of them may act. A press comes either as a
 * single event, matched against the tables by localShortcutCommand and trackedMenuShortcutCommand,
 * or from a poll of the held keys in evaluateChordPoll, which uses the same chord table.
 * acceptFire then drops a repeat that follows too soon in the same slot. The functions keep no
 * state: the caller owns the debounce record and hands each poll's mask to the next. debounceSlot
 * and chordKeyTable number their entries alike, so a change to one needs the same change in the
 * other.
 */
#include "menu/GlobalShortcut.h"

#include "menu/ShortcutKeys.h"

namespace ostrel::menu {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Command localShortcutCommand(const LocalKeyEvent& e, bool enabled) {
  if (!enabled || e.blocked || !e.control || !e.option || !e.command || e.shift) return {};
  const char c = lower(e.character);
  if (c >= '1' && c <= '9') return {Action::OutputPair, static_cast<std::uint32_t>(c - '0'), 0};
  // The 0 key stands for slot 10, so slot 0 is free to mean that no pair is named.
  if (c == '0') return {Action::OutputPair, 10, 0};
  switch (c) {
    case 'v':
      return {Action::VolumeControl};
    case 'm':
      return {Action::Mono};
    case 'b':
      return {Action::BassFocus};
    case 'n':
      return {Action::BassNight};
    default:
      break;
  }
  // The character comes first: a top-row key typing a primary letter acted above.
  for (std::size_t i = 0; i < menu::kPhysicalKeyCodes.size(); ++i) {
    if (menu::kPhysicalKeyCodes[i] == e.keyCode)
      return {Action::TargetDevice, 0, static_cast<std::uint32_t>(i + 1)};
  }
  return {};
}

Command trackedMenuShortcutCommand(const LocalKeyEvent& e, bool menuTracking) {
  if (menuTracking && !e.blocked && e.command && !e.control && !e.option && !e.shift) {
    switch (lower(e.character)) {
      case 'l':
        return {Action::LaunchAtLogin};
      case 't':
        return {Action::ShowTooltips};
      case 'r':
        return {Action::Reconnect};
      case 'x':
        return {Action::Quit};
      default:
        return {};
    }
  }
  return localShortcutCommand(e, menuTracking);
}

LocalKeyEvent localKeyEvent(std::uint16_t keyCode, bool control, bool option, bool command, bool shift) {
  LocalKeyEvent e;
  e.keyCode = keyCode;
  // Codes from 128 up get no character and can then match only by key code.
  e.character = keyCode < 128 ? menu::canonicalGlobalShortcutKey(keyCode) : 0;
  e.control = control;
  e.option = option;
  e.command = command;
  e.shift = shift;
  return e;
}

// The ranges join without gaps: action 4 gives 3, pair slots 1 and 10 give 4 and 13, actions 6 and
// 9 give 14 and 17, target slots 1 and 10 give 18 and 27.
std::optional<std::size_t> debounceSlot(const Command& c) {
  const auto a = static_cast<std::uint8_t>(c.action);
  if (a >= 1 && a <= 4) return a - 1;
  if (c.action == Action::OutputPair) {
    if (c.outputPairSlot < 1 || c.outputPairSlot > 10) return std::nullopt;
    return c.outputPairSlot + 3;
  }
  if (a >= 6 && a <= 9) return a + 8;
  if (c.action == Action::TargetDevice) {
    if (c.targetSlot < 1 || c.targetSlot > 10) return std::nullopt;
    return c.targetSlot + 17;
  }
  return std::nullopt;
}

bool acceptFire(MenuShortcutDebounce& debounce, const Command& command, double now) {
  const auto slot = debounceSlot(command);
  if (!slot) return false;
  double& last = debounce.lastFireSeconds[*slot];
  // A refused fire leaves the recorded time alone, so a steady repeat is not locked out: after one
  // at 10.0 s, 10.2 is refused and 10.3 accepted.
  if (last > 0 && now >= last && now - last < kMenuShortcutDebounceSeconds) return false;
  last = now;
  return true;
}

std::array<std::uint16_t, kDebounceSlots> chordKeyTable() {
  const LetterKeyCodes& letters = shortcutLetterKeys();
  std::array<std::uint16_t, kDebounceSlots> table{};
  std::size_t i = 0;
  for (auto l : {kLetterV, kLetterM, kLetterB, kLetterN}) table[i++] = letters[l];
  for (std::uint16_t k : menu::kOutputPairDigitKeyCodes) table[i++] = k;
  for (auto l : {kLetterL, kLetterT, kLetterR, kLetterX}) table[i++] = letters[l];
  for (std::uint16_t k : menu::kPhysicalKeyCodes) table[i++] = k;
  return table;
}

ChordPoll evaluateChordPoll(bool control, bool option, bool command, bool shift,
                            const std::function<bool(std::uint16_t)>& down, std::uint32_t previousMask) {
  ChordPoll out;
  const bool chordMode = control && option && command && !shift;
  const bool commandMode = command && !control && !option && !shift;
  // The empty mask means that a key still held when the modifiers come back fires again.
  if (!chordMode && !commandMode) return out;  // the mask clears
  const auto table = chordKeyTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::uint16_t key = table[i];
    bool seen = false;
    // The earlier entry wins, so a primary letter lying in the top row keeps its action.
    for (std::size_t j = 0; j < i; ++j) seen |= table[j] == key;
    if (seen || key > 127) continue;  // the same physical key for two entries counts once
    const char c = menu::canonicalGlobalShortcutKey(key);
    Command cmd;
    if (chordMode) {
      LocalKeyEvent e;
      e.keyCode = key;
      e.character = c;
      e.control = e.option = e.command = true;
      cmd = localShortcutCommand(e, true);
    } else if (c == 'l' || c == 't' || c == 'r' || c == 'x') {
      cmd.action = c == 'l' ? Action::LaunchAtLogin : c == 't' ? Action::ShowTooltips
                 : c == 'r' ? Action::Reconnect : Action::Quit;
    }
    if (cmd.action == Action::None || !down || !down(key)) continue;
    out.mask |= 1u << i;
    // A held key fires once. With previousMask 1 and entries 0 and 1 down, the mask becomes 3 and
    // only entry 1 fires.
    if (!(previousMask & (1u << i))) out.fire.push_back(cmd);
  }
  return out;
}

}  // namespace ostrel::menu
