// Turning the engine off, handing the outputs back, sleep, wake and quit.
#include <chrono>
#include <string>

#include "controller/internal/Common.h"
#include "controller/internal/State.h"

namespace ostrel::controller {

namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kWakeResolveDelayMs = 250;
constexpr int kQuitPolls = 150;
constexpr std::int64_t kQuitPollMs = 10;

constexpr const char* kStopping = "Stopping … audio engine off not confirmed yet";
constexpr const char* kPausedForSleep = "Paused safely for system sleep";

}  // namespace

// Tries once to turn the engine off and keeps a debt in "off" until that is proven. It does not
// wait or loop; retryOwedDisable() and quit() make further attempts.
void Controller::State::disableNow(milliseconds budget) {
  control.forgetWritten();
  // With writes revoked or no driver device there is nothing to send, so the debt is only noted
  // and no attempt is counted.
  if (services.authority()->revoked() || outputs.snapshot().virtualDevice == 0) {
    off.owe();
    return;
  }

  const audio::JobResult result = services.engine()->publish(
      outputs.snapshot().virtualDevice, desired(false), services.authority()->generation(), budget);
  // Only statistics read back from the driver prove that the engine is off.
  const bool confirmed = result.outcome == audio::Outcome::completed && result.written &&
                         result.identityStable && result.statsReadable && result.stats.enabled == 0;
  off.attempt(now());
  if (confirmed) {
    off.settle();
    return;
  }

  // An unconfirmed attempt leaves the debt standing. miss() picks which failures reach the log, so
  // repeated ones can stay quiet.
  switch (off.miss(now())) {
    case EngineDisable::Miss::quiet:
      break;
    case EngineDisable::Miss::first:
      record("engine", "Engine disable not confirmed; retrying by UID");
      break;
    case EngineDisable::Miss::again:
      record("engine", "Engine disable still not confirmed after " + std::to_string(off.misses()) +
                           " attempts; retrying by UID");
      break;
  }
}

// Shows the given text only once the engine is known to be off. While a disable is owed, the
// stopping text takes its place.
void Controller::State::offStatus(std::string text) {
  if (off.owed()) {
    setStatus(Status::stopping, kStopping, false);
  } else {
    setStatus(Status::off, std::move(text), false);
  }
}

void Controller::State::retryOwedDisable() {
  if (!off.owed()) return;
  // An engine start since then replaced the debt.
  if (route == Route::engine) {
    off.settle();
    return;
  }
  // Holds back while a probe is waiting or an audio call is still in flight, so retries do not
  // pile up behind a hung one.
  if (outputs.probe().waiting() || services.queue()->inFlight() || !off.retryDue(now())) return;
  off.attempt(now());
  // Refreshed first, as disableNow() writes to the driver ID in the snapshot, which may have
  // changed since the last attempt.
  if (refresh()) disableNow(kWriteBudget);
  if (off.owed()) return;
  // Only the two statuses that spoke of a pending stop are corrected. Any other status has been
  // set for another reason and stays.
  if (publishing.status() == Status::stopping) {
    setStatus(Status::off, kOffText, false);
  } else if (publishing.status() == Status::sleeping) {
    setStatus(Status::sleeping, kPausedForSleep, false);
  }
}

// Gives the outputs we own back to macOS. The debt is noted first, so a failed refresh or release
// leaves it owed for a later try.
void Controller::State::releaseOwned(milliseconds budget) {
  outputs.release().owe();
  if (!refresh()) return;
  if (outputs.snapshot().defaultOwnership != audio::Ownership::ours &&
      outputs.snapshot().systemOwnership != audio::Ownership::ours) {
    outputs.release().settle();
    return;
  }

  foundation::UserDefaults* defaults = deps.defaults.get();
  if (const audio::Target* speakers = builtIn()) {
    const audio::Device device = speakers->device;
    // The speaker level is saved before the release, because listeningLevel() below hands it on as
    // the level to restore.
    if (const auto level = services.output()->readLevel(device, kReadBudget))
      keepListeningLevel(*level);
    if (settings::builtInMutedScalar(defaults)) {
      services.output()->setMute(device, true, services.authority()->generation(), kWriteBudget);
    }
  }

  bool released = false;
  services.output()->releaseOwned(listeningLevel(), services.authority()->generation(), budget,
                                released);
  if (!released) {
    // Same code, new text: the tick retries while volume control stays off.
    setStatus(publishing.status(), "Volume control off · output restore incomplete", publishing.needsTargetChoice());
    return;
  }
  outputs.release().settle();
  // Comes after the release, which needed the muted level that endPin() deletes. A failed release
  // returns earlier and so keeps the pin on record.
  endPin();
  if (refresh()) acceptCurrentDefaults();
}

