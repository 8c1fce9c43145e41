#include "support/EventRecord.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "platform/cf/Text.h"
#include "support/RecordValues.h"

namespace ostrel::support {

namespace {

using support::canonicalWholeNumber;

constexpr std::size_t kFaultTextMaxUnits = 32;
constexpr std::size_t kImportMaxInput = 256;
constexpr std::size_t kImportMaxKept = 128;
constexpr double kMaxAgeSeconds = 86400.0;

bool knownKind(std::string_view kind) {
  return kind == kKindRoute || kind == kKindSessionStart || kind == kKindSessionEnd;
}

// Every byte from 0x20 to 0x7E; eight at a time.
bool printableAscii(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    const std::uint64_t below = (word - 0x20 * kOnes) & ~word & kHigh;  // a byte below 0x20
    const std::uint64_t above = ((word + kOnes) | word) & kHigh;        // 0x7F or above
    if ((below | above) != 0) return false;
  }
  return std::all_of(s.begin() + std::ptrdiff_t(i), s.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The string rule: a missing value passes unless required; a string passes
// when not too long, free of control and format characters, and not empty
// when required.
bool passesStringRule(const cf::Value* value, std::size_t maxUnits, bool required) {
  if (value == nullptr) return !required;
  if (!value->is(cf::Type::String)) return false;
  const std::string& s = value->asString();
  if (required && s.empty()) return false;
  // Printable ASCII, the usual text, is one unit a byte and holds neither kind
  // of character: every stored event is checked again when read.
  if (printableAscii(s)) return s.size() <= maxUnits;
  if (cf::text::utf16Length(s) > maxUnits) return false;
  return !cf::text::hasControlOrFormatCharacter(s);
}

struct Entry {
  std::uint64_t sessionSequence;
  std::string sessionId;
  std::uint64_t eventSequence;
  double date;
  cf::Value record;

  auto sortKey() const { return std::tie(sessionSequence, sessionId, eventSequence, date); }
  bool sameIdentity(const Entry& other) const {
    return sessionSequence == other.sessionSequence && eventSequence == other.eventSequence &&
           sessionId == other.sessionId;
  }
};

}  // namespace

std::optional<cf::Value> canonicalEvent(const cf::Value& value) {
  if (!value.is(cf::Type::Dictionary)) return std::nullopt;
  const cf::Value* date = value.find("date");
  if (date == nullptr || !support::finiteDate(*date)) return std::nullopt;

  const cf::Value* sessionIdValue = value.find("sessionId");
  const cf::Value* kind = value.find("kind");
  const cf::Value* sessionSequenceValue = value.find("sessionSequence");
  const cf::Value* eventSequenceValue = value.find("eventSequence");
  if (!sessionIdValue || !kind || !sessionSequenceValue || !eventSequenceValue) {
    return std::nullopt;
  }
  // An identifier already in its canonical form (as every stored one is) is
  // kept without a copy.
  const bool idAsWritten = support::canonicalSessionIdText(*sessionIdValue);
  std::optional<std::string> sessionId;
  if (!idAsWritten) {
    sessionId = support::canonicalSessionId(*sessionIdValue);
    if (!sessionId) return std::nullopt;
  }
  if (!kind->is(cf::Type::String) || !knownKind(kind->asString())) return std::nullopt;
  if (!support::wholeNumber(*sessionSequenceValue) ||
      !support::wholeNumber(*eventSequenceValue)) {
    return std::nullopt;
  }

  const cf::Value* message = value.find("message");
  if (!passesStringRule(message, kMessageMaxUnits, true)) return std::nullopt;
  const cf::Value* faultTexts[] = {value.find("faultId"), value.find("faultOutcome")};
  for (const cf::Value* text : faultTexts) {
    if (!passesStringRule(text, kFaultTextMaxUnits, false)) return std::nullopt;
  }

  // A record already in its canonical form (every record read back from the
  // store) is its own answer: no other keys, the identifier as written, and
  // both sequences integers.
  const std::size_t keys = 6 + (faultTexts[0] != nullptr) + (faultTexts[1] != nullptr);
  if (value.asDictionary().size() == keys && idAsWritten &&
      sessionSequenceValue->is(cf::Type::Integer) && eventSequenceValue->is(cf::Type::Integer)) {
    return value;
  }
  cf::Dictionary out;
  out["date"] = *date;
  out["sessionId"] = idAsWritten ? *sessionIdValue : cf::Value::string(*sessionId);
  out["sessionSequence"] = *canonicalWholeNumber(*sessionSequenceValue);
  out["eventSequence"] = *canonicalWholeNumber(*eventSequenceValue);
  out["kind"] = *kind;
  out["message"] = *message;
  if (faultTexts[0] != nullptr) out["faultId"] = *faultTexts[0];
  if (faultTexts[1] != nullptr) out["faultOutcome"] = *faultTexts[1];
  return cf::Value::dictionary(std::move(out));
}

cf::Value currentEventSnapshot(const cf::Value& events, std::optional<double> now) {
  const cf::Array& input = events.asArray();
  if (!events.is(cf::Type::Array) || input.size() > kImportMaxInput) {
    return cf::Value::array({});
  }
  const double reference = now ? *now : support::currentTimeSince2001();

  std::vector<Entry> entries;
  entries.reserve(input.size());
  for (const cf::Value& element : input) {
    auto canonical = canonicalEvent(element);
    if (!canonical) continue;
    const double date = *canonical->find("date")->asDate();
    if (reference - date > kMaxAgeSeconds) continue;  // events from the future stay
    entries.push_back({*canonical->find("sessionSequence")->asUInt64(),
                       canonical->find("sessionId")->asString(),
                       *canonical->find("eventSequence")->asUInt64(), date, *canonical});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.sortKey() < b.sortKey(); });

  std::vector<const Entry*> kept;
  for (const Entry& entry : entries) {
    if (!kept.empty() && kept.back()->sameIdentity(entry)) continue;  // the first one stays
    kept.push_back(&entry);
  }
  const std::size_t skip = kept.size() > kImportMaxKept ? kept.size() - kImportMaxKept : 0;
  cf::Array result;
  result.reserve(kept.size() - skip);
  for (std::size_t i = skip; i < kept.size(); ++i) result.push_back(kept[i]->record);
  return cf::Value::array(std::move(result));
}

std::string textLimitedTo(std::string_view text, std::size_t maxUnits) {
  if (maxUnits == 0) return {};
  if (cf::text::utf16Length(text) <= maxUnits) return std::string(text);
  return cf::text::prefixUtf16(text, maxUnits);
}

std::optional<std::string> textLimitedTo(const cf::Value& text, std::size_t maxUnits) {
  if (!text.is(cf::Type::String)) return std::nullopt;
  return textLimitedTo(std::string_view(text.asString()), maxUnits);
}

}  // namespace ostrel::support
