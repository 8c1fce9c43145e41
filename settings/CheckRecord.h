// The persisted state of automatic update checks. The settings store keeps it;
// the update checker builds it and reads it back.
#pragma once

#include <cstdint>

namespace ostrel::settings {

struct CheckRecord {
  double attemptedAt = 0;     // seconds since 1970 of the last attempt; valid when positive, finite
  std::int32_t failures = 0;  // attempts since the last success, 0 after a success, at most 1000
  friend bool operator==(const CheckRecord&, const CheckRecord&) = default;
};

}  // namespace ostrel::settings
