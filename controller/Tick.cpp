// Launch, the output snapshot, coalesced log lines and the 250 ms tick.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "audio/Inventory.h"
#include "controller/internal/Common.h"
#include "controller/internal/State.h"

namespace ostrel::controller {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSnapshotBudget{2000};
constexpr std::int64_t kPublishMs = 1000;

// A time stamp of 0 means "not set", so a clock that reads 0 stores 1.
std::int64_t stamp(std::int64_t now) {
  return now != 0 ? now : 1;
}

}  // namespace

void Controller::launch() {
  state_->sequence.check("Controller::launch");
  State& s = *state_;
  foundation::UserDefaults* defaults = s.deps.defaults.get();
  s.loadStored();
  // The bounce is owed once per new pair of builds.
  if (!s.deps.versions.empty() && settings::updateBounceBuilds(defaults) != s.deps.versions)
    s.handOver.bounce_.owe();

  s.refresh();
  s.record("app", std::string("Launch, Corvale ") + (s.enabled ? "on" : "off"));

  if (!s.enabled) {
    s.disableNow(kWriteBudget);
    s.offStatus(kOffText);
    s.releaseOwned(kLaunchReleaseBudget);
  } else {
    s.setStatus(Status::starting, kStartingText, false);
    // One pass, without the deferral bookkeeping of the tick's resolve.
    s.resolveOnce(false);
  }

  // The pin survives a restart only when the engine is meant to play on the speakers.
  if (!(s.enabled && s.savedTargetUID == audio::kBuiltInSpeakerUID)) s.unpinMac();

  s.publishView();
}

void Controller::State::loadStored() {
  const settings::Snapshot loaded = stored.snapshot();
  enabled = loaded.volumeEnabled;
  savedTargetUID = loaded.targetDeviceUID;
  control.setMono(loaded.monoEnabled);
  control.setBassMode(loaded.bassMode);

  if (foundation::UserDefaults* defaults = deps.defaults.get()) {
    cue.restoreCache(
        defaults->stringFor(controller::kConnectionCueDeviceUIDKey).value_or(std::string()),
        defaults->stringFor(controller::kConnectionCueDeviceNameKey).value_or(std::string()));
  }
  resolution.openWindow(now());
}

void Controller::tick() {
  state_->sequence.check("Controller::tick");
  State& s = *state_;
  // Quit has begun: nothing, not even publishing.
  if (s.services.authority()->revoked()) return;

  const std::int64_t now = s.now();

  if (s.watchStall(now)) return;

  s.log.flushDue();

  if (s.listening.take(audio::Change::restarted)) s.onRestart();

  s.retryListeners(now);
  s.reportGuardShot();

  if (s.sleeping) s.retryOwedDisable();

  if (s.outputs.probe().waiting()) {
    s.restartProbe();
  } else if (!s.sleeping) {
    if (s.listening.take(audio::Change::deviceList)) s.onDevices();
    if (s.listening.take(audio::Change::defaults)) s.onDefaults();
    s.retryOwedDisable();
    if (!s.enabled && !s.services.queue()->inFlight() && s.outputs.release().retryDue(now)) {
      s.outputs.release().retry(now);
      s.releaseOwned(kWriteBudget);
    }
    if (s.route == Route::engine) {
      // The engaged route: health, bounce, and the user's volume once a second.
      std::optional<audio::Volume> volume = s.health(s.userVolume.readDue(now), now);
      const OutputBounce::Phase bounce = s.handOver.bounce_.phase();
      if (s.route == Route::engine) s.bounceTick();
      // A bounce that acted ran its jobs after that reading: it says nothing now.
      if (s.handOver.bounce_.phase() != bounce) volume.reset();
      if (s.userVolume.readDue(now)) {
        s.userVolume.markRead(now);
        s.observeVolume(volume ? *volume
                               : s.services.engine()->readVolume(s.outputs.snapshot().virtualDevice,
                                                               kReadBudget));
      }
    } else {
      s.cancelBounce();
      if (s.enabled && s.resolution.passDue(now))
        s.resolve(false);
    }
  }

  s.keepAliveTick(now);
  s.cueTick();

  if (s.deps.host != nullptr &&
      s.publishing.owed(now, kPublishMs)) {
    s.publishing.published(now);
    s.deps.host->changed(s.viewForHost());
  }
}

bool Controller::State::watchStall(std::int64_t now) {
  // A call that does not return holds the job queue; only watch it.
  if (services.queue()->inFlight()) {
    if (publishing.stall().inFlight(now)) {
      record("hal", "Audio system call did not return within 10 s", true);
      setStatus(Status::restartCorvale, "Audio system did not respond · restart Corvale", false);
    }
    if (deps.host != nullptr && publishing.changed()) {
      publishing.published(now);
      deps.host->changed(viewForHost());
    }
    return true;
  }

  if (const std::optional<std::int64_t> held = publishing.stall().returned(now)) {
    resolution.forgetDeferrals();
    record("hal", "Late audio system call returned after " +
                      std::to_string(*held / 1000) +
                      " s; controls available again");
    if (publishing.status() == Status::restartCorvale) {
      if (!enabled) {
        offStatus(kOffText);
      } else if (resolution.retries().parked()) {
        setStatus(Status::reconnectNeeded, "Audio route paused safely · Reconnect required", false);
      } else {
        setStatus(Status::starting, kStartingText, false);
      }
    }
    // Whatever changed meanwhile went unseen: look again at once.
    recheckOutputs();
    resolution.passAt(now);
  }
  return false;
}

void Controller::State::retryListeners(std::int64_t now) {
  if (!listening.retryDue(now)) return;
  if (listening.attempt(now, [&output = *services.output()](const Listening::Listener& listener) {
        return output.listen(listener);
      })) {
    recheckOutputs();
  }
}

void Controller::State::reportGuardShot() {
  const std::optional<audio::Output::GuardShot> shot = services.output()->takeGuardShot();
  if (!shot) return;
  char text[160];
  std::snprintf(text, sizeof text,
                "Mac speakers at the user's level %.1f ms after becoming the macOS output%s",
                static_cast<double>(shot->elapsedMicros) / 1000.0,
                shot->ok ? "" : " (not confirmed)");
  record("output", text);
}

bool Controller::State::refresh() {
  audio::Snapshot fresh;
  if (services.output()->read(fresh, kSnapshotBudget) != audio::Outcome::completed) return false;
  if (!fresh.complete) {
    outputs.incomplete(stamp(now()));
    return false;
  }
  outputs.install(std::move(fresh));
  if (!outputs.acceptedRecorded()) acceptCurrentDefaults();
  return true;
}

}  // namespace ostrel::controller
