// Audio system changes: service restarts, device list changes, default output
// changes, and the loss of the engaged target.
#include <chrono>
#include <string>

#include "audio/Identity.h"
#include "controller/internal/State.h"

namespace ostrel::controller {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kProbeLimitMs = 5000;
constexpr std::int64_t kInventoryGiveUpMs = 10000;
constexpr std::int64_t kDefaultsDebounceMs = 300;
constexpr std::int64_t kFirstReconnectMs = 250;

bool samePair(const defaultroute::Pair& a, const defaultroute::Pair& b) {
  return a.defaultOutput == b.defaultOutput && a.systemOutput == b.systemOutput;
}

}  // namespace

void Controller::State::onRestart() {
  record("service", "CoreAudio service restarted", true);

  explicitStart = false;
  keepAlive->forget();
  keepAliveStopFailureLogged = false;
  foreignSeenAt = 0;

  cancelBounce();
  resetSignal();
  if (!deps.versions.empty()) bounceOwed = true;

  // Everything queued before the restart targets objects that no longer exist.
  ++serviceGeneration;
  authority->advanceGeneration();

  if (route == Route::engine) disableOwed = true;
  route = Route::none;
  lastControlValid = false;
  acceptedRecorded = false;
  statsAt = 0;
  volumeKnown = false;
  verdict = engine::Verdict{};

  probePending = true;
  probeStartedAt = now();
  targetSettle = Settle{};
  driverSettle = Settle{};

  if (enabled) setStatus(Status::starting, "CoreAudio service restarted · reconnecting …", false);
}

void Controller::State::restartProbe() {
  const bool read = refresh();
  if (read) {
    const output::Target* speakers = builtIn();
    if (speakers != nullptr && speakers->device.objectID == snapshot.defaultOutput) unpinMac();
  }
  if (read && snapshot.virtualDevice != 0 &&
      settled(driverproperty::kDriverDeviceUID, snapshot.virtualDevice, driverSettle)) {
    probePending = false;
    acceptCurrentDefaults();
    const std::int64_t now = this->now();
    resolveWindowAt = now;
    startAttempts = 0;
    reconnectRequired = false;
    nextResolveAt = now;
    if (!enabled) retryOwedDisable();
    return;
  }
  if (now() - probeStartedAt >= kProbeLimitMs) {
    probePending = false;
    if (enabled) {
      reconnectRequired = true;
      setStatus(Status::reconnectNeeded,
                "CRITICAL · The silent Corvale output did not return in time; use Reconnect",
                false);
    }
  }
}

void Controller::State::onDevices() {
  if (!refresh()) {
    // A long unsettled inventory waits for the next notification instead.
    if (incompleteSince != 0 && now() - incompleteSince >= kInventoryGiveUpMs) return;
    changes->deviceList.exchange(true);
    return;
  }
  if (route == Route::engine) {
    if (snapshot.find(activeTargetUID) == nullptr && !stepAsideForMonoBluetooth(activeTargetUID)) {
      unplug();
    }
    return;
  }
  if (route == Route::waiting) nextResolveAt = now();
}

void Controller::State::onDefaults() {
  if (!refresh()) {
    changes->defaultOutputs.exchange(true);
    return;
  }
  const output::Target* speakers = builtIn();
  const hal::ObjectID speakersID = speakers != nullptr ? speakers->device.objectID : 0;
  if (bounceBackAt == 0 && speakers != nullptr && snapshot.defaultOutput == speakersID) unpinMac();

  const defaultroute::Pair current{snapshot.defaultOutput, snapshot.systemOutput};
  if (acceptedRecorded && samePair(current, accepted)) {
    pendingDefaultsAt = 0;
    return;
  }
  // Act only on a pair that stayed put for 300 ms, looked at on later ticks.
  const std::int64_t now = this->now();
  if (pendingDefaultsAt == 0 || !samePair(pendingDefaults, current)) {
    pendingDefaults = current;
    pendingDefaultsAt = now;
    changes->defaultOutputs.exchange(true);
    return;
  }
  if (now - pendingDefaultsAt < kDefaultsDebounceMs) {
    changes->defaultOutputs.exchange(true);
    return;
  }

  pendingDefaultsAt = 0;
  const hal::ObjectID previousDefault = acceptedRecorded ? accepted.defaultOutput : 0;
  accepted = current;
  acceptedRecorded = true;
  const bool speakersDefault = speakers != nullptr && current.defaultOutput == speakersID;
  const bool speakersSystem = speakers != nullptr && current.systemOutput == speakersID;
  if (!speakersDefault) macHandOverDefault = false;
  if (!speakersSystem) macHandOverSystem = false;
  if (!speakersDefault) macSpeakersOn = false;

  if (snapshot.virtualDevice != 0 && current.defaultOutput == snapshot.virtualDevice) {
    if (enabled) {
      releaseOwed = false;
      if (route == Route::waiting) nextResolveAt = now;
    } else if (previousDefault != snapshot.virtualDevice) {
      releaseOwed = false;
      turnOn("Corvale selected in macOS");
    }
    return;
  }

  if (!enabled || route == Route::none) return;

  if (route == Route::engine) {
    if (snapshot.find(activeTargetUID) == nullptr) {
      if (!stepAsideForMonoBluetooth(activeTargetUID)) unplug();
      return;
    }
  } else {
    bool tolerated = speakersDefault || savedTargetUID.empty();
    if (!tolerated) {
      const audio::PhysicalTargetClassification match =
          audio::classifyMatchingPhysicalTarget(devices(), savedTargetUID);
      tolerated = match.kind == audio::PhysicalTargetMatch::one && match.device &&
                  match.device->objectID == current.defaultOutput;
    }
    if (!tolerated) {
      const audio::Device* mono = snapshot.findMonoBluetooth(savedTargetUID);
      tolerated = mono != nullptr && mono->objectID == current.defaultOutput;
    }
    if (tolerated) {
      nextResolveAt = now;
      return;
    }
  }

  // The user chose another output in the system's sound settings.
  record("user", "Another output selected in macOS: " + nameOf(current.defaultOutput), true);
  authority->advanceGeneration();
  if (route == Route::engine) disableNow(2000ms);
  route = Route::none;
  enabled = false;
  settings::saveVolumeEnabled(deps.defaults.get(), false);
  unpinMac();
  offStatus("Volume control off · " + classOf(current.defaultOutput));
}

void Controller::State::unplug() {
  record("device", "Target disconnected: " + activeTargetUID, true);

  if (bounceBackAt != 0) {
    endBounce();
    macSpeakersOn = true;
  }
  resetSignal();

  authority->advanceGeneration();
  const bool wasEngine = route == Route::engine;
  if (wasEngine) disableNow(2000ms);

  route = Route::waiting;
  targetSettle = Settle{};
  explicitStart = false;
  if (enabled && !reconnectRequired) {
    resolveWindowAt = now();
    startAttempts = 0;
  }
  if (wasEngine) handToMac(false);

  setStatus(Status::interfaceDisconnected,
            macSpeakersOn
                ? "Interface disconnected · Mac speakers active · reconnecting automatically"
                : "Interface disconnected · waiting for reconnect",
            false);
  nextResolveAt = now() + kFirstReconnectMs;
}

}  // namespace ostrel::controller
