// When the on-screen display may appear and what the application announces
// after a user action.
#include "common/Localization.h"
#include "menu/StatusMenu.h"

namespace ostrel::menu {

CorvaleModeToggleOSD& StatusMenu::modeToggleOSD() {
  if (!modeToggleOSD_) modeToggleOSD_ = std::make_unique<CorvaleModeToggleOSD>(shell_.clock());
  return *modeToggleOSD_;
}

bool StatusMenu::appIsLeaving() const {
  return shell_.shuttingDown() || shell_.terminationStarted() || shell_.relaunchScheduled();
}

bool StatusMenu::mayPresentOSD(const std::string& title, const char* reason) {
  if (appIsLeaving()) return false;
  controller::Event event;
  event.category = "osd";
  event.text = title + " (" + (reason ? reason : "") + ")";
  event.withStats = false;
  event.statsAgeMs = -1;
  shell_.recordDiagnostic(event);
  return true;
}

bool StatusMenu::mayPresentBackgroundOSD(const std::string& title, const char* reason) {
  if (shell_.onboardingWindowVisible()) return false;
  return mayPresentOSD(title, reason);
}

void StatusMenu::updateVolumeOSDForSnapshot(const MenuSnapshot&, const SnapshotCompletionContext&) {
  // The start-up and sound-driven announcements come with the display policy.
}

void StatusMenu::noteVolumeControlOSDAnnouncement(bool enabled) {
  volumeControlOSDHasAnnouncement_ = true;
  volumeControlOSDLastEnabled_ = enabled;
}

void StatusMenu::cancelPendingSoundDrivenVolumeOSD() {
  soundDrivenOSDTimer_.reset();
  pendingSoundDrivenOSDValid_ = false;
}

void StatusMenu::showVolumeControlOSDEnabled(bool enabled) {
  cancelPendingSoundDrivenVolumeOSD();
  if (mayPresentOSD(enabled ? "Corvale on" : "Corvale off", "user"))
    modeToggleOSD().showVolumeControlEnabled(enabled, corvaleDeviceMuted());
  noteVolumeControlOSDAnnouncement(enabled);
}

void StatusMenu::showBassModeOSD(BassMode mode, BassMode previous) {
  if (!mayPresentOSD("Bass mode", "user")) return;
  if (mode == BassMode::focus) {
    modeToggleOSD().showBassFocusEnabled(true);
  } else if (mode == BassMode::night) {
    modeToggleOSD().showBassNightEnabled(true);
  } else if (previous == BassMode::night) {
    modeToggleOSD().showBassNightEnabled(false);
  } else {
    modeToggleOSD().showBassFocusEnabled(false);
  }
}

bool StatusMenu::corvaleDeviceMuted() const {
  return lastSnapshot_ && lastSnapshot_->view.volumeValid && lastSnapshot_->view.muted;
}

}  // namespace ostrel::menu
