#include "controller/internal/RouteFacts.h"

#include <optional>
#include <vector>

#include "audio/Inventory.h"

namespace ostrel::controller {

const output::Target* builtInOf(const output::Snapshot& snapshot) {
  std::vector<audio::Device> devices;
  devices.reserve(snapshot.targets.size());
  for (const output::Target& target : snapshot.targets) devices.push_back(target.device);
  const std::optional<audio::Device> speakers = audio::findUniqueBuiltInSpeakerOutput(devices);
  if (!speakers || speakers->uid.empty()) return nullptr;
  return snapshot.find(speakers->uid);
}

bool speakerFallback(const RouteFacts& facts) {
  if (!facts.enabled) return false;
  switch (facts.route) {
    case Route::engine:
      return facts.verdict.gone;
    case Route::waiting: {
      const output::Target* speakers = builtInOf(*facts.snapshot);
      return speakers != nullptr && facts.snapshot->defaultOutput == speakers->device.objectID;
    }
    default:
      return false;
  }
}

modetoggleosd::ConnectionCueFacts cueFacts(const RouteFacts& in) {
  const output::Snapshot& snapshot = *in.snapshot;
  modetoggleosd::ConnectionCueFacts facts;
  facts.enabled = in.enabled;
  facts.connected = in.route == Route::engine && in.verdict.audible;
  // Missing only once a complete snapshot confirms it and the status says so.
  facts.targetMissing = in.route == Route::waiting && !in.savedTargetUID.empty() &&
                        in.savedTargetUID != audio::kBuiltInSpeakerUID && snapshot.complete &&
                        snapshot.find(in.savedTargetUID) == nullptr &&
                        in.status == Status::interfaceDisconnected;
  facts.speakersOn = in.macSpeakersOn || speakerFallback(in);
  facts.key = facts.connected ? in.activeTargetUID : in.savedTargetUID;
  if (!facts.key.empty()) {
    if (const output::Target* target = snapshot.find(facts.key)) facts.name = target->device.name;
  }
  return facts;
}

}  // namespace ostrel::controller
