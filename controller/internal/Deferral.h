// Resolve passes that defer (outputs not settled, the driver device missing):
// retried every 250 ms, and parked once they have deferred for 10 s without a
// break within the current resolve window. And a user's pick whose start did
// not finish in time: its retry still restores the pick's saved level within 5 s.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::controller {

class Deferral {
 public:
  static constexpr std::int64_t kLimitMs = 10000;
  static constexpr std::int64_t kRetryMs = 250;

  // The pass under way (or the last one) deferred.
  bool deferring() const { return deferring_; }
  // When the deferrals in a row began; 0 when none runs.
  std::int64_t since() const { return since_; }

  // A resolve pass begins.
  void passBegins() { deferring_ = false; }
  // A resolve pass ended; true when it did not defer, which ends the run.
  bool passEnded() {
    if (deferring_) return false;
    since_ = 0;
    return true;
  }
  // The pass defers at `now`; a run begun before the window at `windowAt`
  // starts again. True when the run has lasted 10 s: time to park.
  bool defer(std::int64_t now, std::int64_t windowAt) {
    deferring_ = true;
    if (since_ == 0 || since_ < windowAt) since_ = now;
    return now - since_ >= kLimitMs;
  }
  // The run is forgotten (a stalled call returned).
  void forget() { since_ = 0; }

 private:
  bool deferring_ = false;
  std::int64_t since_ = 0;
};

class ExplicitPick {
 public:
  static constexpr std::int64_t kWindowMs = 5000;

  // The picked UID, empty when none is owed its level; and until when.
  const std::string& uid() const { return uid_; }
  std::int64_t deadline() const { return deadline_; }

  // A pick of `uid` at `now` did not start in time.
  void owe(std::string_view uid, std::int64_t now) {
    uid_ = std::string(uid);
    deadline_ = now + kWindowMs;
  }
  void clear() { uid_.clear(); }
  // A start on `uid`, still the saved target `savedUID`, is the pick's retry.
  bool isRetryOf(std::string_view uid, std::string_view savedUID) const {
    return !uid_.empty() && uid_ == uid && uid_ == savedUID;
  }
  // The retry at `now` still restores the pick's level.
  bool within(std::int64_t now) const { return now <= deadline_; }

 private:
  std::string uid_;
  std::int64_t deadline_ = 0;
};

}  // namespace ostrel::controller
