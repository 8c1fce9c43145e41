/*
 * Checks a dictionary that describes one audio episode and rebuilds it in a canonical form, or
 * returns nothing at the first rule it breaks. Entries go into a new dictionary key by key, so
 * keys not handled here are dropped. The integer limits run before the comparisons between fields,
 * which read the stored numbers back. Evidence and missing revisions may be absent, but an invalid
 * one rejects the whole episode.
 */
#include "support/AudioEpisode.h"

#include <cmath>

#include "support/DiagnosticRecord.h"
#include "support/RecordValues.h"

namespace ostrel::support {

namespace {

// Each row names a required key; the two bounds go to exactNumber() as they stand.
struct Limit {
  const char* key;
  std::uint64_t maximum;
  bool positive;
};

// The episode's exact integers, checked in this order.
constexpr Limit kLimits[] = {
    {"sequence", kMaxWholeNumber, true},
    {"revision", kMaxWholeNumber, true},
    {"startMs", kMaxWholeNumber, false},
    {"endMs", kMaxWholeNumber, false},
    {"frames", 4294967295ull, false},
    {"rateHz", 4294967295ull, false},
    {"site", 255, false},
    {"object", 255, false},
    {"kinds", 8388607, true},
};

// Lists of 9 to 11 counters are accepted and always come out with 11: a list of 9 gains two "0"
// strings at the end.
constexpr std::size_t kMinCounts = 9;
constexpr std::size_t kCounts = 11;
constexpr std::size_t kMissingRevisionWords = 4;

// Rejects values that give no date as well as NaN and infinities.
bool finiteDate1970(const cf::Value& value) {
  const auto t = value.asDate1970();
  return t && std::isfinite(*t);
}

// Call only for keys the kLimits loop has already stored, because the optional is dereferenced
// without a check.
std::uint64_t numberValue(const cf::Dictionary& out, const char* key) {
  return *integralValue(out.at(key));
}

}  // namespace

std::optional<cf::Value> canonicalAudioEpisode(const cf::Value& value) {
  if (!value.is(cf::Type::Dictionary)) return std::nullopt;
  const auto identity = diagnosticIdentity(value, "sequence");
  if (!identity) return std::nullopt;
  const cf::Value* startDate = value.find("startDate");
  if (startDate == nullptr || !finiteDate1970(*startDate)) return std::nullopt;

  cf::Dictionary out;
  for (const Limit& limit : kLimits) {
    const cf::Value* v = value.find(limit.key);
    if (v == nullptr || !exactNumber(*v, limit.maximum, limit.positive)) return std::nullopt;
    out[limit.key] = *v;
  }

  const cf::Value* open = value.find("open");
  if (open == nullptr || !open->is(cf::Type::Boolean)) return std::nullopt;
  out["open"] = *open;

  // Equal times pass: start 500 with end 500 is accepted, end 499 is not.
  if (numberValue(out, "endMs") < numberValue(out, "startMs")) return std::nullopt;
  // A revision may equal its sequence but not be lower: for sequence 7, 7 passes and 6 fails.
  if (numberValue(out, "revision") < numberValue(out, "sequence")) return std::nullopt;

  const cf::Value* counts = value.find("counts");
  if (counts == nullptr || !counts->is(cf::Type::Array)) return std::nullopt;
  const cf::Array& countWords = counts->asArray();
  if (countWords.size() < kMinCounts || countWords.size() > kCounts) return std::nullopt;
  cf::Array paddedCounts;
  paddedCounts.reserve(kCounts);
  for (const cf::Value& word : countWords) {
    if (!decimalCounter(word)) return std::nullopt;
    paddedCounts.push_back(word);
  }
  while (paddedCounts.size() < kCounts) paddedCounts.push_back(cf::Value::string("0"));
  out["counts"] = cf::Value::array(std::move(paddedCounts));

  // An absent key stays absent in the result; no default is filled in.
  for (const char* key : {"firstEvidence", "lastEvidence"}) {
    const cf::Value* evidence = value.find(key);
    if (evidence == nullptr) continue;
    auto context = canonicalForensicContext(*evidence);
    if (!context) return std::nullopt;
    out[key] = *context;
  }

  if (const cf::Value* missing = value.find("missingRevisions")) {
    auto words = canonicalDiagnosticWords(*missing, kMissingRevisionWords);
    if (!words) return std::nullopt;
    out["missingRevisions"] = *words;
  }

  // These three come from the result of diagnosticIdentity(), not from the input, and each must be
  // present there because the found pointer is dereferenced directly.
  for (const char* key : {"date", "sessionId", "sessionSequence"}) out[key] = *identity->find(key);
  out["startDate"] = *startDate;
  return cf::Value::dictionary(std::move(out));
}

}  // namespace ostrel::support
