// The watch on an audio call that does not return: a call in flight for 10 s
// stalls the controller until it returns. One explicit phase instead of a flag
// and a stamp.
#pragma once

#include <cstdint>
#include <optional>

namespace ostrel::controller {

class StallWatch {
 public:
  enum class Phase {
    idle,      // no call in flight
    watching,  // a call in flight, for less than 10 s
    stalled,   // a call in flight for 10 s or more
  };

  static constexpr std::int64_t kStallMs = 10000;

  Phase phase() const { return phase_; }
  bool stalled() const { return phase_ == Phase::stalled; }
  // When the call in flight was first seen; 0 when idle.
  std::int64_t since() const { return since_; }

  // A call is in flight at `now`; true when it has just stalled.
  bool inFlight(std::int64_t now) {
    if (phase_ == Phase::idle) {
      phase_ = Phase::watching;
      since_ = now;
    }
    if (phase_ != Phase::watching || now - since_ < kStallMs) return false;
    phase_ = Phase::stalled;
    return true;
  }
  // No call in flight at `now`: the watch ends. How long a stalled call was in
  // flight; none when it had not stalled.
  std::optional<std::int64_t> returned(std::int64_t now) {
    const bool wasStalled = stalled();
    const std::int64_t held = now - since_;
    phase_ = Phase::idle;
    since_ = 0;
    if (!wasStalled) return std::nullopt;
    return held;
  }

 private:
  Phase phase_ = Phase::idle;
  std::int64_t since_ = 0;
};

}  // namespace ostrel::controller
