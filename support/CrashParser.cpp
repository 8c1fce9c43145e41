#include "support/CrashParser.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "platform/cf/Json.h"
#include "platform/cf/Text.h"
#include "support/CrashReading.h"

namespace ostrel::support {
namespace {

constexpr std::size_t kMaxJsonDepth = 64;
constexpr std::size_t kMaxHeaderBytes = 16384;
constexpr std::size_t kMaxLines = 20000;
constexpr std::size_t kMaxLineUnits = 2048;
constexpr std::size_t kMaxLegacyImages = 4096;
constexpr std::size_t kMaxDateUnits = 64;
constexpr std::uint64_t kMaxBugType = 10000;
constexpr std::uint64_t kCrashBugType = 309;

constexpr std::string_view kBundleId = "com.quarrytone.corvale";

const cf::Value kEmpty = cf::Value::dictionary({});

icu::UnicodeString unicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

const cf::Value& dictionaryOr(const cf::Value* value) {
  return value && value->is(cf::Type::Dictionary) ? *value : kEmpty;
}

std::string stringOr(const cf::Value* value) {
  return value && value->is(cf::Type::String) ? value->asString() : std::string();
}

// ---- JSON reports ----

// Brackets outside strings must balance within 64 levels, and every string
// must close, before any JSON is parsed.
bool nestingWithinBounds(std::span<const std::uint8_t> bytes) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (std::uint8_t b : bytes) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (b == '\\') {
        escaped = true;
      } else if (b == '"') {
        inString = false;
      }
    } else if (b == '"') {
      inString = true;
    } else if (b == '[' || b == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (b == ']' || b == '}') {
      if (depth == 0) return false;
      --depth;
    }
  }
  return !inString && depth == 0;
}

cf::Value jsonDictionary(std::span<const std::uint8_t> bytes) {
  const auto value =
      cf::json::read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return value && value->is(cf::Type::Dictionary) ? *value : kEmpty;
}

bool ownReport(const cf::Value& report, const cf::Value& header) {
  std::string bundleId =
      stringOr(member(dictionaryOr(member(report, "bundleInfo")), "CFBundleIdentifier"));
  if (bundleId.empty()) bundleId = stringOr(member(header, "bundleID"));
  if (!bundleId.empty()) {
    return bundleId == kBundleId || (bundleId.size() > kBundleId.size() &&
                                     bundleId.compare(0, kBundleId.size(), kBundleId) == 0 &&
                                     bundleId[kBundleId.size()] == '.');
  }
  const cf::Value* procName = member(report, "procName");
  return choice(procName, kProcessNames) != kUnavailable;
}

// ---- Details ----

cf::Value text(std::string_view s) {
  return cf::Value::string(s);
}

// The thread the report names as faulting, else the first marked as triggered.
std::optional<std::size_t> faultingThread(const cf::Value& report, const cf::Array& threads) {
  const std::uint64_t maxThread = threads.empty() ? 0 : threads.size() - 1;
  std::uint64_t position = 0;
  if (number(member(report, "faultingThread"), maxThread, position)) {
    return static_cast<std::size_t>(position);
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const cf::Value* triggered = member(threads[i], "triggered");
    if (flagKnown(triggered) && flag(triggered)) return i;
  }
  return std::nullopt;
}

// The faulting thread first, then the others in report order; a trace that
// leaves threads out is marked truncated.
cf::Array threadSummaries(Trace& trace, const cf::Array& threads,
                          std::optional<std::size_t> faulting) {
  cf::Array summaries;
  const bool faultingExists = faulting && *faulting < threads.size();
  if (faultingExists) summaries.push_back(trace.thread(threads[*faulting], *faulting, true));
  for (std::size_t i = 0; i < threads.size() && summaries.size() < kMaxThreads; ++i) {
    if (faultingExists && i == *faulting) continue;
    summaries.push_back(trace.thread(threads[i], i, flag(member(threads[i], "triggered"))));
  }
  if (summaries.size() != threads.size() || summaries.empty()) trace.truncated = true;
  return summaries;
}

