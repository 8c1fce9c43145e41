// Target resolution's bookkeeping: when the next resolve pass runs (quickly
// right after a change, then ever slower), the deferrals and retries that may
// park it, the settle records of the target and the driver device, whose
// choice a start's claim of the default outputs follows, and whether the
// driver's contract was checked since the audio service last started.
#pragma once

#include <cstdint>

#include "controller/internal/Deferral.h"
#include "controller/internal/Sightings.h"
#include "controller/internal/StartRetries.h"

namespace ostrel::controller {

class TargetResolution {
 public:
  // Which default outputs the next start claims.
  enum class Claim {
    asFound,  // as the system had them (only both when both were on one device)
    both,     // a user action's start, and its retries, claim both
  };
  // The driver's contract for the audio service as it runs now.
  enum class Contract {
    unchecked,  // not checked since the service (re)started
    confirmed,  // compatible
  };

  // The next pass: every tick for the first 3 s of the window, every second
  // up to 30 s, then every 5 s.
  static constexpr std::int64_t kFastWindowMs = 3000;
  static constexpr std::int64_t kSlowWindowMs = 30000;
  static constexpr std::int64_t kFastMs = 250;
  static constexpr std::int64_t kMediumMs = 1000;
  static constexpr std::int64_t kSlowMs = 5000;
  // A driver that is not ready is waited for this many times, then the start fails.
  static constexpr std::uint32_t kDriverWaits = 2;

  // ---- the schedule ----

  // When the current resolve window began; 0 before the first.
  std::int64_t windowAt() const { return windowAt_; }
  // When the next automatic pass may run.
  std::int64_t nextPassAt() const { return nextAt_; }
  // An automatic pass is due at `now`: not parked and its time has come.
  bool passDue(std::int64_t now) const { return !retries_.parked() && now >= nextAt_; }
  // The next pass runs at `at`.
  void passAt(std::int64_t at) { nextAt_ = at; }
  // A new resolve window begins at `now`; the schedule is untouched.
  void openWindow(std::int64_t now) { windowAt_ = now; }
  // A pass runs at `now`: the next one comes after the window's back-off.
  void backOff(std::int64_t now) {
    const std::int64_t elapsed = now - windowAt_;
    nextAt_ = now + (elapsed < kFastWindowMs   ? kFastMs
                     : elapsed < kSlowWindowMs ? kMediumMs
                                               : kSlowMs);
  }
  // Resolving may run on its own again: a new window at `now`, the failed
  // starts forgotten, not parked, the next pass at `firstPassAt`.
  void resume(std::int64_t now, std::int64_t firstPassAt) {
    windowAt_ = now;
    retries_.resume();
    nextAt_ = firstPassAt;
  }
  // A user action at `now`: everything automatic forgotten, the pass at once,
  // and the start claims both outputs.
  void userAction(std::int64_t now) {
    pick_.clear();
    retries_.reset();
    driverWaits_ = 0;
    windowAt_ = now;
    targetSettle_.forget();
    nextAt_ = now;
    claim_ = Claim::both;
  }
  // The engaged target went away at `now`: its settle record and the claim are
  // forgotten; an unparked controller that is on opens a new window.
  void targetLost(std::int64_t now, bool enabled) {
    targetSettle_.forget();
    claim_ = Claim::asFound;
    if (enabled && !retries_.parked()) {
      windowAt_ = now;
      retries_.forgetAttempts();
    }
  }
  // The audio service restarted: the driver is checked again, both settle
  // records start over.
  void serviceRestarted() {
    claim_ = Claim::asFound;
    contract_ = Contract::unchecked;
    targetSettle_.forget();
    driverSettle_.forget();
  }
  // Automatic resolving waits for a user action, a wake, a restart or an audible route.
  void park() {
    retries_.park();
    claim_ = Claim::asFound;
  }
  // The route became audible: failed starts and driver waits forgotten.
  void audible() {
    retries_.resume();
    driverWaits_ = 0;
  }

  // ---- a pass's deferrals ----

  void passBegins() { deferral_.passBegins(); }
  // True when the pass did not defer.
  bool passEnded() { return deferral_.passEnded(); }
  // The pass defers at `now`: retried soon; true once it is time to park.
  bool defer(std::int64_t now) {
    if (deferral_.defer(now, windowAt_)) return true;
    nextAt_ = now + Deferral::kRetryMs;
    return false;
  }
  // The deferrals in a row are forgotten (a stalled call returned).
  void forgetDeferrals() { deferral_.forget(); }

  // ---- the claim ----

  Claim claim() const { return claim_; }
  void claim(Claim claim) { claim_ = claim; }

  // ---- the driver's contract ----

  bool contractConfirmed() const { return contract_ == Contract::confirmed; }
  void contractCompatible() {
    contract_ = Contract::confirmed;
    driverWaits_ = 0;
  }
  // The driver was not ready; true while it may be waited for once more.
  bool driverNotReady() {
    if (driverWaits_ >= kDriverWaits) return false;
    ++driverWaits_;
    return true;
  }

  // ---- parts ----

  const StartRetries& retries() const { return retries_; }
  StartRetries& retries() { return retries_; }
  const Deferral& deferral() const { return deferral_; }
  const ExplicitPick& pick() const { return pick_; }
  ExplicitPick& pick() { return pick_; }
  const Settle& targetSettle() const { return targetSettle_; }
  Settle& targetSettle() { return targetSettle_; }
  Settle& driverSettle() { return driverSettle_; }

 private:
  std::int64_t windowAt_ = 0;
  std::int64_t nextAt_ = 0;
  Deferral deferral_;
  ExplicitPick pick_;
  StartRetries retries_;
  Settle targetSettle_;
  Settle driverSettle_;
  Claim claim_ = Claim::asFound;
  Contract contract_ = Contract::unchecked;
  std::uint32_t driverWaits_ = 0;
};

}  // namespace ostrel::controller
