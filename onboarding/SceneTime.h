// The script time of the scene on the stage: how far into its script it was
// built, when, and how long the live menu held it paused.
#pragma once

#include "onboarding/LiveMenuLogic.h"

namespace ostrel::onboarding {

class SceneTime {
 public:
  // A scene is built `elapsed` seconds into its script; not paused.
  void begin(double elapsed) {
    elapsedAtBuild_ = elapsed;
    paused_ = false;
    pausedTotal_ = 0;
  }
  // The scene went on the stage at `now`.
  void builtAt(double now) { builtAt_ = now; }
  // Script seconds at `now`, pauses left out (while paused: at the pause).
  double elapsed(double now) const {
    return (paused_ ? pausedAt_ : now) - builtAt_ - pausedTotal_ + elapsedAtBuild_;
  }
  // Holds the script at `now`; false when already held.
  bool pause(double now) {
    if (paused_) return false;
    paused_ = true;
    pausedAt_ = now;
    return true;
  }
  // Lets the script go on at `now`; false when not held.
  bool resume(double now) {
    if (!paused_) return false;
    paused_ = false;
    pausedTotal_ += now - pausedAt_;
    return true;
  }
  bool paused() const { return paused_; }
  double elapsedAtBuild() const { return elapsedAtBuild_; }
  // The times the menu logic reads.
  void fill(SceneClock& clock) const {
    clock.paused = paused_;
    clock.pausedAt = pausedAt_;
    clock.builtAt = builtAt_;
    clock.pausedTotal = pausedTotal_;
    clock.elapsedAtBuild = elapsedAtBuild_;
  }

 private:
  double builtAt_ = 0;
  double elapsedAtBuild_ = 0;
  bool paused_ = false;
  double pausedAt_ = 0;
  double pausedTotal_ = 0;
};

}  // namespace ostrel::onboarding
