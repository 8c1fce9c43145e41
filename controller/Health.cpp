// Route health: keeps the driver on the wanted control record, judges the
// engine statistics, follows whether applications send sound, and confirms
// the route once it is audible.
#include <algorithm>
#include <chrono>
#include <string>

#include "controller/internal/Common.h"
#include "controller/internal/EngineText.h"
#include "controller/internal/State.h"
#include "settings/OutputPairs.h"

namespace ostrel::controller {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kUnreadableMs = 8000;
constexpr std::int64_t kNotAudibleMs = 8000;
constexpr std::int64_t kRateMatchingMs = 12000;
constexpr std::int64_t kInventoryUnsettledMs = 10000;
constexpr std::int64_t kRenderRecentMs = 500;
constexpr std::int64_t kForeignRecentMs = 1000;
constexpr std::uint32_t kSilenceMs = 2000;
constexpr std::int64_t kSilentRunMs = 2000;
constexpr std::int64_t kSilenceLogMs = 60000;

}  // namespace

void Controller::State::health() {
  const engine::Desired wanted = desired(true);
  const driverproperty::CREngineControl control = controlFor(wanted);
  const hal::ObjectID driver = snapshot.virtualDevice;

  const bool publishing = !holdsControl(control);
  const engine::JobResult result =
      publishing ? engine->publish(driver, wanted, authority->generation(), 250ms)
                 : engine->readStats(driver, 250ms);

  const bool good = result.outcome == haljobs::Outcome::completed && result.statsReadable &&
                    result.identityStable && (!publishing || result.written);
  const std::int64_t now = this->now();
  if (good) {
    failedReads = 0;
    firstFailedAt = 0;
    if (publishing) {
      lastControl = control;
      lastControlValid = true;
    }
    takeStats(result);
    noteFaults();
    judge();
    return;
  }

  // A job that did not complete says nothing about the driver: the timing restarts.
  const bool fresh = result.outcome != haljobs::Outcome::completed;
  if (fresh) {
    firstFailedAt = 0;
  } else if (firstFailedAt == 0) {
    firstFailedAt = now;
  }
  ++failedReads;
  if (failedReads == 1 && !result.identityRejected) return;

  resetSignal();
  verdict = engine::Verdict{};
  if (fresh) {
    setStatus(Status::starting, kStartingText, false);
    return;
  }
  if (now - firstFailedAt >= kUnreadableMs) {
    if (!unreadableLogged) {
      unreadableLogged = true;
      record("engine", "Engine status not readable for 8 s; " + jobText(result), true);
    }
    setStatus(Status::reconnectNeeded, "Audio engine status not readable · Reconnect required",
              false);
  } else {
    setStatus(Status::starting, kStartingText, false);
  }
}

void Controller::State::judge() {
  const std::int64_t now = this->now();
  if (!verdict.rateMatching) rateMatchingSince = 0;
  if (verdict.audible) {
    lastAudibleAt = now;
    onAudible();
  }

  if (verdict.mutedForSafety) {
    setStatus(Status::mutedForSafety, "Output muted for safety · Reconnect to resume", false);
    return;
  }
  if (verdict.gone) {
    setStatus(Status::selectInterface,
              "Output device is no longer available · Mac speakers at a safe level", false);
    return;
  }
  if (verdict.rateMatching) {
    if (rateMatchingSince == 0) rateMatchingSince = now;
    if (now - rateMatchingSince < kRateMatchingMs) {
      setStatus(Status::matchingSampleRate, "Matching sample rate · Corvale audio engine", false);
    } else {
      setStatus(Status::sampleRateNotMatched,
                "Sample rate could not be matched · Corvale audio engine", false);
    }
    return;
  }
  if (verdict.audible) {
    if (incompleteSince != 0 && now - incompleteSince >= kInventoryUnsettledMs) {
      setStatus(Status::active,
                "Active · device inventory did not settle; audio keeps playing on the engine",
                false);
    } else {
      setStatus(Status::active, "Active", false);
    }
    return;
  }
  if (now - std::max(routeStartedAt, lastAudibleAt) >= kNotAudibleMs) {
    if (stats.enabled == 0) {
      if (!notAppliedLogged) {
        notAppliedLogged = true;
        record("driver", "Engine enable accepted but not applied", true);
      }
      setStatus(Status::driverNotResponding, "Audio driver did not respond · restart the Mac",
                false);
    } else {
      setStatus(Status::reconnectNeeded, "Audio route not confirmed · Reconnect required", false);
    }
    return;
  }
  if (stats.state == 1) {
    setStatus(Status::reconnecting, "Waiting for an output device · Corvale audio engine", false);
    return;
  }
  setStatus(Status::starting, kStartingText, false);
}

void Controller::State::noteSignal() {
  const std::int64_t now = this->now();
  const bool wasRecent = renderAdvancedAt != 0 && now - renderAdvancedAt <= kRenderRecentMs;

  if (!signalBaselineValid || stats.renderedCycles < lastRendered) {
    // First look, or the counter restarted: nothing to compare with yet.
    signalBaselineValid = true;
    renderAdvancedAt = 0;
  } else if (stats.renderedCycles > lastRendered) {
    renderAdvancedAt = now;
  }
  lastRendered = stats.renderedCycles;

  bool rendering = false;
  if (stats.virtualIOClients == 0) {
    renderAdvancedAt = 0;
  } else if (keepAlive->running() &&
             (foreignSeenAt == 0 || now - foreignSeenAt > kForeignRecentMs)) {
    // Only our own silent stream plays into the driver.
    renderAdvancedAt = 0;
  } else if (renderAdvancedAt != 0 && now - renderAdvancedAt <= kRenderRecentMs) {
    rendering = true;
    if (!wasRecent) renderRunStart = now;
  }

  if (rendering && stats.inputSilenceMs < kSilenceMs && bounceOwed && bounceBackAt == 0) {
    // Applications already play real sound: they need no restart.
    finishBounce();
  }

  setNoSignal(route == Route::engine && rendering && verdict.audible &&
              now - renderRunStart >= kSilentRunMs && stats.inputSilenceMs >= kSilenceMs);
}

void Controller::State::setNoSignal(bool value) {
  if (value == noSignal) return;
  noSignal = value;
  publishedAt = 0;
  if (!value) return;
  const std::int64_t now = this->now();
  if (lastNoSignalLogAt == 0 || now - lastNoSignalLogAt >= kSilenceLogMs) {
    lastNoSignalLogAt = now;
    record("signal", "Apps send only silence to Corvale", true);
  }
}

void Controller::State::onAudible() {
  if (routeConfirmed) return;
  routeConfirmed = true;
  startAttempts = 0;
  driverNotReady = 0;
  reconnectRequired = false;
  savedTargetUID = activeTargetUID;
  foundation::UserDefaults* defaults = deps.defaults.get();
  settings::saveTargetUID(defaults, savedTargetUID);
  settings::saveCorvaleTargetUID(defaults, savedTargetUID);
  settings::saveOutputPair(defaults, savedTargetUID, left, right);
  const output::Target* target = snapshot.find(activeTargetUID);
  record("audible", "Route confirmed on " + (target != nullptr ? target->device.name : ""));
}

void Controller::State::resetSignal() {
  signalBaselineValid = false;
  renderAdvancedAt = 0;
  if (noSignal) {
    noSignal = false;
    publishedAt = 0;
  }
}

}  // namespace ostrel::controller
