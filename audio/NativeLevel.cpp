/*
 * Reads, lowers, sets and restores the hardware volume of one output device, and handles its mute
 * on the main element. The volume is sought on four paths in a fixed order: the device's main
 * element, its selected channel pair, a main volume control object, and a pair of such controls.
 * Preparing, checking, applying and reading all follow this order and move on when a path fails. A
 * volume write counts only when the value read back agrees. Nothing is remembered between calls;
 * each one asks the port anew.
 */
#include "audio/NativeLevel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "audio/HalList.h"
#include "audio/Properties.h"

namespace ostrel::audio {

namespace {

namespace sel = simaudio::selector;
namespace scope = simaudio::scope;

// Stands in for a level that could not be read before a restore. Starting from the safe level
// means that a much louder saved level is approached in steps.
constexpr float kUnreadableCurrentLevel = kSafeNativeLevel;
// The last entry must be exactly 1.0, because the ramp compares against it to write the saved
// level itself.
constexpr std::array<float, 4> kRampFractions = {0.25f, 0.5f, 0.75f, 1.0f};

bool inUnitRange(float value) {
  return value >= 0.0f && value <= 1.0f;
}  // false for NaN

// Element 0 addresses the main volume, so a selected channel of 0 would change the whole device
// instead of one side. Channels beyond outputChannels do not exist.
bool validSelectedPair(const Device& d) {
  return d.objectID != 0 && d.selectedLeft != 0 && d.selectedRight != 0 &&
         d.selectedLeft != d.selectedRight && d.selectedLeft <= d.outputChannels &&
         d.selectedRight <= d.outputChannels;
}

bool settable(CoreAudioPort& port, ObjectID object, const PropertyAddress& address) {
  bool isSettable = false;
  return port.isPropertySettable(object, address, isSettable) == 0 && isSettable;
}

// A volume that can be read but not set is unusable. As readNativeScalar asks this too, such a
// volume is passed over even for reading.
bool usable(CoreAudioPort& port, const NativeScalarEndpoint& e) {
  return e.object != 0 && port.hasProperty(e.object, e.address) &&
         settable(port, e.object, e.address);
}

bool usable(CoreAudioPort& port, const std::optional<NativeScalarEndpoint>& e) {
  return e && usable(port, *e);
}

// A four-byte read with status 0 and exactly four bytes back.
template <typename T>
bool readExact(CoreAudioPort& port, ObjectID object, const PropertyAddress& address,
               T& value) {
  static_assert(sizeof(T) == 4);
  T read{};
  std::uint32_t size = sizeof(read);
  if (port.getPropertyData(object, address, size, &read) != 0 || size != sizeof(read)) {
    return false;
  }
  value = read;
  return true;
}

// Status 0 says only that the port took the write; the callers read the value back for proof.
bool writeScalar(CoreAudioPort& port, const NativeScalarEndpoint& e, float value) {
  return port.setPropertyData(e.object, e.address, sizeof(value), &value) == 0;
}

// A usable endpoint holding a value in 0..1.
bool readNativeScalar(CoreAudioPort& port, const NativeScalarEndpoint& e, float& value) {
  float read = 0;
  if (!usable(port, e) || !readExact(port, e.object, e.address, read) || !inUnitRange(read)) {
    return false;
  }
  value = read;
  return true;
}

// A missing, unreadable or out-of-range endpoint counts as not safe, so doubt ends in false.
bool readsSafe(CoreAudioPort& port, const std::optional<NativeScalarEndpoint>& e) {
  float value = 0;
  return e && readNativeScalar(port, *e, value) && value <= kSafeNativeReadBackBound;
}

// Lowers one scalar to at most the safe level (never raises it) and proves it.
bool attenuateAndVerifyNativeScalar(CoreAudioPort& port, const NativeScalarEndpoint& e) {
  float current = 0;
  // Without a current level nothing is written, since a blind write of the safe level could raise
  // a quieter device.
  if (!readNativeScalar(port, e, current)) return false;
  const float written = std::min(current, kSafeNativeLevel);
  // Written even when the level is already low enough, so the read-back below tests an endpoint
  // that has just taken a write.
  if (!writeScalar(port, e, written)) return false;
  float readBack = 0;
  if (!readExact(port, e.object, e.address, readBack)) return false;
  // The value must be under the fixed bound and also at most a tolerance above what was written: a
  // device at 0 that reads back 0.01 fails the second test. Reading back lower than written is
  // accepted, since quieter does no harm here.
  return inUnitRange(readBack) && readBack <= kSafeNativeReadBackBound &&
         readBack <= written + kLevelTolerance;
}

// Both must be usable before either is written.
bool attenuateAndVerifyNativePair(CoreAudioPort& port,
                                  const std::optional<NativeScalarEndpoint>& left,
                                  const std::optional<NativeScalarEndpoint>& right) {
  // Lowering one side when the other cannot follow would shift the balance for nothing. If the
  // right side fails only later, the left stays lowered.
  if (!usable(port, left) || !usable(port, right)) return false;
  return attenuateAndVerifyNativeScalar(port, *left) &&
         attenuateAndVerifyNativeScalar(port, *right);
}

bool applyAndVerifyNativeListeningScalar(CoreAudioPort& port, const NativeScalarEndpoint& e,
                                         float level) {
  if (!usable(port, e) || !inUnitRange(level)) return false;
  if (!writeScalar(port, e, level)) return false;
  float readBack = 0;
  if (!readExact(port, e.object, e.address, readBack)) return false;
  // Unlike the lowering above, this must match in both directions. After writing 0.5, a read-back
  // of 0.5004 passes and 0.502 or 0.498 fails.
  return inUnitRange(readBack) && std::fabs(readBack - level) <= kLevelTolerance;
}

// Visits the device's output volume controls with a settable scalar, in list
// order, until `visit` returns true. False when the control list is unreadable.
template <typename Visit>
bool forEachVolumeControl(CoreAudioPort& port, ObjectID device, Visit&& visit) {
  std::vector<std::uint32_t> controls;
  if (!readBoundedList(port, device, lists::kDeviceControls, controls)) {
    return false;
  }
  const PropertyAddress scalar = propertyAddress(sel::kScalarValue, scope::kGlobal, 0);
  for (const std::uint32_t control : controls) {
    if (control == 0) continue;
    std::uint32_t classId = 0;
    std::uint32_t controlScope = 0;
    std::uint32_t element = 0;
    // A control that cannot be described is skipped and the rest are still visited; one bad
    // control does not hide the others.
    if (!readExact(port, control, propertyAddress(sel::kClass, scope::kGlobal, 0), classId) ||
        !readExact(port, control, propertyAddress(sel::kControlScope, scope::kGlobal, 0),
                   controlScope) ||
        !readExact(port, control, propertyAddress(sel::kControlElement, scope::kGlobal, 0),
                   element)) {
      continue;
    }
    if (classId != simaudio::classid::kVolumeControl || controlScope != scope::kOutput) continue;
    if (!port.hasProperty(control, scalar) || !settable(port, control, scalar)) continue;
    if (visit(control, element)) break;
  }
  // Also true when no control fitted. Both callers ignore the result and go by what their visitor
  // collected.
  return true;
}

}  // namespace

// Only builds addresses and asks the port nothing, so all three endpoints are filled in whether or
// not the device has them. prepareNativeOutputForSafeHandoff relies on this when it dereferences
// `main` unchecked.
NativeScalarEndpoints deviceScalarEndpoints(const Device& device) {
  auto volume = [&](std::uint32_t element) {
    return NativeScalarEndpoint{device.objectID,
                                propertyAddress(sel::kVolumeScalar, scope::kOutput, element)};
  };
  return {volume(0), volume(device.selectedLeft), volume(device.selectedRight)};
}

NativeScalarEndpoints controlScalarEndpoints(CoreAudioPort& port, const Device& device) {
  NativeScalarEndpoints found;
  if (device.objectID == 0) return found;
  const PropertyAddress scalar = propertyAddress(sel::kScalarValue, scope::kGlobal, 0);
  // The first control for an element wins, so list order decides between two controls of the same
  // channel.
  forEachVolumeControl(port, device.objectID, [&](ObjectID control, std::uint32_t element) {
    if (element == 0 && !found.main) found.main = NativeScalarEndpoint{control, scalar};
    if (element == device.selectedLeft && !found.left) {
      found.left = NativeScalarEndpoint{control, scalar};
    }
    if (element == device.selectedRight && !found.right) {
      found.right = NativeScalarEndpoint{control, scalar};
    }
    // Goes on after the main control is found, because callers fall back to the pair when the main
    // one fails.
    return found.main && found.left && found.right;
  });
  return found;
}

// Looks at the preferred pair, not the selected one; canUseNativeOutputForSelectedPair makes the
// link between the two.
bool hasSettableNativeOutputVolume(CoreAudioPort& port, const Device& device) {
  if (device.objectID == 0) return false;
  auto deviceVolume = [&](std::uint32_t element) {
    return usable(
        port, NativeScalarEndpoint{device.objectID,
                                   propertyAddress(sel::kVolumeScalar, scope::kOutput, element)});
  };
  if (deviceVolume(0)) return true;
  // One settable channel is not enough: without a main volume both sides must be there.
  if (deviceVolume(device.preferredLeft) && deviceVolume(device.preferredRight)) return true;
  bool main = false;
  bool left = false;
  bool right = false;
  forEachVolumeControl(port, device.objectID, [&](ObjectID, std::uint32_t element) {
    main = main || element == 0;
    left = left || element == device.preferredLeft;
    right = right || element == device.preferredRight;
    // Only existence matters here, so a control for element 0 ends the search at once, as does a
    // full pair.
    return main || (left && right);
  });
  return main || (left && right);
}

bool hasSettableNativeOutputVolume(const Device& device) {
  const auto& port = productionCoreAudioPort();
  return port && hasSettableNativeOutputVolume(*port, device);
}

// The volume test speaks for the preferred pair, so it holds for the selected pair only when both
// are the same. Order counts: 2 and 1 against 1 and 2 is a mismatch. Comparing first spares the
// port calls.
bool canUseNativeOutputForSelectedPair(CoreAudioPort& port, const Device& device) {
  return device.selectedLeft == device.preferredLeft &&
         device.selectedRight == device.preferredRight &&
         hasSettableNativeOutputVolume(port, device);
}

bool canUseNativeOutputForSelectedPair(const Device& device) {
  const auto& port = productionCoreAudioPort();
  return port && canUseNativeOutputForSelectedPair(*port, device);
}

// Returns at the first path that is lowered and proven, leaving later paths untouched. The control
// objects are looked up only after the device's own volumes have failed, as that costs several
// reads per control.
bool prepareNativeOutputForSafeHandoff(CoreAudioPort& port, const Device& device) {
  if (!validSelectedPair(device)) return false;
  // A path that fails half-way is not undone; the next path still lowers the device.
  const NativeScalarEndpoints own = deviceScalarEndpoints(device);
  if (attenuateAndVerifyNativeScalar(port, *own.main)) return true;
  if (attenuateAndVerifyNativePair(port, own.left, own.right)) return true;
  const NativeScalarEndpoints controls = controlScalarEndpoints(port, device);
  if (controls.main && attenuateAndVerifyNativeScalar(port, *controls.main)) return true;
  return controls.left && controls.right &&
         attenuateAndVerifyNativePair(port, controls.left, controls.right);
}

bool prepareNativeOutputForSafeHandoff(const Device& device) {
  const auto& port = productionCoreAudioPort();
  return port && prepareNativeOutputForSafeHandoff(*port, device);
}

// Writes nothing; it walks the paths of prepareNativeOutputForSafeHandoff with reads alone. For a
// pair both sides must be at or under the bound, so one quiet channel does not pass.
bool nativeOutputRemainsSafelyAttenuated(CoreAudioPort& port, const Device& device) {
  if (!validSelectedPair(device)) return false;
  const NativeScalarEndpoints own = deviceScalarEndpoints(device);
  if (readsSafe(port, own.main)) return true;
  if (readsSafe(port, own.left) && readsSafe(port, own.right)) return true;
  const NativeScalarEndpoints controls = controlScalarEndpoints(port, device);
  if (readsSafe(port, controls.main)) return true;
  return readsSafe(port, controls.left) && readsSafe(port, controls.right);
}

bool applyNativeListeningEndpoints(CoreAudioPort& port, const NativeScalarEndpoints& endpoints,
                                   float level) {
  if (endpoints.main && applyAndVerifyNativeListeningScalar(port, *endpoints.main, level)) {
    return true;
  }
  // Reached when there is no main volume or it did not verify. Both sides are tested before the
  // left is written, so a missing right side does not leave the channels apart.
  if (!usable(port, endpoints.left) || !usable(port, endpoints.right)) return false;
  return applyAndVerifyNativeListeningScalar(port, *endpoints.left, level) &&
         applyAndVerifyNativeListeningScalar(port, *endpoints.right, level);
}

bool applyNativeOutputListeningLevel(CoreAudioPort& port, const Device& device, float level) {
  if (!validSelectedPair(device) || !inUnitRange(level)) return false;
  if (applyNativeListeningEndpoints(port, deviceScalarEndpoints(device), level)) return true;
  return applyNativeListeningEndpoints(port, controlScalarEndpoints(port, device), level);
}

// `level` changes only on success, so a caller can try one set of endpoints after another with the
// same variable.
bool readNativeListeningEndpoints(CoreAudioPort& port, const NativeScalarEndpoints& endpoints,
                                  float& level) {
  float value = 0;
  if (endpoints.main && readNativeScalar(port, *endpoints.main, value)) {
    level = value;
    return true;
  }
  float left = 0;
  float right = 0;
  if (endpoints.left && endpoints.right && readNativeScalar(port, *endpoints.left, left) &&
      readNativeScalar(port, *endpoints.right, right)) {
    // Uneven channels are reported as the quieter one: 0.3 and 0.7 give 0.3. Writing that level
    // back later puts neither side above where it was.
    level = std::min(left, right);
    return true;
  }
  return false;
}

bool readNativeOutputListeningLevel(CoreAudioPort& port, const Device& device, float& level) {
  if (!validSelectedPair(device)) return false;
  if (readNativeListeningEndpoints(port, deviceScalarEndpoints(device), level)) return true;
  return readNativeListeningEndpoints(port, controlScalarEndpoints(port, device), level);
}

bool restoreNativeOutputListeningLevel(CoreAudioPort& port, const Device& device,
                                       float saved) {
  float current = 0;
  if (!readNativeOutputListeningLevel(port, device, current) || !inUnitRange(current)) {
    current = kUnreadableCurrentLevel;
  }
  // Must come before the comparison below: NaN would fail it and fall into the ramp.
  if (!inUnitRange(saved)) return false;
  // Lowering, or a small raise, goes at once; a larger raise in quarters.
  if (saved <= current + kNativeRampThreshold) {
    return applyNativeOutputListeningLevel(port, device, saved);
  }
  // From 0.2 to 0.6, when that is more than the threshold allows at once, the steps are 0.3, 0.4,
  // 0.5 and 0.6.
  const float span = saved - current;
  for (const float fraction : kRampFractions) {
    // The end point is `saved` itself, since current + span may round to a neighbouring float.
    const float step = fraction == 1.0f ? saved : current + fraction * span;
    // A step that does not verify ends the climb, so the device is not made louder blindly. Steps
    // already taken are not undone.
    if (!applyNativeOutputListeningLevel(port, device, step)) return false;
  }
  return true;
}

// A device without a mute property is a successful read of not muted. False is left for object id
// 0 and for a mute that exists but cannot be read.
bool readNativeOutputMute(CoreAudioPort& port, const Device& device, bool& muted) {
  muted = false;
  if (device.objectID == 0) return false;
  const PropertyAddress address = propertyAddress(sel::kMute, scope::kOutput, 0);
  if (!port.hasProperty(device.objectID, address)) return true;
  std::uint32_t value = 0;
  if (!readExact(port, device.objectID, address, value)) return false;
  muted = value != 0;
  return true;
}

bool applyNativeOutputMute(CoreAudioPort& port, const Device& device, bool mute) {
  if (device.objectID == 0) return false;
  const PropertyAddress address = propertyAddress(sel::kMute, scope::kOutput, 0);
  // Without a settable mute even a request to unmute gives false, as nothing could be written.
  if (!port.hasProperty(device.objectID, address) || !settable(port, device.objectID, address)) {
    return false;
  }
  const std::uint32_t value = mute ? 1 : 0;
  if (port.setPropertyData(device.objectID, address, sizeof(value), &value) != 0) return false;
  // A mute that vanished cannot be holding the device silent.
  if (!port.hasProperty(device.objectID, address)) return !mute;
  std::uint32_t readBack = 0;
  // Any non-zero word counts as muted, so a device that answers with something other than 1 still
  // agrees.
  return readExact(port, device.objectID, address, readBack) && (readBack != 0) == mute;
}

bool muteBuiltInOutput(CoreAudioPort& port) {
  const Inventory found = inventory(port);
  // A device with an unread UID fails the suitability test. On an incomplete pass a second speaker
  // output could drop out that way, and the remaining one would wrongly look unique.
  if (!found.listRead || !found.complete) return false;
  const std::optional<Device> speakers = findUniqueBuiltInSpeakerOutput(found.devices);
  return speakers && applyNativeOutputMute(port, *speakers, true);
}

PinnedLowering lowerPinnedBuiltInOutput(CoreAudioPort& port, float level, bool alsoMute) {
  // Tested before anything else, so a bad level leads to no mute either.
  if (!inUnitRange(level)) return PinnedLowering::failed;
  const Inventory found = inventory(port);
  if (!found.listRead || !found.complete) return PinnedLowering::failed;
  const std::optional<Device> speakers = findUniqueBuiltInSpeakerOutput(found.devices);
  if (!speakers) return PinnedLowering::failed;
  float current = 0;
  // Read before the mute is written: a device whose level cannot be told is left as it was.
  if (!readNativeOutputListeningLevel(port, *speakers, current) || !std::isfinite(current)) {
    return PinnedLowering::failed;
  }
  // The mute comes before the level, so when the lowering fails the output is already muted,
  // although the answer is `failed`.
  if (alsoMute && !applyNativeOutputMute(port, *speakers, true)) return PinnedLowering::failed;
  // `unchanged` speaks of the level alone; the mute may have been set just above. With a level of
  // 0.2, a current 0.2004 counts as already there and 0.25 is lowered. A quieter device is not
  // raised.
  if (current <= level + kLevelTolerance) return PinnedLowering::unchanged;
  return applyNativeOutputListeningLevel(port, *speakers, level) ? PinnedLowering::lowered
                                                                 : PinnedLowering::failed;
}

}  // namespace ostrel::audio
