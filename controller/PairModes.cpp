// The output pair, mono and bass mode of the playing target. A pair switch on
// the playing target lowers the driver level first and raises it to the new
// pair's level only once the driver has taken the new control.
#include <algorithm>
#include <chrono>

#include "controller/internal/Common.h"
#include "controller/internal/State.h"
#include "controller/internal/UserRequests.h"
#include "settings/OutputPairs.h"

namespace ostrel::controller {

namespace {

using namespace std::chrono_literals;

// Also shown when the refresh fails or the device is not found, since selectPair() treats these
// like a pair that does not fit.
constexpr const char* kInvalidPair = "Invalid or ambiguous output pair";
constexpr const char* kNotLowered = "Output pair unchanged · level could not be lowered safely";
constexpr const char* kNotUpdated = "Output pair saved · audio engine not updated yet";

const char* bassText(BassMode mode) {
  switch (mode) {
    case BassMode::focus:
      return "Bass Focus";
    case BassMode::night:
      return "Bass Night";
    default:
      return "Bass off";
  }
}

}  // namespace

// Brings the level up after a switch without overriding a change made meanwhile. Only a stale
// first write earns a second try; after any other failure the level stays low.
void Controller::State::raiseAfterSwitch(audio::ObjectID device, float lowered, float raiseTo,
                                         std::uint64_t volumeGeneration,
                                         std::uint64_t generation) {
  const audio::VolumeWrite raised =
      services.engine()->setVolume(device, raiseTo, volumeGeneration, generation, kWriteBudget);
  if (raised == audio::VolumeWrite::applied) {
    userVolume.setLevel(raiseTo);
    return;
  }
  if (raised != audio::VolumeWrite::stale) return;
  // Raise only if nobody has touched the lowered level meanwhile.
  const audio::Volume again = services.engine()->readVolume(device, kReadBudget);
  // The second write uses the generation just read. If the driver was lowered to 0.2 and still
  // reads 0.2, it is raised; a clearly different 0.35 is someone's new choice and stays.
  if (again.valid && !user::levelsDiffer(again.level, lowered) &&
      services.engine()->setVolume(device, raiseTo, again.generation, generation, kWriteBudget) ==
          audio::VolumeWrite::applied) {
    userVolume.setLevel(raiseTo);
  }
}

audio::Desired Controller::State::desired(bool enabled) const {
  audio::Desired wanted;
  desiredInto(enabled, wanted);
  return wanted;
}

// Fills the caller's object from the current pair, target and control. Even with enabled false the
// other fields are filled, so a disable carries the same pair and levels.
void Controller::State::desiredInto(bool enabled, audio::Desired& wanted) const {
  wanted.enabled = enabled;
  wanted.left = left;
  wanted.right = right;
  wanted.mono = control.mono();
  wanted.bassMode = static_cast<std::uint32_t>(control.bassMode());
  wanted.targetUID = activeTargetUID;
  wanted.ceiling = control.ceiling();
  wanted.balance = control.balance();
}

// Loads the pair's ceiling and balance into the control only; the caller has to publish them. A
// pair with no saved ceiling gets 1.0, so the previous pair's limit does not carry over.
void Controller::State::loadPairLevel(std::string_view uid, std::uint32_t pairLeft,
                                      std::uint32_t pairRight) {
  const settings::Snapshot saved = stored.snapshot();
  const std::optional<std::uint8_t> percent =
      settings::outputPairGainCeilingPercent(saved, uid, pairLeft, pairRight);
  control.setCeiling(percent ? ceilingOf(*percent) : 1.0f);
  control.setBalance(settings::resolvedOutputPairBalance(saved, uid, pairLeft, pairRight));
}

// Compares the control for the present settings with the one held. Call it after the step that
// writes the control, or the text will say "requested".
std::string Controller::State::effect(std::string_view text) const {
  const bool applied = holdsControl(controlFor(desired(true)));
  return std::string(text) +
         (applied ? " · applied" : " · requested, audio engine not updated yet");
}

// False does not always mean that nothing changed: when the level was lowered but the engine write
// failed, the new pair is already saved and current, and the level stays low.
bool Controller::selectPair(std::string_view uid, std::uint32_t pairLeft, std::uint32_t pairRight) {
  state_->sequence.check("Controller::selectPair");
  State& s = *state_;
  if (s.publishing.stall().stalled()) return false;
  const audio::Target* target = s.refresh() ? s.outputs.snapshot().find(uid) : nullptr;
  if (target == nullptr || !pairFits(pairLeft, pairRight, target->device.outputChannels)) {
    s.publishing.explain(kInvalidPair);
    return false;
  }
  s.beginExplicit("Output Pair " + std::to_string(pairLeft) + "-" + std::to_string(pairRight));
  const audio::ObjectID device = s.outputs.snapshot().virtualDevice;

  if (s.route != Route::engine || s.activeTargetUID != uid) {
    // Not playing: the pair waits for the device's next start.
    settings::saveOutputPair(s.deps.defaults.get(), uid, pairLeft, pairRight);
    // Passing true marks a user action, which skips the settling checks and the limit on automatic
    // starts in resolveOnce().
    if (s.enabled && (uid == s.savedTargetUID || uid == s.activeTargetUID)) s.resolve(true);
    s.publishView();
    return true;
  }
  // The pair is already playing, so the control is only published again, without lowering the
  // level. The result of that write does not affect the answer.
  if (pairLeft == s.left && pairRight == s.right) {
    s.services.engine()->publish(device, s.desired(true), s.services.authority()->generation(),
                               kReadBudget);
    return true;
  }

  // Lower first: the new pair may feed louder speakers than the old one.
  const audio::Volume reading = s.services.engine()->readVolume(device, kReadBudget);
  if (!reading.valid) {
    s.publishing.explain(kNotLowered);
    return false;
  }
  s.observeVolume(reading);
  const std::optional<float> saved =
      settings::outputPairScalar(s.stored.snapshot(), uid, pairLeft, pairRight);
  const float raiseTo = user::pairRaiseLevel(saved);
  // Worked out from both the current level and the target level, so the low step takes the level
  // to be reached afterwards into account.
  const float lowered = user::pairLowLevel(reading.level, raiseTo);
  // One generation serves the whole switch. If it is advanced meanwhile, for example for sleep,
  // the later writes are stale instead of taking effect late.
  const std::uint64_t generation = s.services.authority()->generation();
  // Tied to the generation of the reading, so a volume change since then makes this write fail.
  // Nothing about the pair has been saved or changed at this point.
  if (s.services.engine()->setVolume(device, lowered, reading.generation, generation, kWriteBudget) !=
      audio::VolumeWrite::applied) {
    s.publishing.explain(kNotLowered);
    return false;
  }
  s.userVolume.setLevel(lowered);

  settings::saveOutputPair(s.deps.defaults.get(), uid, pairLeft, pairRight);
  // The pair has to be set before desired() is called, which reads left and right from the state.
  s.left = pairLeft;
  s.right = pairRight;
  s.loadPairLevel(uid, pairLeft, pairRight);
  const audio::Desired wanted = s.desired(true);
  const audio::JobResult published =
      s.services.engine()->publish(device, wanted, generation, kWriteBudget);
  // Completion alone is not enough: the control must have been written, and to a device whose
  // identity did not change during the job.
  if (published.outcome != audio::Outcome::completed || !published.written ||
      !published.identityStable) {
    // The level stays low; the health check writes the control again.
    s.userVolume.forget();
    s.control.forgetWritten();
    s.publishing.explain(kNotUpdated);
    s.publishView();
    return false;
  }
  s.control.wrote(s.controlFor(wanted));

  // Skipped when there is nothing to raise. Going from 0.2 to 0.5 needs the second step; 0.5 to
  // 0.5 does not.
  if (lowered + kLevelTolerance < raiseTo) {
    s.raiseAfterSwitch(device, lowered, raiseTo, reading.generation, generation);
  }
  // Reads the level back, so the state follows what the driver really has, whether the raise
  // worked or not.
  s.observeVolume(s.services.engine()->readVolume(device, kReadBudget));
  s.publishView();
  return true;
}

// Needs a working engine route, otherwise nothing is saved. True means that the choice was
// accepted and saved; whether the engine has it yet shows only in the logged text.
bool Controller::setMono(bool on) {
  state_->sequence.check("Controller::setMono");
  State& s = *state_;
  if (!s.enabled || s.route != Route::engine || !s.routeHealth.verdict().functional) return false;
  s.control.setMono(on);
  settings::saveMonoEnabled(s.deps.defaults.get(), on);
  s.health();
  s.record("user", s.effect(on ? "Mono on" : "Mono off"));
  return true;
}

bool Controller::setBass(BassMode mode) {
  state_->sequence.check("Controller::setBass");
  State& s = *state_;
  // The last part turns away values outside the three modes, because desiredInto() casts the mode
  // to a plain number for the driver.
  if (!s.enabled || s.route != Route::engine || !s.routeHealth.verdict().functional ||
      (mode != BassMode::off && mode != BassMode::focus && mode != BassMode::night)) {
    return false;
  }
  s.control.setBassMode(mode);
  settings::saveBassMode(s.deps.defaults.get(), mode);
  s.health();
  s.record("user", s.effect(bassText(mode)));
  return true;
}

}  // namespace ostrel::controller
