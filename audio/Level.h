// How near two volume levels (0..1) must be to count as the same level: a
// read-back against the level written, a level against the one wanted.
#pragma once

namespace ostrel::audio {

inline constexpr float kLevelTolerance = 0.0005f;

}  // namespace ostrel::audio
