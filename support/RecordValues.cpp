/*
 * Checks single values taken from property lists and turns them into one agreed form. Numbers pass
 * through integralValue, which brings integer and real objects to one unsigned 64-bit value before
 * a range is applied; counters and session identifiers are judged as text. A value that breaks its
 * rule gives false or nullopt, and the functions keep no state between calls.
 */
#include "support/RecordValues.h"

#include <array>
#include <chrono>
#include <cmath>

#include "platform/cf/Text.h"
#include "platform/cf/Uuid.h"

namespace ostrel::support {

namespace {

constexpr std::size_t kAPIActionMaxUnits = 256;
// The largest 64-bit value, 18446744073709551615, has 20 digits.
constexpr std::size_t kDecimalCounterMaxDigits = 20;
constexpr std::size_t kSessionIdUnits = 36;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Upper-case hexadecimal in groups of 8, 4, 4, 4 and 12: what a parsed
// identifier prints as.
bool canonicalUuidText(std::string_view s) {
  // Read again for every stored record: one table look-up a character.
  static constexpr auto kUpperHex = [] {
    std::array<bool, 256> table{};
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'F'; ++c) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  // The length is tested first, so the four fixed positions exist when they are read.
  if (s.size() != kSessionIdUnits || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A hyphen is not in the table, so the four positions already checked above are excused here.
    if (!kUpperHex[static_cast<unsigned char>(s[i])] && i != 8 && i != 13 && i != 18 && i != 23)
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> integralValue(const cf::Value& value) {
  if (value.is(cf::Type::Integer)) {
    // Asked before the signed read, which cannot represent values from 2^63 up.
    if (value.isUnsignedBeyondInt64()) return value.asUInt64();
    const auto v = value.asInt64();
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
  }
  if (value.is(cf::Type::Real)) {
    const auto d = value.asDouble();
    if (!d || !std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    // -0.0 compares equal to 0 and passes as 0.
    if (*d < 0.0 || *d >= 18446744073709551616.0) return std::nullopt;
    // The range test above keeps this conversion defined: a double of 2^64 or more has no unsigned
    // 64-bit value.
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;  // booleans and every other type
}

bool exactNumber(const cf::Value& value, std::uint64_t maximum, bool positive) {
  const auto v = integralValue(value);
  return v && *v <= maximum && *v >= (positive ? 1u : 0u);
}

bool wholeNumber(const cf::Value& value) {
  return exactNumber(value, kMaxWholeNumber, true);
}

std::optional<cf::Value> canonicalWholeNumber(const cf::Value& value) {
  if (!wholeNumber(value)) return std::nullopt;
  // A real 3.0 and an integer 3 both come out as the unsigned integer 3, so equal numbers get the
  // same canonical form.
  return cf::Value::unsignedInteger(*integralValue(value));
}

std::optional<std::uint64_t> decimalCounterValue(const cf::Value& value) {
  if (!value.is(cf::Type::String)) return std::nullopt;
  const std::string& s = value.asString();
  // Digits are ASCII, so bytes and UTF-16 units agree for every valid counter.
  if (s.empty() || s.size() > kDecimalCounterMaxDigits) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t result = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly UINT64_MAX and passes; for a 6 the limit drops to 1844674407370955160 and the
    // text is refused.
    if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

bool decimalCounter(const cf::Value& value) {
  return decimalCounterValue(value).has_value();
}

bool copyAPIAction(cf::Dictionary& destination, const cf::Value& source) {
  const cf::Value* action = source.find("apiAction");
  if (action == nullptr) return true;
  if (!action->is(cf::Type::String)) return false;
  if (cf::text::utf16Length(action->asString()) > kAPIActionMaxUnits) return false;
  destination["apiAction"] = *action;
  return true;
}

std::optional<std::string> canonicalSessionId(const cf::Value& value) {
  if (!value.is(cf::Type::String)) return std::nullopt;
  const std::string& s = value.asString();
  if (canonicalUuidText(s)) return s;
  // Reached by text not already canonical, such as lower-case hexadecimal. The length rule holds
  // whatever other spellings the parser may take.
  if (cf::text::utf16Length(s) != kSessionIdUnits) return std::nullopt;
  const auto uuid = cf::Uuid::parse(s);
  if (!uuid) return std::nullopt;
  return uuid->text();
}

bool canonicalSessionIdText(const cf::Value& value) {
  return value.is(cf::Type::String) && canonicalUuidText(value.asString());
}

bool canonicalSessionIdText(std::string_view text) {
  return canonicalUuidText(text);
}

bool finiteDate(const cf::Value& value) {
  const auto t = value.asDate();
  return t && std::isfinite(*t);
}

double currentTimeSince2001() {
  const auto since1970 =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  return since1970.count() - cf::kAbsoluteTimeIntervalSince1970;
}

}  // namespace ostrel::support

namespace ostrel::support {

bool reverseDNSBundleID(std::string_view text) {
  if (text.size() < 3 || text.size() > 255) return false;
  if (text.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound includes the text's size so that a trailing dot is caught: in "a.b." the last pass
  // starts at 4, finds an empty label and refuses. For "a.b" the last label ends at 3, the start
  // becomes 4 and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace ostrel::support
