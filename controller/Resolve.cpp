// Target resolution: which physical output the engine should render to, and
// when an automatic start is allowed.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "audio/DeviceClass.h"
#include "audio/Identity.h"
#include "audio/Inventory.h"
#include "controller/internal/Common.h"
#include "controller/internal/State.h"
#include "settings/OutputPairs.h"

namespace ostrel::controller {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNoCandidateRetryMs = 5000;

constexpr const char* kNotSettled = "Audio devices did not settle";

}  // namespace

// Wraps one pass. When the pass has ended and neither runs the engine nor is starting it, the
// claim falls back to asFound, so it does not carry over to an unrelated later start.
void Controller::State::resolve(bool userAction) {
  resolution.passBegins();
  resolveOnce(userAction);
  if (resolution.passEnded()) {
    if (route != Route::engine && publishing.status() != Status::starting)
      resolution.claim(TargetResolution::Claim::asFound);
  }
}

// Picks a target and starts the engine on it, or leaves a status that says why not. A retry time
// is set first, so each early return still has a next pass.
bool Controller::State::resolveOnce(bool userAction) {
  resolution.backOff(now());
  if (!refresh() || !outputs.snapshot().complete) return deferred(kNotSettled);
  if (outputs.snapshot().virtualDevice == 0) return deferred("Corvale audio device not available");

  const Choice choice = savedTargetUID.empty() ? chooseAutomatic() : chooseSaved();
  // Without a target the chooser has already set the status or deferred, so its result is passed
  // on unchanged.
  if (!choice.target) return choice.result;
  const audio::Target& target = *choice.target;

  if (!userAction) {
    // Counted on every pass, so the settle record follows the target.
    const bool seenTwice =
        resolution.targetSettle().settled(target.device.uid, target.device.objectID, now());
    // An automatic start needs the same UID and object ID to have settled, a readable routing
    // configuration and a stable clock. Otherwise the pass is deferred.
    if (!seenTwice || !audio::hasReadableRoutingConfiguration(target.device) ||
        !audio::hasStablePublishedClock(target.device)) {
      return deferred(kNotSettled);
    }
    // Limits automatic starts, so an interface that keeps dropping out ends in a parked state
    // instead of an endless restart loop.
    if (!resolution.retries().noteAutomaticStart(now())) {
      park("Interface unstable · use Reconnect after checking the cable");
      return false;
    }
  }

  // A retry of the target the user picked passes on whether that pick is still within its time.
  // Other starts pass false there.
  if (!choice.safeStart && resolution.pick().isRetryOf(target.device.uid, savedTargetUID)) {
    return startEngine(target, false, resolution.pick().within(now()));
  }
  return startEngine(target, choice.safeStart, false);
}

// Looks for the saved device among those present. Several matches need the user's choice, one
// match is used even under a new UID, and none leads to the Bluetooth check and then to waiting.
Controller::State::Choice Controller::State::chooseSaved() {
  Choice none;
  const audio::PhysicalTargetClassification match =
      audio::classifyMatchingPhysicalTarget(devices(), savedTargetUID);
  // Guessing between equal matches could play on the wrong interface, so the Mac speakers take
  // over and the status asks for a choice.
  if (match.kind == audio::PhysicalTargetMatch::several) {
    route = Route::waiting;
    handToMac(true);
    setStatus(Status::macSpeakersActive,
              "Multiple Corvale interfaces available · choose Target Device", true);
    return none;
  }
  if (match.kind == audio::PhysicalTargetMatch::one && match.device) {
    const std::string uid = match.device->uid;
    // The saved settings move to the new UID before the lookup, so the new identity is kept even
    // if this pass is then deferred.
    if (uid != savedTargetUID) migrate(savedTargetUID, uid);
    const audio::Target* found = outputs.snapshot().find(uid);
    if (found == nullptr) {
      none.result = deferred("Target device not available");
      return none;
    }
    return Choice{*found, false, false};
  }
  // A Bluetooth device in its call profile is present but does not match as a target. It is
  // checked before the interface is reported as disconnected.
  if (stepAsideForMonoBluetooth(savedTargetUID)) return none;
  route = Route::waiting;
  // Comes before the status, whose text depends on whether the speakers really took over.
  handToMac(false);
  setStatus(Status::interfaceDisconnected,
            handOver.mac_.speakersOn()
                ? "Saved interface disconnected · Mac speakers active · reconnecting automatically"
                : "Interface disconnected · waiting for reconnect",
            false);
  return none;
}

