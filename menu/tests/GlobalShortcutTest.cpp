// The command tables and the debounce of the shortcuts.
#include <gtest/gtest.h>

#include "menu/GlobalShortcut.h"
#include "menu/ShortcutKeys.h"

namespace ostrel::menu {
namespace {

// Checks how key events become menu commands and how repeated commands are held back. UseLayout
// installs a keyboard layout for one test's scope, and the lookups then resolve key codes through
// it, so a test has to create the guard before its first lookup. The debounce tests need no
// layout: they map a command to a slot number, then feed hand-written times through one debounce
// object.
struct UseLayout {
  explicit UseLayout(std::shared_ptr<const hotkeys::KeyboardLayout> layout) {
    // The lambda captures the shared pointer by value, so the layout lives as long as the
    // installed source does.
    menu::setKeyboardLayoutSource([layout] { return layout; });
    menu::invalidateShortcutLetterKeys();
  }
  ~UseLayout() {
    // The source is process-wide, so it is cleared here, even after a failed assertion; it goes
    // back to null, not to a previous source.
    menu::setKeyboardLayoutSource(nullptr);
    menu::invalidateShortcutLetterKeys();
  }
};

// The flags are control, option, command and shift, in that order.
LocalKeyEvent chord(std::uint16_t key) { return localKeyEvent(key, true, true, true, false); }

TEST(GlobalShortcutTable, ChordCommands) {
  UseLayout us(hotkeys::KeyboardLayout::fromNames("us"));
  struct Case {
    const char* name;
    LocalKeyEvent event;
    bool tracking;
    // The numbers after the action are the output pair and the target device, both counted from 1;
    // {} means no command.
    Command expected;
  };
  // Digit 0 stands for pair 10, and an extra shift or a missing option voids a chord. Codes 200
  // and 0xffff lie past the 128 key codes of a layout table.
  const Case cases[] = {
      {"⌃⌥⌘1", chord(18), true, {Action::OutputPair, 1, 0}},
      {"⌃⌥⌘9", chord(25), true, {Action::OutputPair, 9, 0}},
      {"⌃⌥⌘0", chord(29), true, {Action::OutputPair, 10, 0}},
      {"⌃⌥⌘V", chord(9), true, {Action::VolumeControl}},
      {"⌃⌥⌘M", chord(46), true, {Action::Mono}},
      {"⌃⌥⌘B", chord(11), true, {Action::BassFocus}},
      {"⌃⌥⌘N", chord(45), true, {Action::BassNight}},
      {"⌃⌥⌘Q", chord(12), true, {Action::TargetDevice, 0, 1}},
      {"⌃⌥⌘P", chord(35), true, {Action::TargetDevice, 0, 10}},
      {"⌃⌥⌘= (no digit)", chord(24), true, {}},
      {"⌃⌥⌘⇧V", localKeyEvent(9, true, true, true, true), true, {}},
      {"⌃⌘V", localKeyEvent(9, true, false, true, false), false, {}},
      {"⌘L while tracking", localKeyEvent(37, false, false, true, false), true, {Action::LaunchAtLogin}},
      {"⌘T while tracking", localKeyEvent(17, false, false, true, false), true, {Action::ShowTooltips}},
      {"⌘R while tracking", localKeyEvent(15, false, false, true, false), true, {Action::Reconnect}},
      {"⌘X while tracking", localKeyEvent(7, false, false, true, false), true, {Action::Quit}},
      {"⌘X while closed", localKeyEvent(7, false, false, true, false), false, {}},
      {"⌘⇧L", localKeyEvent(37, false, false, true, true), true, {}},
      {"⌘V while tracking", localKeyEvent(9, false, false, true, false), true, {}},
      {"key code 200", chord(200), true, {}},
      {"key code 0xffff", chord(0xffff), true, {}},
  };
  // The ⌃⌥⌘ table answers only while enabled (the menu tracks).
  EXPECT_EQ(trackedMenuShortcutCommand(chord(9), false), Command{});
  for (const Case& c : cases) EXPECT_EQ(trackedMenuShortcutCommand(c.event, c.tracking), c.expected) << c.name;

  // The same chord yields VolumeControl in the table above, so only the blocked flag can cause the
  // empty result.
  LocalKeyEvent blocked = chord(9);
  blocked.blocked = true;
  EXPECT_EQ(trackedMenuShortcutCommand(blocked, true), Command{});
  EXPECT_EQ(localShortcutCommand(chord(9), false), Command{}) << "disabled";
}

TEST(GlobalShortcutTable, ATopRowKeyTypingAPrimaryLetterActsAsIt) {
  // The Q position types "b".
  auto us = hotkeys::KeyboardLayout::fromNames("us");
  std::array<char, 128> table{};
  for (std::uint16_t k = 0; k < 128; ++k) table[k] = us->asciiCharacter(k);
  std::swap(table[12], table[11]);
  UseLayout swapped(std::make_shared<hotkeys::KeyboardLayout>(table));
  // Key 12 is target 1 on the plain US layout; the typed letter wins over that position.
  EXPECT_EQ(trackedMenuShortcutCommand(chord(12), true), Command{Action::BassFocus});
  EXPECT_EQ(trackedMenuShortcutCommand(chord(11), true), Command{}) << "the old B key types q now: no target key";
}

TEST(GlobalShortcutTable, ALayoutWithoutLettersUsesTheUSPositions) {
  UseLayout none(nullptr);
  EXPECT_EQ(trackedMenuShortcutCommand(chord(9), true), Command{Action::VolumeControl});
  EXPECT_EQ(chordKeyTable()[0], 9);
}

// Slots run without gaps: 0-3 sound commands, 4-13 pairs, 14-17 command-key items, 18-27 targets.
TEST(GlobalShortcutDebounce, Slots) {
  EXPECT_EQ(debounceSlot({Action::VolumeControl}), 0u);
  EXPECT_EQ(debounceSlot({Action::BassNight}), 3u);
  EXPECT_EQ(debounceSlot({Action::OutputPair, 1, 0}), 4u);
  EXPECT_EQ(debounceSlot({Action::OutputPair, 10, 0}), 13u);
  EXPECT_EQ(debounceSlot({Action::LaunchAtLogin}), 14u);
  EXPECT_EQ(debounceSlot({Action::Quit}), 17u);
  EXPECT_EQ(debounceSlot({Action::TargetDevice, 0, 1}), 18u);
  EXPECT_EQ(debounceSlot({Action::TargetDevice, 0, 10}), 27u);
  EXPECT_FALSE(debounceSlot({Action::None}));
  EXPECT_FALSE(debounceSlot({Action::OutputPair, 0, 0}));
  EXPECT_FALSE(debounceSlot({Action::OutputPair, 11, 0}));
  // In 32-bit arithmetic 17 + 0xffffffff wraps to 16, a valid slot, so the range must be checked
  // before adding.
  EXPECT_FALSE(debounceSlot({Action::TargetDevice, 0, 0xffffffff}));
  EXPECT_FALSE(debounceSlot({static_cast<Action>(11)}));
}

TEST(GlobalShortcutDebounce, Timing) {
  MenuShortcutDebounce d;
  const Command v{Action::VolumeControl};
  EXPECT_TRUE(acceptFire(d, v, 1000.0));
  EXPECT_FALSE(acceptFire(d, v, 1000.2)) << "0.2 s later";
  EXPECT_TRUE(acceptFire(d, {Action::Mono}, 1000.2)) << "another slot";
  // Measured from 1000.0: the refused press at 1000.2 does not restart the wait.
  EXPECT_TRUE(acceptFire(d, v, 1000.3)) << "0.3 s after the accepted one";
  // The elapsed time is -1.3 s; refusing it would block the command until the clock caught up.
  EXPECT_TRUE(acceptFire(d, v, 999.0)) << "a clock that went back";
  EXPECT_FALSE(acceptFire(d, {Action::None}, 2000.0));
}

// The indexes match the debounce slots: t[4] is pair 1 and t[27] target 10.
TEST(GlobalShortcutTable, ChordKeyTableFollowsTheLayout) {
  UseLayout us(hotkeys::KeyboardLayout::fromNames("us"));
  const auto t = chordKeyTable();
  EXPECT_EQ(t[0], 9);
  EXPECT_EQ(t[4], 18);
  EXPECT_EQ(t[13], 29);
  EXPECT_EQ(t[16], 15) << "r";
  EXPECT_EQ(t[18], 12);
  EXPECT_EQ(t[27], 35);
}

}  // namespace
}  // namespace ostrel::menu
