// The shortcuts while the status menu is open: the rows' key equivalents, a
// key monitor on the menu, the raw key presses and a poll of the keyboard
// feed one dispatcher, whose debounce lets a press seen by several of them act
// once. Also the hand-over between these and the global shortcuts.
#include "menu/SharedQueries.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusMenu.h"

namespace ostrel::menu {

// ---- the menu's key hook

CorvaleTrackingMenu::CorvaleTrackingMenu(std::string title) : ui::Menu(std::move(title)) {}

// Without a callback the event counts as not handled.
bool CorvaleTrackingMenu::performKeyEquivalent(const ui::KeyEvent& event) {
  return trackingKeyEquivalent_ && trackingKeyEquivalent_(event);
}

// ---- hand-over

void StatusMenu::armMenuLocalGlobalShortcuts() {
  // The global hot keys are released before the menu's own sources start, so that a chord is left
  // to the menu. The key monitor is not part of this step; it is installed separately.
  if (!mainMenuIsTracking_ || roles_.termination.shuttingDown()) return;
  unregisterAllGlobalHotKeys();
  applyGlobalShortcutKeyEquivalents(true);
  applyOutputPairShortcutKeyEquivalents(true);
  applyTargetShortcutKeyEquivalents(true);
  installMenuTrackingRawKeyHandler();
  installMenuTrackingHidChordPoll();
}

// The reverse of the menu-local arming: the raw handler and the poll stop before the global keys
// are registered. Unregistering first lets this run twice in a row without registering on top of
// earlier keys. During shutdown nothing is touched.
void StatusMenu::armCarbonGlobalShortcuts() {
  if (roles_.termination.shuttingDown()) return;
  removeMenuTrackingRawKeyHandler();
  removeMenuTrackingHidChordPoll();
  unregisterAllGlobalHotKeys();
  applyGlobalShortcutKeyEquivalents(false);
  applyOutputPairShortcutKeyEquivalents(false);
  applyTargetShortcutKeyEquivalents(false);
  registerPrimaryGlobalHotKeys();
  registerOutputPairGlobalHotKeys();
  registerTargetGlobalHotKeys();
}

// ---- the four sources

void StatusMenu::installMenuTrackingKeyMonitor() { menuKeys_.installMonitor(mainMenu_.get()); }

void StatusMenu::removeAppKitMenuTrackingKeyMonitor() { menuKeys_.removeMonitor(mainMenu_.get()); }

void StatusMenu::installMenuTrackingRawKeyHandler() { menuKeys_.installRawKeyHandler(); }

void StatusMenu::removeMenuTrackingRawKeyHandler() { menuKeys_.removeRawKeyHandler(); }

// Gets no repeat flag, unlike the monitor's path, so a repeated press that arrives here is held
// back by the debounce alone. A key that maps to no command returns false.
bool StatusMenu::menuTrackingRawKeyHandler(std::uint16_t keyCode, std::uint32_t modifiers) {
  if (!mainMenuIsTracking_) return false;
  const LocalKeyEvent event = menu::localKeyEvent(
      keyCode, modifiers & ui::kModifierControl, modifiers & ui::kModifierOption, modifiers & ui::kModifierCommand,
      modifiers & ui::kModifierShift);
  const Command command = menu::trackedMenuShortcutCommand(event, true);
  if (command.action == Action::None) return false;
  return performGlobalShortcutCommand(command);
}

void StatusMenu::installMenuTrackingHidChordPoll() { menuKeys_.installChordPoll(); }

void StatusMenu::removeMenuTrackingHidChordPoll() { menuKeys_.removeChordPoll(); }

void StatusMenu::removeMenuTrackingKeyMonitor() {
  removeAppKitMenuTrackingKeyMonitor();
  removeMenuTrackingRawKeyHandler();
  removeMenuTrackingHidChordPoll();
}

// The service may be null; poll then does nothing.
void StatusMenu::pollMenuTrackingHidChords() { menuKeys_.poll(shortcuts_.service().get()); }

// ---- entry, dispatcher, debounce

bool StatusMenu::corvalePerformTrackingKeyEquivalent(const LocalKeyEvent& event, bool isRepeat) {
  if (!mainMenuIsTracking_) return false;
  // The command is looked up before the repeat test, so repeats of a shortcut are swallowed while
  // repeats of other keys go on to the menu.
  const Command command = menu::trackedMenuShortcutCommand(event, true);
  if (command.action == Action::None) return false;
  if (isRepeat) return true;  // a held key acts once
  return performGlobalShortcutCommand(command);
}

bool StatusMenu::performGlobalShortcutCommand(const Command& command) {
  // A press the debounce rejects still returns true: another source has already acted on it, and
  // false would report it as unhandled. With the menu closed there is no debounce.
  if (mainMenuIsTracking_ && !acceptMenuGlobalShortcutFire(command)) return true;
  switch (command.action) {
    case Action::VolumeControl:
      toggleVolumeControl();
      return true;
    case Action::Mono:
      toggleMono();
      return true;
    case Action::BassFocus:
      toggleBass();
      return true;
    case Action::BassNight:
      toggleBassNight();
      return true;
    case Action::OutputPair:
      performPendingOutputPairMenuShortcut(command.outputPairSlot);
      return true;
    case Action::TargetDevice:
      performPendingTargetShortcut(command.targetSlot);
      return true;
    default:
      return performUtilityShortcutCommand(command);
  }
}

bool StatusMenu::acceptMenuGlobalShortcutFire(const Command& command) { return menuKeys_.acceptFire(command); }

// A disabled or missing row still returns true, so its shortcut is consumed without effect. False
// means the command is none of these four.
bool StatusMenu::performUtilityShortcutCommand(const Command& command) {
  switch (command.action) {
    case Action::LaunchAtLogin:
      if (utility_.launchAtLogin() && utility_.launchAtLogin()->isEnabled()) toggleLaunchAtLogin();
      return true;
    case Action::ShowTooltips:
      if (utility_.showTooltipsRow() && utility_.showTooltipsRow()->isEnabled()) toggleTooltips();
      return true;
    case Action::Reconnect:
      if (utility_.reconnect() && utility_.reconnect()->isEnabled()) reconnect();
      return true;
    case Action::Quit:
      if (!roles_.termination.shuttingDown()) quit();
      return true;
    default:
      return false;
  }
}

// ---- row actions

bool StatusMenu::handleUtilityKeyEquivalentForSender(ui::MenuItem&) {
  // Tells a key equivalent from a click: a click has no key-down as its current event, so it
  // returns false and the caller runs the action itself.
  const ui::CurrentEvent current = ui::currentEvent();
  if (current.kind != ui::CurrentEvent::Kind::KeyDown) return false;
  const auto event = keyEventOf(current.keyCode, current.modifiers);
  return event && corvalePerformTrackingKeyEquivalent(*event, current.isRepeat);
}

void StatusMenu::performUtilityMenuAction(ui::MenuItem& item) {
  // A key press goes through the debounced dispatcher, as the monitor or the poll may have seen it
  // too. A click skips the debounce, so two quick clicks both act.
  if (handleUtilityKeyEquivalentForSender(item)) return;
  const int tag = item.tag();
  // The tag is cast straight to Action, so the tags must match its values, and those outside this
  // range are dropped first.
  if (tag < kLaunchAtLoginAction || tag > kQuitAction) return;
  (void)performUtilityShortcutCommand({static_cast<Action>(tag)});
}

void StatusMenu::performOutputPairMenuShortcut(ui::MenuItem& item) {
  const auto intent = outputPairIntentValues(item.representedObject());
  // A pair is an odd channel and the one after it, up to 19 and 20: 5 and 6 give slot 3, while 6
  // and 7 are refused.
  if (!intent || intent->left % 2 != 1 || intent->right != intent->left + 1 || intent->right < 2 ||
      intent->right > 20)
    return;
  (void)performGlobalShortcutCommand({Action::OutputPair, intent->right / 2, 0});
}

void StatusMenu::performPendingOutputPairMenuShortcut(std::uint32_t slot) {
  if (!lastSnapshot_) return;
  // Holds the snapshot for the whole call, since target points into it and lastSnapshot_ may be
  // replaced meanwhile.
  const std::shared_ptr<const MenuSnapshot> s = lastSnapshot_;
  const audio::Device* target = exactSelectedTarget(*s, s->activeTargetUID);
  if (!target || slot < 1 || slot > 10) return;
  const std::uint64_t channels = target->outputChannels;
  // The device must have both channels of the pair: with 8 outputs slot 4 passes (channels 7 and
  // 8) and slot 5 is refused.
  if (slot > std::min<std::uint64_t>(channels / 2, 10) || 2ull * slot > std::min<std::uint64_t>(channels, 64)) return;
  const std::string uid = target->uid;  // the row's own UID is not used
  // The menus close before the output changes, the submenu ahead of its parent.
  if (mainMenuIsTracking_) {
    if (devices_.outputPairMenu()) devices_.outputPairMenu()->cancelTracking();
    if (mainMenu_) mainMenu_->cancelTracking();
  }
  // Channels count from 1, so slot 3 selects 5 and 6.
  selectOutputPairForUID(uid, 2 * slot - 1, 2 * slot);
}

}  // namespace ostrel::menu
