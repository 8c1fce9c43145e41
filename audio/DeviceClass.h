// The class label under which a device may appear in logs and support reports.
#pragma once

#include <string>

#include "audio/Inventory.h"

namespace ostrel::audio {

// A privacy-safe label by transport: never the device's name or UID.
std::string deviceClass(const Device& device);

}  // namespace ostrel::audio
