// Small builders for support-history records in tests: one valid record per
// family, and helpers to change one key of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/cf/PropertyList.h"
#include "platform/cf/Value.h"

namespace ostrel::supporttest {

// This and the builders down to Dict each wrap one cf::Value factory, so that a whole record can
// be written as one nested expression.
inline cf::Value S(std::string_view s) {
  return cf::Value::string(s);
}
inline cf::Value I(std::int64_t v) {
  return cf::Value::integer(v);
}
inline cf::Value U(std::uint64_t v) {
  return cf::Value::unsignedInteger(v);
}
inline cf::Value R(double v) {
  return cf::Value::real(v);
}
inline cf::Value B(bool v) {
  return cf::Value::boolean(v);
}
inline cf::Value D(double secondsSince2001) {
  return cf::Value::date(secondsSince2001);
}
inline cf::Value A(cf::Array items) {
  return cf::Value::array(std::move(items));
}
inline cf::Value Dict(cf::Dictionary items) {
  return cf::Value::dictionary(std::move(items));
}

// A fixed "now" and the session every fixture belongs to.
inline constexpr double kNow = 800000000.0;
inline constexpr const char* kSession = "0F8A4C2E-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
// The same identifier as kSession with its letters in lower case: equal as a UUID, different as a
// string.
inline constexpr const char* kSessionLower = "0f8a4c2e-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// `record` with `key` set to `value`, or removed when `value` is nullopt.
inline cf::Value with(const cf::Value& record, const std::string& key,
                      std::optional<cf::Value> value) {
  // Works on a copy, so the given record stays as it was and calls can be chained. Only top-level
  // keys are reached; to change a nested value, rebuild its parent and set that.
  cf::Dictionary items = record.asDictionary();
  if (value) {
    items[key] = *value;
  } else {
    items.erase(key);
  }
  return Dict(std::move(items));
}

// `copies` copies of `unit` joined.
inline std::string repeat(std::string_view unit, std::size_t copies) {
  std::string s;
  for (std::size_t i = 0; i < copies; ++i) s += unit;
  return s;
}

// `count` decimal counter words, all `word`.
inline cf::Value words(std::size_t count, std::string_view word = "0") {
  // The parentheses select the constructor that repeats an element: words(3, "7") holds "7" three
  // times.
  return A(cf::Array(count, S(word)));
}

// `list` with element `index` replaced.
inline cf::Value withWord(const cf::Value& list, std::size_t index, cf::Value value) {
  cf::Array items = list.asArray();
  // Replaces but does not append, so `index` must be below the list's size.
  items[index] = std::move(value);
  return A(std::move(items));
}

// Carries eventSequence 2; sessionStart() in the store fixtures uses 1 in the same session.
inline cf::Value validEvent() {
  return Dict({{"date", D(kNow - 60)},
               {"sessionId", S(kSession)},
               {"sessionSequence", U(1)},
               {"eventSequence", U(2)},
               {"kind", S("route")},
               {"message", S("start: Engine started for USB interface")}});
}

inline cf::Value validClient() {
  return Dict(
      {{"bundleId", S("com.example.player")}, {"version", S("2.1")}, {"resolution", S("bundle")}});
}

inline cf::Value validHALDriver() {
  return Dict({{"bundleId", S("com.example.driver")},
               {"version", S("1.0.3")},
               {"teamId", S("AB12CD34EF")},
               {"signature", S("valid")}});
}

// Holds one client and one driver, with both lists marked complete and not truncated, so a test
// that alters a list may need to alter its state as well. The rate is in thousandths of a hertz:
// 48000000 is 48000 Hz.
inline cf::Value validCompatibility() {
  return Dict({{"date", D(kNow - 60)},
               {"sessionId", S(kSession)},
               {"sessionSequence", U(1)},
               {"recordSequence", U(1)},
               {"appExecutableId", S("0123456789abcdef01234567")},
               {"osVersion", S("14.4.1")},
               {"osBuild", S("23E224")},
               {"appVersion", S("1.2.0")},
               {"appBuild", S("120")},
               {"appHashState", S("verified")},
               {"driverExecutableId", S("unavailable")},
               {"driverVersion", S("1.2.0")},
               {"driverBuild", S("120")},
               {"driverContract", S("c0ffee")},
               {"driverHashState", S("unavailable")},
               {"targetState", S("present")},
               {"targetManufacturer", S("Example Audio")},
               {"targetModel", S("Interface 8")},
               {"targetTransport", S("USB")},
               {"targetInputChannels", U(8)},
               {"targetOutputChannels", U(8)},
               {"targetRateMilliHz", U(48000000)},
               {"targetBufferFrames", U(512)},
               {"targetOutputLeft", U(1)},
               {"targetOutputRight", U(2)},
               {"audioClients", A({validClient()})},
               {"clientState", S("complete")},
               {"triggerFaultId", S("engine-stall")},
               {"triggerFaultOutcome", S("recovered")},
               {"clientAgeMilliseconds", U(1500)},
               {"clientsTruncated", B(false)},
               {"halDrivers", A({validHALDriver()})},
               {"halState", S("complete")},
               {"halTruncated", B(false)}});
}

inline cf::Value validContext() {
  return Dict({{"version", U(1)}, {"state", words(25, "1")}, {"hostTicksPerSecond", U(24000000)}});
}

// The times agree with each other: endMs is 1000 ms after startMs, and startDate is one second
// before `date`. Changing one of them through with() leaves the others as they are.
inline cf::Value validEpisode() {
  return Dict({{"date", D(kNow - 30)},
               {"sessionId", S(kSession)},
               {"sessionSequence", U(1)},
               {"sequence", U(3)},
               {"revision", U(3)},
               {"startMs", U(1000)},
               {"endMs", U(2000)},
               {"frames", U(512)},
               {"rateHz", U(48000)},
               {"site", U(2)},
               {"object", U(1)},
               {"kinds", U(5)},
               {"open", B(true)},
               {"counts", words(11, "7")},
               {"startDate", D(kNow - 31)}});
}

// The order is that of pointWords in SystemSampling.cpp: monotonic time, app share, system share,
// thermal state, low power mode, resident bytes, flags and wall time. The time 5000 lies inside
// the window of validSystemRecord.
inline cf::Value validPoint() {
  return A({S("5000"), S("1200"), S("800"), S("0"), S("1"), S("52428800"), S("4095"),
            S("1712000000000")});
}

inline cf::Value validSystemWords() {
  // The places are those of recordWords in SystemSampling.cpp: 0 is the latest capture's time, 1
  // the window's start, 2 the number of captures and 16 the flags. Words not set below stay "0".
  cf::Array w(31, S("0"));
  w[0] = S("61000");
  w[1] = S("1000");
  w[2] = S("60");
  w[16] = S("4095");
  // The largest unsigned 64-bit value, in the place of the user ticks; a reader that parsed words
  // as signed numbers would fail on it.
  w[22] = S("18446744073709551615");
  // recordWords writes a constant 1 in this place.
  w[26] = S("1");
  return A(std::move(w));
}

// startMs and endMs repeat words 1 and 0, and their span of 60000 ms equals the 60 seconds from
// startDate to `date`. A test that moves one side should move the other unless the mismatch is
// what it tests. The optional `top` key is left out.
inline cf::Value validSystemRecord() {
  return Dict({{"date", D(kNow - 10)},
               {"sessionId", S(kSession)},
               {"sessionSequence", U(1)},
               {"recordSequence", U(4)},
               {"words", validSystemWords()},
               {"points", A({validPoint(), validPoint()})},
               {"revision", U(4)},
               {"open", B(true)},
               {"startMs", U(1000)},
               {"endMs", U(61000)},
               {"startDate", D(kNow - 70)}});
}

// The value after writing and reading a binary property list.
inline std::optional<cf::Value> binaryRoundTrip(const cf::Value& value) {
  const auto bytes = cf::plist::writeBinary(value);
  // A failed write and a failed read both give nullopt, so the result alone does not tell which
  // step refused the value.
  if (!bytes) return std::nullopt;
  auto read = cf::plist::readBinary(*bytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace ostrel::supporttest
