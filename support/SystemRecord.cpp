/*
 * Checks a system record and rebuilds it from the accepted fields alone. canonicalSystemRecord
 * first validates the identity, words and points, then the revision, times and open flag, and last
 * the two optional parts. The helpers return either a canonical copy or nothing, and a single bad
 * element rejects the whole record, so a caller gets no partial result. Nothing is shared between
 * calls.
 */
#include "support/SystemRecord.h"

#include <cmath>

#include "support/DiagnosticRecord.h"
#include "support/RecordValues.h"

namespace ostrel::support {

namespace {

// Word positions with a rule of their own.
constexpr std::size_t kWordLowPowerNow = 13;
constexpr std::size_t kWordLowPowerAny = 14;
constexpr std::size_t kWordCaptureFlags = 16;
constexpr std::size_t kWordFormatVersion = 26;
constexpr std::size_t kPointLowPower = 4;
constexpr std::size_t kPointCaptureFlags = 6;

// Capture flags use twelve bits.
constexpr std::size_t kFlagsMaxChars = 4;
// The largest twelve-bit value, 4095, has four digits, hence the length limit above.
constexpr std::uint64_t kFlagsMaxValue = 4095;

constexpr std::size_t kTopNameMaxBytes = 32;
// In thousandths of a percent this is 100000 %, the full load of 1000 cores if a share is measured
// against one core.
constexpr std::uint64_t kTopShareMax = 100000000;

// Does not check the index; the list must already have been checked for its length.
const cf::Value& at(const cf::Value& list, std::size_t index) {
  return list.asArray()[index];
}

// The format version must be exactly the text 1, so a record of another layout is rejected before
// its words are used by position.
std::optional<cf::Value> canonicalWords(const cf::Value* value) {
  if (value == nullptr) return std::nullopt;
  auto words = canonicalDiagnosticWords(*value, kSystemWords);
  if (!words || at(*words, kWordFormatVersion).asString() != "1" ||
      !flagWord(at(*words, kWordLowPowerNow)) || !flagWord(at(*words, kWordLowPowerAny)) ||
      !boundedWord(at(*words, kWordCaptureFlags), kFlagsMaxChars, kFlagsMaxValue)) {
    return std::nullopt;
  }
  return words;
}

std::optional<cf::Value> canonicalPoints(const cf::Value* value) {
  if (value == nullptr || !value->is(cf::Type::Array)) return std::nullopt;
  // The limit is tested before memory is reserved or an element is read. An empty list is
  // accepted.
  if (value->asArray().size() > kSystemMaxPoints) return std::nullopt;
  cf::Array points;
  points.reserve(value->asArray().size());
  for (const cf::Value& element : value->asArray()) {
    auto point = canonicalDiagnosticWords(element, kSystemPointWords);
    if (!point || !flagWord(at(*point, kPointLowPower)) ||
        !boundedWord(at(*point, kPointCaptureFlags), kFlagsMaxChars, kFlagsMaxValue)) {
      return std::nullopt;
    }
    points.push_back(*point);
  }
  return cf::Value::array(std::move(points));
}

// The limit counts bytes, not characters, so a name of 11 three-byte characters is too long at 33.
// Bytes from 0x80 up pass, which admits UTF-8 text; ASCII control characters do not.
bool validProcessName(const cf::Value& value) {
  if (!value.is(cf::Type::String)) return false;
  const std::string& name = value.asString();
  if (name.empty() || name.size() > kTopNameMaxBytes) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::optional<cf::Value> canonicalTop(const cf::Value& value) {
  if (!value.is(cf::Type::Array)) return std::nullopt;
  const cf::Array& entries = value.asArray();
  // An empty list is invalid: a record without top processes leaves the key out.
  if (entries.empty() || entries.size() > kSystemMaxTopEntries) return std::nullopt;
  cf::Array top;
  top.reserve(entries.size());
  for (const cf::Value& entry : entries) {
    if (!entry.is(cf::Type::Array) || entry.asArray().size() != 2) return std::nullopt;
    const cf::Value& name = entry.asArray()[0];
    const cf::Value& share = entry.asArray()[1];
    // The share is kept as it was given; the parsed number serves only for the range test. A share
    // of 0 is refused.
    const auto shareValue = decimalCounterValue(share);
    if (!validProcessName(name) || !shareValue || *shareValue < 1 || *shareValue > kTopShareMax) {
      return std::nullopt;
    }
    top.push_back(cf::Value::array({name, share}));
  }
  return cf::Value::array(std::move(top));
}

}  // namespace

std::optional<cf::Value> canonicalSystemRecord(const cf::Value& value) {
  if (!value.is(cf::Type::Dictionary)) return std::nullopt;
  // The record's own sequence key is passed in, but the result holds the number under
  // eventSequence, where it is read below.
  const auto identity = diagnosticIdentity(value, "recordSequence");
  const auto words = canonicalWords(value.find("words"));
  const auto points = canonicalPoints(value.find("points"));
  if (!identity || !words || !points) return std::nullopt;

  const cf::Value* revision = value.find("revision");
  const cf::Value* startMs = value.find("startMs");
  const cf::Value* endMs = value.find("endMs");
  const cf::Value* startDate = value.find("startDate");
  const cf::Value* open = value.find("open");
  if (!revision || !exactNumber(*revision, kMaxWholeNumber, true)) return std::nullopt;
  if (!startMs || !exactNumber(*startMs, kMaxWholeNumber, false)) return std::nullopt;
  if (!endMs || !exactNumber(*endMs, kMaxWholeNumber, false)) return std::nullopt;
  const auto startSince1970 = startDate ? startDate->asDate1970() : std::nullopt;
  if (!startSince1970 || !std::isfinite(*startSince1970)) return std::nullopt;
  if (!open || !open->is(cf::Type::Boolean)) return std::nullopt;
  // The dereferences here and below rely on the number checks above having passed. A window of
  // zero length is allowed.
  if (*integralValue(*endMs) < *integralValue(*startMs)) return std::nullopt;
  const cf::Value& recordSequence = *identity->find("eventSequence");
  // A revision may not lie below the record's sequence number: sequence 7 with revision 6 is
  // refused, 7 with 7 is accepted.
  if (*integralValue(*revision) < *integralValue(recordSequence)) return std::nullopt;

  // Built key by key instead of copied, which is how unknown keys disappear.
  cf::Dictionary out;
  for (const char* key : {"date", "sessionId", "sessionSequence"}) out[key] = *identity->find(key);
  out["recordSequence"] = recordSequence;
  out["words"] = *words;
  out["points"] = *points;
  out["revision"] = *revision;
  out["open"] = *open;
  out["startMs"] = *startMs;
  out["endMs"] = *endMs;
  out["startDate"] = *startDate;

  // The optional parts may be absent, but one that is present and malformed rejects the record
  // instead of being dropped.
  if (const cf::Value* evidence = value.find("controlEvidence")) {
    auto context = canonicalForensicContext(*evidence);
    if (!context) return std::nullopt;
    out["controlEvidence"] = *context;
  }
  if (const cf::Value* top = value.find("top")) {
    auto entries = canonicalTop(*top);
    if (!entries) return std::nullopt;
    out["top"] = *entries;
  }
  return cf::Value::dictionary(std::move(out));
}

}  // namespace ostrel::support