// Images met through frames keep their places; the others follow.
void collectImages(Trace& trace) {
  for (std::size_t p = 0; p < trace.usedImageCount() && trace.imageCount() < kMaxImages; ++p) {
    trace.image(p);
  }
  if (trace.imageCount() != trace.usedImageCount()) trace.truncated = true;
}

cf::Dictionary extract(const cf::Value& report, std::span<const std::uint8_t> bytes,
                       std::string_view format) {
  const cf::Value* usedImages = member(report, "usedImages");
  Trace trace(usedImages ? *usedImages : cf::Value());

  const cf::Value* threadsValue = member(report, "threads");
  const cf::Array noThreads;
  const cf::Array& threads =
      threadsValue && threadsValue->is(cf::Type::Array) ? threadsValue->asArray() : noThreads;

  cf::Array summaries = threadSummaries(trace, threads, faultingThread(report, threads));
  collectImages(trace);
  if (flag(member(report, "diagnosticTruncated"))) trace.truncated = true;

  const cf::Value& exception = dictionaryOr(member(report, "exception"));
  const cf::Value& termination = dictionaryOr(member(report, "termination"));
  const cf::Value& bundleInfo = dictionaryOr(member(report, "bundleInfo"));
  const cf::Value& osVersion = dictionaryOr(member(report, "osVersion"));
  std::string subtype = stringOr(member(exception, "subtype"));
  subtype = subtype.substr(0, subtype.find(' '));
  const cf::Value subtypeWord = text(subtype);

  const cf::Value* isNonFatal = member(report, "isNonFatal");
  const cf::Value* isSimulated = member(report, "isSimulated");
  const bool fatalityKnown = flagKnown(isNonFatal) && flagKnown(isSimulated);
  const std::string exceptionType = token(member(exception, "type"), exceptionTypePattern(), 44);
  if (!fatalityKnown || exceptionType == kUnavailable) trace.truncated = true;

  cf::Dictionary details = {
      {"version", cf::Value::unsignedInteger(1)},
      {"fingerprint", text(fingerprint(bytes))},
      {"format", text(format)},
      {"state", text(trace.truncated ? "partial" : "parsed")},
      {"component", text(choice(member(report, "procName"), kProcessNames))},
      {"appVersion",
       text(token(member(bundleInfo, "CFBundleShortVersionString"), appVersionPattern(), 32))},
      {"appBuild", text(token(member(bundleInfo, "CFBundleVersion"), appBuildPattern(), 12))},
      {"osBuild", text(token(member(osVersion, "build"), osBuildPattern(), 16))},
      {"model", text(token(member(report, "modelCode"), modelPattern(), 32))},
      {"exceptionType", text(exceptionType)},
      {"signal", text(token(member(exception, "signal"), signalPattern(), 15))},
      {"exceptionSubtype", text(token(&subtypeWord, exceptionSubtypePattern(), 46))},
      {"terminationNamespace",
       text(choice(member(termination, "namespace"), kTerminationNamespaces))},
      {"nonFatal", cf::Value::boolean(flag(isNonFatal))},
      {"simulated", cf::Value::boolean(flag(isSimulated))},
      {"fatalityKnown", cf::Value::boolean(fatalityKnown)},
      {"reportedThreads", cf::Value::unsignedInteger(threads.size())},
      {"reportedImages", cf::Value::unsignedInteger(trace.usedImageCount())},
      {"threads", cf::Value::array(std::move(summaries))},
      {"images", trace.images()},
  };
  std::uint64_t code = 0;
  if (number(member(termination, "code"), kMaxCode, code)) {
    details["terminationCode"] = cf::Value::unsignedInteger(code);
  }
  return details;
}

Entry finish(cf::Dictionary details, const cf::Value* captureTime, double fileDate) {
  const auto date = reportDate(captureTime);
  details["timeSource"] = text(date ? "capture-time" : "file-metadata");
  if (!date) details["state"] = text("partial");
  return {cf::Value::date(date ? *date : fileDate), cf::Value::dictionary(std::move(details))};
}

