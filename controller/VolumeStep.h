// What the onboarding window asks of the controller's volume: one volume key
// step, or a level to write.
#pragma once

#include <cstdint>

namespace ostrel::controller {

// One volume key step; a step is 1/16 of full scale.
enum class VolumeStep : std::uint8_t { toggleMute = 0, down = 1, up = 2 };

// A volume to write: level 0 to 1 and mute.
struct VolumeLevel {
  float scalar = 0.0f;
  bool muted = false;
};

}  // namespace ostrel::controller
