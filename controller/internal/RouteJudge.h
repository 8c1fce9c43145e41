// The engaged route's verdicts over time: when the route started, when it was
// last audible, how long the driver has been matching a sample rate, and
// whether an enable the engine did not apply was reported. Turns each verdict
// into a status and its text; knows nothing of the audio system.
#pragma once

#include <cstdint>

#include "audio/Engine.h"
#include "controller/Types.h"

namespace ostrel::controller {

class RouteJudge {
 public:
  // A route that is not audible this long after its start (or its last audible
  // judgement) needs a reconnect.
  static constexpr std::int64_t kNotAudibleMs = 8000;
  // Rate matching that runs this long has failed.
  static constexpr std::int64_t kRateMatchingMs = 12000;
  // An inventory that stays incomplete this long is named in the active status.
  static constexpr std::int64_t kInventoryUnsettledMs = 10000;

  struct Inputs {
    audio::Verdict verdict;
    std::uint32_t engineState = 0;     // the statistics' engine state
    std::uint32_t engineEnabled = 0;   // the statistics' enable flag
    std::int64_t incompleteSince = 0;  // the first incomplete inventory read; 0 = none
  };

  struct Judgement {
    Status status = Status::starting;
    const char* text = "";
    // The engine did not apply its enable: the first time since the start.
    bool reportNotApplied = false;
  };

  // An engine start at `now`: the timings and the report begin anew.
  void started(std::int64_t now);
  // When the route started.
  std::int64_t routeStartedAt() const { return routeStartedAt_; }
  // The status for `inputs` at `now`; the first rule that matches wins.
  Judgement judge(const Inputs& inputs, std::int64_t now);

 private:
  std::int64_t routeStartedAt_ = 0;
  std::int64_t lastAudibleAt_ = 0;
  std::int64_t rateMatchingSince_ = 0;  // 0 = not matching
  bool notAppliedLogged_ = false;
};

}  // namespace ostrel::controller
