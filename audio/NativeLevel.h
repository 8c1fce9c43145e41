// A physical output's own (native) volume and mute: whether it can be used,
// lowering it to a safe level before audio is handed to it, and writing,
// reading and restoring a listening level. Every write is verified by reading
// it back; nothing here retries or keeps state.
#pragma once

#include <cstdint>
#include <optional>

#include "audio/Inventory.h"
#include "audio/Level.h"
#include "audio/Port.h"

namespace ostrel::audio {

// The level a device is lowered to before it receives the output.
inline constexpr float kSafeNativeLevel = 0.1f;
// The most a lowered device may read back and still count as safe.
inline constexpr float kSafeNativeReadBackBound = 0.1005f;
// Raises larger than this are ramped in four steps.
inline constexpr float kNativeRampThreshold = 0.02f;

// One scalar volume: a property on a device or on one of its control objects.
// Object id 0 is never used.
struct NativeScalarEndpoint {
  ObjectID object = 0;
  PropertyAddress address;
};

// The whole-device scalar and the two scalars of the selected pair.
struct NativeScalarEndpoints {
  std::optional<NativeScalarEndpoint> main;
  std::optional<NativeScalarEndpoint> left;
  std::optional<NativeScalarEndpoint> right;
};

// The device's own 'volm' scalars: element 0 and the selected pair's elements.
NativeScalarEndpoints deviceScalarEndpoints(const Device& device);
// The settable output volume controls among the device's control objects, for
// element 0 and the selected pair's elements (the first of each).
NativeScalarEndpoints controlScalarEndpoints(CoreAudioPort& port, const Device& device);

// The device has a settable volume for element 0, or for both preferred channels,
// on the device or on its control objects.
bool hasSettableNativeOutputVolume(CoreAudioPort& port, const Device& device);
bool hasSettableNativeOutputVolume(const Device& device);
// A settable native volume, and the selected pair is the preferred pair.
bool canUseNativeOutputForSelectedPair(CoreAudioPort& port, const Device& device);
bool canUseNativeOutputForSelectedPair(const Device& device);

// Lowers the device to at most the safe level and verifies it; tries the device
// main scalar, the device pair, the control main scalar, the control pair.
bool prepareNativeOutputForSafeHandoff(CoreAudioPort& port, const Device& device);
bool prepareNativeOutputForSafeHandoff(const Device& device);
// The device still reads at most the safe bound on one of those paths; writes nothing.
bool nativeOutputRemainsSafelyAttenuated(CoreAudioPort& port, const Device& device);

// Writes and verifies `level` on the device's scalars, then on its control objects.
bool applyNativeOutputListeningLevel(CoreAudioPort& port, const Device& device, float level);
// Writes and verifies `level` on `main`, else on `left` then `right`.
bool applyNativeListeningEndpoints(CoreAudioPort& port, const NativeScalarEndpoints& endpoints,
                                   float level);
// The device's listening level: main, else the smaller of the pair; device scalars first.
bool readNativeOutputListeningLevel(CoreAudioPort& port, const Device& device, float& level);
bool readNativeListeningEndpoints(CoreAudioPort& port, const NativeScalarEndpoints& endpoints,
                                  float& level);
// Brings the device back to `saved`; a raise of more than the ramp threshold
// goes in four steps of a quarter each. An unreadable current level counts as safe.
bool restoreNativeOutputListeningLevel(CoreAudioPort& port, const Device& device, float saved);

// The device's mute; a device without mute reads as not muted, successfully.
bool readNativeOutputMute(CoreAudioPort& port, const Device& device, bool& muted);
// Writes and verifies the device's mute; fails without a settable mute.
bool applyNativeOutputMute(CoreAudioPort& port, const Device& device, bool mute);

// Mutes the one built-in speaker output of a fresh, complete inventory.
bool muteBuiltInOutput(CoreAudioPort& port);

enum class PinnedLowering : std::uint8_t { unchanged = 0, lowered = 1, failed = 2 };
// Brings the built-in speakers down to `level` (never up), muting them first
// when asked.
PinnedLowering lowerPinnedBuiltInOutput(CoreAudioPort& port, float level, bool alsoMute);

}  // namespace ostrel::audio
