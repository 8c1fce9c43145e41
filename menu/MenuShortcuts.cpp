// The shortcuts while the status menu is open: the rows' key equivalents, a
// key monitor on the menu, the raw key presses and a poll of the keyboard
// feed one dispatcher, whose debounce lets a press seen by several of them act
// once. Also the hand-over between these and the global shortcuts.
#include <chrono>

#include "menu/SharedQueries.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusMenu.h"
#include "platform/hotkeys/KeyCodes.h"

namespace ostrel::menu {

namespace {

using menu::Action;
using menu::Command;
using menu::LocalKeyEvent;

constexpr auto kChordPollInterval = std::chrono::milliseconds(20);
// Seconds between the Unix epoch and the reference date (2001-01-01).
constexpr double kReferenceDateOffset = 978307200.0;

// The event of a window-layer key press; nullopt for a key without a virtual key code.
std::optional<LocalKeyEvent> eventOf(std::uint32_t x11KeyCode, std::uint32_t modifiers) {
  const std::uint16_t key = hotkeys::virtualKeyForX11KeyCode(x11KeyCode);
  if (key == hotkeys::kNoVirtualKey) return std::nullopt;
  return menu::localKeyEvent(key, modifiers & ui::kModifierControl, modifiers & ui::kModifierOption,
                                       modifiers & ui::kModifierCommand, modifiers & ui::kModifierShift);
}

}  // namespace

// ---- the menu's key hook

CorvaleTrackingMenu::CorvaleTrackingMenu(std::string title) : ui::Menu(std::move(title)) {}

bool CorvaleTrackingMenu::performKeyEquivalent(const ui::KeyEvent& event) {
  return trackingKeyEquivalent_ && trackingKeyEquivalent_(event);
}

// ---- hand-over

void StatusMenu::armMenuLocalGlobalShortcuts() {
  if (!mainMenuIsTracking_ || roles_.termination.shuttingDown()) return;
  unregisterAllGlobalHotKeys();
  applyGlobalShortcutKeyEquivalents(true);
  applyOutputPairShortcutKeyEquivalents(true);
  applyTargetShortcutKeyEquivalents(true);
  installMenuTrackingRawKeyHandler();
  installMenuTrackingHidChordPoll();
}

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

void StatusMenu::installMenuTrackingKeyMonitor() {
  if (menuTrackingKeyMonitorInstalled_ || !mainMenu_) return;
  std::weak_ptr<bool> alive = alive_;
  mainMenu_->setKeyMonitor([this, alive](const ui::KeyEvent& key) {
    if (!alive.lock() || !mainMenuIsTracking_) return ui::KeyDisposition::Pass;
    const auto event = eventOf(key.keyCode, key.modifiers);
    if (event && corvalePerformTrackingKeyEquivalent(*event, key.isRepeat)) return ui::KeyDisposition::Swallow;
    return ui::KeyDisposition::Pass;
  });
  menuTrackingKeyMonitorInstalled_ = true;
}

void StatusMenu::removeAppKitMenuTrackingKeyMonitor() {
  if (mainMenu_) mainMenu_->setKeyMonitor(nullptr);
  menuTrackingKeyMonitorInstalled_ = false;
}

void StatusMenu::installMenuTrackingRawKeyHandler() {
  if (menuTrackingRawKeyHandler_ || !mainMenuIsTracking_ || roles_.termination.shuttingDown()) return;
  std::weak_ptr<bool> alive = alive_;
  // Zero when the window system gives no raw presses: the other sources serve.
  menuTrackingRawKeyHandler_ = ui::addRawKeyDownHandler([this, alive](std::uint32_t keyCode, std::uint32_t mods) {
    if (!alive.lock()) return false;
    const std::uint16_t key = hotkeys::virtualKeyForX11KeyCode(keyCode);
    return key != hotkeys::kNoVirtualKey && menuTrackingRawKeyHandler(key, mods);
  });
}

void StatusMenu::removeMenuTrackingRawKeyHandler() {
  if (menuTrackingRawKeyHandler_) ui::removeRawKeyDownHandler(menuTrackingRawKeyHandler_);
  menuTrackingRawKeyHandler_ = 0;
}

bool StatusMenu::menuTrackingRawKeyHandler(std::uint16_t keyCode, std::uint32_t modifiers) {
  if (!mainMenuIsTracking_) return false;
  const LocalKeyEvent event = menu::localKeyEvent(
      keyCode, modifiers & ui::kModifierControl, modifiers & ui::kModifierOption, modifiers & ui::kModifierCommand,
      modifiers & ui::kModifierShift);
  const Command command = menu::trackedMenuShortcutCommand(event, true);
  if (command.action == Action::None) return false;
  return performGlobalShortcutCommand(command);
}

void StatusMenu::installMenuTrackingHidChordPoll() {
  if (menuTrackingHidChordPollTimer_ || !mainMenuIsTracking_ || roles_.termination.shuttingDown()) return;
  menuTrackingHidChordDownMask_ = 0;
  std::weak_ptr<bool> alive = alive_;
  // Common modes: it runs inside the menu's tracking.
  menuTrackingHidChordPollTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, kChordPollInterval, kChordPollInterval,
      [this, alive] {
        if (alive.lock()) pollMenuTrackingHidChords();
      },
      roles_.control.clock());
}

