// Switching volume control on and off, reconnecting, and choosing the target.
#include <chrono>

#include "audio/Identity.h"
#include "controller/internal/Common.h"
#include "controller/internal/State.h"
#include "settings/OutputPairs.h"

namespace ostrel::controller {

namespace {

using namespace std::chrono_literals;

}  // namespace

void Controller::State::publishView() {
  if (deps.host != nullptr) deps.host->changed(view());
}

// Opens a user action. It must run before startEngine() reads the authority's generation; run
// later, it would make that start's own writes outdated.
void Controller::State::beginExplicit(std::string_view text) {
  record("user", text, true);
  // A new hazard token lets a driver that muted itself for safety play again.
  if (services.engine()->rearmHazard() == 0)
    record("engine", "No new hazard token: the random source failed");
  // Writes queued for an earlier action must not land after this one.
  services.authority()->advanceGeneration();
  resolution.userAction(now());
}

// A failed save doesn't undo the switch: it is flagged for the view and recorded, and volume
// control stays on.
void Controller::State::saveOn() {
  publishing.setEnabledSaveFailed(!settings::saveVolumeEnabled(deps.defaults.get(), true));
  if (publishing.enabledSaveFailed()) {
    record("settings", "Corvale could not save its On setting; On for this session only");
  }
}

bool Controller::State::turnOn(std::string_view text) {
  beginExplicit(text);
  enabled = true;
  saveOn();
  // A playing engine keeps its route, so startEngine() can tell a change of target from a first
  // start and leave the old target playing if the level step fails.
  if (route != Route::engine) route = Route::none;
  setStatus(Status::starting, "Enabling volume control …", false);
  resolve(true);
  return true;
}

void Controller::State::turnOff(bool save) {
  flushAll();
  cancelBounce();
  resetSignal();
  enabled = false;
  publishing.setEnabledSaveFailed(false);
  // A pick still owed by selectTarget() must not outlive the switch-off.
  resolution.pick().clear();
  if (save) settings::saveVolumeEnabled(deps.defaults.get(), false);
  // The owed off covers a service restart, where onRestart() has already set the route to none
  // although the engine was never told to stop.
  if (route == Route::engine || route == Route::waiting || off.owed()) disableNow(kWriteBudget);
  route = Route::none;
  stopKeepAlive(kReadBudget);
  offStatus(kOffText);
  releaseOwned(kLaunchReleaseBudget);
  unpinMac();
  endHandOver();
}

// Copies maximum levels saved under an interface's former UIDs to the picked UID. If the old UID
// holds 60 percent for a pair, a picked UID with 80 or nothing gets 60, and one with 50 keeps 50.
void Controller::State::carryCeilingsOnPick(std::string_view uid) {
  foundation::UserDefaults* defaults = deps.defaults.get();
  const settings::Snapshot saved = stored.snapshot();
  const std::vector<audio::Device> present = devices();
  bool carried = false;
  for (const auto& [other, ceilings] : saved.outputPairGainCeilings) {
    if (other == uid) continue;
    const audio::PhysicalTargetClassification match =
        audio::classifyMatchingPhysicalTarget(present, other);
    // With several matches the old entry could belong to another unit, so it is carried only when
    // exactly one present device matches and that device is the picked one.
    if (match.kind != audio::PhysicalTargetMatch::one || !match.device ||
        audio::physicalTargetIdentity(*match.device).uid != uid) {
      continue;
    }
    for (const auto& [pair, percent] : ceilings) {
      // A carried level never raises one the picked UID already has.
      const settings::Snapshot fresh = stored.snapshot();
      const std::optional<std::uint8_t> existing =
          settings::outputPairGainCeilingPercent(fresh, uid, pair.left, pair.right);
      if (existing && *existing <= percent) continue;
      if (settings::saveOutputPairGainCeiling(defaults, uid, pair.left, pair.right, percent)) {
        carried = true;
      }
    }
  }
  if (carried) {
    record("device", "Picked interface returned with a new identity; Maximum Output Level kept");
  }
}

bool Controller::setEnabled(bool on) {
  state_->sequence.check("Controller::setEnabled");
  State& s = *state_;
  if (on) {
    s.turnOn("Enable");
  } else {
    // turnOn() opens the user action itself; turnOff() doesn't, so it is done here.
    s.beginExplicit("Disable");
    s.turnOff(true);
  }
  s.publishView();
  return true;
}

bool Controller::reconnect() {
  state_->sequence.check("Controller::reconnect");
  State& s = *state_;
  if (!s.enabled || s.publishing.stall().stalled()) return false;
  s.beginExplicit("Reconnect");
  // A listed target is restarted in place. If the refresh fails or the target is gone, the route
  // is dropped and resolved from the start.
  if (s.route == Route::engine && s.refresh()) {
    if (const audio::Target* found = s.outputs.snapshot().find(s.activeTargetUID)) {
      // Copied, so that the start doesn't depend on a pointer into a snapshot that a later refresh
      // may replace.
      const audio::Target target = *found;
      // A failed restart has set its own status; the next view carries it.
      if (!s.startEngine(target, false, false)) return false;
      s.publishView();
      return true;
    }
  }
  s.route = Route::none;
  s.setStatus(Status::starting, "Reconnecting …", false);
  s.resolve(true);
  s.publishView();
  return true;
}

bool Controller::selectTarget(std::string_view uid) {
  state_->sequence.check("Controller::selectTarget");
  State& s = *state_;
  if (s.publishing.stall().stalled()) return false;
  // A failed refresh counts as not found, so a pick is never made from an old device list.
  const audio::Target* found = s.refresh() ? s.outputs.snapshot().find(uid) : nullptr;
  if (found == nullptr) {
    s.publishing.explain("Output device is unavailable or ambiguous");
    return false;
  }
  const audio::Target target = *found;
  s.beginExplicit("Target Device: " + target.device.name);
  if (!s.enabled) {
    s.enabled = true;
    s.saveOn();
  }
  // Must be worked out before the start, which overwrites activeTargetUID.
  const bool same = s.route == Route::engine && s.activeTargetUID == uid;
  const std::string previous = s.savedTargetUID;
  s.savedTargetUID = std::string(uid);
  if (s.route != Route::engine) s.route = Route::none;
  s.carryCeilingsOnPick(uid);
  // A switch restores the picked output's saved level; a re-pick never raises it.
  const bool started = s.startEngine(target, false, !same);
  // Owed after the start because startEngine() clears the pick on its way. The pick stays saved
  // while the route waits, and the result is still true.
  if (!same && !started && s.route == Route::waiting) {
    s.resolution.pick().owe(uid, s.now());
  }
  bool result = true;
  if (!started && s.route == Route::engine && s.activeTargetUID != uid) {
    // The previous target keeps playing: the pick is undone.
    s.savedTargetUID = previous;
    result = false;
  }
  s.publishView();
  return result;
}

// Unlike selectTarget(), this refuses while volume control is off and undoes the pick after any
// failed start, even when the route is waiting for a retry.
bool Controller::selectTargetAtSafeLevel(std::string_view uid) {
  state_->sequence.check("Controller::selectTargetAtSafeLevel");
  State& s = *state_;
  if (s.publishing.stall().stalled() || !s.enabled || !s.refresh()) return false;
  const audio::Target* found = s.outputs.snapshot().find(uid);
  if (found == nullptr) return false;
  const audio::Target target = *found;
  s.beginExplicit("Target Device: " + target.device.name + " (onboarding)");
  const std::string previous = s.savedTargetUID;
  s.savedTargetUID = std::string(uid);
  if (s.route != Route::engine) s.route = Route::none;
  s.carryCeilingsOnPick(uid);
  const bool started = s.startEngine(target, true, false);
  if (!started) {
    s.savedTargetUID = previous;
    // The saved target is the earlier one again, so a pass is due at once to settle the route on
    // it.
    s.resolution.passAt(s.now());
  }
  s.publishView();
  return started;
}

}  // namespace ostrel::controller