std::optional<Entry> parseJson(std::span<const std::uint8_t> bytes, double fileDate) {
  if (!nestingWithinBounds(bytes)) return std::nullopt;
  const auto lineFeed = std::find(bytes.begin(), bytes.end(), std::uint8_t{'\n'});
  if (lineFeed == bytes.end()) return std::nullopt;
  const auto headerLength = static_cast<std::size_t>(lineFeed - bytes.begin());
  if (headerLength > kMaxHeaderBytes) return std::nullopt;

  const cf::Value header = jsonDictionary(bytes.first(headerLength));
  const cf::Value report = jsonDictionary(bytes.subspan(headerLength + 1));
  if (!ownReport(report, header)) return std::nullopt;
  std::uint64_t bugType = 0;
  if (!number(member(header, "bug_type"), kMaxBugType, bugType) || bugType != kCrashBugType) {
    return std::nullopt;
  }
  return finish(extract(report, bytes, "ips"), member(report, "captureTime"), fileDate);
}

// ---- Text reports ----

// "0x" and 1 to 16 hexadecimal digits.
bool hex(std::string_view text, std::uint64_t& value) {
  if (text.size() < 3 || text.size() > 18 || text.substr(0, 2) != "0x") return false;
  std::uint64_t v = 0;
  for (char c : text.substr(2)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | static_cast<std::uint64_t>(digit);
  }
  value = v;
  return true;
}

struct LegacyRange {
  std::uint64_t base = 0;
  std::uint64_t end = 0;  // last address, inclusive
  std::size_t index = 0;
};

struct LegacyThread {
  std::vector<std::uint64_t> addresses;
};

// Gives each frame the image whose range holds its address: the range with
// the greatest base not above it, when the address is not beyond its end.
cf::Value resolveLegacyFrames(const std::vector<LegacyThread>& threads,
                              std::vector<LegacyRange> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const LegacyRange& a, const LegacyRange& b) { return a.base < b.base; });
  cf::Array out;
  for (const LegacyThread& thread : threads) {
    cf::Array frames;
    for (std::uint64_t address : thread.addresses) {
      cf::Dictionary frame = {{"legacyAddress", cf::Value::unsignedInteger(address)}};
      auto after =
          std::upper_bound(ranges.begin(), ranges.end(), address,
                           [](std::uint64_t a, const LegacyRange& r) { return a < r.base; });
      if (after != ranges.begin()) {
        const LegacyRange& range = *std::prev(after);
        if (range.end >= address) {
          frame["imageIndex"] = cf::Value::unsignedInteger(range.index);
          frame["imageOffset"] = cf::Value::unsignedInteger(address - range.base);
        }
      }
      frames.push_back(cf::Value::dictionary(std::move(frame)));
    }
    out.push_back(cf::Value::dictionary({{"frames", cf::Value::array(std::move(frames))}}));
  }
  return cf::Value::array(std::move(out));
}

// The length of a newline character at `i` (line feed, carriage return, the
// other C0 breaks, NEL, line and paragraph separators), 0 for anything else.
std::size_t newlineAt(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b >= 0x0A && b <= 0x0D) return 1;
  if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(text[i + 2]);
    if (c == 0xA8 || c == 0xA9) return 3;
  }
  return 0;
}

