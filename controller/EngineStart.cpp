// Engine start: driver check, a safe or remembered level, the engine control
// record, the default output claim, and the new route.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "audio/Inventory.h"
#include "controller/internal/Common.h"
#include "controller/internal/EngineText.h"
#include "controller/internal/State.h"
#include "settings/OutputPairs.h"

namespace ostrel::controller {

namespace {

using namespace std::chrono_literals;

// Wait after a step that wasn't confirmed in time. Such a delay doesn't count as a failed attempt.
constexpr std::int64_t kDeferRetryMs = 1000;
// Wait after a counted failure, as long as the retries allow another attempt.
constexpr std::int64_t kFailRetryMs = 2500;
constexpr std::int64_t kConfirmWindowMs = 300;
constexpr std::int64_t kConfirmPollMs = 10;

constexpr const char* kDriverUpdateNeeded =
    "Driver update needed · restart the Mac or reinstall Corvale";

// The name is read up to the array's size, because a name that fills the array may have no
// terminating zero.
bool statsName(const CREngineStats& stats, const std::string& uid) {
  const std::size_t length = strnlen(stats.targetUID, sizeof stats.targetUID);
  return std::string_view(stats.targetUID, length) == uid;
}

// Tells a call that may succeed later from a real failure: undoStart() defers the first and counts
// the second.
bool notInTime(audio::Outcome outcome) {
  return outcome == audio::Outcome::timedOut || outcome == audio::Outcome::busy;
}

std::string claimOutcomeText(audio::Outcome outcome) {
  switch (outcome) {
    case audio::Outcome::completed:
      return "outcome=completed";
    case audio::Outcome::revoked:
      return "outcome=revoked";
    default:
      return "outcome=unknown";
  }
}

}  // namespace

// Starts the engine on a target, or moves it there. The order keeps the sound from jumping up: the
// level is lowered first, then the engine record is published and the default output claimed, and
// a higher saved level is restored last. Failures before the publish leave the engine's record
// untouched; later ones go through undoStart().
bool Controller::State::startEngine(const audio::Target& target, bool safeStart,
                                    bool restoreSavedLevel) {
  if (services.authority()->revoked()) return false;
  if (!checkDriver()) return false;
  resolution.pick().clear();

  const std::string uid = target.device.uid;
  const settings::OutputPair pair = pairFor(target);
  // Taken once for the whole start. If another action advances the generation meanwhile, the
  // remaining writes carry an outdated one.
  const std::uint64_t generation = services.authority()->generation();
  const audio::ObjectID driver = outputs.snapshot().virtualDevice;

  // The pair's saved level, read once for both decisions below.
  const std::optional<float> pairLevel =
      settings::outputPairScalar(stored.snapshot(), uid, pair.left, pair.right);
  std::optional<float> saved;
  // A safe start ignores the saved level, and so does a caller that didn't ask for it, such as a
  // re-pick of the playing target.
  if (restoreSavedLevel && !safeStart && usableLevel(pairLevel)) saved = pairLevel;

  std::optional<float> cap;
  if (!saved) {
    // Speakers with a usable level of their own need no cap, since recallPairLevel() finds that
    // level itself.
    const bool speakersWithLevel = uid == audio::kBuiltInSpeakerUID && usableLevel(pairLevel);
    if (!speakersWithLevel) cap = macStartCap(target);
  }

  const audio::Volume reading = services.engine()->readVolume(driver, kReadBudget);
  // While an engine plays, this level still belongs to the old target, so it is observed before
  // activeTargetUID changes below.
  if (route == Route::engine) observeVolume(reading);
  if (reading.valid) userVolume.setLevel(reading.level);

  if (!recallPairLevel(uid, pair.left, pair.right, reading, generation, safeStart, cap)) {
    startLevelFailed(reading);
    return false;
  }

  // The speakers' own level has to be read before pinMacSpeakers() further down can change it.
  rememberSpeakerLevel();
  if (uid != audio::kBuiltInSpeakerUID) unpinMac();

  // Set before desired() is called, which gets no target and so depends on the state's own fields.
  activeTargetUID = uid;
  left = pair.left;
  right = pair.right;
  loadPairLevel(uid, left, right);

  const audio::Desired wanted = desired(true);

  const audio::JobResult published =
      services.engine()->publish(driver, wanted, generation, kWriteBudget);
  // Completing in time isn't enough: the record must have been written, and to a driver whose
  // identity stayed the same throughout.
  if (published.outcome != audio::Outcome::completed || !published.written ||
      !published.identityStable) {
    undoStart("Starting the audio engine", published.outcome, jobText(published), published,
              published.identityStable && published.statsReadable);
    return false;
  }

  bool claimed = false;
  audio::Pair claimedPair;
  const audio::Outcome claim = claimForStart(target, generation, claimed, claimedPair);
  // The flag decides whether the claim worked. The outcome only chooses between a deferred and a
  // failed start.
  if (!claimed) {
    undoStart("Selecting Corvale as macOS output", claim, claimOutcomeText(claim), published,
              published.statsReadable);
    return false;
  }

  // Comes after the claim, so a start that is undone never raises the level.
  if (saved) this->restoreSavedLevel(uid, *saved, reading, generation, published);
  if (uid == audio::kBuiltInSpeakerUID) pinMacSpeakers(target);

  markEngaged(wanted, claimedPair);
  if (reading.valid) userVolume.takeBaseline(reading);
  observeVolume(services.engine()->readVolume(driver, kReadBudget));

  // Must precede takeStats(), which notes the signal again from the new statistics.
  resetSignal();
  if (published.statsReadable) takeStats(published);

  record("start", "Engine started for " + target.device.name);
  setStatus(Status::starting, kStartingText, false);
  return true;
}

// With a valid reading it was the write that failed, which counts as an attempt. Without one the
// driver may just not be ready, so the start is deferred. A playing engine keeps its route in both
// cases.
void Controller::State::startLevelFailed(const audio::Volume& reading) {
  if (route == Route::engine) {
    // A re-pick while another target plays: that target keeps playing.
    if (!services.authority()->revoked()) {
      record("start", "Setting a safe level not confirmed in time; target unchanged");
    }
  } else if (reading.valid) {
    failStart("Setting a safe level failed", "");
  } else {
    deferStart("Reading the Corvale level");
  }
}

// Takes back a start that got as far as publishing. The engine is disabled whether the step was
// late or failed, because the record may have been written even when no confirmation came.
void Controller::State::undoStart(std::string_view step, audio::Outcome outcome,
                                  std::string_view detail, const audio::JobResult& published,
                                  bool statsUsable) {
  if (statsUsable) takeStats(published);
  disableNow(kWriteBudget);
  if (notInTime(outcome)) {
    deferStart(step);
  } else {
    failStart(std::string(step) + " failed", detail);
  }
}

void Controller::State::rememberSpeakerLevel() {
  const audio::Target* speakers = builtIn();
  if (speakers == nullptr) return;
  // NaN stands for a level that couldn't be read.
  keepListeningLevel(services.output()->readLevel(speakers->device, kReadBudget).valueOr(NAN));
}

void Controller::State::markEngaged(const audio::Desired& wanted,
                                    const audio::Pair& claimedPair) {
  const audio::ObjectID driver = outputs.snapshot().virtualDevice;
  route = Route::engine;
  control.wrote(controlFor(wanted));
  // Accepting the pair lets onDefaults() know it as the controller's own change and not the
  // user's. A pair of two zeros means the claim reported none, so the driver is assumed for both:
  // with driver 77, 0/0 becomes 77/77, while 77/42 stays.
  outputs.accept(claimedPair.defaultOutput == 0 && claimedPair.systemOutput == 0
                     ? audio::Pair{driver, driver}
                     : claimedPair);

  endHandOver();
  // The engine is wanted again, so an off owed from earlier must not be carried out.
  off.settle();
  routeHealth.engineStarted(now());
}

// Without an expected ID the check is skipped, and an empty one always ends in the update status.
// A confirmed contract returns early and saves the call to the driver.
bool Controller::State::checkDriver() {
  if (!deps.expectedContractID) return true;
  if (deps.expectedContractID->empty()) {
    resolution.retries().park();
    route = Route::none;
    setStatus(Status::driverUpdateNeeded, kDriverUpdateNeeded, false);
    return false;
  }
  if (resolution.contractConfirmed()) return true;
  switch (services.engine()->checkDriver(outputs.snapshot().virtualDevice, kDriverCheckBudget)) {
    case audio::DriverCheck::compatible:
      resolution.contractCompatible();
      return true;
    case audio::DriverCheck::incompatible:
      resolution.retries().park();
      route = Route::none;
      setStatus(Status::driverUpdateNeeded, kDriverUpdateNeeded, false);
      return false;
    case audio::DriverCheck::notReady:
    default:
      // A driver that isn't ready is waited for without counting attempts until driverNotReady()
      // returns false; from then on each try counts as a failure.
      if (resolution.driverNotReady()) {
        deferStart("Checking the audio driver");
      } else {
        failStart("Audio driver not ready", "");
      }
      return false;
  }
}

// The highest level at which the speakers may start, so that moving them to the engine isn't
// louder than they were. There is no cap for other devices, or when the speakers already play
// through the engine.
std::optional<float> Controller::State::macStartCap(const audio::Target& target) {
  if (target.device.uid != audio::kBuiltInSpeakerUID) return std::nullopt;
  if (route == Route::engine && activeTargetUID == audio::kBuiltInSpeakerUID) return std::nullopt;

  const float level = services.output()->readLevel(target.device, kReadBudget).valueOr(NAN);
  const bool levelRead = std::isfinite(level);
  // Checked before the level, so muted speakers start at zero even when their level can't be read.
  if (services.output()->readMute(target.device, kReadBudget).valueOr(false)) return 0.0f;
  if (!levelRead) return kSafeLevel;

  foundation::UserDefaults* defaults = deps.defaults.get();
  // Under the pin a reading of 1.0 says nothing about the user's wish: with 0.4 remembered, the
  // cap is 0.4. A reading clearly below 1.0 means the level was moved since, so it is used as it
  // is.
  if (settings::builtInUnityPinActive(defaults) && level + kLevelTolerance >= 1.0f) {
    // Pinned at unity by us: the user's own level is the remembered one.
    const std::optional<float> listening = settings::builtInNativeListeningScalar(defaults);
    return usableListeningLevel(listening) ? *listening : kSafeLevel;
  }
  return std::clamp(level, 0.0f, 1.0f);
}

// Brings the driver to a level fit for the new target before anything plays there. False stops the
// start; true can also mean that nothing had to be written.
bool Controller::State::recallPairLevel(const std::string& uid, std::uint32_t left,
                                        std::uint32_t right, const audio::Volume& reading,
                                        std::uint64_t generation, bool safeStart,
                                        std::optional<float> cap) {
  const audio::ObjectID driver = outputs.snapshot().virtualDevice;
  if (safeStart) {
    if (!reading.valid) return false;
    float level = cap ? *cap : kSafeLevel;
    // A cap can only lower the safe level: a cap of 0 from muted speakers stays 0.
    if (level >= kSafeLevel) level = kSafeLevel;
    // Unlike the normal path below, a safe start may also raise the level, up to the safe one.
    if (std::fabs(level - reading.level) > kLevelTolerance) {
      if (services.engine()->setVolume(driver, level, reading.generation, generation, kWriteBudget) !=
          audio::VolumeWrite::applied) {
        return false;
      }
      userVolume.setLevel(level);
    }
    publishing.startLevelWasApplied();
    return true;
  }

  const settings::Snapshot saved = stored.snapshot();
  std::optional<float> level = settings::outputPairScalar(saved, uid, left, right);
  if (!usableLevel(level)) {
    // The last engaged target keeps the level the driver has.
    level = uid == saved.corvaleTargetDeviceUID ? std::nullopt : std::optional<float>(kSafeLevel);
  }
  // The cap limits a known level, or becomes the level when the driver's own would have been kept.
  if (cap) level = level ? std::min(*level, *cap) : *cap;
  if (!level) return true;
  // Checked only now, because a start that keeps the driver's level needs no reading.
  if (!reading.valid) return false;
  // Lowers but never raises. With 0.3 saved and the driver at 0.8, 0.3 is written; with 0.8 saved
  // and the driver at 0.3, nothing is, and restoreSavedLevel() may raise it after the claim.
  if (*level + kLevelTolerance < reading.level) {
    if (services.engine()->setVolume(driver, *level, reading.generation, generation, kWriteBudget) !=
        audio::VolumeWrite::applied) {
      return false;
    }
    userVolume.setLevel(*level);
  }
  return true;
}

// Claims the default output for the driver and decides whether the system output goes along. A
// decision for both is kept in the resolution for later attempts, while asFound is worked out anew
// each time.
audio::Outcome Controller::State::claimForStart(const audio::Target& target,
                                                  std::uint64_t generation, bool& claimed,
                                                  audio::Pair& pair) {
  bool both = false;
  if (resolution.claim() == TargetResolution::Claim::both) {
    both = true;
  } else if (target.device.uid == audio::kBuiltInSpeakerUID ||
             outputs.snapshot().systemOutput == outputs.snapshot().virtualDevice) {
    both = true;
  } else {
    const audio::Target* speakers = builtIn();
    const audio::ObjectID speakersID = speakers != nullptr ? speakers->device.objectID : 0;
    // A system output that the hand-over moved to the speakers is taken back together with the
    // default.
    if (speakers != nullptr && outputs.snapshot().systemOutput == speakersID && handOver.mac_.movedSystem()) {
      both = true;
    } else if (speakers != nullptr && outputs.snapshot().defaultOutput == speakersID && handOver.mac_.movedDefault()) {
      // Here only the default was moved to the speakers, so the system output is left where the
      // user has it.
      both = false;
    } else {
      // Otherwise the system output follows if it was on the same device: 42/42 claims both, 42/57
      // only the default.
      both = outputs.snapshot().systemOutput == outputs.snapshot().defaultOutput;
    }
  }
  resolution.claim(both ? TargetResolution::Claim::both : TargetResolution::Claim::asFound);
  audio::ClaimOptions options;
  options.alsoSystem = both;
  options.pair = &pair;
  return services.output()->claim(outputs.snapshot().virtualDevice, generation, kWriteBudget, claimed,
                                options);
}

// Brings back the picked pair's saved level once the driver holds the default output. Giving up
// here doesn't fail the start; the lower level simply stays.
void Controller::State::restoreSavedLevel(const std::string& uid, float saved,
                                          const audio::Volume& before, std::uint64_t generation,
                                          const audio::JobResult& published) {
  if (services.authority()->revoked() || !before.valid) return;
  const audio::ObjectID driver = outputs.snapshot().virtualDevice;
  const audio::Volume current = services.engine()->readVolume(driver, kReadBudget);
  // Somebody changed the level meanwhile: theirs wins.
  if (!current.valid || current.generation != before.generation) return;
  if (std::fabs(current.level - saved) <= 1e-6f) return;
  // Raising needs proof that the driver has moved to the new target, or the old one could suddenly
  // play louder. Lowering needs none.
  if (saved > current.level && !targetConfirmed(uid, published)) {
    if (!services.authority()->revoked()) {
      record("start",
             "Saved level not restored: the driver did not confirm the new target in time");
    }
    return;
  }
  // Uses the generation of the first reading, which ties the write to the level this start was
  // based on.
  if (services.engine()->setVolume(driver, saved, before.generation, generation, kWriteBudget) ==
      audio::VolumeWrite::applied) {
    userVolume.setLevel(saved);
  }
}

// Waits until the driver's statistics name the new target. The publish result may already do so,
// which saves the polling.
bool Controller::State::targetConfirmed(const std::string& uid,
                                        const audio::JobResult& published) {
  if (published.statsReadable && statsName(published.stats, uid)) return true;
  const std::int64_t firstPoll = now();
  for (;;) {
    const audio::JobResult read =
        services.engine()->readStats(outputs.snapshot().virtualDevice, kReadBudget);
    if (read.outcome == audio::Outcome::completed && read.statsReadable &&
        statsName(read.stats, uid)) {
      return true;
    }
    // Tested after the read, so at least one read is made. With instant reads the polls fall at 0,
    // 10, 20 and so on, and the one at 300 ms is the last. The wait blocks the caller.
    if (services.authority()->revoked() || now() - firstPoll >= kConfirmWindowMs) return false;
    pause(kConfirmPollMs);
  }
}

// Schedules another pass without touching the failure count, so a slow driver doesn't use up the
// attempts.
void Controller::State::deferStart(std::string_view step) {
  // Once writes are revoked, no retry is scheduled and the status stays as it was.
  if (services.authority()->revoked()) return;
  route = Route::waiting;
  record("start", std::string(step) + " not confirmed in time; retrying");
  resolution.passAt(now() + kDeferRetryMs);
  setStatus(Status::starting, std::string(step) + " · retrying", false);
}

void Controller::State::failStart(std::string_view step, std::string_view detail) {
  if (services.authority()->revoked()) return;
  route = Route::waiting;
  // Counted before the text is built, so the attempt number in the record includes this failure.
  const bool again = resolution.retries().failed();
  std::string text =
      std::string(step) + " (attempt " + std::to_string(resolution.retries().attempts()) + ")";
  // The detail goes to the record only; the status shows just the step.
  if (!detail.empty()) text += "; " + std::string(detail);
  record("start", text);
  if (again) {
    resolution.passAt(now() + kFailRetryMs);
    setStatus(Status::starting, std::string(step) + " · retrying", false);
  } else {
    // No further pass is scheduled here, so the route rests until the user asks for Reconnect.
    park(std::string(step) + " · Reconnect required");
  }
}

void Controller::State::takeStats(const audio::JobResult& result) {
  // The active target's UID goes along, so callers must have set it to the target these statistics
  // are meant for.
  routeHealth.took(result.stats, now(), activeTargetUID);
  noteSignal();
}

}  // namespace ostrel::controller
