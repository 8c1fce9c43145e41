// When the on-screen display may appear and what the application announces
// after a user action.
#include "common/Localization.h"
#include "menu/StatusMenu.h"

namespace ostrel::menu {

// The status menu's display entry points, served by its presenter.
CorvaleModeToggleOSD& StatusMenu::modeToggleOSD() { return displays_.display(); }
CorvaleModeToggleOSD* StatusMenu::existingModeToggleOSD() const { return displays_.existingDisplay(); }
bool StatusMenu::appIsLeaving() const { return displays_.appIsLeaving(); }
bool StatusMenu::onScreenDisplayBusy() const { return displays_.busy(); }
bool StatusMenu::mayPresentOSD(const std::string& title, const char* reason) {
  return displays_.mayPresent(title, reason);
}
// The gate for displays that no user action asked for: presentConnectionCue comes here with the
// reason "device", while the display of a chosen output pair goes through mayPresentOSD with the
// reason "user".
bool StatusMenu::mayPresentBackgroundOSD(const std::string& title, const char* reason) {
  return displays_.mayPresentBackground(title, reason);
}
void StatusMenu::updateVolumeOSDForSnapshot(const MenuSnapshot& s, const SnapshotCompletionContext& c) {
  displays_.updateForSnapshot(s, c);
}
void StatusMenu::scheduleSoundDrivenVolumeOSD(bool enabled) { displays_.scheduleSoundDriven(enabled); }
void StatusMenu::flushSoundDrivenVolumeOSD() { displays_.flushSoundDriven(); }
void StatusMenu::evaluatePendingSoundDrivenVolumeOSD() { displays_.evaluatePendingSoundDriven(); }
void StatusMenu::noteVolumeControlOSDAnnouncement(bool enabled) { displays_.noteAnnouncement(enabled); }
void StatusMenu::cancelPendingSoundDrivenVolumeOSD() { displays_.cancelPendingSoundDriven(); }
void StatusMenu::showVolumeControlOSDEnabled(bool enabled) { displays_.showVolumeControlEnabled(enabled); }
void StatusMenu::showBassModeOSD(BassMode mode, BassMode previous) { displays_.showBassMode(mode, previous); }
bool StatusMenu::corvaleDeviceMuted() const { return displays_.deviceMuted(); }
bool StatusMenu::soundDrivenOSDPending() const { return displays_.soundDrivenPending(); }
bool StatusMenu::soundDrivenOSDTimerArmed() const { return displays_.soundDrivenTimerArmed(); }
bool StatusMenu::volumeControlOSDSessionArmed() const { return displays_.sessionArmed(); }

// Checked for the main thread because the display it ends in is main thread only. A cue has to
// pass the shutdown check, the kind check and the background gate, in that order, before it is
// noted and shown.
void StatusMenu::presentConnectionCue(const controller::ConnectionCueNotice& notice) {
  mainThread_.check("StatusMenu::presentConnectionCue");
  if (roles_.termination.shuttingDown()) return;
  const auto kind = static_cast<std::uint8_t>(notice.kind);
  // Only kinds 1 to 3 have a display. Kind 1 shows as connected; 2 and 3 share the other wording,
  // so a cue of kind 2 asks the gate as "connection cue not connected".
  if (kind == 0 || kind > 3) return;
  const bool connected = kind == 1;
  if (!mayPresentBackgroundOSD(connected ? "connection cue connected" : "connection cue not connected", "device"))
    return;
  // Noted only once the gate has agreed, so a refused cue is not counted as shown.
  noteConnectionCueShown();
  modeToggleOSD().showConnectionName(notice.name, notice.detail, connected);
}

void StatusMenu::fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) const {
  facts.leaving = roles_.termination.terminationStarted() || roles_.termination.shuttingDown();
  facts.statusButtonReady = statusButton_.item != nullptr;
  // Without a snapshot, cardSettled keeps the value the caller put there. With one, a single
  // unsettled sign makes it false: an alert, restartMac details, disabled controls, a pending tone
  // or an incomplete inventory.
  if (lastSnapshot_) {
    const menu::Card card = statusCardForSnapshot(*lastSnapshot_);
    facts.cardSettled = card.alert == menu::Alert::none &&
                        card.details != menu::Details::restartMac && card.controlsEnabled &&
                        card.tone != menu::Tone::pending && lastSnapshot_->view.inventoryComplete;
  }
  // A notice panel of the updates role occupies the slot just as a display does.
  facts.slotBusy = onScreenDisplayBusy() || roles_.updates.noticePanelsPresenting();
  facts.dialogOpen = roles_.notice.presentationDialogOpen();
}

}  // namespace ostrel::menu
