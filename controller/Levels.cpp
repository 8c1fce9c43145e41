// Per-pair maximum output level and balance: always saved for the pair, and
// applied at once only when that very pair plays.
#include <cstdio>

#include "controller/internal/State.h"
#include "controller/internal/UserRequests.h"
#include "settings/OutputPairs.h"

namespace ostrel::controller {

namespace {

constexpr const char* kNotPlaying = " saved for an output pair that is not playing";

}  // namespace

// Refuses a percent above kFullPercent instead of clamping it. The save comes before any change to
// the running control, so a false return means that the playing sound was not touched.
bool Controller::setCeiling(std::string_view uid, std::uint32_t left, std::uint32_t right,
                            std::uint8_t percent) {
  state_->sequence.check("Controller::setCeiling");
  State& s = *state_;
  if (percent > kFullPercent) return false;
  if (!settings::saveOutputPairGainCeiling(s.deps.defaults.get(), uid, left, right, percent)) {
    return false;
  }
  const std::string text = "Maximum Output Level " + std::to_string(percent) + " %";
  const std::string key = user::pairLogKey(uid, left, right);
  // All four parts must match: the same device can play 1-2 while this request is for 3-4, and
  // that pair's ceiling must not reach 1-2.
  if (s.route == Route::engine && s.activeTargetUID == uid && s.left == left && s.right == right) {
    s.control.setCeiling(ceilingOf(percent));
    // The health check runs before effect(), which compares the wanted control with the one held
    // and so decides between "applied" and "requested".
    s.health();
    s.compact(EventLog::Slot::ceiling, key, s.effect(text));
  } else {
    s.compact(EventLog::Slot::ceiling, key, text + kNotPlaying);
  }
  return true;
}

// Unlike the ceiling, an out-of-range balance is not refused here. The value is read back after
// the save, and that one goes to the control and the log.
bool Controller::setBalance(std::string_view uid, std::uint32_t left, std::uint32_t right,
                            float balance) {
  state_->sequence.check("Controller::setBalance");
  State& s = *state_;
  if (!settings::saveOutputPairBalance(s.deps.defaults.get(), uid, left, right, balance)) {
    return false;
  }
  // What the store kept: clamped, and 0 for a value that is not a number.
  const float stored =
      settings::resolvedOutputPairBalance(s.stored.snapshot(), uid, left, right);
  char text[32];
  // The plus flag shows the side even for positive values: 0.25 becomes "Balance +0.25".
  std::snprintf(text, sizeof text, "Balance %+.2f", static_cast<double>(stored));
  const std::string key = user::pairLogKey(uid, left, right);
  if (s.route == Route::engine && s.activeTargetUID == uid && s.left == left && s.right == right) {
    s.control.setBalance(stored);
    s.health();
    s.compact(EventLog::Slot::balance, key, s.effect(text));
  } else {
    s.compact(EventLog::Slot::balance, key, std::string(text) + kNotPlaying);
  }
  return true;
}

}  // namespace ostrel::controller
