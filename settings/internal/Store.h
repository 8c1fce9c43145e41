// Helpers shared by the store's source files; not part of its interface.
#pragma once

#include <cmath>
#include <exception>
#include <string_view>

#include "platform/cf/Value.h"
#include "platform/foundation/UserDefaults.h"
#include "settings/Settings.h"

namespace ostrel::settings::detail {

inline constexpr std::string_view kSchemaKey = "settingsSchemaVersion";

// Sets the schema stamp; the caller synchronizes.
inline void stampSchema(foundation::UserDefaults& defaults) {
  defaults.setInteger(kSchemaKey, kSchemaVersion);
}
inline bool schemaReadsBack(const foundation::UserDefaults& defaults) {
  return defaults.integerFor(kSchemaKey) == kSchemaVersion;
}

// Narrows to single precision without undefined behaviour: out of range gives infinity.
float toFloat(double value);
// Not finite gives 0, otherwise clamped to -1..1.
float sanitizedBalance(double value);
// A level: finite and within 0..1 (negative zero counts as 0).
inline bool isLevel(double value) {
  return std::isfinite(value) && value >= 0 && value <= 1;
}

// Fills the snapshot's five per-device maps; the caller holds the lock.
void loadOutputPairs(const foundation::UserDefaults& defaults, Snapshot& snapshot);

// Runs body, turning any exception into the fallback result.
template <typename Body, typename Result>
Result noThrow(Body&& body, Result fallback) noexcept {
  try {
    return body();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace ostrel::settings::detail