std::string trimmed(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

class TextReader {
 public:
  std::optional<Entry> read(std::span<const std::uint8_t> bytes, double fileDate);

 private:
  void line(std::string_view line);
  bool threadLine(std::string_view line);
  bool imageLine(const icu::UnicodeString& line);
  bool frameLine(const icu::UnicodeString& line);
  void headerLine(std::string_view line);

  cf::Dictionary report_;
  cf::Dictionary bundleInfo_;
  cf::Array usedImages_;
  std::vector<LegacyRange> ranges_;
  std::vector<LegacyThread> threads_;
  std::optional<std::size_t> current_;  // the thread frames join
  bool truncated_ = false;
};

const Pattern& threadPattern() {
  static const Pattern p("^Thread ([0-9]{1,6})( Crashed)?[: ]*:");
  return p;
}
const Pattern& imagePattern() {
  static const Pattern p(
      "^\\s*(0x[0-9a-fA-F]{1,16})\\s*-\\s*(0x[0-9a-fA-F]{1,16})\\s+\\+?(\\S{1,96})[^<]{0,512}<([a-"
      "fA-F0-9-]{32,36})>\\s+(.{1,1024})$");
  return p;
}
const Pattern& framePattern() {
  static const Pattern p("^\\s*[0-9]{1,6}\\s+\\S{1,96}\\s+(0x[0-9a-fA-F]{1,16})(?:\\s|$)");
  return p;
}
const Pattern& versionPattern() {
  static const Pattern p("^([0-9.]+)\\s*\\(([0-9]+)\\)");
  return p;
}
const Pattern& exceptionPattern() {
  static const Pattern p("^(EXC_[A-Z_]+)(?:\\s*\\((SIG[A-Z0-9]+)\\))?");
  return p;
}
const Pattern& terminationPattern() {
  static const Pattern p("^Namespace ([A-Z_]+), Code (0x[0-9a-fA-F]+|[0-9]+)");
  return p;
}
const Pattern& osBuildInTextPattern() {
  static const Pattern p("\\(([0-9]{2}[A-Z][0-9]{1,6}[a-z]?)\\)");
  return p;
}

bool TextReader::threadLine(std::string_view line) {
  if (line.substr(0, 7) != "Thread ") return false;
  current_.reset();
  const auto match = threadPattern().find(unicode(line));
  if (match) {
    threads_.emplace_back();
    current_ = threads_.size() - 1;
    if (!group(match.get(), 2).empty()) {
      report_["faultingThread"] = cf::Value::unsignedInteger(*current_);
    }
  }
  return true;
}

bool TextReader::imageLine(const icu::UnicodeString& line) {
  const auto match = imagePattern().find(line);
  if (!match) return false;
  std::uint64_t base = 0, end = 0;
  if (usedImages_.size() >= kMaxLegacyImages || !hex(group(match.get(), 1), base) ||
      !hex(group(match.get(), 2), end) || base == 0 || end < base) {
    truncated_ = true;
    return true;
  }
  ranges_.push_back({base, end, usedImages_.size()});
  // base is at least 1, so the size end - base + 1 fits 64 bits.
  usedImages_.push_back(cf::Value::dictionary({
      {"base", cf::Value::unsignedInteger(base)},
      {"size", cf::Value::unsignedInteger(end - base + 1)},
      {"source", text("P")},
      {"name", text(group(match.get(), 3))},
      {"uuid", text(group(match.get(), 4))},
      {"path", text(group(match.get(), 5))},
  }));
  current_.reset();
  return true;
}

bool TextReader::frameLine(const icu::UnicodeString& line) {
  if (!current_) return false;
  const auto match = framePattern().find(line);
  std::uint64_t address = 0;
  if (match && hex(group(match.get(), 1), address)) {
    LegacyThread& thread = threads_[*current_];
    if (thread.addresses.size() < kMaxFrames) {
      thread.addresses.push_back(address);
    } else {
      truncated_ = true;
    }
  }
  return true;  // other lines inside a thread are passed over
}

void TextReader::headerLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view key = line.substr(0, colon);
  const std::string value = trimmed(line.substr(colon + 1));
  if (key == "Process") {
    report_["procName"] = text(value.substr(0, value.find(" [")));
  } else if (key == "Identifier") {
    bundleInfo_["CFBundleIdentifier"] = text(value);
  } else if (key == "Date/Time") {
    report_["captureTime"] = text(value);
  } else if (key == "Version") {
    const auto match = versionPattern().find(unicode(value));
    bundleInfo_["CFBundleShortVersionString"] = text(group(match.get(), 1));
    bundleInfo_["CFBundleVersion"] = text(group(match.get(), 2));
  } else if (key == "Exception Type") {
    const auto match = exceptionPattern().find(unicode(value));
    report_["exception"] = cf::Value::dictionary(
        {{"type", text(group(match.get(), 1))}, {"signal", text(group(match.get(), 2))}});
  } else if (key == "Termination Reason") {
    const auto match = terminationPattern().find(unicode(value));
    const std::string code = group(match.get(), 2);
    const cf::Value codeText = text(code);
    std::uint64_t value = 0;
    if (match && (hex(code, value) || number(&codeText, kMaxCode, value))) {
      report_["termination"] = cf::Value::dictionary({{"namespace", text(group(match.get(), 1))},
                                                      {"code", cf::Value::unsignedInteger(value)}});
    }
  } else if (key == "Exception Note") {
    report_["isNonFatal"] = cf::Value::boolean(value.find("NON-FATAL") != std::string::npos);
    report_["isSimulated"] = cf::Value::boolean(value.find("SIMULATED") != std::string::npos);
  } else if (key == "OS Version") {
    const auto match = osBuildInTextPattern().find(unicode(value));
    report_["osVersion"] = cf::Value::dictionary({{"build", text(group(match.get(), 1))}});
  }
}

