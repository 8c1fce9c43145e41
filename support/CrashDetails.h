// The details dictionary of a crash record: a parsed report, a receipt for an
// unreadable report, or a scan summary, rebuilt from checked values only.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/cf/Value.h"

namespace ostrel::support {

// The largest binary property list of a details dictionary; threads are given
// up from the end of the list until the details fit.
inline constexpr std::size_t kMaxDetailsBytes = 122880;

// The canonical details, or nullopt when `value` breaks a structural rule.
// Texts that break their rule are kept as "unavailable"; losses in the trace
// turn the state to "partial". Canonical details pass unchanged.
std::optional<cf::Value> canonicalDetails(const cf::Value& value);

// The cause keys of parsed details (component, the checked texts, time
// source, termination, the three fatality booleans and the two counts), or
// nullopt when a count or a boolean is missing or malformed.
std::optional<cf::Dictionary> canonicalCause(const cf::Value& details);

// Copies the checked `images` and `threads` of `details` into `out`; false
// when either breaks a structural rule.
bool copyCrashTrace(cf::Dictionary& out, const cf::Value& details);

// Whether the trace holds every image, thread and frame the report listed.
bool completeCrashTrace(const cf::Dictionary& details);

// Drops threads from the end, marking the details "partial", until their
// binary property list fits kMaxDetailsBytes; false when it cannot.
bool boundCrashTrace(cf::Dictionary& details);

}  // namespace ostrel::support
