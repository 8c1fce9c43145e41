// Compatibility records (family 2): the application's and the driver's builds,
// the OS, the target device's capabilities, the audio clients and foreign HAL
// drivers present, and the fault that triggered the record. Write-once.
#pragma once

#include <optional>

#include "platform/cf/Value.h"

namespace ostrel::support {

// The canonical record (exactly 34 keys), or nullopt when `value` is no valid
// compatibility record. A record is accepted or refused whole.
std::optional<cf::Value> canonicalRecord(const cf::Value& value);

// Bounds an outside list of records for import: at most 32 elements in, the
// valid ones of the last 24 hours out, sorted, without duplicate identities,
// at most 16 with the newest record of each session preferred. `now` is in
// seconds since 2001 (the current time when absent). `changed`, when given, is
// set when the result differs from the input. Always an array.
cf::Value currentSnapshot(const cf::Value& records, std::optional<double> now = std::nullopt,
                          bool* changed = nullptr);

}  // namespace ostrel::support
