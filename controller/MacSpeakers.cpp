// The Mac speakers: hand-over, unity pin, the output bounce after an update,
// and the keep-alive stream on the driver device.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "audio/Inventory.h"
#include "controller/internal/Common.h"
#include "controller/internal/State.h"

namespace ostrel::controller {

namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kBounceBackMs = 400;
constexpr std::int64_t kBounceRefreshGiveUpMs = 10000;
constexpr std::uint32_t kBounceClaimAttempts = 8;
constexpr std::int64_t kForeignTestMs = 500;
constexpr std::int64_t kForeignHoldMs = 3000;
constexpr std::int64_t kKeepAliveRetryMs = 5000;
// The engine state in which the keep-alive may run.
constexpr std::uint32_t kKeepAliveEngineState = 3;

}  // namespace

float Controller::State::listeningLevel() const {
  foundation::UserDefaults* defaults = deps.defaults.get();
  const std::optional<float> saved = settings::builtInNativeListeningScalar(defaults);
  float level = usableListeningLevel(saved) ? *saved : kSafeLevel;
  const std::optional<float> muted = settings::builtInMutedScalar(defaults);
  if (muted && *muted < level) level = *muted;
  return level;
}

void Controller::State::keepListeningLevel(float level) {
  foundation::UserDefaults* defaults = deps.defaults.get();
  if (!(level > kSafeLevel)) return;
  // Under the pin a full level is ours, not the user's.
  if (settings::builtInUnityPinActive(defaults) && level >= 1.0f - kLevelTolerance) return;
  settings::saveBuiltInNativeListeningScalar(defaults, level);
}

void Controller::State::endPin() {
  foundation::UserDefaults* defaults = deps.defaults.get();
  output->disarmUnityGuard();
  settings::saveBuiltInUnityPinActive(defaults, false);
  settings::saveBuiltInMutedScalar(defaults, std::nullopt);
}

void Controller::State::endBounce() {
  bounceOwed = false;
  bounceBackAt = 0;
  bounceFailedClaims = 0;
}

void Controller::State::cancelBounce() {
  if (bounceBackAt == 0) return;
  endBounce();
  restoreBounceLevel();
}

void Controller::State::finishBounce() {
  if (!deps.versions.empty()) settings::saveUpdateBounceBuilds(deps.defaults.get(), deps.versions);
  endBounce();
}

void Controller::State::endHandOver() {
  macSpeakersOn = false;
  macListeningLevel = false;
  explicitStart = false;
  macHandOverDefault = false;
  macHandOverSystem = false;
}

void Controller::State::handToMac(bool withLevel) {
  if (macSpeakersOn) return;
  const bool ownsDefault = snapshot.defaultOwnership == audio::Ownership::ours;
  const bool ownsSystem = snapshot.systemOwnership == audio::Ownership::ours;
  if (!ownsDefault && !ownsSystem) return;
  const output::Target* speakers = builtIn();
  if (speakers == nullptr) return;
  const audio::Device device = speakers->device;
  foundation::UserDefaults* defaults = deps.defaults.get();

  if (ownsDefault && withLevel && !macListeningLevel) {
    float level = 0.0f;
    if (output->readLevel(device, level, kReadBudget)) keepListeningLevel(level);
  }
  if (ownsDefault && settings::builtInMutedScalar(defaults)) {
    output->setMute(device, true, authority->generation(), kWriteBudget);
  }

  output::Output::OwnedHandoff handoff;
  output->handOwnedTo(device, true, authority->generation(), kWriteBudget, handoff);
  if (handoff.defaultMoved && withLevel) macListeningLevel = true;
  if (!handoff.verified) return;

  accepted = handoff.pair;
  acceptedRecorded = true;
  if (handoff.defaultMoved && handoff.pair.defaultOutput == device.objectID) {
    macHandOverDefault = true;
  }
  if (ownsSystem && handoff.pair.systemOutput == device.objectID) macHandOverSystem = true;

  if (!handoff.defaultMoved && !macListeningLevel) return;
  macSpeakersOn = true;
  if (withLevel && macListeningLevel) {
    output->setLevel(device, listeningLevel(), true, authority->generation(), kWriteBudget);
  }
  macListeningLevel = false;
  // The speakers are the user's again.
  if (handoff.defaultMoved) endPin();
}

