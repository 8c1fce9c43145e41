// The shortcut commands: one key press in a form independent of where it came
// from, what it asks for, the ⌃⌥⌘ and ⌘ tables, and the debounce that lets a
// press seen by several sources act once. Plain functions; main thread only
// where they read the cached letter key codes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ostrel::menu {

struct LocalKeyEvent {
  char character = 0;    // canonicalGlobalShortcutKey of the key code, else 0
  bool blocked = false;  // never set by a source here; a blocked event gives no command
  bool control = false, option = false, command = false, shift = false;
  std::uint16_t keyCode = 0;  // virtual key code
};

enum class Action : std::uint8_t {
  None = 0,
  VolumeControl = 1,
  Mono = 2,
  BassFocus = 3,
  BassNight = 4,
  OutputPair = 5,
  LaunchAtLogin = 6,
  ShowTooltips = 7,
  Reconnect = 8,
  Quit = 9,
  TargetDevice = 10,
};

struct Command {
  Action action = Action::None;
  std::uint32_t outputPairSlot = 0;  // for OutputPair
  std::uint32_t targetSlot = 0;      // for TargetDevice
  bool operator==(const Command&) const = default;
};

// The ⌃⌥⌘ table: digits -> output pairs, v m b n -> the primary actions, the
// top-row keys -> target slots; nothing unless enabled, not blocked, control,
// option and command held and shift not.
Command localShortcutCommand(const LocalKeyEvent& event, bool enabled);

// While the menu tracks, ⌘L ⌘T ⌘R ⌘X (no other modifier); else the ⌃⌥⌘ table
// with enabled = menuTracking.
Command trackedMenuShortcutCommand(const LocalKeyEvent& event, bool menuTracking);

// The event of a key code and modifiers (character from the key code).
LocalKeyEvent localKeyEvent(std::uint16_t keyCode, bool control, bool option, bool command, bool shift);

// Debounce slots: 0..3 actions 1..4; 4..13 pair slots 1..10; 14..17 actions
// 6..9; 18..27 target slots 1..10.
inline constexpr std::size_t kDebounceSlots = 28;
std::optional<std::size_t> debounceSlot(const Command& command);

struct MenuShortcutDebounce {
  std::array<double, kDebounceSlots> lastFireSeconds{};  // 0: never
};
inline constexpr double kMenuShortcutDebounceSeconds = 0.28;

// Accepts (and records) a fire at `now` unless the same slot fired less than
// 0.28 s before; a clock that went back accepts. Commands without a slot are refused.
bool acceptFire(MenuShortcutDebounce& debounce, const Command& command, double now);

// The poll's 28 key codes in debounce-slot order: the layout's v m b n, the
// digits, the layout's l t r x, the top-row keys.
std::array<std::uint16_t, kDebounceSlots> chordKeyTable();

// One look at the keyboard while the menu is open: exactly ⌘ (the utility
// letters) or exactly ⌃⌥⌘ (the chord table) with keys of the chord key table
// down. `down` gives what the keyboard holds (virtual key code -> held).
struct ChordPoll {
  std::uint32_t mask = 0;          // bit i: table entry i held with its modifiers
  std::vector<Command> fire;       // the entries newly down since `previousMask`, in table order
};
ChordPoll evaluateChordPoll(bool control, bool option, bool command, bool shift,
                            const std::function<bool(std::uint16_t virtualKeyCode)>& down,
                            std::uint32_t previousMask);

}  // namespace ostrel::menu
