// Crash reports for tests: the two fixture files, and small reports of either
// form built to order.
#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cf/Json.h"
#include "platform/cf/Value.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::crashtest {

using namespace ostrel::supporttest;

inline const std::string kFixtureIps = "Corvale-2026-12-15-101010.ips";
inline const std::string kFixtureCrash = "Corvale-2026-12-15-101010.crash";
// The capture time both fixtures carry.
inline const std::string kFixtureCaptureTime = "2026-12-15 10:10:09.8123 +0000";

// A file that cannot be opened gives an empty string rather than an error, so a wrong path shows
// up only in what the test does with the text.
inline std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(CORVALE_CRASH_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// `text` with every `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so `to` may contain `from`: replacing "a" by "aa"
  // in "aba" gives "aabaa" and ends. `from` must not be empty, because an empty string matches
  // everywhere.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Seconds since 2001 of a UTC calendar time.
inline double utc(int year, int month, int day, int hour, int minute, double second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // timegm reads the fields as UTC whatever the machine's time zone. The seconds are added outside
  // `tm`, whose fields are whole numbers, so utc(2001, 1, 1, 0, 0, 0.5) gives 0.5.
  return static_cast<double>(timegm(&tm)) + second - cf::kAbsoluteTimeIntervalSince1970;
}

// A capture time as reports write it, `secondsAgo` before `now` (since 2001).
inline std::string captureTime(double now, double secondsAgo) {
  // The cast drops any fraction of a second, which matches the fixed ".000000" in the format
  // below.
  const auto t = static_cast<std::time_t>(now - secondsAgo + cf::kAbsoluteTimeIntervalSince1970);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.000000 +0000", &tm);
  return text;
}

// `bugType` goes in as raw JSON, so its default brings its own quotes and a test can pass a bare
// number. `bundleId` is quoted here but not escaped.
inline std::string header(const std::string& bugType = "\"309\"",
                          const std::string& bundleId = "com.quarrytone.corvale") {
  return "{\"bug_type\":" + bugType + ",\"bundleID\":\"" + bundleId + "\"}";
}

inline cf::Value usedImage(std::uint64_t base, std::uint64_t size, std::string_view uuid,
                           std::string_view name, std::string_view path) {
  return Dict({{"source", S("P")},
               {"arch", S("arm64")},
               {"base", U(base)},
               {"size", U(size)},
               {"uuid", S(uuid)},
               {"name", S(name)},
               {"path", S(path)}});
}

// `image` is a position in the report's usedImages and `offset` counts from that image's base: in
// body(), offset 16 stands for address 0x100000010.
inline cf::Value jsonFrame(std::uint64_t image, std::uint64_t offset) {
  return Dict({{"imageIndex", U(image)}, {"imageOffset", U(offset)}});
}

// A complete JSON report body of the program: one crashed thread with two frames
// in its one image.
inline cf::Value body() {
  // The bundle identifier equals the default in header(); a test that changes one and wants a
  // consistent report must change both.
  return Dict({
      {"procName", S("Corvale")},
      {"bundleInfo", Dict({{"CFBundleIdentifier", S("com.quarrytone.corvale")},
                           {"CFBundleShortVersionString", S("1.2.0")},
                           {"CFBundleVersion", S("120")}})},
      {"captureTime", S(kFixtureCaptureTime)},
      {"exception", Dict({{"type", S("EXC_CRASH")}, {"signal", S("SIGABRT")}})},
      {"termination", Dict({{"namespace", S("SIGNAL")}, {"code", U(6)}})},
      {"threads",
       A({Dict({{"triggered", B(true)}, {"frames", A({jsonFrame(0, 16), jsonFrame(0, 32)})}})})},
      {"usedImages", A({usedImage(0x100000000, 4096, "1b2c3d4e-5f60-7182-93a4-b5c6d7e8f901",
                                  "Corvale", "/Applications/Corvale.app/Contents/MacOS/Corvale")})},
  });
}

inline std::string ips(const cf::Value& report, const std::string& head = header()) {
  // The header must stay on one line, as the newline ends it. The written body is dereferenced
  // unchecked, so `report` may hold only what JSON can express.
  return head + "\n" + *cf::json::write(report);
}

}  // namespace ostrel::crashtest
