// The engaged route's health: the last statistics and their verdict, the
// failed reads, the verdicts over time turned into a status, and whether the
// start's first audible judgement came. The signal watch and the fault report
// read the same statistics beside it.
#pragma once

#include <cstdint>
#include <string>

#include "audio/DriverRecords.h"
#include "audio/Engine.h"
#include "controller/internal/RouteJudge.h"
#include "controller/internal/StatsReads.h"

namespace ostrel::controller {

class RouteHealth {
 public:
  enum class Phase {
    unconfirmed,  // the start has not been heard yet
    confirmed,    // its first audible judgement came
  };

  const audio::Verdict& verdict() const { return verdict_; }
  const CREngineStats& stats() const { return stats_; }
  // When the statistics were read; 0 = never since the service started.
  std::int64_t statsAt() const { return statsAt_; }
  const StatsReads& reads() const { return reads_; }
  const RouteJudge& judgement() const { return judgement_; }
  Phase phase() const { return phase_; }
  bool routeConfirmed() const { return phase_ == Phase::confirmed; }

  // An engine start at `now`: judged afresh, not confirmed yet.
  void engineStarted(std::int64_t now) {
    judgement_.started(now);
    reads_.started();
    phase_ = Phase::unconfirmed;
  }
  // Statistics read at `now` for the target `targetUID`, judged.
  void took(const CREngineStats& stats, std::int64_t now, const std::string& targetUID) {
    stats_ = stats;
    statsAt_ = now;
    verdict_ = audio::judge(stats_, targetUID);
  }
  void readSucceeded() { reads_.succeeded(); }
  StatsReads::Failure readFailed(std::int64_t now, bool completed) {
    return reads_.failed(now, completed);
  }
  // Nothing can be said about the route any more.
  void voidVerdict() { verdict_ = audio::Verdict{}; }
  // The audio service restarted: no statistics of the new one yet.
  void serviceRestarted() {
    statsAt_ = 0;
    verdict_ = audio::Verdict{};
  }
  // The first audible judgement: true once per start.
  bool confirm() {
    if (phase_ == Phase::confirmed) return false;
    phase_ = Phase::confirmed;
    return true;
  }
  // The verdicts over time as a status, with the inventory's first incomplete read.
  RouteJudge::Judgement judge(std::int64_t incompleteSince, std::int64_t now) {
    RouteJudge::Inputs inputs;
    inputs.verdict = verdict_;
    inputs.engineState = stats_.state;
    inputs.engineEnabled = stats_.enabled;
    inputs.incompleteSince = incompleteSince;
    return judgement_.judge(inputs, now);
  }

 private:
  audio::Verdict verdict_;
  CREngineStats stats_{};
  std::int64_t statsAt_ = 0;
  StatsReads reads_;
  RouteJudge judgement_;
  Phase phase_ = Phase::unconfirmed;
};

}  // namespace ostrel::controller
