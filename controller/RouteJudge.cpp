/*
 * Turns the engine's verdict and a few time stamps into one status with its text. The checks run
 * in order of precedence and the first match returns, so a safety mute or a lost device hides
 * everything below it. started() must run when a route begins, since the timers judge() keeps
 * between calls count from there.
 */
#include "controller/internal/RouteJudge.h"

#include <algorithm>

#include "controller/internal/Common.h"

namespace ostrel::controller {

void RouteJudge::started(std::int64_t now) {
  routeStartedAt_ = now;
  lastAudibleAt_ = 0;
  rateMatchingSince_ = 0;
  notAppliedLogged_ = false;
}

RouteJudge::Judgement RouteJudge::judge(const Inputs& in, std::int64_t now) {
  const audio::Verdict& v = in.verdict;
  // Updated before the early returns, so a muted or gone verdict also ends a rate-matching
  // stretch; the next one gets its full time again.
  if (!v.rateMatching) rateMatchingSince_ = 0;
  if (v.audible) lastAudibleAt_ = now;

  if (v.mutedForSafety) {
    return {Status::mutedForSafety, "Output muted for safety · Reconnect to resume"};
  }
  if (v.gone) {
    return {Status::selectInterface,
            "Output device is no longer available · Mac speakers at a safe level"};
  }
  if (v.rateMatching) {
    if (rateMatchingSince_ == 0) rateMatchingSince_ = now;
    if (now - rateMatchingSince_ < kRateMatchingMs) {
      return {Status::matchingSampleRate, "Matching sample rate · Corvale audio engine"};
    }
    return {Status::sampleRateNotMatched,
            "Sample rate could not be matched · Corvale audio engine"};
  }
  if (v.audible) {
    if (in.incompleteSince != 0 && now - in.incompleteSince >= kInventoryUnsettledMs) {
      return {Status::active,
              "Active · device inventory did not settle; audio keeps playing on the engine"};
    }
    return {Status::active, "Active"};
  }
  // Silence counts from the later of the two stamps: started at 1000 and last audible at 9000, it
  // counts from 9000.
  if (now - std::max(routeStartedAt_, lastAudibleAt_) >= kNotAudibleMs) {
    if (in.engineEnabled == 0) {
      Judgement j{Status::driverNotResponding, "Audio driver did not respond · restart the Mac"};
      // True once per started(); later judgements keep the status without asking for another
      // report.
      j.reportNotApplied = !notAppliedLogged_;
      notAppliedLogged_ = true;
      return j;
    }
    return {Status::reconnectNeeded, "Audio route not confirmed · Reconnect required"};
  }
  if (in.engineState == 1) {
    return {Status::reconnecting, "Waiting for an output device · Corvale audio engine"};
  }
  return {Status::starting, kStartingText};
}

}  // namespace ostrel::controller