void Controller::State::pinMacSpeakers(const output::Target& target) {
  const audio::Device device = target.device;
  foundation::UserDefaults* defaults = deps.defaults.get();

  bool muted = false;
  float level = 0.0f;
  const bool wasMuted = output->readMute(device, muted, kReadBudget) && muted;
  if (wasMuted && (!output->readLevel(device, level, kReadBudget) || !std::isfinite(level))) {
    level = 0.0f;
  }

  if (!output->setLevel(device, 1.0f, false, authority->generation(), kWriteBudget)) return;
  const bool wasActive = settings::builtInUnityPinActive(defaults);
  settings::saveBuiltInUnityPinActive(defaults, true);

  // A muted speaker comes back muted later, at the level it had before the pin.
  bool unmute = false;
  if (wasMuted) {
    if (settings::builtInMutedScalar(defaults)) {
      unmute = true;
    } else {
      float keep = std::clamp(level, 0.0f, 1.0f);
      if (level >= 1.0f - kLevelTolerance && wasActive) {
        const std::optional<float> saved = settings::builtInNativeListeningScalar(defaults);
        keep = usableListeningLevel(saved) ? *saved : kSafeLevel;
      }
      unmute = settings::saveBuiltInMutedScalar(defaults, keep);
    }
  }

  output->armUnityGuard(device, listeningLevel(),
                        settings::builtInMutedScalar(defaults).has_value());
  if (unmute) output->setMute(device, false, authority->generation(), kWriteBudget);
}

void Controller::State::unpinMac() {
  foundation::UserDefaults* defaults = deps.defaults.get();
  if (!settings::builtInUnityPinActive(defaults)) return;
  const output::Target* speakers = builtIn();
  if (speakers == nullptr) return;
  const audio::Device device = speakers->device;
  float level = 0.0f;
  if (!output->readLevel(device, level, kReadBudget) || !std::isfinite(level)) return;

  bool muteDone = true;
  if (settings::builtInMutedScalar(defaults)) {
    muteDone = output->setMute(device, true, authority->generation(), kWriteBudget);
  }
  const float listening = listeningLevel();
  if (level > listening + kLevelTolerance) {
    const bool levelDone =
        output->setLevel(device, listening, false, authority->generation(), kWriteBudget);
    if (!levelDone || !muteDone) return;
  } else if (!muteDone) {
    return;
  }
  endPin();
}

void Controller::State::bounceTick() {
  if (bounceBackAt != 0) {
    bounceBack();
    return;
  }
  const hal::ObjectID driver = snapshot.virtualDevice;
  if (!bounceOwed || route != Route::engine || !noSignal || !verdict.audible || driver == 0 ||
      !acceptedRecorded || accepted.defaultOutput != driver) {
    return;
  }
  const output::Target* speakers = builtIn();
  if (speakers == nullptr) return;
  const audio::Device device = speakers->device;
  bounceSystemWasDriver = accepted.systemOutput == driver;

  if (!output->readLevel(device, bounceLevel, kReadBudget)) {
    bounceOwed = false;
    record("update", "Output bounce skipped: the Mac speaker level is unreadable", true);
    return;
  }

  bouncePinned = settings::builtInUnityPinActive(deps.defaults.get());
  output::Output::OwnedHandoff handoff;
  const haljobs::Outcome outcome =
      output->handOwnedTo(device, true, authority->generation(), kWriteBudget, handoff);

  // A refused or stale hand-over never ran, so nothing moved; only one that
  // ran (or may still be running) can have moved the output.
  const bool moved = outcome == haljobs::Outcome::timedOut ||
                     (outcome == haljobs::Outcome::completed && handoff.defaultMoved);
  if (!moved) {
    bounceOwed = false;
    record("update", "Output bounce skipped: the macOS output did not move", true);
    return;
  }

  const hal::ObjectID previousSystem = accepted.systemOutput;
  accepted.defaultOutput = device.objectID;
  if (handoff.defaultMoved && handoff.pair.defaultOutput == device.objectID) {
    accepted.systemOutput = handoff.pair.systemOutput;
  } else if (bounceSystemWasDriver) {
    accepted.systemOutput = device.objectID;
  } else {
    accepted.systemOutput = previousSystem;
  }
  bounceBackAt = now() + kBounceBackMs;
  record("update",
         "macOS output moved to the Mac speakers and back once so apps restart their streams",
         true);
}

