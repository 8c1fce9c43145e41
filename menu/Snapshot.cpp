/*
 * Turns a controller view into the copy the menu reads, and tells whether two views would look the
 * same there. buildMenuSnapshot copies the plain values, then fills the device lists, and last
 * looks up the active device for its rate and output pair. On the engine route the pair is the
 * view's own; otherwise the saved pair, the device's selected pair and the 1-2 default are tried
 * in that order. Both entry points apply the same age limit to statistics, so crossing it counts
 * as a visible change.
 */
#include "menu/Snapshot.h"

#include <algorithm>
#include <cstring>

namespace ostrel::menu {

namespace {

// The one device with `uid`; null when none or more than one.
const audio::Device* onlyDeviceWithUID(const std::vector<audio::Device>& devices,
                                       const std::string& uid) {
  const audio::Device* found = nullptr;
  for (const auto& device : devices) {
    if (device.uid != uid) continue;
    // A second match makes the UID ambiguous, so no device is chosen rather than the first. The
    // snapshot then keeps a rate of 0.
    if (found) return nullptr;
    found = &device;
  }
  return found;
}

}  // namespace

// The order of the channels is free: 2-1 fits a two-channel device as well as 1-2, while 2-3 does
// not. With 128 outputs, 63-64 fits and 64-65 is refused by the cap.
bool pairFitsDevice(const audio::Device& device, std::uint32_t left, std::uint32_t right) {
  if (left == 0 || right == 0 || left == right) return false;
  return std::max(left, right) <= std::min<std::uint32_t>(device.outputChannels, 64);
}

MenuSnapshot buildMenuSnapshot(const controller::View& view, settings::CachedSettings* cached) {
  MenuSnapshot s;
  s.view = view;
  s.routeIsEngine = view.route == controller::kRouteEngine;
  // Read as unsigned, so -1 (none) is never fresh.
  if (static_cast<std::uint64_t>(view.statsAgeMs) <= static_cast<std::uint64_t>(kFreshStatsMs))
    s.stats = view.stats;
  else
    std::memset(static_cast<void*>(&s.stats), 0, sizeof s.stats);
  s.statsAgeMs = view.statsAgeMs;
  s.statusText = view.statusText;
  s.activeTargetName = view.targetName;
  s.activeTargetUID = view.activeTargetUID;
  s.savedTargetUID = view.savedTargetUID;
  s.volumeEnabled = view.enabled;
  s.mono = view.mono;
  // A mode beyond night is taken as off, so the menu meets no value above night in this field.
  s.bassMode = view.bassMode <= BassMode::night ? view.bassMode : BassMode::off;
  s.engineActive = s.routeIsEngine;
  s.functional = view.functional;
  s.audible = view.audible;
  s.driverUpdateNeeded = view.status == controller::Status::driverUpdateNeeded;

  // Both lists grow by one per target, which keeps routeReasons[i] about devices[i].
  for (const auto& target : view.targets) {
    s.devices.push_back(target.device);
    s.routeReasons.push_back(
        {target.nativeUsable ? kNativeTargetHelp : kEngineTargetHelp, target.device.name});
  }
  if (s.routeIsEngine) {
    s.outputLeft = view.left;
    s.outputRight = view.right;
  }

  // The pointer leads into s.devices, so nothing may be added to that list after this.
  const audio::Device* active = onlyDeviceWithUID(s.devices, s.activeTargetUID);
  if (!active) return s;
  s.targetSampleRate = active->nominalSampleRate;
  // The rate is already set here, so an engine route still gets it but keeps the pair taken from
  // the view.
  if (s.routeIsEngine || !cached) return s;

  const settings::Snapshot& saved = cached->snapshot();
  // A saved pair that no longer fits is skipped, not clipped: with 3-4 saved and two channels
  // left, the selected pair is tried next. If that fails too, 1-2 stays.
  if (auto it = saved.outputPairs.find(active->uid);
      it != saved.outputPairs.end() && pairFitsDevice(*active, it->second.left, it->second.right)) {
    s.outputLeft = it->second.left;
    s.outputRight = it->second.right;
  } else if (pairFitsDevice(*active, active->selectedLeft, active->selectedRight)) {
    s.outputLeft = active->selectedLeft;
    s.outputRight = active->selectedRight;
  }
  return s;
}

// A device whose rate is NaN differs even from itself, so views that list it never compare as the
// same.
bool sameMenuDevice(const audio::Device& a, const audio::Device& b) {
  // NaN != NaN, as wanted.
  return a.objectID == b.objectID && a.name == b.name && a.uid == b.uid &&
         a.nominalSampleRate == b.nominalSampleRate && a.bufferFrameSize == b.bufferFrameSize &&
         a.outputChannels == b.outputChannels && a.alive == b.alive &&
         a.outputStreamsRead == b.outputStreamsRead && a.speakerTerminal == b.speakerTerminal &&
         a.preferredLeft == b.preferredLeft && a.preferredRight == b.preferredRight &&
         a.selectedLeft == b.selectedLeft && a.selectedRight == b.selectedRight;
}

namespace {

bool freshStats(const controller::View& view) {
  return static_cast<std::uint64_t>(view.statsAgeMs) <= static_cast<std::uint64_t>(kFreshStatsMs);
}

bool sameTargets(const std::vector<audio::Target>& a, const std::vector<audio::Target>& b) {
  // std::equal with both ends also compares the lengths, and it goes by position: the same targets
  // in another order count as a change.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.nativeUsable == y.nativeUsable && x.bluetooth == y.bluetooth &&
           sameMenuDevice(x.device, y.device);
  });
}

}  // namespace

bool showsSameView(const controller::View& a, const controller::View& b) {
  // Ages 1900 and 2100 differ because only one is fresh; 2100 and -1 agree, as neither is shown.
  const bool fresh = freshStats(a);
  if (fresh != freshStats(b)) return false;
  if (fresh && (a.stats.version != b.stats.version ||
                a.stats.targetSampleRate != b.stats.targetSampleRate)) {
    return false;
  }
  // A view field that the menu starts to show has to be added here, or a change in it alone would
  // pass as the same view.
  return a.status == b.status && a.statusText == b.statusText && a.route == b.route &&
         a.enabled == b.enabled && a.mono == b.mono && a.bassMode == b.bassMode &&
         a.savedTargetUID == b.savedTargetUID && a.startLevelApplied == b.startLevelApplied &&
         a.activeTargetUID == b.activeTargetUID && a.targetName == b.targetName &&
         a.left == b.left && a.right == b.right && sameTargets(a.targets, b.targets) &&
         std::equal(a.devices.begin(), a.devices.end(), b.devices.begin(), b.devices.end(),
                    sameMenuDevice) &&
         a.inventoryComplete == b.inventoryComplete && a.functional == b.functional &&
         a.audible == b.audible && a.noSignal == b.noSignal &&
         a.speakerFallback == b.speakerFallback && a.needsTargetChoice == b.needsTargetChoice &&
         a.controlsAvailable == b.controlsAvailable && a.volumeValid == b.volumeValid &&
         a.volume == b.volume && a.muted == b.muted;
}

}  // namespace ostrel::menu
