// Value readers and the thread and image summariser shared by the crash-report
// parser and the crash details validator. Internal to the support library.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <unicode/regex.h>

#include "platform/cf/Value.h"

namespace ostrel::support {

inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::uint64_t kMaxSize = 1ull << 40;  // image sizes and offsets
inline constexpr std::uint64_t kMaxCount = 1000000;    // threads, images, frames
inline constexpr std::uint64_t kMaxCode = 4294967295ull;
inline constexpr std::size_t kMaxThreads = 64;
inline constexpr std::size_t kMaxFrames = 64;
inline constexpr std::size_t kMaxImages = 256;

// The program's own process names.
inline constexpr std::array<std::string_view, 4> kProcessNames = {
    "Corvale", "CorvaleUninstallWorker", "CorvaleUninstallSonicount", "CorvaleUninstallSonidepth"};
inline constexpr std::array<std::string_view, 9> kTerminationNamespaces = {
    "SIGNAL",       "CODESIGNING", "DYLD",     "WATCHDOG", "LIBSYSTEM",
    "RUNNINGBOARD", "TCC",         "RESOURCE", "GUARD"};
inline constexpr std::array<std::string_view, 4> kArchitectures = {"arm64", "arm64e", "x86_64",
                                                                   "i386"};
inline constexpr std::array<std::string_view, 3> kImageLabels = {"Apple-system-image", "Corvale",
                                                                 "external-image"};
inline constexpr std::array<std::string_view, 2> kTimeSources = {"capture-time", "file-metadata"};

// A match, holding the text it was found in.
struct Match {
  icu::UnicodeString text;
  std::unique_ptr<icu::RegexMatcher> matcher;
};

// A regular expression compiled once; matching makes its own matcher, so one
// pattern serves every thread. A pattern that fails to compile matches nothing.
class Pattern {
 public:
  explicit Pattern(std::string_view expression);
  // The first match anywhere in `text`, or null.
  std::unique_ptr<Match> find(icu::UnicodeString text) const;
  // Whether the expression matches `text` from its first to its last character.
  bool matchesWhole(const icu::UnicodeString& text) const;

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

// The text of group `i` of a match, or "" when there is no match, no such
// group or the group took no part.
std::string group(const Match* match, int i);

// A whole number from 0 to `maximum`: a number (never a boolean) by its
// decimal text, or a string of 1 to 20 decimal digits.
bool number(const cf::Value* value, std::uint64_t maximum, std::uint64_t& result);
// The string when it has 1 to `maxLength` UTF-16 units and `pattern` matches it
// whole, else "unavailable".
std::string token(const cf::Value* value, const Pattern& pattern, std::size_t maxLength);
// The allowed text equal to the value (a string), else "unavailable".
template <std::size_t N>
std::string choice(const cf::Value* value, const std::array<std::string_view, N>& allowed) {
  if (value != nullptr && value->is(cf::Type::String)) {
    for (std::string_view a : allowed) {
      if (value->asString() == a) return std::string(a);
    }
  }
  return std::string(kUnavailable);
}
// A number gives its truth; a string is true when it reads "true", "yes" or "1"
// in any case.
bool flag(const cf::Value* value);
// Absent, a number reading 0 or 1, or a string reading true, yes, 1, false,
// no or 0 in any case.
bool flagKnown(const cf::Value* value);

// Member `key` of a dictionary value, or null.
inline const cf::Value* member(const cf::Value& dictionary, std::string_view key) {
  return dictionary.find(key);
}

// The checked texts of the cause, with their expressions and lengths.
const Pattern& appVersionPattern();
const Pattern& appBuildPattern();
const Pattern& osBuildPattern();
const Pattern& modelPattern();
const Pattern& exceptionTypePattern();
const Pattern& exceptionSubtypePattern();
const Pattern& signalPattern();
const Pattern& fingerprintPattern();

// Summarises the threads and used images of one report within the bounds:
// frames become an image position and an offset inside the image; images
// become a label, build UUID bytes, a size and an architecture.
class Trace {
 public:
  explicit Trace(cf::Value usedImages);

  // The summary of one thread at `index` of the report.
  cf::Value thread(const cf::Value& thread, std::size_t index, bool triggered);
  // The position of the image's summary, summarising it on first use;
  // nullopt when it cannot be summarised.
  std::optional<std::size_t> image(std::size_t position);

  std::size_t usedImageCount() const { return usedImages_.asArray().size(); }
  std::size_t imageCount() const { return images_.size(); }
  cf::Value images() const { return cf::Value::array(images_); }
  bool truncated = false;

 private:
  cf::Value usedImages_;
  cf::Array images_;
  std::unordered_map<std::size_t, std::size_t> imageMap_;
};

// The first 12 bytes of the SHA-256 digest, as 24 lower-case hex digits.
std::string fingerprint(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::support
