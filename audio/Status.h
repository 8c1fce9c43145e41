// Status codes rendered for logs.
#pragma once

#include <string>

#include "audio/Port.h"

namespace ostrel::audio {

// "name: decimal" for the hardware codes it knows, else the decimal alone;
// then " ('abcd')" when all four bytes are printable ASCII.
std::string osStatusString(OSStatus status);

}  // namespace ostrel::audio
