// The system-wide shortcuts: ⌃⌥⌘V/M/B/N, ⌃⌥⌘1..0 for the output pairs and
// ⌃⌥⌘ with the top letter row for the target devices, kept in step with the
// device list and the keyboard layout, and torn down at quit.
#include "menu/SharedQueries.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusMenu.h"

namespace ostrel::menu {

void StatusMenu::setHotKeyService(std::shared_ptr<hotkeys::HotKeys> service) {
  shortcuts_.setService(std::move(service));
}

void StatusMenu::setKeyboardLayoutReader(
    std::function<std::shared_ptr<const hotkeys::KeyboardLayout>()> reader) {
  shortcuts_.setLayoutReader(std::move(reader));
}

HotKeyState StatusMenu::hotKeyState() const { return shortcuts_.state(); }

void StatusMenu::configureHotKeys() { shortcuts_.configure(); }

hotkeys::Status StatusMenu::registerPrimaryHotKey(const PrimaryHotKeyRegistration& row) {
  return shortcuts_.registerPrimary(row);
}

void StatusMenu::registerPrimaryGlobalHotKeys() { shortcuts_.registerPrimary(); }

bool StatusMenu::advanceOutputPairHotKeyRegistrationGeneration() { return shortcuts_.advanceOutputPairGeneration(); }

bool StatusMenu::advanceTargetHotKeyRegistrationGeneration() { return shortcuts_.advanceTargetGeneration(); }

void StatusMenu::registerOutputPairGlobalHotKeys() { shortcuts_.registerOutputPairs(); }

void StatusMenu::registerTargetGlobalHotKeys() { shortcuts_.registerTargets(); }

void StatusMenu::unregisterPrimaryGlobalHotKeys() { shortcuts_.unregisterPrimary(); }

void StatusMenu::unregisterAllGlobalHotKeys() { shortcuts_.unregisterAll(); }

bool StatusMenu::globalShortcutsUnavailable() const { return shortcuts_.unavailable(); }

// An identifier below 16 names a primary action. Larger ones hold the slot in the low four bits
// and the registration generation above them: 83 is 5 * 16 + 3, so slot 3 of generation 5. The
// signature tells output pairs from target devices, which share this layout.
std::int32_t StatusMenu::globalHotKeyHandler(hotkeys::HotKeyID id) {
  if (id.signature != kHotKeySignature && id.signature != kTargetHotKeySignature) return kEventNotHandledErr;
  if (mainMenuIsTracking_) return kNoErr;  // the open menu serves the keys
  const std::uint32_t low = id.identifier & 15;
  // Low values 0 and 11 to 15 name no slot. Under the target signature they are refused here;
  // under the other one they fall through to the switch, whose default refuses them.
  const bool slotted = id.identifier >= 16 && low >= 1 && low <= 10;
  const std::uint32_t generation = id.identifier >> 4;
  if (id.signature == kTargetHotKeySignature) {
    if (!slotted) return kEventNotHandledErr;
    selectTargetHotKeySlot(low, generation);
    return kNoErr;
  }
  if (slotted) {
    selectOutputPairHotKeySlot(low, generation);
    return kNoErr;
  }
  switch (id.identifier) {
    case 1:
      toggleVolumeControl();
      return kNoErr;
    case 2:
      toggleMono();
      return kNoErr;
    case 3:
      toggleBass();
      return kNoErr;
    case 4:
      toggleBassNight();
      return kNoErr;
    default:
      return kEventNotHandledErr;
  }
}

// The refresh returns true only when the device or its number of pairs changed, so an open menu's
// key equivalents are not rewritten for each snapshot.
void StatusMenu::refreshOutputPairHotKeys(const MenuSnapshot& s) {
  if (shortcuts_.refreshOutputPairs(s) && mainMenuIsTracking_) applyOutputPairShortcutKeyEquivalents(true);
}

void StatusMenu::refreshTargetHotKeys(const MenuSnapshot& s) {
  if (shortcuts_.refreshTargets(s) && mainMenuIsTracking_) applyTargetShortcutKeyEquivalents(true);
}

// A press can arrive after the device list changed, so it must match a live registration and is
// then checked against the latest snapshot. Slot 3 asks for channels 5 and 6; a target with 5
// outputs has 5 / 2 = 2 pairs and refuses it.
void StatusMenu::selectOutputPairHotKeySlot(std::uint64_t slot, std::uint32_t generation) {
  if (!lastSnapshot_ || !shortcuts_.outputPairSlotLive(slot, generation)) return;
  const audio::Device* target = exactSelectedTarget(*lastSnapshot_, lastSnapshot_->activeTargetUID);
  if (!target) return;
  const std::uint64_t channels = target->outputChannels;
  if (slot > std::min<std::uint64_t>(channels / 2, 10) || 2 * slot > std::min<std::uint64_t>(channels, 64)) return;
  selectOutputPairForUID(target->uid, static_cast<std::uint32_t>(2 * slot - 1), static_cast<std::uint32_t>(2 * slot));
}

// The cached letter keys go first, since the steps after it work out shortcuts from them. The down
// mask is reset because its bits stand for table entries, and an entry may now mean another key.
void StatusMenu::keyboardLayoutDidChange() {
  menu::invalidateShortcutLetterKeys();
  menuKeys_.resetDownMask();
  if (roles_.termination.shuttingDown()) return;
  if (lastSnapshot_) refreshDeviceMenusOrDefer(*lastSnapshot_);
  if (mainMenuIsTracking_) applyTargetShortcutKeyEquivalents(true);
  roles_.onboarding.onboardingKeyboardLayoutDidChange();
  // Registration is put off while the menu is open, because the register methods return early
  // then.
  if (!shortcuts_.handlerInstalled() || mainMenuIsTracking_) return;
  const bool before = globalShortcutsUnavailable();
  armCarbonGlobalShortcuts();
  // The snapshot is applied again only if the shortcuts became available or unavailable. It is
  // passed as a copy, so the argument does not depend on lastSnapshot_ while it is being applied.
  if (before != globalShortcutsUnavailable() && lastSnapshot_) {
    const MenuSnapshot copy = *lastSnapshot_;
    applySnapshot(copy);
  }
}

void StatusMenu::retireMenuEventSources() {
  roles_.onboarding.retireDeviceOnboardingRetryTimer();
  roles_.updates.retireUpdatesForQuit();
  roles_.onboarding.closeOnboardingForQuit();
  cancelPendingSoundDrivenVolumeOSD();
  // From here on the register methods return early, because retiring marks the press handler as
  // not installed.
  shortcuts_.retire();
  removeMenuTrackingKeyMonitor();
}

}  // namespace ostrel::menu