// Judges the stop by running(), not by the status code. The last sighting is forgotten either way,
// so an old one does not start the stream again.
void Controller::State::stopKeepAlive(milliseconds budget) {
  const audio::OSStatus result = services.keepAlive()->stop(budget);
  handOver.keepAlive_.forgetSighting();
  if (!services.keepAlive()->running()) {
    handOver.keepAlive_.stopped();
  } else if (handOver.keepAlive_.stopFailed()) {
    record("engine", "Keep-alive did not stop (" + std::to_string(result) + ")", true);
  }
}

void Controller::willSleep() {
  state_->sequence.check("Controller::willSleep");
  State& s = *state_;
  s.record("power", "System sleep", true);
  s.sleeping = true;
  s.resolution.claim(TargetResolution::Claim::asFound);
  // Writes queued before sleep become stale.
  s.services.authority()->advanceGeneration();
  // Runs after the generation is advanced: the level restore and the disable below read the new
  // generation, so they are not stale themselves.
  s.cancelBounce();
  s.resetSignal();
  if (s.route == Route::engine) {
    s.disableNow(kWriteBudget);
    // Leaving the engine route also keeps retryOwedDisable() from dropping an unconfirmed disable
    // as replaced by a new start.
    s.route = Route::none;
  }
  s.stopKeepAlive(kReadBudget);
  // The default outputs stay on the driver device through sleep.
  if (s.enabled && s.publishing.status() != Status::macOSPlaysDirectly) {
    s.setStatus(Status::sleeping,
                s.off.owed() ? "Stopping for system sleep · audio engine off not confirmed yet"
                              : kPausedForSleep,
                false);
  }
  s.publishView();
}

// Does not start the engine itself. It drops what was known before sleep and schedules a resolve
// pass, which finds the target anew.
void Controller::didWake() {
  state_->sequence.check("Controller::didWake");
  State& s = *state_;
  s.record("power", "System wake");
  s.sleeping = false;
  s.recheckOutputs();
  // The next complete snapshot records the defaults again.
  s.outputs.forgetAccepted();
  if (s.enabled) {
    const std::int64_t now = s.now();
    // Gives the devices a moment to come back: a wake at 10000 ms allows the first pass at 10250
    // ms.
    s.resolution.resume(now, now + kWakeResolveDelayMs);
    s.resolution.targetSettle().forget();
    s.setStatus(Status::starting, "Revalidating audio route after wake …", false);
  }
  s.publishView();
}

// Only sets the flag, without the sequence check that the other calls make. quit() clears it again
// for its own writes.
void Controller::revokeWritesForQuit() {
  state_->services.authority()->setRevoked(true);
}

void Controller::quit() {
  state_->sequence.check("Controller::quit");
  State& s = *state_;
  // Our own hand-back may write again; nothing queued earlier can.
  s.services.authority()->advanceGeneration();
  s.services.authority()->setRevoked(false);
  s.record("app", "Quit", true);
  if (s.services.engine()->rearmHazard() == 0)
    s.record("engine", "No new hazard token: the random source failed");
  s.services.authority()->advanceGeneration();

  // Waits at most 150 polls of 10 ms, about 1.5 seconds, for a running audio call to end.
  for (int poll = 0; poll < kQuitPolls && s.services.queue()->inFlight(); ++poll)
    s.pause(kQuitPollMs);
  if (s.services.queue()->inFlight()) {
    // The restoring copy of the application finishes the hand-back.
    s.record("app", "Quit with a hung audio system call; engine left as is");
    return;
  }

  s.disableNow(kQuitStepBudget);
  s.route = Route::none;
  s.stopKeepAlive(kQuitShortStepBudget);
  s.cancelBounce();
  // The release comes before unpinMac(): when it succeeds it has already ended the pin and
  // unpinMac() returns at once; when it fails, unpinMac() still lowers the speakers.
  s.releaseOwned(kQuitStepBudget);
  s.unpinMac();
  // One last, shorter attempt, because no tick will retry an owed disable after quit.
  if (s.off.owed()) s.disableNow(kQuitShortStepBudget);
}

}  // namespace ostrel::controller
