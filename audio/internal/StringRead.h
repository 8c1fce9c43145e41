// For the audio layer's own files only: the string read that tells a failed
// read from an empty text.
#pragma once

#include <cstdint>
#include <string>

#include "audio/Port.h"

namespace ostrel::audio {

// Clears `out`, reads the text property into it; true when a text was obtained
// (also an empty one).
bool readStringProperty(CoreAudioPort& port, ObjectID object, std::uint32_t selector,
                        std::string& out, std::uint32_t scope, std::uint32_t element);

}  // namespace ostrel::audio