// Tries in order the candidate that is the default output, the last engaged one, a single
// candidate, then the first of several with a safe start. The last engaged device and the first of
// several count only while the default output is ours.
Controller::State::Choice Controller::State::chooseAutomatic() {
  std::vector<const audio::Target*> candidates;
  for (const audio::Target& t : outputs.snapshot().targets) {
    // Bluetooth devices and those marked nativeUsable are left out; they are not started without
    // having been chosen.
    if (!t.bluetooth && !t.nativeUsable && audio::hasAutomaticInterfaceTransport(t.device)) {
      candidates.push_back(&t);
    }
  }
  const audio::Target* speakers = builtIn();
  // Ours means the driver or the Mac speakers. Any other default was chosen elsewhere, so the last
  // engaged device does not override it.
  const bool defaultIsOurs =
      outputs.snapshot().defaultOutput == outputs.snapshot().virtualDevice ||
      (speakers != nullptr && speakers->device.objectID == outputs.snapshot().defaultOutput);
  // The candidate that is the default output wins.
  for (const audio::Target* c : candidates) {
    if (c->device.objectID == outputs.snapshot().defaultOutput) {
      return Choice{*c, neverPlayed(*c), false};
    }
  }
  const std::string lastEngaged =
      defaultIsOurs ? stored.snapshot().corvaleTargetDeviceUID : std::string();
  const audio::Target* engaged = nullptr;
  std::size_t engagedCount = 0;
  if (!lastEngaged.empty()) {
    for (const audio::Target* c : candidates) {
      if (c->device.uid == lastEngaged) {
        engaged = c;
        ++engagedCount;
      }
    }
  }
  // Two candidates with the same UID are ambiguous, so only a single match is taken; otherwise the
  // rules below decide.
  if (engagedCount == 1) return Choice{*engaged, false, false};
  if (candidates.size() == 1) {
    return Choice{*candidates.front(), neverPlayed(*candidates.front()), false};
  }
  // The choice is a guess here, so the safe start is used even if the device has played before.
  if (defaultIsOurs && candidates.size() >= 2) return Choice{*candidates.front(), true, false};
  noCandidate(!candidates.empty());
  return Choice{};
}

void Controller::State::noCandidate(bool any) {
  route = Route::waiting;
  handToMac(true);
  const audio::Target* current = nullptr;
  for (const audio::Target& t : outputs.snapshot().targets) {
    if (t.device.objectID == outputs.snapshot().defaultOutput) {
      current = &t;
      break;
    }
  }
  const audio::Target* speakersNow = builtIn();
  // A default output that is not among the known targets is reported like the Mac speakers.
  if (current == nullptr ||
      (speakersNow != nullptr && current->device.objectID == speakersNow->device.objectID)) {
    setStatus(Status::macSpeakersActive,
              any ? "Mac speakers active · multiple interfaces available · choose Target Device"
                  : "Mac speakers active · waiting for an external audio interface",
              any);
  } else {
    setStatus(
        Status::macOSPlaysDirectly,
        "macOS plays " + audio::deviceClass(current->device) + " directly · Corvale not active",
        any);
  }
  // Looks again 5 seconds from now: a pass ending at 20000 ms is followed by one at 25000 ms.
  resolution.passAt(now() + kNoCandidateRetryMs);
}

// The result is false in every case, so callers can return it directly. Only when defer() reports
// that waiting is over does it park with the reason.
bool Controller::State::deferred(std::string_view reason) {
  const std::int64_t now = this->now();
  if (!resolution.defer(now)) return false;
  if (route == Route::none) route = Route::waiting;
  park(std::string(reason) + " · Reconnect required");
  return false;
}

// Stops automatic passes, then refreshes so that the hand-over works with current ownership. The
// speaker level is left alone, as withLevel is false.
void Controller::State::park(std::string_view text) {
  resolution.park();
  refresh();
  handToMac(false);
  setStatus(Status::reconnectNeeded, std::string(text), false);
}

// Tells whether a safe start is due. The last engaged device counts as played even without a saved
// level; any other one needs a level saved for the pair it would use.
bool Controller::State::neverPlayed(const audio::Target& target) const {
  const settings::Snapshot saved = stored.snapshot();
  if (target.device.uid == saved.corvaleTargetDeviceUID) return false;
  const settings::OutputPair pair = pairFor(target);
  return !settings::outputPairScalar(saved, target.device.uid, pair.left, pair.right).has_value();
}

// Uses the saved pair if it still fits, then the device's preferred pair, then 1-2. A saved 5-6 on
// a device now offering 2 channels falls through to the preferred pair.
settings::OutputPair Controller::State::pairFor(const audio::Target& target) const {
  const settings::Snapshot saved = stored.snapshot();
  const std::uint32_t channels = target.device.outputChannels;
  const auto it = saved.outputPairs.find(target.device.uid);
  if (it != saved.outputPairs.end() && pairFits(it->second.left, it->second.right, channels)) {
    return it->second;
  }
  if (pairFits(target.device.preferredLeft, target.device.preferredRight, channels)) {
    return {target.device.preferredLeft, target.device.preferredRight};
  }
  return {1, 2};
}

