// System records (family 4): one observation window of about a minute with the
// application's and the machine's CPU load, thermal state, Low Power Mode and
// memory, a point per capture and, once complete, the top processes.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/cf/Value.h"

namespace ostrel::support {

// Sizes of a record: its words, the words of a point, points, top entries.
// CPU shares are in thousandths of a percent (100000 is 100 %).
inline constexpr std::size_t kSystemWords = 31;
inline constexpr std::size_t kSystemPointWords = 8;
inline constexpr std::size_t kSystemMaxPoints = 64;
inline constexpr std::size_t kSystemMaxTopEntries = 3;

// The canonical system record, or nullopt when `value` is no valid system
// record. Other keys are dropped.
std::optional<cf::Value> canonicalSystemRecord(const cf::Value& value);

}  // namespace ostrel::support
