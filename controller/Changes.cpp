// Audio system changes: service restarts, device list changes, default output
// changes, and the loss of the engaged target.
#include <chrono>
#include <string>

#include "audio/Identity.h"
#include "controller/internal/Common.h"
#include "controller/internal/State.h"

namespace ostrel::controller {

namespace {

using namespace std::chrono_literals;

// How long after incompleteSince() a failed refresh still asks for another look. With a start at
// 5000, a failure at 14999 raises the change again and one at 15000 doesn't.
constexpr std::int64_t kInventoryGiveUpMs = 10000;
constexpr std::int64_t kFirstReconnectMs = 250;

}  // namespace

// Drops what was known about the old audio objects and begins the probe that restartProbe() polls
// until the virtual device is back. Volume control stays on or off as it was.
void Controller::State::onRestart() {
  record("service", "CoreAudio service restarted", true);

  services.keepAlive()->forget();
  handOver.keepAlive_.stopped();
  handOver.keepAlive_.forgetSighting();

  cancelBounce();
  resetSignal();
  if (!deps.versions.empty()) handOver.bounce_.owe();

  // Everything queued before the restart targets objects that no longer exist.
  resolution.serviceRestarted();
  services.authority()->advanceGeneration();

  // Must come before the route is cleared, because afterwards nothing here tells that an engine
  // was playing. turnOff() looks at the owed off as well as the route, so it still disables the
  // engine.
  if (route == Route::engine) off.owe();
  route = Route::none;
  control.forgetWritten();
  outputs.forgetAccepted();
  userVolume.forget();
  routeHealth.serviceRestarted();

  outputs.probe().begin(now());

  if (enabled) setStatus(Status::starting, "CoreAudio service restarted · reconnecting …", false);
}

// One poll of the probe begun in onRestart(). It ends the probe when the virtual device is listed
// and settled, or when the time is up; otherwise it returns with the probe still open for the next
// poll.
void Controller::State::restartProbe() {
  const bool read = refresh();
  if (read) {
    const audio::Target* speakers = builtIn();
    if (speakers != nullptr && speakers->device.objectID == outputs.snapshot().defaultOutput) unpinMac();
  }
  // Being listed isn't enough: the driver must also count as settled under its current object ID,
  // which can differ from the one before the restart.
  if (read && outputs.snapshot().virtualDevice != 0 &&
      resolution.driverSettle().settled(audio::kDriverDeviceUID,
                                      outputs.snapshot().virtualDevice, now())) {
    outputs.probe().end();
    acceptCurrentDefaults();
    resolution.resume(now(), now());
    // While volume control is off there is no route to bring back, but a disable owed from before
    // the restart may still have to be done.
    if (!enabled) retryOwedDisable();
    return;
  }
  if (outputs.probe().expired(now())) {
    outputs.probe().end();
    // While off, the probe just ends. While on, the retries are parked and the status asks for
    // Reconnect.
    if (enabled) {
      resolution.retries().park();
      setStatus(Status::reconnectNeeded,
                "CRITICAL · The silent Corvale output did not return in time; use Reconnect",
                false);
    }
  }
}

void Controller::State::onDevices() {
  if (!refresh()) {
    // A long unsettled inventory waits for the next notification instead.
    if (outputs.incompleteSince() != 0 && now() - outputs.incompleteSince() >= kInventoryGiveUpMs) return;
    // Raised again so that a failed refresh doesn't lose the notification.
    listening.raise(audio::Change::deviceList);
    return;
  }
  if (route == Route::engine) {
    // Stepping aside is tried first, and the target counts as unplugged only when that returns
    // false.
    if (outputs.snapshot().find(activeTargetUID) == nullptr && !stepAsideForMonoBluetooth(activeTargetUID)) {
      unplug();
    }
    return;
  }
  // The new list may hold the awaited target, so the next pass is due at once instead of at its
  // retry time.
  if (route == Route::waiting) resolution.passAt(now());
}

void Controller::State::onDefaults() {
  if (!refresh()) {
    listening.raise(audio::Change::defaults);
    return;
  }
  const audio::Target* speakers = builtIn();
  const audio::ObjectID speakersID = speakers != nullptr ? speakers->device.objectID : 0;
  if (!handOver.bounce_.away() && speakers != nullptr && outputs.snapshot().defaultOutput == speakersID) unpinMac();

  const audio::Pair current{outputs.snapshot().defaultOutput, outputs.snapshot().systemOutput};
  // Act only on a pair that stayed put for 300 ms, looked at on later ticks.
  const std::int64_t now = this->now();
  // An accepted pair needs no action and a waiting one is raised again for a later look. Only a
  // settled, new pair gets past the two checks below.
  const KnownOutputs::DefaultsSeen seen = outputs.lookAtDefaults(now);
  if (seen.kind == KnownOutputs::DefaultsSeen::Kind::accepted) return;
  if (seen.kind == KnownOutputs::DefaultsSeen::Kind::waiting) {
    listening.raise(audio::Change::defaults);
    return;
  }
  const audio::ObjectID previousDefault = seen.previousDefault;
  const bool speakersDefault = speakers != nullptr && current.defaultOutput == speakersID;
  const bool speakersSystem = speakers != nullptr && current.systemOutput == speakersID;
  handOver.mac_.defaultsChanged(speakersDefault, speakersSystem);

  if (outputs.snapshot().virtualDevice != 0 && current.defaultOutput == outputs.snapshot().virtualDevice) {
    if (enabled) {
      outputs.release().settle();
      if (route == Route::waiting) resolution.passAt(now);
    } else if (previousDefault != outputs.snapshot().virtualDevice) {
      outputs.release().settle();
      turnOn("Corvale selected in macOS");
    }
    return;
  }

  if (!enabled || route == Route::none) return;

  if (route == Route::engine) {
    // A default that moved because the target vanished is a disconnection, not a choice by the
    // user, so volume control stays on.
    if (outputs.snapshot().find(activeTargetUID) == nullptr) {
      if (!stepAsideForMonoBluetooth(activeTargetUID)) unplug();
      return;
    }
  } else if (speakersDefault || savedTargetUID.empty() ||
             savedTargetIsDefault(current.defaultOutput)) {
    resolution.passAt(now);
    return;
  }

  // The user chose another output in the system's sound settings.
  record("user", "Another output selected in macOS: " + nameOf(current.defaultOutput), true);
  services.authority()->advanceGeneration();
  if (route == Route::engine) disableNow(kWriteBudget);
  route = Route::none;
  enabled = false;
  settings::saveVolumeEnabled(deps.defaults.get(), false);
  unpinMac();
  offStatus("Volume control off · " + classOf(current.defaultOutput));
}

// Compares by physical match rather than by UID text, so an interface that returned under another
// UID can still be recognized. Without exactly one match, the mono Bluetooth lookup decides.
bool Controller::State::savedTargetIsDefault(audio::ObjectID defaultOutput) const {
  const audio::PhysicalTargetClassification match =
      audio::classifyMatchingPhysicalTarget(devices(), savedTargetUID);
  if (match.kind == audio::PhysicalTargetMatch::one && match.device &&
      match.device->objectID == defaultOutput) {
    return true;
  }
  const audio::Device* monoDevice = outputs.snapshot().findMonoBluetooth(savedTargetUID);
  return monoDevice != nullptr && monoDevice->objectID == defaultOutput;
}

void Controller::State::unplug() {
  record("device", "Target disconnected: " + activeTargetUID, true);

  if (handOver.bounce_.away()) {
    endBounce();
    handOver.mac_.takeOver();
  }
  resetSignal();

  services.authority()->advanceGeneration();
  // Kept now because the route becomes waiting before the hand-over below needs to know.
  const bool wasEngine = route == Route::engine;
  if (wasEngine) disableNow(kWriteBudget);

  route = Route::waiting;
  resolution.targetLost(now(), enabled);
  if (wasEngine) handToMac(false);

  // Chosen after handToMac(), so the text tells whether the speakers really took over.
  setStatus(Status::interfaceDisconnected,
            handOver.mac_.speakersOn()
                ? "Interface disconnected · Mac speakers active · reconnecting automatically"
                : "Interface disconnected · waiting for reconnect",
            false);
  // Replaces waiting for a device notification with an early look: a loss at 8000 is followed by a
  // pass at 8250.
  resolution.passAt(now() + kFirstReconnectMs);
}

}  // namespace ostrel::controller
