// Value rules shared by every support-history record: whole numbers, exact
// integers, decimal counters, session identifiers, dates, bundle identifiers
// and the optional API action text. All pure and callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cf/Value.h"

namespace ostrel::support {

// The largest whole number a record may carry (2^53 - 1).
inline constexpr std::uint64_t kMaxWholeNumber = 9007199254740991ull;

// The value of a number that is not a boolean, is finite, integral, not
// negative (a negative zero is 0) and below 2^64; nullopt otherwise.
std::optional<std::uint64_t> integralValue(const cf::Value& value);

// A number, not a boolean, finite and integral, at most `maximum` and at least
// 1 (positive) or 0.
bool exactNumber(const cf::Value& value, std::uint64_t maximum, bool positive);

// A whole number is an exact number from 1 to kMaxWholeNumber; its canonical
// form is a new unsigned 64-bit number object of the same value.
bool wholeNumber(const cf::Value& value);
std::optional<cf::Value> canonicalWholeNumber(const cf::Value& value);

// "0" or 1 to 20 ASCII digits without a leading zero whose value fits 64 bits.
bool decimalCounter(const cf::Value& value);
// The value of a decimal counter; nullopt for anything else.
std::optional<std::uint64_t> decimalCounterValue(const cf::Value& value);

// When `source` holds "apiAction": a string of at most 256 UTF-16 units is set
// in `destination` (true); anything else leaves `destination` alone (false).
// A missing key copies nothing and gives true.
bool copyAPIAction(cf::Dictionary& destination, const cf::Value& source);

// 36 UTF-16 units that parse as a UUID; the canonical form is upper case.
std::optional<std::string> canonicalSessionId(const cf::Value& value);
// A string that is already its own canonical session identifier.
bool canonicalSessionIdText(const cf::Value& value);
bool canonicalSessionIdText(std::string_view text);

// A date whose time is finite.
bool finiteDate(const cf::Value& value);

// The wall-clock time in seconds since 2001, the epoch of dates.
double currentTimeSince2001();

}  // namespace ostrel::support

namespace ostrel::support {

// A reverse-DNS bundle identifier: 3 to 255 bytes, at least one '.', every
// label non-empty, made of ASCII letters, digits and '-', and neither
// beginning nor ending with '-'.
bool reverseDNSBundleID(std::string_view text);

}  // namespace ostrel::support
