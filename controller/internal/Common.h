// Budgets, levels, limits and status texts that several of the controller's
// operations share, and the small checks built on them. Internal to the controller.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "audio/Level.h"

namespace ostrel::controller {

// How long one audio read, and one audio write, may take.
inline constexpr std::chrono::milliseconds kReadBudget{250};
inline constexpr std::chrono::milliseconds kWriteBudget{2000};
// The quit's budgets: each step of the hand-back, and each of its short steps.
inline constexpr std::chrono::milliseconds kQuitStepBudget{1500};
inline constexpr std::chrono::milliseconds kQuitShortStepBudget{500};
// A hand-back of the outputs at launch or when volume control is switched off.
inline constexpr std::chrono::milliseconds kLaunchReleaseBudget{5000};
// The driver's contract check.
inline constexpr std::chrono::milliseconds kDriverCheckBudget{1500};

// The level a start or a hand-back falls back on when no better one is known.
inline constexpr float kSafeLevel = 0.1f;
using audio::kLevelTolerance;
// A pair's maximum output level is saved in percent of full scale.
inline constexpr std::uint8_t kFullPercent = 100;
// Output channels beyond this one are never used.
inline constexpr std::uint32_t kMaxChannel = 64;

inline constexpr const char* kStartingText = "Starting Corvale audio engine …";
inline constexpr const char* kOffText = "Volume control off";

// A level that can be written as is: a finite number within 0..1.
inline bool usableLevel(float level) {
  return std::isfinite(level) && level >= 0.0f && level <= 1.0f;
}
inline bool usableLevel(std::optional<float> level) {
  return level && usableLevel(*level);
}

// A level at full scale, within the tolerance (what the unity pin writes).
inline bool atUnity(float level) { return level >= 1.0f - kLevelTolerance; }

// The maximum output level a saved percent stands for; above 100 counts as 100.
inline float ceilingOf(std::uint8_t percent) {
  return static_cast<float>(std::min(percent, kFullPercent)) / static_cast<float>(kFullPercent);
}

// A saved listening level the Mac speakers can be given back as is: above the
// safe level, at most full scale.
inline bool usableListeningLevel(std::optional<float> level) {
  return level && *level > kSafeLevel && *level <= 1.0f;
}

// Two distinct channels, both within the device's channels and the first 64.
inline bool pairFits(std::uint32_t left, std::uint32_t right, std::uint32_t channels) {
  return left != 0 && right != 0 && left != right &&
         std::max(left, right) <= std::min(channels, kMaxChannel);
}

}  // namespace ostrel::controller
