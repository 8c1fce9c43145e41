// The user's volume: the driver's level, changed by the volume keys (observed)
// or by the onboarding window (written with compare-and-set jobs).
#include <algorithm>
#include <cmath>

#include "controller/internal/Common.h"
#include "controller/internal/EngineText.h"
#include "controller/internal/State.h"
#include "controller/internal/UserRequests.h"
#include "settings/OutputPairs.h"

namespace ostrel::controller {

namespace {

// Both the multiplier that finds the nearest step and the divisor that turns a step back into a
// level, so the two conversions stay on one grid.
constexpr int kStepsPerScale = 16;

std::string volumeText(std::uint32_t left, std::uint32_t right, float level, bool muted) {
  return "Output Pair " + std::to_string(left) + "-" + std::to_string(right) + ": Volume " +
         percentText(level) + (muted ? ", muted" : "");
}

}  // namespace

// Logs any change in the reading, but saves only a moved level, and only on the engine route with
// a known target. An invalid reading leaves the model, the log and the settings untouched.
void Controller::State::observeVolume(const audio::Volume& read) {
  if (!read.valid) return;
  const VolumeModel::Change change = userVolume.observe(read);
  if (change.any) {
    // The key names the target and its pair, so rapid changes on one pair share a line while a
    // change on another pair writes the pending line first.
    compact(EventLog::Slot::volume, user::pairLogKey(activeTargetUID, left, right),
                volumeText(left, right, read.level, read.muted));
  }
  // A mute toggle is not a level: the pair keeps the level it had.
  if (change.any && change.levelMoved && route == Route::engine && !activeTargetUID.empty()) {
    // A change from outside (the volume keys) comes at most once per reading:
    // stored at once, so other processes and a crash see it.
    if (settings::saveOutputPairScalar(deps.defaults.get(), activeTargetUID, left, right, read.level) &&
        deps.defaults)
      (void)deps.defaults->synchronize();
  }
}

// Writes only what differs from `current`, the reading whose generation guards both writes.
// Returns true when everything needed was applied, also when nothing was needed. `changed` is set
// on any applied write and never cleared here, so the caller must start it at false; a level
// applied with its mute refused gives `changed` true and a false result.
bool Controller::State::writeOnboardingVolume(const audio::Volume& current,
                                              const controller::VolumeLevel& wanted,
                                              bool& changed) {
  const audio::ObjectID device = outputs.snapshot().virtualDevice;
  const std::uint64_t generation = services.authority()->generation();

  const bool levelNeeded = user::levelsDiffer(wanted.scalar, current.level);
  bool levelWritten = false;
  if (levelNeeded) {
    levelWritten = services.engine()->setVolume(device, wanted.scalar, current.generation, generation,
                                              kWriteBudget) == audio::VolumeWrite::applied;
  }
  // The driver keeps the volume generation for its own guarded writes, so the
  // mute goes under the same one.
  const bool muteNeeded = wanted.muted != current.muted;
  bool muteWritten = false;
  // A needed level that was not applied also holds back the mute: going from muted 0.8 to unmuted
  // 0.2, a refused level must not unmute the device at 0.8.
  if (muteNeeded && (!levelNeeded || levelWritten)) {
    muteWritten = services.engine()->setMute(device, wanted.muted, current.generation, generation,
                                           kWriteBudget) == audio::VolumeWrite::applied;
  }
  if (!levelWritten && !muteWritten) return !levelNeeded && !muteNeeded;

  // A part that was not written keeps its value from the reading, so a partial success is recorded
  // as such and not as the full request.
  const float level = levelWritten ? wanted.scalar : current.level;
  const bool mute = muteWritten ? wanted.muted : current.muted;
  userVolume.wrote(level, mute, current.generation);
  compact(EventLog::Slot::volume, user::pairLogKey(activeTargetUID, left, right),
              volumeText(left, right, level, mute) + " (onboarding)");
  if (levelWritten && !activeTargetUID.empty()) {
    settings::saveOutputPairScalar(deps.defaults.get(), activeTargetUID, left, right, level);
  }
  changed = true;
  return (!levelNeeded || levelWritten) && (!muteNeeded || muteWritten);
}

// False means either no difference or no usable reading, so it does not prove the volume is
// unchanged.
bool Controller::refreshVolume() {
  state_->sequence.check("Controller::refreshVolume");
  State& s = *state_;
  if (!s.enabled || s.sleeping || s.publishing.stall().stalled() || s.route != Route::engine ||
      s.outputs.snapshot().virtualDevice == 0) {
    return false;
  }
  // Marked before the read, so an attempt that comes back invalid counts as well.
  s.userVolume.markRead(s.now());
  const audio::Volume read =
      s.services.engine()->readVolume(s.outputs.snapshot().virtualDevice, kReadBudget);
  if (!read.valid) return false;
  // Compared before observeVolume hands the same reading to the model.
  const bool differs = s.userVolume.differsFrom(read);
  s.observeVolume(read);
  return differs;
}

// Steps from a fresh reading rather than the model, which also supplies the generation the write
// needs.
bool Controller::stepVolume(controller::VolumeStep step) {
  state_->sequence.check("Controller::stepVolume");
  State& s = *state_;
  if (!s.enabled || s.route != Route::engine || !s.routeHealth.verdict().functional ||
      s.outputs.snapshot().virtualDevice == 0) {
    return false;
  }
  const audio::Volume read =
      s.services.engine()->readVolume(s.outputs.snapshot().virtualDevice, kReadBudget);
  if (!read.valid) return false;
  // NaN, infinite and negative readings become 0 and levels above 1 become 1, so the rounding
  // below gets a finite value.
  const float level =
      std::isfinite(read.level) && read.level > 0.0f ? std::min(read.level, 1.0f) : 0.0f;
  // Rounds to the nearest step before moving: 0.40 * 16 = 6.4 gives 6, so up writes 7/16 = 0.4375
  // and down 5/16 = 0.3125.
  const long n = std::lround(level * kStepsPerScale);
  controller::VolumeLevel wanted;
  switch (step) {
    case controller::VolumeStep::down:
      // At step 0 the level stays 0, yet the mute is still cleared.
      wanted.scalar = static_cast<float>(std::max(n - 1, 0L)) / kStepsPerScale;
      wanted.muted = false;
      break;
    case controller::VolumeStep::up:
      wanted.scalar =
          static_cast<float>(std::min(n + 1, static_cast<long>(kStepsPerScale))) / kStepsPerScale;
      wanted.muted = false;
      break;
    case controller::VolumeStep::toggleMute:
      // Keeps the level off the grid as read, so toggling mute does not round it.
      wanted.scalar = level;
      wanted.muted = !read.muted;
      break;
    default:
      return false;
  }
  bool changed = false;
  const bool ok = s.writeOnboardingVolume(read, wanted, changed);
  // Depends on `changed`, not `ok`, because a partly applied write must be published too.
  if (changed) s.publishView();
  return ok;
}

bool Controller::setVolume(float level) {
  state_->sequence.check("Controller::setVolume");
  State& s = *state_;
  // A non-finite level is refused here because the clamp below would let NaN through.
  if (!s.enabled || s.route != Route::engine || !s.routeHealth.verdict().functional || !std::isfinite(level) ||
      s.outputs.snapshot().virtualDevice == 0) {
    return false;
  }
  const audio::Volume read =
      s.services.engine()->readVolume(s.outputs.snapshot().virtualDevice, kReadBudget);
  if (!read.valid) return false;
  controller::VolumeLevel wanted;
  wanted.scalar = std::clamp(level, 0.0f, 1.0f);
  // Only silence keeps a muted device muted; any audible level unmutes it.
  wanted.muted = wanted.scalar <= 0.0f && read.muted;
  bool changed = false;
  const bool ok = s.writeOnboardingVolume(read, wanted, changed);
  if (changed) s.publishView();
  return ok;
}

}  // namespace ostrel::controller
