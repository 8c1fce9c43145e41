// The silent stream's bookkeeping: whether another process plays on the driver
// device (looked at every 500 ms; wanted for 3 s after the last sighting), when
// a failed start is retried, and which failures were logged once already.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace ostrel::controller {

class KeepAliveWatch {
 public:
  static constexpr std::int64_t kTestMs = 500;        // between looks for another process
  static constexpr std::int64_t kHoldMs = 3000;       // the stream runs this long after a sighting
  static constexpr std::int64_t kRecentMs = 1000;     // a sighting this recent is sound of its own
  static constexpr std::int64_t kStartRetryMs = 5000;  // after a failed start
  static constexpr std::uint32_t kEngineState = 3;     // the engine state the stream needs

  // The route's engine can carry the stream: functional, in that state.
  static bool engineCarries(bool functional, std::uint32_t state) {
    return functional && state == kEngineState;
  }

  // ---- another process on the driver device ----

  // When another process was last seen playing; 0 when not since the last forget.
  std::int64_t seenAt() const { return seenAt_; }
  // The route cannot carry the stream: sightings and the next look are forgotten.
  void forget() {
    seenAt_ = 0;
    testAt_ = 0;
  }
  // The stream stopped or the service restarted: the last sighting is forgotten.
  void forgetSighting() { seenAt_ = 0; }
  // Whether lookDue(at) would say so, without moving the next look.
  bool lookDueAt(std::int64_t at) const { return at >= testAt_; }
  // A look is due at `at`; the next one then waits 500 ms.
  bool lookDue(std::int64_t at) {
    if (at < testAt_) return false;
    testAt_ = at + kTestMs;
    return true;
  }
  void seen(std::int64_t at) { seenAt_ = at; }
  // The stream is wanted at `at`: another process played within 3 s.
  bool wanted(std::int64_t at) const { return seenAt_ != 0 && at - seenAt_ < kHoldMs; }
  // No other process played within the last second: only our stream does.
  bool quietSince(std::int64_t now) const { return seenAt_ == 0 || now - seenAt_ > kRecentMs; }

  // ---- a look carried by the health check's visit ----

  // The look at `device` ran at `at` in the visit that left the job queue at
  // `visits` hand-offs; `answer` as foreignOutputOn gives it.
  void carried(std::uint32_t device, std::int64_t at, std::uint64_t visits,
               std::optional<bool> answer) {
    carried_ = Carried{device, at, visits, answer};
  }
  // The carried look's answer for a look due at `at` on `device`: when it
  // looked there less than a look's interval before and no job ran since
  // (`visits` unchanged). Forgotten either way.
  std::optional<std::optional<bool>> takeCarried(std::uint32_t device, std::int64_t at,
                                                 std::uint64_t visits) {
    const std::optional<Carried> taken = std::exchange(carried_, std::nullopt);
    if (!taken || taken->device != device || taken->visits != visits || at < taken->at ||
        at - taken->at >= kTestMs)
      return std::nullopt;
    return taken->answer;
  }

  // ---- starting and stopping the stream ----

  // A start may be tried at `at`.
  bool startDue(std::int64_t at) const { return at >= startAt_; }
  void started() { startFailLogged_ = false; }
  // A start failed at `at`: retried in 5 s; true when this failure is to be logged.
  bool startFailed(std::int64_t at) {
    startAt_ = at + kStartRetryMs;
    return !std::exchange(startFailLogged_, true);
  }
  void stopped() { stopFailLogged_ = false; }
  // A stop failed; true when this failure is to be logged.
  bool stopFailed() { return !std::exchange(stopFailLogged_, true); }

 private:
  std::int64_t seenAt_ = 0;
  std::int64_t testAt_ = 0;
  std::int64_t startAt_ = 0;
  bool startFailLogged_ = false;
  bool stopFailLogged_ = false;
  struct Carried {
    std::uint32_t device = 0;
    std::int64_t at = 0;
    std::uint64_t visits = 0;
    std::optional<bool> answer;
  };
  std::optional<Carried> carried_;
};

}  // namespace ostrel::controller
