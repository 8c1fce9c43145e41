// The Mac speakers: hand-over, unity pin, the output bounce after an update,
// and the keep-alive stream on the driver device.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "audio/Inventory.h"
#include "controller/internal/Common.h"
#include "controller/internal/State.h"
#include "platform/system/Process.h"

namespace ostrel::controller {

namespace {

using std::chrono::milliseconds;

}  // namespace

// Starts from the saved listening level, or kSafeLevel when none is usable, and lets a saved muted
// level only lower it. With 0.6 saved, a muted level of 0.4 gives 0.4, while one of 0.8 leaves
// 0.6.
float Controller::State::listeningLevel() const {
  foundation::UserDefaults* defaults = deps.defaults.get();
  const std::optional<float> saved = settings::builtInNativeListeningScalar(defaults);
  float level = usableListeningLevel(saved) ? *saved : kSafeLevel;
  const std::optional<float> muted = settings::builtInMutedScalar(defaults);
  if (muted && *muted < level) level = *muted;
  return level;
}

// Remembers a speaker level as the user's own, for listeningLevel() to return later. Levels up to
// kSafeLevel are not stored, so an older, higher value survives them.
void Controller::State::keepListeningLevel(float level) {
  foundation::UserDefaults* defaults = deps.defaults.get();
  // Written as a negated comparison so that NaN is turned away too; "level <= kSafeLevel" would
  // let it through.
  if (!(level > kSafeLevel)) return;
  // Under the pin a full level is ours, not the user's.
  if (settings::builtInUnityPinActive(defaults) && atUnity(level)) return;
  settings::saveBuiltInNativeListeningScalar(defaults, level);
}

// Clears the guard, the pin flag and the saved muted level together. Callers that still need the
// muted level, directly or through listeningLevel(), have to read it before this call.
void Controller::State::endPin() {
  foundation::UserDefaults* defaults = deps.defaults.get();
  services.output()->disarmUnityGuard();
  settings::saveBuiltInUnityPinActive(defaults, false);
  settings::saveBuiltInMutedScalar(defaults, std::nullopt);
}

void Controller::State::endBounce() {
  handOver.bounce_.end();
}

// Does nothing unless the output is away. The restore reads the level and the pinned flag from the
// bounce after its end, so ending it must not wipe them.
void Controller::State::cancelBounce() {
  if (!handOver.bounce_.away()) return;
  endBounce();
  restoreBounceLevel();
}

// Ends the bounce as done and notes the builds it was done for, if any are known. The speaker
// level is not touched here; bounceBack() has dealt with it by then.
void Controller::State::finishBounce() {
  if (!deps.versions.empty()) settings::saveUpdateBounceBuilds(deps.defaults.get(), deps.versions);
  endBounce();
}

void Controller::State::endHandOver() {
  handOver.mac_.end();
  resolution.claim(TargetResolution::Claim::asFound);
}

// Moves whichever macOS outputs are ours to the Mac speakers. With withLevel the speakers also get
// the user's listening level; without it their level is left alone. It returns early if the
// speakers already took over, if neither output is ours or if there are no built-in speakers.
void Controller::State::handToMac(bool withLevel) {
  if (handOver.mac_.speakersOn()) return;
  const bool ownsDefault = outputs.snapshot().defaultOwnership == audio::Ownership::ours;
  const bool ownsSystem = outputs.snapshot().systemOwnership == audio::Ownership::ours;
  if (!ownsDefault && !ownsSystem) return;
  const audio::Target* speakers = builtIn();
  if (speakers == nullptr) return;
  const audio::Device device = speakers->device;
  foundation::UserDefaults* defaults = deps.defaults.get();

  // Read before the move, as the level is set further down. When a level is still owed from an
  // earlier pass, the default output has already moved, and the reading is skipped.
  if (ownsDefault && withLevel && !handOver.mac_.levelOwed()) {
    if (const auto level = services.output()->readLevel(device, kReadBudget))
      keepListeningLevel(*level);
  }
  // Speakers that were muted before the pin are muted again before the output arrives; otherwise
  // sound could come out of them at the pinned full level.
  if (ownsDefault && settings::builtInMutedScalar(defaults)) {
    services.output()->setMute(device, true, services.authority()->generation(), kWriteBudget);
  }

  audio::Output::OwnedHandoff handoff;
  services.output()->handOwnedTo(device, true, services.authority()->generation(), kWriteBudget,
                               handoff);
  // Noted before the verified check, so a move that could not be verified still leaves the level
  // owed, and a later call can set it.
  if (handoff.defaultMoved && withLevel) handOver.mac_.oweLevel();
  if (!handoff.verified) return;

  outputs.accept(handoff.pair);
  if (handoff.defaultMoved && handoff.pair.defaultOutput == device.objectID) {
    handOver.mac_.movedDefaultOutput();
  }
  // The system output counts as moved only if it was ours before the hand-over and the pair read
  // back shows it on the speakers.
  if (ownsSystem && handoff.pair.systemOutput == device.objectID) handOver.mac_.movedSystemOutput();

  // If only the system output moved and no level is owed, the takeover, the level and the end of
  // the pin are all skipped.
  if (!handoff.defaultMoved && !handOver.mac_.levelOwed()) return;
  const bool giveLevel = withLevel && handOver.mac_.levelOwed();
  handOver.mac_.takeOver();
  // This has to come before endPin(), which deletes the muted level that listeningLevel() takes
  // into account.
  if (giveLevel) {
    services.output()->setLevel(device, listeningLevel(), true, services.authority()->generation(),
                              kWriteBudget);
  }
  // The speakers are the user's again.
  if (handoff.defaultMoved) endPin();
}

// Sets the speakers to full level while the engine plays through them, keeping enough on record to
// undo it. If the level write fails, it returns before the flag, the muted level or the guard is
// touched.
void Controller::State::pinMacSpeakers(const audio::Target& target) {
  const audio::Device device = target.device;
  foundation::UserDefaults* defaults = deps.defaults.get();

  // An unreadable mute state counts as not muted, so nothing is stored and no unmute follows.
  const bool wasMuted = services.output()->readMute(device, kReadBudget).valueOr(false);
  float level = 0.0f;
  if (wasMuted) {
    // The level has to be read before the write below, after which the device would report the
    // pin's 1.0. A failed or non-finite reading becomes 0.
    level = services.output()->readLevel(device, kReadBudget).valueOr(0.0f);
    if (!std::isfinite(level)) level = 0.0f;
  }

  if (!services.output()->setLevel(device, 1.0f, false, services.authority()->generation(),
                                 kWriteBudget))
    return;
  // Taken before the flag is set, because the muted case below must know whether a pin was already
  // active when the level was read.
  const bool wasActive = settings::builtInUnityPinActive(defaults);
  settings::saveBuiltInUnityPinActive(defaults, true);

  // A muted speaker comes back muted later, at the level it had before the pin.
  bool unmute = false;
  if (wasMuted) {
    // A muted level from an earlier pin stays as it is; replacing it now could store the pin's
    // full level.
    if (settings::builtInMutedScalar(defaults)) {
      unmute = true;
    } else {
      float keep = std::clamp(level, 0.0f, 1.0f);
      // A full level under an earlier pin is the pin's own, not the one the user muted at. Reading
      // 1.0 with 0.3 saved keeps 0.3, whereas reading 0.4 keeps 0.4.
      if (atUnity(level) && wasActive) {
        const std::optional<float> saved = settings::builtInNativeListeningScalar(defaults);
        keep = usableListeningLevel(saved) ? *saved : kSafeLevel;
      }
      // The speakers are unmuted only once the muted level is on record. If that save fails they
      // stay muted, since nothing would tell a later unpin to mute them again.
      unmute = settings::saveBuiltInMutedScalar(defaults, keep);
    }
  }

  // Armed before the unmute, and after the muted level is saved, so that listeningLevel() already
  // includes it.
  services.output()->armUnityGuard(device, listeningLevel(),
                                 settings::builtInMutedScalar(defaults).has_value());
  if (unmute)
    services.output()->setMute(device, false, services.authority()->generation(), kWriteBudget);
}

// Takes the speakers off full level. If the speakers are missing, the level is unreadable or a
// write fails, it returns with the pin still on record, so a later call can try again.
void Controller::State::unpinMac() {
  foundation::UserDefaults* defaults = deps.defaults.get();
  if (!settings::builtInUnityPinActive(defaults)) return;
  const audio::Target* speakers = builtIn();
  if (speakers == nullptr) return;
  const audio::Device device = speakers->device;
  // NAN stands in for a failed reading, so the one isfinite test below covers both a failure and a
  // bad value.
  const float level = services.output()->readLevel(device, kReadBudget).valueOr(NAN);
  if (!std::isfinite(level)) return;

  bool muteDone = true;
  // Muting comes before the level change, and its result is kept: the pin ends only when both
  // writes have worked.
  if (settings::builtInMutedScalar(defaults)) {
    muteDone =
        services.output()->setMute(device, true, services.authority()->generation(), kWriteBudget);
  }
  const float listening = listeningLevel();
  // Only ever lowers. With a listening level of 0.35, a reading of 1.0 is brought down to 0.35,
  // while a reading of 0.2 was chosen lower and stays.
  if (level > listening + kLevelTolerance) {
    const bool levelDone = services.output()->setLevel(
        device, listening, false, services.authority()->generation(), kWriteBudget);
    if (!levelDone || !muteDone) return;
  } else if (!muteDone) {
    return;
  }
  endPin();
}

// Runs the bounce over several ticks: one moves the output to the speakers, later ones only try to
// bring it back. While the output is away, nothing else here is considered.
void Controller::State::bounceTick() {
  if (handOver.bounce_.away()) {
    bounceBack();
    return;
  }
  const audio::ObjectID driver = outputs.snapshot().virtualDevice;
  // The bounce starts only while no signal is present, the engine route is audible and the last
  // accepted default output is the driver. Otherwise it stays owed for a later tick.
  if (!handOver.bounce_.owed() || route != Route::engine || !signal.noSignal() ||
      !routeHealth.verdict().audible || driver == 0 || !outputs.acceptedRecorded() ||
      outputs.accepted().defaultOutput != driver) {
    return;
  }
  const audio::Target* speakers = builtIn();
  if (speakers == nullptr) return;
  const audio::Device device = speakers->device;
  const bool systemWasDriver = outputs.accepted().systemOutput == driver;

  // Read before the move, because restoreBounceLevel() needs this level to put back. Without it
  // the bounce is dropped rather than started.
  const foundation::Result<float> read = services.output()->readLevel(device, kReadBudget);
  if (!read) {
    handOver.bounce_.end();
    record("update", "Output bounce skipped: the Mac speaker level is unreadable", true);
    return;
  }

  const bool pinned = settings::builtInUnityPinActive(deps.defaults.get());
  audio::Output::OwnedHandoff handoff;
  // A timed-out hand-over counts as moved even when the handoff reports nothing. Going on as away
  // makes later ticks claim the output back; ending here could leave it on the speakers.
  const audio::Outcome outcome = services.output()->handOwnedTo(
      device, true, services.authority()->generation(), kWriteBudget, handoff);

  // A refused or stale hand-over never ran, so nothing moved; only one that
  // ran (or may still be running) can have moved the output.
  const bool moved = outcome == audio::Outcome::timedOut ||
                     (outcome == audio::Outcome::completed && handoff.defaultMoved);
  if (!moved) {
    handOver.bounce_.end();
    record("update", "Output bounce skipped: the macOS output did not move", true);
    return;
  }

  // Builds the pair expected while away, which bounceBack() compares with the real one. The system
  // output is taken from the read-back if that confirms the default; otherwise it is assumed to
  // have moved if it was on the driver.
  audio::Pair away = outputs.accepted();
  away.defaultOutput = device.objectID;
  if (handoff.defaultMoved && handoff.pair.defaultOutput == device.objectID) {
    away.systemOutput = handoff.pair.systemOutput;
  } else if (systemWasDriver) {
    away.systemOutput = device.objectID;
  }
  outputs.moved(away);
  // Keeps what the return needs: the start time, the speaker level, whether the pin was active and
  // whether the system output was on the driver.
  handOver.bounce_.leave(now(), *read, pinned, systemWasDriver);
  record("update",
         "macOS output moved to the Mac speakers and back once so apps restart their streams",
         true);
}

// Waits for backAt(), then needs a fresh snapshot. Failed refreshes are retried on later ticks
// until kRefreshGiveUpMs has passed since backAt(), when the bounce fails.
void Controller::State::bounceBack() {
  const std::int64_t at = now();
  if (at < handOver.bounce_.backAt()) return;
  if (!refresh()) {
    if (at - handOver.bounce_.backAt() >= OutputBounce::kRefreshGiveUpMs) failBounce();
    return;
  }

  const audio::ObjectID driver = outputs.snapshot().virtualDevice;
  // An output still counts as ours where the bounce put it or already back on the driver. With
  // speakers 41 and driver 77, a default of 41 or 77 goes on, and 52 means another choice was
  // made.
  const bool defaultOurs = outputs.snapshot().defaultOutput == outputs.accepted().defaultOutput ||
                           outputs.snapshot().defaultOutput == driver;
  const bool systemOurs = outputs.snapshot().systemOutput == outputs.accepted().systemOutput ||
                          outputs.snapshot().systemOutput == driver;
  if (!defaultOurs || !systemOurs) {
    // Someone else chose an output meanwhile: leave it to them.
    endBounce();
    restoreBounceLevel();
    listening.raise(audio::Change::defaults);
    return;
  }

  bool claimed = false;
  audio::Pair pair;
  audio::ClaimOptions options;
  // The system output is claimed along with the default only if it was on the driver before the
  // bounce.
  options.alsoSystem = handOver.bounce_.systemWasDriver();
  options.pair = &pair;
  services.output()->claim(driver, services.authority()->generation(), kWriteBudget, claimed, options);
  if (!claimed) {
    // A failed claim leaves the bounce away, so the next tick tries again until claimFailed()
    // reports that it is time to give up.
    if (handOver.bounce_.claimFailed()) failBounce();
    return;
  }

  const bool readBack = pair.defaultOutput != 0 || pair.systemOutput != 0;
  // Two zero IDs mean that no pair was read back; the claim succeeded, so both outputs are then
  // taken to be on the driver.
  outputs.accept(readBack ? pair : audio::Pair{driver, driver});
  const audio::Target* active = activeTargetUID == audio::kBuiltInSpeakerUID
                                     ? outputs.snapshot().find(activeTargetUID)
                                     : nullptr;
  // When the speakers are themselves the playing target they go back under the pin at full level.
  // Any other target gets the level from before the bounce.
  if (active != nullptr) {
    pinMacSpeakers(*active);
  } else {
    restoreBounceLevel();
  }
  finishBounce();
}

// Gives up on the return: the engine goes off, the speaker level is restored while the bounce
// still counts as away, and park() then asks for a reconnect.
void Controller::State::failBounce() {
  record("update", "Corvale did not get the macOS output back after the output bounce", true);
  disableNow(kWriteBudget);
  route = Route::waiting;
  cancelBounce();
  park("Selecting Corvale as macOS output failed · Reconnect required");
}

void Controller::State::restoreBounceLevel() {
  foundation::UserDefaults* defaults = deps.defaults.get();
  const audio::Target* speakers = builtIn();
  float level = handOver.bounce_.level();
  // Under the pin the level read was the pin's, so the lower value counts: 1.0 read with a
  // listening level of 0.3 gives 0.3. This and the mute must precede endPin(), which clears the
  // muted level.
  if (handOver.bounce_.pinned()) {
    level = std::min(handOver.bounce_.level(), listeningLevel());
    if (speakers != nullptr && settings::builtInMutedScalar(defaults)) {
      services.output()->setMute(speakers->device, true, services.authority()->generation(),
                               kWriteBudget);
    }
    endPin();
  }
  if (speakers != nullptr) {
    services.output()->setLevel(speakers->device, level, true, services.authority()->generation(),
                              kWriteBudget);
  }
}

// Decides whether the keep-alive stream is wanted, then stops or starts it to match. It is wanted
// for as long as the watch says after another process was last seen playing on the driver.
void Controller::State::keepAliveTick(std::int64_t tickAt) {
  const std::int64_t at = now();
  const audio::ObjectID driver = outputs.snapshot().virtualDevice;
  bool wanted = false;
  // The health check's visit may have looked already, with nothing run since.
  const std::optional<std::optional<bool>> carried =
      handOver.keepAlive_.takeCarried(driver, at, services.queue()->visits());
  if (sleeping || outputs.probe().waiting() || route != Route::engine ||
      !KeepAliveWatch::engineCarries(routeHealth.verdict().functional,
                                     routeHealth.stats().state)) {
    handOver.keepAlive_.forget();
  } else {
    // Due as the health check judged it, which asked at the tick's time: a
    // look it did not carry is not run apart in the same tick.
    if (handOver.keepAlive_.lookDue(tickAt)) {
      // The outer optional says whether a look was carried over, the inner one whether it had an
      // answer. A carried look without an answer is not repeated, and it counts as nothing seen.
      const std::optional<bool> foreign =
          carried ? *carried
                  : audio::foreignOutputOn(deps.port, *services.queue(), driver,
                                           system::processId(), kReadBudget);
      if (foreign.value_or(false)) handOver.keepAlive_.seen(at);
    }
    wanted = handOver.keepAlive_.wanted(at);
  }

  // A stream on an old driver ID is stopped too. The code then goes on, so the same tick can start
  // one on the new ID if a start is due.
  if (services.keepAlive()->running() && (!wanted || services.keepAlive()->device() != driver)) {
    stopKeepAlive(kReadBudget);
  }
  if (!wanted || services.keepAlive()->running() || !handOver.keepAlive_.startDue(at)) return;
  const audio::OSStatus result = services.keepAlive()->start(driver, kReadBudget);
  // Success is judged by running(), not by the returned status, which is used only in the log
  // line.
  if (services.keepAlive()->running()) {
    handOver.keepAlive_.started();
    return;
  }
  if (handOver.keepAlive_.startFailed(at)) {
    record("engine", "Keep-alive did not start (" + std::to_string(result) + ")", true);
  }
}

}  // namespace ostrel::controller
