// The status menu's keys while it is open: the key monitor on the main menu,
// the raw key presses, the poll of the keyboard for held chords (with its down
// mask) and the debounce that lets a press seen by several of them act once.
// Owned by StatusMenu, which decides what a key does. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "menu/GlobalShortcut.h"
#include "menu/Shell.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/hotkeys/HotKeys.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"

namespace ostrel::menu {

// The event of a window-layer key press; nullopt for a key without a virtual key code.
std::optional<LocalKeyEvent> keyEventOf(std::uint32_t x11KeyCode, std::uint32_t modifiers);

class MenuKeys {
 public:
  // What the piece asks of the menu; each may stay empty.
  struct Hooks {
    // The main menu is open (the sources act only then).
    std::function<bool()> menuOpen;
    // A key the monitor saw, as an event; true when taken (swallowed).
    std::function<bool(const LocalKeyEvent&, bool isRepeat)> monitored;
    // A raw key press: virtual key code and ui modifier mask; true when taken.
    std::function<bool(std::uint16_t, std::uint32_t)> rawKey;
    // The poll timer fired.
    std::function<void()> poll;
    // A chord the poll saw go down.
    std::function<void(const Command&)> chord;
  };
  MenuKeys(ControlRole& control, TerminationRole& termination, Hooks hooks);
  ~MenuKeys();
  MenuKeys(const MenuKeys&) = delete;
  MenuKeys& operator=(const MenuKeys&) = delete;

  // The key monitor on `menu` (the main menu); once until removed.
  void installMonitor(ui::Menu* menu);
  void removeMonitor(ui::Menu* menu);
  // The window layer's raw key-down source; only while the menu is open.
  void installRawKeyHandler();
  void removeRawKeyHandler();
  // The chord poll, every 20 ms in common modes; only while the menu is open.
  void installChordPoll();
  void removeChordPoll();
  // One look at the keyboard of `keys`: fires each chord that went down since the last.
  void poll(hotkeys::HotKeys* keys);
  // Forgets which chords were down (a new layout reads keys anew).
  void resetDownMask() { downMask_ = 0; }

  // Accepts a fire unless the same command fired within the debounce.
  bool acceptFire(const Command& command);
  void clearDebounce() { debounce_ = {}; }
  // The wall clock of the debounce, in seconds (tests set their own).
  void setWallClockForTesting(std::function<double()> now) { wallClock_ = std::move(now); }

  std::uint32_t downMask() const { return downMask_; }
  bool monitorInstalled() const { return monitorInstalled_; }
  bool rawKeyHandlerInstalled() const { return rawKeyHandler_ != 0; }
  bool chordPollRunning() const { return pollTimer_ != nullptr; }

 private:
  bool menuOpen() const { return hooks_.menuOpen && hooks_.menuOpen(); }

  ControlRole& control_;
  TerminationRole& termination_;
  Hooks hooks_;
  bool monitorInstalled_ = false;
  std::uint64_t rawKeyHandler_ = 0;
  std::unique_ptr<ui::RunLoopTimer> pollTimer_;
  std::uint32_t downMask_ = 0;
  MenuShortcutDebounce debounce_;
  std::function<double()> wallClock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the sources hold it weakly
  dispatch::SequenceChecker mainThread_;
};

}  // namespace ostrel::menu
