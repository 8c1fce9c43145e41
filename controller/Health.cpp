// Route health: keeps the driver on the wanted control record, judges the
// engine statistics, follows whether applications send sound, and confirms
// the route once it is audible.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/KeepAlive.h"
#include "controller/internal/Common.h"
#include "controller/internal/EngineText.h"
#include "controller/internal/State.h"
#include "platform/system/Process.h"
#include "settings/OutputPairs.h"

namespace ostrel::controller {

std::optional<audio::Volume> Controller::State::health(bool volumeNext, std::int64_t lookAt) {
  desiredInto(true, healthWanted);
  const audio::Desired& wanted = healthWanted;
  const audio::CREngineControl wantedRecord = controlFor(wanted);
  const audio::ObjectID driver = outputs.snapshot().virtualDevice;

  const bool publish = !holdsControl(wantedRecord);
  // Unless the bounce is away (bringing the output back may run its jobs in
  // any tick, its phase unchanged), the tick's volume read goes to the job
  // queue with this one; an owed bounce runs jobs only as it leaves that
  // phase, and then the tick reads again after them. So does the look for
  // other applications playing, when it is due and these statistics let the
  // keep-alive run; keepAliveTick takes its answer unless a job ran between.
  std::optional<audio::Volume> volume;
  audio::JobResult result;
  if (publish) {
    result =
        services.engine()->publish(driver, wanted, services.authority()->generation(), kReadBudget);
  } else if (!handOver.bounce_.away()) {
    audio::Engine::Rider look;
    const bool looking = handOver.keepAlive_.lookDueAt(lookAt);
    // A job still in flight (a look's, perhaps) refuses the visit: the look
    // is made ready only when it may run, and never under a job still using it.
    if (looking && !services.queue()->inFlight()) {
      if (!handOver.look_) {
        handOver.look_ = std::make_shared<audio::ForeignLook>();
        // Read once: asking the kernel twice a second at rest costs a system call each time.
        handOver.look_->ownPid = system::processId();
      }
      audio::ForeignLook& ready = *handOver.look_;
      ready.port = deps.port;
      ready.device = driver;
      ready.answer = -1;
      look.when = [](const audio::JobResult& read) {
        return read.statsReadable && read.identityStable &&
               KeepAliveWatch::engineCarries(audio::judge(read.stats, {}).functional,
                                             read.stats.state);
      };
      look.job = [found = handOver.look_.get()] { audio::lookForForeignOutput(*found); };
      look.keep = handOver.look_;
      // Most looks read what the last one did: named ahead, those reads come
      // with the statistics' request.
      look.reads = handOver.lookReads_;
    }
    audio::Engine::HealthReads reads =
        services.engine()->readHealth(driver, kReadBudget, volumeNext, std::move(look));
    result = std::move(reads.stats);
    if (volumeNext) volume = reads.volume;
    if (reads.rider) {
      const std::int32_t found = handOver.look_->answer.load();
      handOver.keepAlive_.carried(driver, lookAt, services.queue()->visits(),
                                  *reads.rider == audio::Outcome::completed && found >= 0
                                      ? std::optional<bool>(found == 1)
                                      : std::nullopt);
    }
    // Only a look that ran to its end (its job is done with the list) leaves
    // its reads for the next one to name.
    if (looking) {
      if (reads.rider == audio::Outcome::completed)
        std::swap(handOver.lookReads_, handOver.look_->reads);
      else
        handOver.lookReads_.clear();
    }
  } else {
    result = services.engine()->readStats(driver, kReadBudget, volumeNext);
  }

  const bool good = result.outcome == audio::Outcome::completed && result.statsReadable &&
                    result.identityStable && (!publish || result.written);
  const std::int64_t now = this->now();
  if (good) {
    routeHealth.readSucceeded();
    if (publish) {
      control.wrote(wantedRecord);
    }
    takeStats(result);
    noteFaults();
    judge();
    return volume;
  }

  // A job that did not complete says nothing about the driver: the timing restarts.
  const bool fresh = result.outcome != audio::Outcome::completed;
  const StatsReads::Failure failure = routeHealth.readFailed(now, !fresh);
  if (failure.first && !result.identityRejected) return volume;

  resetSignal();
  routeHealth.voidVerdict();
  if (fresh) {
    setStatus(Status::starting, kStartingText, false);
    return volume;
  }
  if (failure.overLimit) {
    if (failure.log) {
      record("engine", "Engine status not readable for 8 s; " + jobText(result), true);
    }
    setStatus(Status::reconnectNeeded, "Audio engine status not readable · Reconnect required",
              false);
  } else {
    setStatus(Status::starting, kStartingText, false);
  }
  return volume;
}

void Controller::State::judge() {
  if (routeHealth.verdict().audible) onAudible();
  const RouteJudge::Judgement judged = routeHealth.judge(outputs.incompleteSince(), now());
  if (judged.reportNotApplied) record("driver", "Engine enable accepted but not applied", true);
  setStatus(judged.status, judged.text, false);
}

void Controller::State::noteSignal() {
  const std::int64_t now = this->now();
  const CREngineStats& stats = routeHealth.stats();
  // Only our own silent stream plays into the driver.
  const bool ownStreamOnly = services.keepAlive()->running() && handOver.keepAlive_.quietSince(now);
  const bool rendering = signal.follow(stats, ownStreamOnly, now);

  if (rendering && stats.inputSilenceMs < SignalWatch::kSilenceMs && handOver.bounce_.owed()) {
    // Applications already play real sound: they need no restart.
    finishBounce();
  }

  setNoSignal(route == Route::engine && rendering && routeHealth.verdict().audible &&
              signal.silent(stats, now));
}

void Controller::State::setNoSignal(bool value) {
  switch (signal.set(value, now())) {
    case SignalWatch::Change::none:
      return;
    case SignalWatch::Change::cleared:
    case SignalWatch::Change::set:
      publishing.due();
      return;
    case SignalWatch::Change::setAndLog:
      publishing.due();
      record("signal", "Apps send only silence to Corvale", true);
      return;
  }
}

void Controller::State::noteFaults() {
  faults.note(routeHealth.stats(), now(), deps.processName,
              [this](std::string_view text, bool withStats) { record("engine", text, withStats); });
}

void Controller::State::onAudible() {
  if (!routeHealth.confirm()) return;
  resolution.audible();
  savedTargetUID = activeTargetUID;
  foundation::UserDefaults* defaults = deps.defaults.get();
  settings::saveTargetUID(defaults, savedTargetUID);
  settings::saveCorvaleTargetUID(defaults, savedTargetUID);
  settings::saveOutputPair(defaults, savedTargetUID, left, right);
  const audio::Target* target = outputs.snapshot().find(activeTargetUID);
  record("audible", "Route confirmed on " + (target != nullptr ? target->device.name : ""));
}

void Controller::State::resetSignal() {
  if (signal.reset()) publishing.due();
}

}  // namespace ostrel::controller
