/*
 * Turns raw property values into text that fits a one-line message or JSON. A version string
 * passes through control replacement, trimming and the length cut, in that order. Dates nested in
 * dictionaries and arrays are found by a recursive walk that copies a container only once
 * something inside it has changed, and their text comes from the shared formatter. Redaction
 * gathers UID and name pairs with their class labels and leaves the replacing itself to
 * audio::redacted.
 */
#include "diagnostics/internal/ReportFields.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "audio/DeviceClass.h"
#include "platform/cf/Text.h"
#include "support/EventRecord.h"

namespace ostrel::diagnostics {

namespace {

constexpr std::size_t kVersionMaxUnits = 24;
constexpr const char* kUnknownVersion = "?";

// First and last representable instants: 0001-01-01 and the end of 9999.
constexpr double kEarliestSeconds = -62135596800.0;
// Exclusive bound: this is 10000-01-01T00:00:00Z, so it is tested with >= while the earliest
// second itself is accepted.
constexpr double kLatestSeconds = 253402300800.0;

// Control and format characters each become one space.
std::string controlsToSpaces(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // An ill-formed sequence (negative c) counts as unassigned, so its bytes are copied unchanged
    // and the UTF-8 check in versionField still gets to judge them.
    const auto category = c < 0 ? static_cast<std::int8_t>(U_UNASSIGNED) : u_charType(c);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) {
      out += ' ';
    } else {
      out.append(utf8, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

// The platform's white space: space separators and the tab.
bool isBlank(UChar32 c) {
  return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// One forward pass notes where the first non-blank starts and where the last one ends, so inner
// blanks survive: "  a b " gives begin 2, end 5 and "a b".
std::string trimmedBlanks(const std::string& utf8) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t begin = -1, end = 0;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && isBlank(c)) continue;
    if (begin < 0) begin = start;
    end = i;
  }
  if (begin < 0) return {};
  return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string versionField(const cf::Value& value) {
  if (!value.is(cf::Type::String) || value.asString().empty()) return kUnknownVersion;
  // Replacement must come before trimming, because a line feed is a control character and not a
  // blank: "\n200\n" becomes " 200 " and then "200".
  const std::string cleaned = trimmedBlanks(controlsToSpaces(value.asString()));
  std::string cut = support::textLimitedTo(cleaned, kVersionMaxUnits);
  // The second emptiness test catches strings of blanks alone, which pass the first one and are
  // empty after trimming.
  if (cut.empty() || !cf::text::isValidUtf8(cut)) return kUnknownVersion;
  return cut;
}

std::optional<std::string> IsoFormatter::text(double secondsSince1970) const {
  // This must precede the cast below, since converting NaN or an oversized double to an integer is
  // undefined. It also keeps the year within four digits.
  if (!std::isfinite(secondsSince1970) || secondsSince1970 < kEarliestSeconds ||
      secondsSince1970 >= kLatestSeconds) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // Rounding down also holds before 1970: -0.0005 s becomes -1 ms, not 0, and prints as
  // 1969-12-31T23:59:59.999Z.
  const auto totalMs = static_cast<std::int64_t>(std::floor(secondsSince1970 * 1000.0));
  const sys_time<milliseconds> instant{milliseconds{totalMs}};
  // Flooring to the day keeps the time of day non-negative for earlier dates: -1 ms is day -1 plus
  // 23:59:59.999.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return std::string(buffer);
}

const IsoFormatter& isoFormatter() {
  static const IsoFormatter formatter;
  return formatter;
}

namespace {

// The plain form of `value`, or nothing when it is its own plain form, so
// that subtrees without dates are shared rather than copied.
std::optional<cf::Value> plainIfChanged(const cf::Value& value) {
  switch (value.type()) {
    case cf::Type::Date: {
      const auto text = isoFormatter().text(*value.asDate1970());
      // An unwritable date must return a null value, not an empty optional, which plain would take
      // as "unchanged" and so keep the date.
      return text ? cf::Value::string(*text) : cf::Value::null();
    }
    case cf::Type::Dictionary: {
      const cf::Dictionary& members = value.asDictionary();
      std::optional<cf::Dictionary> out;
      for (auto it = members.begin(); it != members.end(); ++it) {
        auto changed = plainIfChanged(it->second);
        if (!changed) continue;
        // The copy is made at the first change. The loop goes on over the original, so writes to
        // the copy cannot disturb the iterator.
        if (!out) out.emplace(members);
        (*out)[it->first] = std::move(*changed);
      }
      if (!out) return std::nullopt;
      return cf::Value::dictionary(std::move(*out));
    }
    case cf::Type::Array: {
      const cf::Array& elements = value.asArray();
      std::optional<cf::Array> out;
      for (std::size_t i = 0; i < elements.size(); ++i) {
        auto changed = plainIfChanged(elements[i]);
        if (!changed) continue;
        if (!out) out.emplace(elements);
        (*out)[i] = std::move(*changed);
      }
      if (!out) return std::nullopt;
      return cf::Value::array(std::move(*out));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

cf::Value plain(const cf::Value& value) {
  auto changed = plainIfChanged(value);
  return changed ? std::move(*changed) : value;
}

void redactDevice(std::string& text, const audio::Device& device) {
  redactDevices(text, {device});
}

void redactDevices(std::string& text, const std::vector<audio::Device>& devices) {
  std::vector<audio::Redaction> uids, names;
  for (const audio::Device& device : devices) {
    const std::string label = audio::deviceClass(device);
    if (cf::text::isValidUtf8(device.uid)) uids.push_back({device.uid, label});
    if (cf::text::isValidUtf8(device.name)) names.push_back({device.name, label});
  }
  // The lists are in device order and unsorted; longest-first replacement rests on
  // audio::redacted.
  text = audio::redacted(text, uids, names);
}

}  // namespace ostrel::diagnostics
