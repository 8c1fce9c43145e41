// When the on-screen display may appear and what the application announces
// by itself about volume control.
#include "menu/DisplayPresenter.h"

#include "platform/dispatch/Queue.h"

namespace ostrel::menu {

DisplayPresenter::DisplayPresenter(ControlRole& control, TerminationRole& termination, OnboardingRole& onboarding,
                                   std::function<const MenuSnapshot*()> latest)
    : control_(control), termination_(termination), onboarding_(onboarding), latest_(std::move(latest)) {}

// Cancels the timer before the members go. Its block also holds alive_ weakly, so a late run finds
// the presenter gone and does nothing.
DisplayPresenter::~DisplayPresenter() { cancelPendingSoundDriven(); }

CorvaleModeToggleOSD& DisplayPresenter::display() {
  if (!display_) display_ = std::make_unique<CorvaleModeToggleOSD>(control_.clock());
  return *display_;
}

bool DisplayPresenter::appIsLeaving() const {
  return termination_.shuttingDown() || termination_.terminationStarted() || termination_.relaunchScheduled();
}

// Still true after the settling timer has fired, as long as the pending announcement waits for a
// settled snapshot.
bool DisplayPresenter::busy() const {
  return (display_ && display_->isPresenting()) || pendingValid_ || timer_;
}

// A yes also records the event, so call it once, directly before showing, and not as a mere query.
bool DisplayPresenter::mayPresent(const std::string& title, const char* reason) {
  mainThread_.check("DisplayPresenter::mayPresent");
  if (appIsLeaving()) return false;
  controller::Event event;
  event.category = "osd";
  event.text = title + " (" + (reason ? reason : "") + ")";
  event.withStats = false;
  event.statsAgeMs = -1;
  control_.recordDiagnostic(event);
  return true;
}

// The onboarding check comes first, so a display held back by that window leaves no "osd" event.
bool DisplayPresenter::mayPresentBackground(const std::string& title, const char* reason) {
  if (onboarding_.onboardingWindowVisible()) return false;
  return mayPresent(title, reason);
}

double DisplayPresenter::mediaTimeSeconds() const {
  const auto clock = control_.clock() ? control_.clock() : dispatch::defaultClock();
  return static_cast<double>(clock->nowMs()) / 1000.0;
}

// The settled flags are renewed first because evaluatePendingSoundDriven, called at the end,
// decides by them. Until the session is armed, a change of volume control is not scheduled: the
// first snapshot with a ready route announces "on", and a settled "off" arms without a display.
void DisplayPresenter::updateForSnapshot(const MenuSnapshot& s, const SnapshotCompletionContext& c) {
  mainThread_.check("DisplayPresenter::updateForSnapshot");
  settledOn_ = s.volumeEnabled && s.functional && !c.pending;
  settledOff_ = !s.volumeEnabled && !c.pending;
  if (!sessionArmed_) {
    if (c.routeReady) {
      sessionArmed_ = true;
      // A user toggle may have announced "on" before the route was ready; it is not announced
      // twice.
      if (!(hasAnnouncement_ && lastAnnouncedEnabled_)) {
        cancelPendingSoundDriven();
        if (mayPresentBackground("Corvale on", "startup"))
          display().showVolumeControlEnabled(true, s.view.volumeValid && s.view.muted);
        // Noted even when the gate refused, so a start-up display that was held back does not turn
        // up later.
        noteAnnouncement(true);
      }
    } else if (settledOff_) {
      sessionArmed_ = true;  // off at launch: nothing to announce
    }
  } else if (c.volumeEnabledChanged && !(hasAnnouncement_ && s.volumeEnabled == lastAnnouncedEnabled_)) {
    scheduleSoundDriven(s.volumeEnabled);
  }
  evaluatePendingSoundDriven();
}

// The newest change replaces a waiting one and restarts both the 450 ms settling time and the age
// count.
void DisplayPresenter::scheduleSoundDriven(bool enabled) {
  pendingEnabled_ = enabled;
  pendingValid_ = true;
  pendingSince_ = mediaTimeSeconds();
  timer_.reset();
  std::weak_ptr<bool> alive = alive_;
  // Common modes: the announcement also comes while a menu is open.
  timer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, kSoundDrivenOSDSettle, std::chrono::milliseconds(0),
      [this, alive] {
        if (alive.lock()) flushSoundDriven();
      },
      control_.clock());
}

// timer_ must be empty before the evaluation, which otherwise returns at once and leaves the
// announcement waiting.
void DisplayPresenter::flushSoundDriven() {
  // The timer's own block is running: keep it alive until it returns.
  auto spent = std::move(timer_);
  evaluatePendingSoundDriven();
  if (spent) dispatch::Queue::main()->async([spent = std::shared_ptr<ui::RunLoopTimer>(std::move(spent))] {});
}

void DisplayPresenter::evaluatePendingSoundDriven() {
  const MenuSnapshot* latest = latest_ ? latest_() : nullptr;
  // With the timer running or no snapshot yet, the announcement is kept, not dropped.
  if (!pendingValid_ || timer_ || !latest) return;
  const bool E = pendingEnabled_;
  const double age = mediaTimeSeconds() - pendingSince_;
  const bool announced = hasAnnouncement_ && E == lastAnnouncedEnabled_;
  // The age counts from scheduling and includes the settling time. Scheduled at 100.0 s, the timer
  // looks at about 100.45; a snapshot that settles at 103.0 still shows it, one at 105.2 drops it.
  // A negative age, from a clock that went back, drops it too.
  if (latest->volumeEnabled == E && !announced && age >= 0 && age <= kSoundDrivenOSDWindowSeconds) {
    const bool settled = E ? settledOn_ : settledOff_;
    if (!settled) return;  // the next snapshot looks again
    pendingValid_ = false;
    if (mayPresentBackground(E ? "Corvale on" : "Corvale off", "macOS output"))
      display().showVolumeControlEnabled(E, deviceMuted());
    noteAnnouncement(E);
    return;
  }
  // Reverted, announced meanwhile, or too old.
  pendingValid_ = false;
}

void DisplayPresenter::noteAnnouncement(bool enabled) {
  hasAnnouncement_ = true;
  lastAnnouncedEnabled_ = enabled;
}

void DisplayPresenter::cancelPendingSoundDriven() {
  if (timer_) timer_->invalidate();
  timer_.reset();
  pendingValid_ = false;
}

// Cancels the pending announcement first, so the user's toggle is not followed by a second display
// for an earlier change.
void DisplayPresenter::showVolumeControlEnabled(bool enabled) {
  cancelPendingSoundDriven();
  if (mayPresent(enabled ? "Corvale on" : "Corvale off", "user"))
    display().showVolumeControlEnabled(enabled, deviceMuted());
  noteAnnouncement(enabled);
}

void DisplayPresenter::showBassMode(BassMode mode, BassMode previous) {
  if (!mayPresent("Bass mode", "user")) return;
  if (mode == BassMode::focus) {
    display().showBassFocusEnabled(true);
  } else if (mode == BassMode::night) {
    display().showBassNightEnabled(true);
  } else if (previous == BassMode::night) {
    display().showBassNightEnabled(false);
  } else {
    display().showBassFocusEnabled(false);
  }
}

bool DisplayPresenter::deviceMuted() const {
  const MenuSnapshot* latest = latest_ ? latest_() : nullptr;
  return latest && latest->view.volumeValid && latest->view.muted;
}

}  // namespace ostrel::menu
