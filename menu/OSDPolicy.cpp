// When the on-screen display may appear and what the application announces
// after a user action.
#include "common/Localization.h"
#include "menu/StatusMenu.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::menu {

CorvaleModeToggleOSD& StatusMenu::modeToggleOSD() {
  if (!modeToggleOSD_) modeToggleOSD_ = std::make_unique<CorvaleModeToggleOSD>(roles_.control.clock());
  return *modeToggleOSD_;
}

bool StatusMenu::appIsLeaving() const {
  return roles_.termination.shuttingDown() || roles_.termination.terminationStarted() || roles_.termination.relaunchScheduled();
}

bool StatusMenu::onScreenDisplayBusy() const {
  return (modeToggleOSD_ && modeToggleOSD_->isPresenting()) || pendingSoundDrivenOSDValid_ || soundDrivenOSDTimer_;
}

bool StatusMenu::mayPresentOSD(const std::string& title, const char* reason) {
  if (appIsLeaving()) return false;
  controller::Event event;
  event.category = "osd";
  event.text = title + " (" + (reason ? reason : "") + ")";
  event.withStats = false;
  event.statsAgeMs = -1;
  roles_.control.recordDiagnostic(event);
  return true;
}

bool StatusMenu::mayPresentBackgroundOSD(const std::string& title, const char* reason) {
  if (roles_.onboarding.onboardingWindowVisible()) return false;
  return mayPresentOSD(title, reason);
}

double StatusMenu::mediaTimeSeconds() const {
  const auto clock = roles_.control.clock() ? roles_.control.clock() : dispatch::defaultClock();
  return static_cast<double>(clock->nowMs()) / 1000.0;
}

void StatusMenu::updateVolumeOSDForSnapshot(const MenuSnapshot& s, const SnapshotCompletionContext& c) {
  volumeOSDSettledOn_ = s.volumeEnabled && s.functional && !c.pending;
  volumeOSDSettledOff_ = !s.volumeEnabled && !c.pending;
  if (!volumeControlOSDSessionArmed_) {
    if (c.routeReady) {
      volumeControlOSDSessionArmed_ = true;
      if (!(volumeControlOSDHasAnnouncement_ && volumeControlOSDLastEnabled_)) {
        cancelPendingSoundDrivenVolumeOSD();
        if (mayPresentBackgroundOSD("Corvale on", "startup"))
          modeToggleOSD().showVolumeControlEnabled(true, s.view.volumeValid && s.view.muted);
        noteVolumeControlOSDAnnouncement(true);
      }
    } else if (volumeOSDSettledOff_) {
      volumeControlOSDSessionArmed_ = true;  // off at launch: nothing to announce
    }
  } else if (c.volumeEnabledChanged &&
             !(volumeControlOSDHasAnnouncement_ && s.volumeEnabled == volumeControlOSDLastEnabled_)) {
    scheduleSoundDrivenVolumeOSD(s.volumeEnabled);
  }
  evaluatePendingSoundDrivenVolumeOSD();
}

void StatusMenu::scheduleSoundDrivenVolumeOSD(bool enabled) {
  pendingSoundDrivenOSDEnabled_ = enabled;
  pendingSoundDrivenOSDValid_ = true;
  pendingSoundDrivenOSDSince_ = mediaTimeSeconds();
  soundDrivenOSDTimer_.reset();
  std::weak_ptr<bool> alive = alive_;
  // Common modes: the announcement also comes while a menu is open.
  soundDrivenOSDTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, kSoundDrivenOSDSettle, std::chrono::milliseconds(0),
      [this, alive] {
        if (alive.lock()) flushSoundDrivenVolumeOSD();
      },
      roles_.control.clock());
}

void StatusMenu::flushSoundDrivenVolumeOSD() {
  // The timer's own block is running: keep it alive until it returns.
  auto spent = std::move(soundDrivenOSDTimer_);
  evaluatePendingSoundDrivenVolumeOSD();
  if (spent) dispatch::Queue::main()->async([spent = std::shared_ptr<ui::RunLoopTimer>(std::move(spent))] {});
}

void StatusMenu::evaluatePendingSoundDrivenVolumeOSD() {
  if (!pendingSoundDrivenOSDValid_ || soundDrivenOSDTimer_ || !lastSnapshot_) return;
  const bool E = pendingSoundDrivenOSDEnabled_;
  const double age = mediaTimeSeconds() - pendingSoundDrivenOSDSince_;
  const bool announced = volumeControlOSDHasAnnouncement_ && E == volumeControlOSDLastEnabled_;
  if (lastSnapshot_->volumeEnabled == E && !announced && age >= 0 && age <= kSoundDrivenOSDWindowSeconds) {
    const bool settled = E ? volumeOSDSettledOn_ : volumeOSDSettledOff_;
    if (!settled) return;  // the next snapshot looks again
    pendingSoundDrivenOSDValid_ = false;
    if (mayPresentBackgroundOSD(E ? "Corvale on" : "Corvale off", "macOS output"))
      modeToggleOSD().showVolumeControlEnabled(E, corvaleDeviceMuted());
    noteVolumeControlOSDAnnouncement(E);
    return;
  }
  // Reverted, announced meanwhile, or too old.
  pendingSoundDrivenOSDValid_ = false;
}

void StatusMenu::presentConnectionCue(const modetoggleosd::ConnectionCueNotice& notice) {
  mainThread_.check("StatusMenu::presentConnectionCue");
  if (roles_.termination.shuttingDown()) return;
  const auto kind = static_cast<std::uint8_t>(notice.kind);
  if (kind == 0 || kind > 3) return;
  const bool connected = kind == 1;
  if (!mayPresentBackgroundOSD(connected ? "connection cue connected" : "connection cue not connected", "device"))
    return;
  noteConnectionCueShown();
  modeToggleOSD().showConnectionName(notice.name, notice.detail, connected);
}

void StatusMenu::fillPresentationSlotFacts(onboarding::DeviceOnboardingFacts& facts) const {
  facts.leaving = roles_.termination.terminationStarted() || roles_.termination.shuttingDown();
  facts.statusButtonReady = statusItem_ != nullptr;
  if (lastSnapshot_) {
    const statuscard::Card card = statusCardForSnapshot(*lastSnapshot_);
    facts.cardSettled = card.alert == statuscard::Alert::none &&
                        card.details != statuscard::Details::restartMac && card.controlsEnabled &&
                        card.tone != statuscard::Tone::pending && lastSnapshot_->view.inventoryComplete;
  }
  facts.slotBusy = onScreenDisplayBusy() || roles_.updates.noticePanelsPresenting();
  facts.dialogOpen = roles_.notice.presentationDialogOpen();
}

void StatusMenu::noteVolumeControlOSDAnnouncement(bool enabled) {
  volumeControlOSDHasAnnouncement_ = true;
  volumeControlOSDLastEnabled_ = enabled;
}

void StatusMenu::cancelPendingSoundDrivenVolumeOSD() {
  if (soundDrivenOSDTimer_) soundDrivenOSDTimer_->invalidate();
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
