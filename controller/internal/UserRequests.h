// Small helpers shared by the user-request operations of the controller.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controller/internal/Common.h"

namespace ostrel::controller::user {

// Two volume levels differ when more than 0.0005 apart; a level that is not a
// number differs from every level.
inline bool levelsDiffer(float a, float b) {
  return !(std::fabs(a - b) <= kLevelTolerance);
}

// The level a live pair switch ends at: the new pair's saved level when usable, else 0.1.
inline float pairRaiseLevel(std::optional<float> saved) {
  return usableLevel(saved) ? *saved : kSafeLevel;
}

// The level a live pair switch lowers to first: never above the current level,
// the new pair's level or 0.1; 0 when the current level is not usable.
inline float pairLowLevel(float current, float raiseTo) {
  return usableLevel(current) ? std::min({current, raiseTo, kSafeLevel}) : 0.0f;
}

// "<uid>/<left>/<right>": what a coalesced line is about.
inline std::string pairLogKey(std::string_view uid, std::uint32_t left, std::uint32_t right) {
  return std::string(uid) + "/" + std::to_string(left) + "/" + std::to_string(right);
}

}  // namespace ostrel::controller::user
