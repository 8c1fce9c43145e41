// Launch, the output snapshot, coalesced log lines and the 250 ms tick.
#include <cstdio>
#include <string>
#include <utility>

#include "audio/Inventory.h"
#include "controller/internal/Common.h"
#include "controller/internal/State.h"

namespace ostrel::controller {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSnapshotBudget{2000};
constexpr std::int64_t kStallMs = 10000;
constexpr std::int64_t kListenRetryMs = 5000;
constexpr std::int64_t kReleaseRetryMs = 1000;
constexpr std::int64_t kVolumeReadMs = 1000;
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

  const settings::Snapshot loaded = settings::load(defaults);
  s.enabled = loaded.volumeEnabled;
  s.savedTargetUID = loaded.targetDeviceUID;
  s.mono = loaded.monoEnabled;
  s.bassMode = loaded.bassMode;

  if (defaults != nullptr) {
    s.cue.cachedKey =
        defaults->stringFor(modetoggleosd::kConnectionCueDeviceUIDKey).value_or(std::string());
    s.cue.cachedName =
        defaults->stringFor(modetoggleosd::kConnectionCueDeviceNameKey).value_or(std::string());
  }

  s.resolveWindowAt = s.now();
  // The bounce is owed once per new pair of builds.
  s.bounceOwed =
      !s.deps.versions.empty() && settings::updateBounceBuilds(defaults) != s.deps.versions;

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

void Controller::tick() {
  state_->sequence.check("Controller::tick");
  State& s = *state_;
  // Quit has begun: nothing, not even publishing.
  if (s.authority->revoked()) return;

  const std::int64_t now = s.now();

  // A call that does not return holds the job queue; only watch it.
  if (s.queue->inFlight()) {
    if (s.stallStartAt == 0) s.stallStartAt = now;
    if (!s.stalled && now - s.stallStartAt >= kStallMs) {
      s.stalled = true;
      s.record("hal", "Audio system call did not return within 10 s", true);
      s.setStatus(Status::restartCorvale, "Audio system did not respond · restart Corvale", false);
    }
    if (s.deps.host != nullptr && s.publishedAt == 0) {
      s.publishedAt = stamp(now);
      s.deps.host->changed(s.view());
    }
    return;
  }

  if (s.stalled) {
    s.stalled = false;
    s.deferredSince = 0;
    s.record("hal", "Late audio system call returned after " +
                        std::to_string((now - s.stallStartAt) / 1000) +
                        " s; controls available again");
    if (s.status == Status::restartCorvale) {
      if (!s.enabled) {
        s.offStatus(kOffText);
      } else if (s.reconnectRequired) {
        s.setStatus(Status::reconnectNeeded, "Audio route paused safely · Reconnect required",
                    false);
      } else {
        s.setStatus(Status::starting, kStartingText, false);
      }
    }
    // Whatever changed meanwhile went unseen: look again at once.
    s.recheckOutputs();
    s.nextResolveAt = now;
  }
  s.stallStartAt = 0;

  s.flush(s.volumeLog, false);
  s.flush(s.ceilingLog, false);
  s.flush(s.balanceLog, false);

  if (s.changes->serviceRestarted.exchange(false)) s.onRestart();

  if (!s.listenersRegistered && now - s.listenAttemptAt >= kListenRetryMs) {
    s.listenAttemptAt = now;
    s.listenersRegistered = s.output->listen(s.listener);
    if (s.listenersRegistered) s.recheckOutputs();
  }

  if (const std::optional<output::Output::GuardShot> shot = s.output->takeGuardShot()) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Mac speakers at the user's level %.1f ms after becoming the macOS output%s",
                  static_cast<double>(shot->elapsedMicros) / 1000.0,
                  shot->ok ? "" : " (not confirmed)");
    s.record("output", text);
  }

  if (s.sleeping) s.retryOwedDisable();

  if (s.probePending) {
    s.restartProbe();
  } else if (!s.sleeping) {
    if (s.changes->deviceList.exchange(false)) s.onDevices();
    if (s.changes->defaultOutputs.exchange(false)) s.onDefaults();
    s.retryOwedDisable();
    if (s.releaseOwed && !s.enabled && !s.queue->inFlight() &&
        now - s.releaseRetryAt >= kReleaseRetryMs) {
      s.releaseRetryAt = now;
      s.releaseOwned(kWriteBudget);
    }
    if (s.route == Route::engine) {
      // The engaged route: health, bounce, and the user's volume once a second.
      s.health();
      if (s.route == Route::engine) s.bounceTick();
      if (now - s.volumeReadAt >= kVolumeReadMs) {
        s.volumeReadAt = now;
        s.observeVolume(s.engine->readVolume(s.snapshot.virtualDevice, kReadBudget));
      }
    } else {
      s.cancelBounce();
      if (s.enabled && !s.reconnectRequired && now >= s.nextResolveAt) s.resolve(false);
    }
  }

  s.keepAliveTick();
  s.cueTick();

  if (s.deps.host != nullptr && (s.publishedAt == 0 || now - s.publishedAt >= kPublishMs)) {
    s.publishedAt = stamp(now);
    s.deps.host->changed(s.view());
  }
}

bool Controller::State::refresh() {
  output::Snapshot fresh;
  if (output->read(fresh, kSnapshotBudget) != haljobs::Outcome::completed) return false;
  if (!fresh.complete) {
    if (incompleteSince == 0) incompleteSince = stamp(now());
    return false;
  }
  snapshot = std::move(fresh);
  incompleteSince = 0;
  if (!acceptedRecorded) acceptCurrentDefaults();
  return true;
}

void Controller::State::compact(Compacted& slot, std::string key, std::string text) {
  if (slot.count > 0 && slot.key == key) {
    ++slot.count;
    slot.text = std::move(text);
    return;
  }
  // A line of another key goes out first, so lines keep their order.
  if (slot.count > 0) flush(slot, true);
  slot.key = std::move(key);
  slot.text = std::move(text);
  slot.count = 1;
  slot.since = now();
}

}  // namespace ostrel::controller