// Returns true once it has dealt with the device, false if the UID is not a one-channel Bluetooth
// device. It takes the engine off and lets macOS play directly.
bool Controller::State::stepAsideForMonoBluetooth(std::string_view uid) {
  const audio::Device* found = outputs.snapshot().findMonoBluetooth(uid);
  if (found == nullptr) return false;
  const audio::Device device = *found;  // the snapshot may be replaced below

  if (route == Route::engine) {
    record("device", "Bluetooth target in call profile (one channel): macOS plays it directly");
    // Ends the bounce without restoring the speaker level, unlike cancelBounce(); the output goes
    // to the Bluetooth device next.
    if (handOver.bounce_.away()) endBounce();
    resetSignal();
    // Advanced before the disable, so older queued writes become stale while the disable itself
    // goes out under the new generation.
    services.authority()->advanceGeneration();
    disableNow(kWriteBudget);
  }

  route = Route::waiting;
  resolution.targetSettle().forget();
  endHandOver();

  bool accept =
      outputs.snapshot().defaultOutput == device.objectID && outputs.snapshot().systemOutput == device.objectID;
  // The outputs are switched only if at least one of them is not on the device yet.
  if (!accept) {
    bool selected = false;
    services.output()->select(device, false, services.authority()->generation(), kWriteBudget,
                            selected);
    accept = selected;
  }
  if (accept) {
    // Both outputs are now on the real device, so nothing of ours is left to hand back and the
    // release debt can go.
    outputs.accept(audio::Pair{device.objectID, device.objectID});
    outputs.release().settle();
  }

  setStatus(Status::macOSPlaysDirectly,
            "Bluetooth call profile · macOS plays " + audio::deviceClass(device) +
                " directly · Corvale returns afterwards",
            false);
  // Sets the time for another pass, so the engine can return once the call profile ends.
  resolution.backOff(now());
  return true;
}

// Copies the settings of the old UID to the new one without deleting the old entries. Except for
// the ceiling, values already saved for the new UID win.
void Controller::State::migrate(const std::string& oldUID, const std::string& newUID) {
  foundation::UserDefaults* defaults = deps.defaults.get();
  const settings::Snapshot saved = stored.snapshot();

  if (const auto it = saved.outputPairs.find(oldUID); it != saved.outputPairs.end()) {
    settings::saveOutputPairIfAbsent(defaults, newUID, it->second.left, it->second.right);
  }
  if (const auto it = saved.outputPairVolumeScalars.find(oldUID);
      it != saved.outputPairVolumeScalars.end()) {
    for (const auto& [pair, level] : it->second) {
      settings::saveOutputPairScalarIfAbsent(defaults, newUID, pair.left, pair.right, level);
    }
  }
  if (const auto it = saved.outputPairNames.find(oldUID); it != saved.outputPairNames.end()) {
    for (const auto& [pair, name] : it->second) {
      settings::saveOutputPairNameIfAbsent(defaults, newUID, pair.left, pair.right, name);
    }
  }
  if (const auto it = saved.outputPairGainCeilings.find(oldUID);
      it != saved.outputPairGainCeilings.end()) {
    for (const auto& [pair, percent] : it->second) {
      // A carried ceiling only ever lowers the one already saved for the new UID.
      const std::optional<std::uint8_t> existing = settings::outputPairGainCeilingPercent(
          stored.snapshot(), newUID, pair.left, pair.right);
      // With 80 saved for the new UID, a carried 60 makes it 60; with 50 saved, it stays 50. The
      // lower limit wins, so a new identity cannot make a pair louder.
      if (!existing || *existing > percent) {
        settings::saveOutputPairGainCeiling(defaults, newUID, pair.left, pair.right, percent);
      }
    }
  }
  if (const auto it = saved.outputPairBalances.find(oldUID); it != saved.outputPairBalances.end()) {
    for (const auto& [pair, balance] : it->second) {
      settings::saveOutputPairBalanceIfAbsent(defaults, newUID, pair.left, pair.right, balance);
    }
  }

  record("device", "Saved interface returned with a new identity; settings carried over");
  // Has to stay last: chooseSaved() passes savedTargetUID itself as oldUID, by reference, so
  // assigning it earlier would make the lookups above search for the new UID.
  savedTargetUID = newUID;
}

}  // namespace ostrel::controller
