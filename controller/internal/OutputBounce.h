// The output bounce after an update: once per new pair of builds the default
// output moves to the Mac speakers and back, so applications restart their
// streams on the updated driver. One explicit phase instead of loose flags.
#pragma once

#include <cstdint>

namespace ostrel::controller {

class OutputBounce {
 public:
  enum class Phase {
    none,  // nothing to do
    owed,  // waiting for an engaged, silent route to move away from
    away,  // the output is on the Mac speakers until it is brought back
  };

  static constexpr std::int64_t kBackMs = 400;            // time on the Mac speakers
  static constexpr std::int64_t kRefreshGiveUpMs = 10000;  // unreadable outputs after that: failed
  static constexpr std::uint32_t kClaimAttempts = 8;      // failed claims back before giving up

  Phase phase() const { return phase_; }
  bool owed() const { return phase_ == Phase::owed; }
  bool away() const { return phase_ == Phase::away; }

  // An update wants the bounce; a bounce under way is left as it is.
  void owe() {
    if (phase_ == Phase::none) phase_ = Phase::owed;
  }
  // The output moved away at `now`, from the Mac speakers' `level`; `pinned` when
  // the unity pin was active, `systemWasDriver` when the system output was ours too.
  void leave(std::int64_t now, float level, bool pinned, bool systemWasDriver) {
    phase_ = Phase::away;
    backAt_ = now + kBackMs;
    failedClaims_ = 0;
    level_ = level;
    pinned_ = pinned;
    systemWasDriver_ = systemWasDriver;
  }
  // Counts a failed claim back; true when that was the last attempt.
  bool claimFailed() { return ++failedClaims_ >= kClaimAttempts; }
  // Done, skipped or cancelled: nothing owed, nothing under way. What the last
  // bounce began from stays readable for giving the Mac speakers their level back.
  void end() {
    phase_ = Phase::none;
    backAt_ = 0;
    failedClaims_ = 0;
  }

  // When the output is due back; 0 unless away.
  std::int64_t backAt() const { return backAt_; }
  std::uint32_t failedClaims() const { return failedClaims_; }
  // The Mac speakers' level before the last bounce, and whether the unity pin was active then.
  float level() const { return level_; }
  bool pinned() const { return pinned_; }
  // The default system output also was the driver device when the last bounce began.
  bool systemWasDriver() const { return systemWasDriver_; }

 private:
  Phase phase_ = Phase::none;
  std::int64_t backAt_ = 0;
  std::uint32_t failedClaims_ = 0;
  float level_ = 0.0f;
  bool pinned_ = false;
  bool systemWasDriver_ = false;
};

}  // namespace ostrel::controller
