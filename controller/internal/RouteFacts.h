// What the connection cue and the speaker fallback read of the controller: a
// copy of the route's state that they judge without touching the controller.
#pragma once

#include <string>

#include "audio/Engine.h"
#include "audio/Output.h"
#include "controller/ConnectionCue.h"
#include "controller/Types.h"

namespace ostrel::controller {

struct RouteFacts {
  bool enabled = false;  // volume control is on
  Route route = Route::none;
  engine::Verdict verdict;      // the engaged route's last judgement
  Status status = Status::off;  // the published status
  bool macSpeakersOn = false;   // the controller moved the sound to the Mac speakers
  std::string savedTargetUID;
  std::string activeTargetUID;
  const output::Snapshot* snapshot = nullptr;  // the outputs as last read; never null
};

// The snapshot's unique built-in speaker target; null when none.
const output::Target* builtInOf(const output::Snapshot& snapshot);
// The Mac speakers play because the target went away: the driver fell back on
// its own, or the route waits with the Mac speakers as the default output.
bool speakerFallback(const RouteFacts& facts);
// The facts the connection cue decides on.
modetoggleosd::ConnectionCueFacts cueFacts(const RouteFacts& facts);

}  // namespace ostrel::controller
