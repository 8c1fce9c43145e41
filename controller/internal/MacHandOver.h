// The hand-over of the sound to the Mac speakers when the driver's route ends:
// one phase instead of separate flags, and which default outputs were moved.
#pragma once

namespace ostrel::controller {

class MacHandOver {
 public:
  enum class Phase {
    idle,        // the controller did not move the sound to the Mac speakers
    levelOwed,   // the default output moved; the listening level is still to be restored
    speakersOn,  // the Mac speakers play, handed over by the controller
  };

  Phase phase() const { return phase_; }
  bool speakersOn() const { return phase_ == Phase::speakersOn; }
  bool levelOwed() const { return phase_ == Phase::levelOwed; }
  // The controller moved the default output (the system output) to the speakers.
  bool movedDefault() const { return movedDefault_; }
  bool movedSystem() const { return movedSystem_; }

  // The default output moved before the level was given back.
  void oweLevel() { phase_ = Phase::levelOwed; }
  void movedDefaultOutput() { movedDefault_ = true; }
  void movedSystemOutput() { movedSystem_ = true; }
  // The Mac speakers play; a level still owed was given back or is no longer due.
  void takeOver() { phase_ = Phase::speakersOn; }
  // The default outputs changed: a move that no longer holds is forgotten.
  void defaultsChanged(bool speakersDefault, bool speakersSystem) {
    if (!speakersDefault) {
      movedDefault_ = false;
      if (phase_ == Phase::speakersOn) phase_ = Phase::idle;
    }
    if (!speakersSystem) movedSystem_ = false;
  }
  void end() {
    phase_ = Phase::idle;
    movedDefault_ = false;
    movedSystem_ = false;
  }

 private:
  Phase phase_ = Phase::idle;
  bool movedDefault_ = false;
  bool movedSystem_ = false;
};

}  // namespace ostrel::controller