void StatusMenu::removeMenuTrackingHidChordPoll() {
  if (menuTrackingHidChordPollTimer_) menuTrackingHidChordPollTimer_->invalidate();
  menuTrackingHidChordPollTimer_.reset();
  menuTrackingHidChordDownMask_ = 0;
}

void StatusMenu::removeMenuTrackingKeyMonitor() {
  removeAppKitMenuTrackingKeyMonitor();
  removeMenuTrackingRawKeyHandler();
  removeMenuTrackingHidChordPoll();
}

void StatusMenu::pollMenuTrackingHidChords() {
  const std::shared_ptr<hotkeys::HotKeys>& keys = shortcuts_.service();
  if (!mainMenuIsTracking_ || roles_.termination.shuttingDown() || !keys) return;
  const hotkeys::KeyState state = keys->keyState();
  const std::uint32_t held = state.modifiers;
  const menu::ChordPoll poll = menu::evaluateChordPoll(
      held & hotkeys::kControl, held & hotkeys::kOption, held & hotkeys::kCommand, held & hotkeys::kShift,
      [&state](std::uint16_t key) { return state.isDown(hotkeys::x11KeyCodeForVirtualKey(key)); },
      menuTrackingHidChordDownMask_);
  menuTrackingHidChordDownMask_ = poll.mask;
  const std::vector<Command>& fire = poll.fire;
  // Fired after the mask is stored: an action may close the menu or quit.
  for (const Command& command : fire) {
    if (!mainMenuIsTracking_) break;
    (void)performGlobalShortcutCommand(command);
  }
}

// ---- entry, dispatcher, debounce

bool StatusMenu::corvalePerformTrackingKeyEquivalent(const LocalKeyEvent& event, bool isRepeat) {
  if (!mainMenuIsTracking_) return false;
  const Command command = menu::trackedMenuShortcutCommand(event, true);
  if (command.action == Action::None) return false;
  if (isRepeat) return true;  // a held key acts once
  return performGlobalShortcutCommand(command);
}

bool StatusMenu::performGlobalShortcutCommand(const Command& command) {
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

bool StatusMenu::acceptMenuGlobalShortcutFire(const Command& command) {
  double now;
  if (wallClock_) {
    now = wallClock_();
  } else {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    now = std::chrono::duration<double>(since).count() - kReferenceDateOffset;
  }
  return menu::acceptFire(menuGlobalShortcutDebounce_, command, now);
}

bool StatusMenu::performUtilityShortcutCommand(const Command& command) {
  switch (command.action) {
    case Action::LaunchAtLogin:
      if (launchAtLoginItem_ && launchAtLoginItem_->isEnabled()) toggleLaunchAtLogin();
      return true;
    case Action::ShowTooltips:
      if (showTooltipsItem_ && showTooltipsItem_->isEnabled()) toggleTooltips();
      return true;
    case Action::Reconnect:
      if (reconnectItem_ && reconnectItem_->isEnabled()) reconnect();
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
  const ui::CurrentEvent current = ui::currentEvent();
  if (current.kind != ui::CurrentEvent::Kind::KeyDown) return false;
  const auto event = eventOf(current.keyCode, current.modifiers);
  return event && corvalePerformTrackingKeyEquivalent(*event, current.isRepeat);
}

void StatusMenu::performUtilityMenuAction(ui::MenuItem& item) {
  if (handleUtilityKeyEquivalentForSender(item)) return;
  const int tag = item.tag();
  if (tag < kLaunchAtLoginAction || tag > kQuitAction) return;
  (void)performUtilityShortcutCommand({static_cast<Action>(tag)});
}

void StatusMenu::performOutputPairMenuShortcut(ui::MenuItem& item) {
  const auto intent = outputPairIntentValues(item.representedObject());
  if (!intent || intent->left % 2 != 1 || intent->right != intent->left + 1 || intent->right < 2 ||
      intent->right > 20)
    return;
  (void)performGlobalShortcutCommand({Action::OutputPair, intent->right / 2, 0});
}

void StatusMenu::performPendingOutputPairMenuShortcut(std::uint32_t slot) {
  if (!lastSnapshot_) return;
  const std::shared_ptr<const MenuSnapshot> s = lastSnapshot_;
  const audio::Device* target = exactSelectedTarget(*s, s->activeTargetUID);
  if (!target || slot < 1 || slot > 10) return;
  const std::uint64_t channels = target->outputChannels;
  if (slot > std::min<std::uint64_t>(channels / 2, 10) || 2ull * slot > std::min<std::uint64_t>(channels, 64)) return;
  const std::string uid = target->uid;  // the row's own UID is not used
  if (mainMenuIsTracking_) {
    if (outputPairMenu_) outputPairMenu_->cancelTracking();
    if (mainMenu_) mainMenu_->cancelTracking();
  }
  selectOutputPairForUID(uid, 2 * slot - 1, 2 * slot);
}

}  // namespace ostrel::menu
