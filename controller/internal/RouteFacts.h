// What the connection cue, the speaker fallback, the names in the log and the
// published view read of the controller: a copy of the route's state that they
// judge without touching the controller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/Engine.h"
#include "audio/Output.h"
#include "controller/ConnectionCue.h"
#include "controller/Types.h"
#include "settings/Settings.h"

namespace ostrel::controller {

struct RouteFacts {
  bool enabled = false;  // volume control is on
  Route route = Route::none;
  audio::Verdict verdict;      // the engaged route's last judgement
  Status status = Status::off;  // the published status
  bool macSpeakersOn = false;   // the controller moved the sound to the Mac speakers
  // Views of the controller's own texts: the facts are read while it stands still.
  std::string_view savedTargetUID;
  std::string_view activeTargetUID;
  const audio::Snapshot* snapshot = nullptr;  // the outputs as last read; never null
};

// The snapshot's unique built-in speaker target; null when none.
const audio::Target* builtInOf(const audio::Snapshot& snapshot);
// The Mac speakers play because the target went away: the driver fell back on
// its own, or the route waits with the Mac speakers as the default output.
bool speakerFallback(const RouteFacts& facts);
// The facts the connection cue decides on.
controller::ConnectionCueFacts cueFacts(const RouteFacts& facts);
// The same into `out`, its texts' room reused.
void cueFactsInto(const RouteFacts& facts, controller::ConnectionCueFacts& out);

// ---- names ----

// `text` with every device UID of the snapshot replaced by its class label, the
// saved and the active target UIDs by "saved target" and "target", and then
// every device name by its class label.
std::string redactNames(const RouteFacts& facts, std::string_view text);
// The class label of the snapshot target with this UID; empty when absent.
std::string classOfUID(const audio::Snapshot& snapshot, std::string_view uid);
// The class label (or the name) of the snapshot target with this id; "another output" when absent.
std::string classOfID(const audio::Snapshot& snapshot, std::uint32_t objectID);
std::string nameOfID(const audio::Snapshot& snapshot, std::uint32_t objectID);
// The snapshot's target devices, in its order.
std::vector<audio::Device> devicesOf(const audio::Snapshot& snapshot);

// ---- the published view ----

// What the view shows besides the route's facts.
struct ViewFacts {
  RouteFacts route;
  std::string_view statusText;
  bool needsTargetChoice = false;
  bool enabledSaveFailed = false;  // the On setting could not be saved
  bool startLevelApplied = false;
  bool stalled = false;  // an audio system call does not return
  bool mono = false;
  BassMode bassMode = BassMode::off;
  std::uint32_t left = 1;
  std::uint32_t right = 2;
  bool noSignal = false;
  bool volumeValid = false;
  float volume = 1.0f;
  bool muted = false;
  CREngineStats stats{};
  std::int64_t statsAgeMs = -1;  // -1 before any statistics read
};

View viewOf(const ViewFacts& facts);
// The same into `out`, every part of it set, its texts' and lists' room reused.
void viewInto(const ViewFacts& facts, View& out);

}  // namespace ostrel::controller
