// Small property readers shared by the whole audio layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/Port.h"

namespace ostrel::audio {

// The address with the three values in this order.
constexpr PropertyAddress propertyAddress(std::uint32_t selector, std::uint32_t scope,
                                          std::uint32_t element) {
  return PropertyAddress{selector, scope, element};
}

// A text property as UTF-8; empty when anything fails (use readStringProperty
// to tell a failed read from an empty text).
std::string stringProperty(CoreAudioPort& port, ObjectID object, std::uint32_t selector,
                           std::uint32_t scope = simaudio::scope::kGlobal,
                           std::uint32_t element = simaudio::kMainElement);
// The same through the production port.
std::string stringProperty(ObjectID object, std::uint32_t selector,
                           std::uint32_t scope = simaudio::scope::kGlobal,
                           std::uint32_t element = simaudio::kMainElement);

// Channels the device's stream configuration reports for `scope` ('inpt' or
// 'outp'); 0 on any failure.
std::uint32_t channelCount(CoreAudioPort& port, ObjectID object, std::uint32_t scope);

// True only when the port reports the property settable with status 0.
bool isPropertySettable(CoreAudioPort& port, ObjectID object, std::uint32_t selector,
                        std::uint32_t scope, std::uint32_t element);
// The same through the production port.
bool isPropertySettable(ObjectID object, std::uint32_t selector, std::uint32_t scope,
                        std::uint32_t element);

struct BufferFrameSizeRange {
  double minimum = 0;
  double maximum = 0;
};
// The device's buffer frame size range; nothing when the read fails.
std::optional<BufferFrameSizeRange> bufferFrameSizeRange(CoreAudioPort& port, ObjectID object);
// The same through the production port.
std::optional<BufferFrameSizeRange> bufferFrameSizeRange(ObjectID object);

}  // namespace ostrel::audio
