/*
 * Derives what the controller shows and logs from a RouteFacts value and the audio snapshot it
 * points to: the speaker fallback, the facts for the connection cue, device labels and the full
 * View. The functions are free and keep no state, so the same facts give the same answer. The
 * caller fills in the facts first; the snapshot pointer is dereferenced unchecked and must be set.
 * speakerFallback feeds both the cue facts and the View, which keeps the two in agreement.
 */
#include "controller/internal/RouteFacts.h"

#include <optional>
#include <vector>

#include "audio/DeviceClass.h"
#include "audio/Inventory.h"

namespace ostrel::controller {

namespace {

constexpr const char* kAnotherOutput = "another output";

}  // namespace

// The finder works on plain devices, so they are copied out of the targets and its answer is
// mapped back by UID; the caller gets the snapshot's own Target, not a pointer into the local
// copies. Null when no unique built-in output is found or its UID is empty, so callers must check.
const audio::Target* builtInOf(const audio::Snapshot& snapshot) {
  std::vector<audio::Device> devices;
  devices.reserve(snapshot.targets.size());
  for (const audio::Target& target : snapshot.targets) devices.push_back(target.device);
  const std::optional<audio::Device> speakers = audio::findUniqueBuiltInSpeakerOutput(devices);
  if (!speakers || speakers->uid.empty()) return nullptr;
  return snapshot.find(speakers->uid);
}

// On the engine route the verdict decides: the target is gone. While waiting, the macOS default
// output decides: with built-in speakers of objectID 52, a default of 52 gives true and a default
// of 61 gives false. Switched off, or on any other route, the answer is false.
bool speakerFallback(const RouteFacts& facts) {
  if (!facts.enabled) return false;
  switch (facts.route) {
    case Route::engine:
      return facts.verdict.gone;
    case Route::waiting: {
      const audio::Target* speakers = builtInOf(*facts.snapshot);
      return speakers != nullptr && facts.snapshot->defaultOutput == speakers->device.objectID;
    }
    default:
      return false;
  }
}

controller::ConnectionCueFacts cueFacts(const RouteFacts& in) {
  controller::ConnectionCueFacts facts;
  cueFactsInto(in, facts);
  return facts;
}

// Fills an object the caller may reuse, so each field set here must be written on every call,
// whatever the route.
void cueFactsInto(const RouteFacts& in, controller::ConnectionCueFacts& facts) {
  const audio::Snapshot& snapshot = *in.snapshot;
  facts.enabled = in.enabled;
  // The engine route alone is not enough: until the verdict is audible the target does not count
  // as connected, and the key below stays on the saved target.
  facts.connected = in.route == Route::engine && in.verdict.audible;
  // Missing only once a complete snapshot confirms it and the status says so.
  facts.targetMissing = in.route == Route::waiting && !in.savedTargetUID.empty() &&
                        in.savedTargetUID != audio::kBuiltInSpeakerUID && snapshot.complete &&
                        snapshot.find(in.savedTargetUID) == nullptr &&
                        in.status == Status::interfaceDisconnected;
  facts.speakersOn = in.macSpeakersOn || speakerFallback(in);
  // Must follow the line that sets connected. While connected the cue is about the device that
  // plays; otherwise it is about the one the user saved, which may not be in the snapshot.
  facts.key = facts.connected ? in.activeTargetUID : in.savedTargetUID;
  // Cleared first because the lookup may find nothing, and a reused object would then pair the new
  // key with the previous device's name.
  facts.name.clear();
  if (!facts.key.empty()) {
    if (const audio::Target* target = snapshot.find(facts.key)) facts.name = target->device.name;
  }
}

// ---- names ----

std::string redactNames(const RouteFacts& facts, std::string_view text) {
  // Every UID goes before any name: twin units share a name that is part of
  // each other's UID, and a name replaced first would leave the rest of a
  // serial behind. Longest first within each, for a name inside another's.
  std::vector<audio::Redaction> uids, names;
  // UID and name get the same class label, so a log line reads alike whichever of the two it
  // contained.
  const auto add = [&](const audio::Device& device) {
    const std::string label = audio::deviceClass(device);
    uids.push_back({device.uid, label});
    names.push_back({device.name, label});
  };
  for (const audio::Target& target : facts.snapshot->targets) add(target.device);
  for (const audio::Device& device : facts.snapshot->monoBluetooth) add(device);
  // The saved or active target may have left the snapshot, and the loops above would then miss its
  // UID.
  uids.push_back({std::string(facts.savedTargetUID), "saved target"});
  uids.push_back({std::string(facts.activeTargetUID), "target"});
  return audio::redacted(text, uids, names);
}

// An empty or unknown UID gives an empty string, whereas the lookups by objectID below fall back
// to "another output".
std::string classOfUID(const audio::Snapshot& snapshot, std::string_view uid) {
  if (uid.empty()) return {};
  const audio::Target* target = snapshot.find(uid);
  return target != nullptr ? audio::deviceClass(target->device) : std::string();
}

std::string classOfID(const audio::Snapshot& snapshot, std::uint32_t objectID) {
  for (const audio::Target& target : snapshot.targets) {
    if (target.device.objectID == objectID) return audio::deviceClass(target.device);
  }
  return kAnotherOutput;
}

// Returns the device's real name, where classOfID returns only its class label.
std::string nameOfID(const audio::Snapshot& snapshot, std::uint32_t objectID) {
  for (const audio::Target& target : snapshot.targets) {
    if (target.device.objectID == objectID) return target.device.name;
  }
  return kAnotherOutput;
}

std::vector<audio::Device> devicesOf(const audio::Snapshot& snapshot) {
  std::vector<audio::Device> list;
  list.reserve(snapshot.targets.size());
  for (const audio::Target& target : snapshot.targets) list.push_back(target.device);
  return list;
}

// ---- the published view ----

View viewOf(const ViewFacts& in) {
  View view;
  viewInto(in, view);
  return view;
}

// The View may be one that earlier calls filled, so every field is assigned. A field added to View
// needs a line here too, or it keeps its value from the previous call.
void viewInto(const ViewFacts& in, View& view) {
  const RouteFacts& route = in.route;
  const audio::Snapshot& snapshot = *route.snapshot;
  view.status = route.status;
  view.statusText = in.statusText;
  // The suffix cannot pile up on a reused View, because statusText was assigned afresh just above.
  if (route.enabled && in.enabledSaveFailed) view.statusText += " · Corvale could not save its On setting";
  view.route = route.route;
  view.enabled = route.enabled;
  view.mono = in.mono;
  view.bassMode = in.bassMode;
  view.savedTargetUID = route.savedTargetUID;
  view.startLevelApplied = in.startLevelApplied;
  // Falls back to the saved target when there is no route or no active UID. With Route::none,
  // active "A" and saved "B", the View carries "B" and then B's name if the snapshot has it.
  view.activeTargetUID = route.route != Route::none && !route.activeTargetUID.empty()
                             ? route.activeTargetUID
                             : route.savedTargetUID;
  view.targetName.clear();
  if (!view.activeTargetUID.empty()) {
    if (const audio::Target* target = snapshot.find(view.activeTargetUID)) {
      view.targetName = target->device.name;
    }
  }
  view.left = in.left;
  view.right = in.right;
  view.targets = snapshot.targets;
  view.devices = snapshot.monoBluetooth;
  view.inventoryComplete = snapshot.complete;
  // Verdict and signal flags count only on the engine route; on any other they are published as
  // false, whatever the facts still hold.
  const bool engaged = route.route == Route::engine;
  view.functional = engaged && route.verdict.functional;
  view.audible = engaged && route.verdict.audible;
  view.noSignal = engaged && in.noSignal;
  view.speakerFallback = speakerFallback(route);
  view.needsTargetChoice = in.needsTargetChoice;
  view.controlsAvailable = !in.stalled;
  view.volumeValid = in.volumeValid;
  view.volume = in.volume;
  view.muted = in.muted;
  view.stats = in.stats;
  view.statsAgeMs = in.statsAgeMs;
}

}  // namespace ostrel::controller