void Controller::State::bounceBack() {
  const std::int64_t at = now();
  if (at < bounceBackAt) return;
  if (!refresh()) {
    if (at - bounceBackAt >= kBounceRefreshGiveUpMs) failBounce();
    return;
  }

  const hal::ObjectID driver = snapshot.virtualDevice;
  const bool defaultOurs =
      snapshot.defaultOutput == accepted.defaultOutput || snapshot.defaultOutput == driver;
  const bool systemOurs =
      snapshot.systemOutput == accepted.systemOutput || snapshot.systemOutput == driver;
  if (!defaultOurs || !systemOurs) {
    // Someone else chose an output meanwhile: leave it to them.
    endBounce();
    restoreBounceLevel();
    changes->defaultOutputs.store(true);
    return;
  }

  bool claimed = false;
  defaultroute::Pair pair;
  output::ClaimOptions options;
  options.alsoSystem = bounceSystemWasDriver;
  options.pair = &pair;
  output->claim(driver, authority->generation(), kWriteBudget, claimed, options);
  if (!claimed) {
    if (++bounceFailedClaims >= kBounceClaimAttempts) failBounce();
    return;
  }

  const bool readBack = pair.defaultOutput != 0 || pair.systemOutput != 0;
  accepted = readBack ? pair : defaultroute::Pair{driver, driver};
  acceptedRecorded = true;
  const output::Target* active =
      activeTargetUID == audio::kBuiltInSpeakerUID ? snapshot.find(activeTargetUID) : nullptr;
  if (active != nullptr) {
    pinMacSpeakers(*active);
  } else {
    restoreBounceLevel();
  }
  finishBounce();
}

void Controller::State::failBounce() {
  record("update", "Corvale did not get the macOS output back after the output bounce", true);
  disableNow(kWriteBudget);
  route = Route::waiting;
  cancelBounce();
  park("Selecting Corvale as macOS output failed · Reconnect required");
}

void Controller::State::restoreBounceLevel() {
  foundation::UserDefaults* defaults = deps.defaults.get();
  const output::Target* speakers = builtIn();
  float level = bounceLevel;
  if (bouncePinned) {
    level = std::min(bounceLevel, listeningLevel());
    if (speakers != nullptr && settings::builtInMutedScalar(defaults)) {
      output->setMute(speakers->device, true, authority->generation(), kWriteBudget);
    }
    endPin();
  }
  if (speakers != nullptr) {
    output->setLevel(speakers->device, level, true, authority->generation(), kWriteBudget);
  }
}

void Controller::State::keepAliveTick() {
  const std::int64_t at = now();
  const hal::ObjectID driver = snapshot.virtualDevice;
  bool wanted = false;
  if (sleeping || probePending || route != Route::engine || !verdict.functional ||
      stats.state != kKeepAliveEngineState) {
    foreignSeenAt = 0;
    foreignTestAt = 0;
  } else {
    if (at >= foreignTestAt) {
      foreignTestAt = at + kForeignTestMs;
      const std::optional<bool> foreign = keepalive::foreignOutputOn(
          deps.port, *queue, driver, static_cast<std::int32_t>(::getpid()), kReadBudget);
      if (foreign.value_or(false)) foreignSeenAt = at;
    }
    wanted = foreignSeenAt != 0 && at - foreignSeenAt < kForeignHoldMs;
  }

  if (keepAlive->running() && (!wanted || keepAlive->device() != driver)) {
    stopKeepAlive(kReadBudget);
  }
  if (!wanted || keepAlive->running() || at < keepAliveStartAt) return;
  const hal::OSStatus result = keepAlive->start(driver, kReadBudget);
  if (keepAlive->running()) {
    keepAliveStartFailLogged = false;
    return;
  }
  keepAliveStartAt = at + kKeepAliveRetryMs;
  if (!keepAliveStartFailLogged) {
    keepAliveStartFailLogged = true;
    record("engine", "Keep-alive did not start (" + std::to_string(result) + ")", true);
  }
}

}  // namespace ostrel::controller
