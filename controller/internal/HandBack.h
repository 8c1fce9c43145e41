// The default outputs' hand-back and the wait for the driver device after an
// audio service restart. One explicit phase each instead of flags and stamps;
// they are separate, since a restart may come while a hand-back is owed.
#pragma once

#include <cstdint>

namespace ostrel::controller {

// Handing the default outputs the driver holds back to the Mac speakers: owed
// until a release succeeds or the outputs are no longer ours, retried by the
// tick at most once a second while volume control stays off.
class HandBack {
 public:
  enum class Phase {
    settled,  // nothing to hand back
    owed,     // the driver may still hold a default output
  };

  static constexpr std::int64_t kRetryMs = 1000;

  Phase phase() const { return phase_; }
  bool owed() const { return phase_ == Phase::owed; }
  // When the tick last retried; 0 before the first retry.
  std::int64_t retriedAt() const { return retriedAt_; }

  // A release begins (or the outputs may still be ours).
  void owe() { phase_ = Phase::owed; }
  // Released, or the outputs became someone else's choice.
  void settle() { phase_ = Phase::settled; }
  // The tick's retry is due at `now`.
  bool retryDue(std::int64_t now) const { return owed() && now - retriedAt_ >= kRetryMs; }
  // The tick retries at `now`.
  void retry(std::int64_t now) { retriedAt_ = now; }

 private:
  Phase phase_ = Phase::settled;
  std::int64_t retriedAt_ = 0;
};

// After an audio service restart, nothing reaches the audio system except the
// look for the driver device, until it is seen settled or 5 s passed.
class DriverProbe {
 public:
  enum class Phase {
    idle,     // no restart under way
    waiting,  // the driver device is not back yet
  };

  static constexpr std::int64_t kLimitMs = 5000;

  Phase phase() const { return phase_; }
  bool waiting() const { return phase_ == Phase::waiting; }

  // The service restarted at `now`.
  void begin(std::int64_t now) {
    phase_ = Phase::waiting;
    startedAt_ = now;
  }
  // The driver device is back, or the wait gave up.
  void end() { phase_ = Phase::idle; }
  // The wait has run for its limit at `now`.
  bool expired(std::int64_t now) const { return waiting() && now - startedAt_ >= kLimitMs; }

 private:
  Phase phase_ = Phase::idle;
  std::int64_t startedAt_ = 0;
};

}  // namespace ostrel::controller