void TextReader::line(std::string_view line) {
  if (cf::text::utf16Length(line) > kMaxLineUnits) {
    truncated_ = true;
    return;
  }
  if (threadLine(line)) return;
  const icu::UnicodeString unicodeLine = unicode(line);
  if (imageLine(unicodeLine)) return;
  if (frameLine(unicodeLine)) return;
  headerLine(line);
}

std::optional<Entry> TextReader::read(std::span<const std::uint8_t> bytes, double fileDate) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!cf::text::isValidUtf8(all)) return std::nullopt;

  // Lines are the pieces between newline characters, so a CR LF pair leaves
  // an empty line between; beyond the first 20,000 the report is partial.
  std::size_t lines = 0;
  std::size_t start = 0;
  for (std::size_t i = 0;;) {
    const std::size_t width = i < all.size() ? newlineAt(all, i) : 0;
    if (i < all.size() && width == 0) {
      ++i;
      continue;
    }
    if (lines == kMaxLines) {
      truncated_ = true;
      break;
    }
    line(all.substr(start, i - start));
    ++lines;
    if (i >= all.size()) break;
    i += width;
    start = i;
  }

  report_["bundleInfo"] = cf::Value::dictionary(bundleInfo_);
  const cf::Value header = kEmpty;
  if (!ownReport(cf::Value::dictionary(report_), header)) return std::nullopt;

  report_["threads"] = resolveLegacyFrames(threads_, ranges_);
  report_["usedImages"] = cf::Value::array(std::move(usedImages_));
  report_["diagnosticTruncated"] = cf::Value::boolean(truncated_);
  const cf::Value report = cf::Value::dictionary(std::move(report_));
  return finish(extract(report, bytes, "crash"), member(report, "captureTime"), fileDate);
}

std::unique_ptr<icu::SimpleDateFormat> formatter(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  auto f = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern, -1, US_INV),
                                                   icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status)) return nullptr;
  f->setLenient(false);
  f->adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
  return f;
}

}  // namespace

std::optional<double> reportDate(const cf::Value* value) {
  if (value == nullptr || !value->is(cf::Type::String)) return std::nullopt;
  const std::string& s = value->asString();
  if (cf::text::utf16Length(s) > kMaxDateUnits) return std::nullopt;
  const icu::UnicodeString text = unicode(s);
  for (const char* pattern : {"yyyy-MM-dd HH:mm:ss.SSSSSS Z", "yyyy-MM-dd'T'HH:mm:ss.SSSXXXXX",
                              "yyyy-MM-dd'T'HH:mm:ssXXXXX"}) {
    const auto f = formatter(pattern);
    if (!f) continue;
    icu::ParsePosition position(0);
    const UDate ms = f->parse(text, position);
    if (position.getErrorIndex() < 0 && position.getIndex() == text.length()) {
      return ms / 1000.0 - cf::kAbsoluteTimeIntervalSince1970;
    }
  }
  return std::nullopt;
}

std::optional<Entry> parse(std::span<const std::uint8_t> bytes, std::string_view extension,
                           double fileDate) {
  try {
    if (bytes.empty() || bytes.size() > kMaxReportBytes || !std::isfinite(fileDate)) {
      return std::nullopt;
    }
    if (extension == "ips") return parseJson(bytes, fileDate);
    if (extension == "crash") return TextReader().read(bytes, fileDate);
  } catch (const std::exception&) {
    // Out of memory on a hostile report: no details rather than a failure.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ostrel::support
