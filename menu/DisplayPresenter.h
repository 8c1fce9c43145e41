// The status menu's on-screen display presenter: the one display object, the
// gates every display passes, and the start-up and sound-driven announcements
// of volume control. Owned by StatusMenu. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "menu/ModeToggleOSD.h"
#include "menu/Shell.h"
#include "menu/Snapshot.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/ui/Application.h"

namespace ostrel::menu {

// The settling time of a sound-driven announcement and how long it may wait.
inline constexpr std::chrono::milliseconds kSoundDrivenOSDSettle{450};
inline constexpr double kSoundDrivenOSDWindowSeconds = 5.0;

// What one applied snapshot hands on to the rest of its presentation.
struct SnapshotCompletionContext {
  const MenuSnapshot* snapshot = nullptr;
  bool pending = false;               // the card's tone is pending
  bool devicesChanged = false;        // the device submenus need a rebuild
  bool volumeEnabledChanged = false;  // against a previous snapshot
  bool routeReady = false;            // on, engine active, functional, an interface chosen and present
};

class DisplayPresenter {
 public:
  // `latest` reads the menu's latest snapshot (null before the first).
  DisplayPresenter(ControlRole& control, TerminationRole& termination, OnboardingRole& onboarding,
                   std::function<const MenuSnapshot*()> latest);
  ~DisplayPresenter();
  DisplayPresenter(const DisplayPresenter&) = delete;
  DisplayPresenter& operator=(const DisplayPresenter&) = delete;

  // The display object, made on first use; null until then.
  CorvaleModeToggleOSD& display();
  CorvaleModeToggleOSD* existingDisplay() const { return display_.get(); }

  bool appIsLeaving() const;
  // Every display passes here: no while leaving, else one "osd" event and yes.
  bool mayPresent(const std::string& title, const char* reason);
  // The same for displays the user did not ask for; no while the onboarding window shows.
  bool mayPresentBackground(const std::string& title, const char* reason);
  // The display is on screen, or a sound-driven volume display is pending or scheduled.
  bool busy() const;

  // The start-up and sound-driven announcements after a snapshot.
  void updateForSnapshot(const MenuSnapshot& snapshot, const SnapshotCompletionContext& context);
  void noteAnnouncement(bool enabled);
  // A change of volume control nobody toggled: shown once settled.
  void scheduleSoundDriven(bool enabled);
  // The settling timer fired.
  void flushSoundDriven();
  // Shows, keeps or drops the pending announcement against the latest snapshot.
  void evaluatePendingSoundDriven();
  void cancelPendingSoundDriven();
  // The display after a user toggle of volume control, and after a bass mode change.
  void showVolumeControlEnabled(bool enabled);
  void showBassMode(BassMode mode, BassMode previous);
  // The latest view's device is muted with a valid volume.
  bool deviceMuted() const;

  bool soundDrivenPending() const { return pendingValid_; }
  bool soundDrivenTimerArmed() const { return timer_ != nullptr; }
  bool sessionArmed() const { return sessionArmed_; }

 private:
  double mediaTimeSeconds() const;

  ControlRole& control_;
  TerminationRole& termination_;
  OnboardingRole& onboarding_;
  std::function<const MenuSnapshot*()> latest_;
  std::unique_ptr<CorvaleModeToggleOSD> display_;
  bool sessionArmed_ = false;
  bool hasAnnouncement_ = false;
  bool lastAnnouncedEnabled_ = false;
  bool pendingValid_ = false;
  bool pendingEnabled_ = false;
  double pendingSince_ = 0;  // media time, seconds
  std::unique_ptr<ui::RunLoopTimer> timer_;
  bool settledOn_ = false;
  bool settledOff_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the timer's block holds it weakly
  dispatch::SequenceChecker mainThread_;
};

}  // namespace ostrel::menu
