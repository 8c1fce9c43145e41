// Description of a private process tap, as the hardware layer's tap creation takes it.
#pragma once

#include <cstdint>

#include "platform/cf/Value.h"
#include "platform/simaudio/Hal.h"

namespace ostrel::audio {

// What a tap does to the audio it taps.
enum class MuteBehavior : std::uint8_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

// A private tap of everything on `deviceUid` (stream 0) except `process` (this
// process's own object). Null unless both texts are strings, `process` is not 0
// and the behaviour is unmuted or mutedWhenTapped. Mixdown is off only on the
// companion driver's device.
cf::Value makePrivateDeviceTapDescription(const cf::Value& deviceUid, const cf::Value& name,
                                          simaudio::ObjectID process, MuteBehavior behavior);

}  // namespace ostrel::audio
