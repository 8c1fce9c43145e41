#include "support/EventRecord.h"

#include <algorithm>
#include <bit>
#include <cmath>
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

// Every byte from 0x20 to 0x7E; eight at a time, the last word overlapping
// bytes already seen.
bool printableAscii(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto printable = [](std::uint64_t word) {
    const std::uint64_t below = (word - 0x20 * kOnes) & ~word & kHigh;  // a byte below 0x20
    const std::uint64_t above = ((word + kOnes) | word) & kHigh;        // 0x7F or above
    return (below | above) == 0;
  };
  if (s.size() < 8) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  }
  std::uint64_t word;
  for (std::size_t i = 0; i + 8 < s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (!printable(word)) return false;
  }
  std::memcpy(&word, s.data() + s.size() - 8, 8);
  return printable(word);
}

// The string rule on a text: not too long, free of control and format
// characters, and not empty when required.
bool passesTextRule(std::string_view s, std::size_t maxUnits, bool required) {
  if (required && s.empty()) return false;
  // Printable ASCII, the usual text, is one unit a byte and holds neither kind
  // of character: every stored event is checked again when read.
  if (printableAscii(s)) return s.size() <= maxUnits;
  if (cf::text::utf16Length(s) > maxUnits) return false;
  return !cf::text::hasControlOrFormatCharacter(s);
}

// The string rule: a missing value passes unless required; a string passes
// the text rule.
bool passesStringRule(const cf::Value* value, std::size_t maxUnits, bool required) {
  if (value == nullptr) return !required;
  return value->is(cf::Type::String) && passesTextRule(value->asString(), maxUnits, required);
}

// A stored text under the string rule: ASCII as its view, UTF-16 through the
// value the general reader makes of it.
std::optional<cf::Value> storedText(const cf::plist::FlatScalar& scalar, std::size_t maxUnits,
                                    bool required, cf::ValueBlock& block) {
  if (scalar.type != cf::Type::String) return std::nullopt;
  if (!scalar.utf16) {
    if (!passesTextRule(scalar.bytes, maxUnits, required)) return std::nullopt;
    return block.string(scalar.bytes);
  }
  cf::Value text = cf::plist::flatValue(scalar);
  if (!passesTextRule(text.asString(), maxUnits, required)) return std::nullopt;
  return text;
}

// A whole number written as an integer.
std::optional<std::uint64_t> storedWholeNumber(const cf::plist::FlatScalar& scalar) {
  if (scalar.type != cf::Type::Integer || scalar.bits < 1 || scalar.bits > kMaxWholeNumber)
    return std::nullopt;
  return scalar.bits;
}

// An event's keys in the byte order a list holds them.
enum EventKey {
  kDate,
  kEventSequence,
  kFaultId,
  kFaultOutcome,
  kKind,
  kMessage,
  kSessionId,
  kSessionSequence,
  kEventKeys
};
constexpr std::string_view kEventKeyNames[] = {"date",         "eventSequence", "faultId",
                                               "faultOutcome", "kind",          "message",
                                               "sessionId",    "sessionSequence"};

// The event key `key` names, or -1: told apart by length first, so that each
// comparison is of a known size.
int eventKey(std::string_view key) {
  switch (key.size()) {
    case 4:
      return key == "date" ? kDate : key == "kind" ? kKind : -1;
    case 7:
      return key == "faultId" ? kFaultId : key == "message" ? kMessage : -1;
    case 9:
      return key == "sessionId" ? kSessionId : -1;
    case 12:
      return key == "faultOutcome" ? kFaultOutcome : -1;
    case 13:
      return key == "eventSequence" ? kEventSequence : -1;
    case 15:
      return key == "sessionSequence" ? kSessionSequence : -1;
    default:
      return -1;
  }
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

cf::Value SharedEventValues::sessionId(std::string_view text) {
  if (sessionId_.asString() == text) return sessionId_;  // checked when it was kept
  if (!support::canonicalSessionIdText(text)) return cf::Value();
  sessionId_ = cf::Value::string(text);
  return sessionId_;
}

cf::Value SharedEventValues::kind(std::string_view kind) {
  const std::size_t slot = kind == kKindRoute ? 0 : kind == kKindSessionStart ? 1 : 2;
  if (kinds_[slot].isNull()) kinds_[slot] = cf::Value::string(kind);
  return kinds_[slot];
}

cf::Value SharedEventValues::sessionSequence(std::uint64_t value) {
  if (sessionSequence_.asUInt64() != value) sessionSequence_ = cf::Value::unsignedInteger(value);
  return sessionSequence_;
}

const cf::Dictionary& SharedEventValues::keys(bool faultId, bool faultOutcome) {
  cf::Dictionary& keys = keys_[(faultId ? 1 : 0) + (faultOutcome ? 2 : 0)];
  if (keys.empty()) {
    for (int key = 0; key < kEventKeys; ++key) {
      if ((key != kFaultId || faultId) && (key != kFaultOutcome || faultOutcome))
        keys.emplace(kEventKeyNames[key], cf::Value());
    }
  }
  return keys;
}

std::optional<StoredEvent> storedCanonicalEvent(std::span<const cf::plist::FlatEntry> entries,
                                                SharedEventValues& shared) {
  const cf::plist::FlatScalar* found[kEventKeys] = {};
  int last = -1;
  for (const cf::plist::FlatEntry& entry : entries) {
    const int at = eventKey(entry.key);
    if (at <= last) return std::nullopt;  // another key, or one repeated or out of order
    found[at] = &entry.value;
    last = at;
  }
  for (const EventKey required : {kDate, kEventSequence, kKind, kMessage, kSessionId,
                                  kSessionSequence}) {
    if (found[required] == nullptr) return std::nullopt;
  }

  StoredEvent event;
  const cf::plist::FlatScalar& dateValue = *found[kDate];
  event.date = std::bit_cast<double>(dateValue.bits);
  if (dateValue.type != cf::Type::Date || !std::isfinite(event.date)) return std::nullopt;
  const cf::plist::FlatScalar& id = *found[kSessionId];
  if (id.type != cf::Type::String || id.utf16) return std::nullopt;
  cf::Value idValue = shared.sessionId(id.bytes);
  if (idValue.isNull()) return std::nullopt;
  const cf::plist::FlatScalar& kindValue = *found[kKind];
  if (kindValue.type != cf::Type::String || kindValue.utf16 || !knownKind(kindValue.bytes))
    return std::nullopt;
  const auto sessionOrder = storedWholeNumber(*found[kSessionSequence]);
  const auto sequence = storedWholeNumber(*found[kEventSequence]);
  if (!sessionOrder || !sequence) return std::nullopt;
  event.sessionSequence = *sessionOrder;
  event.eventSequence = *sequence;

  // The record's own values in one allocation with it: the date, the
  // sequence and the texts.
  cf::ValueBlock block(2, 1 + (found[kFaultId] != nullptr) + (found[kFaultOutcome] != nullptr));
  std::optional<cf::Value> texts[3];
  texts[0] = storedText(*found[kMessage], kMessageMaxUnits, true, block);
  if (!texts[0]) return std::nullopt;
  for (const EventKey key : {kFaultId, kFaultOutcome}) {
    if (found[key] == nullptr) continue;
    texts[key - kFaultId + 1] = storedText(*found[key], kFaultTextMaxUnits, false, block);
    if (!texts[key - kFaultId + 1]) return std::nullopt;
  }

  // Filled in key order.
  cf::Dictionary out = shared.keys(texts[1].has_value(), texts[2].has_value());
  auto entry = out.begin();
  const auto set = [&entry](cf::Value value) { (entry++)->second = std::move(value); };
  set(block.date(event.date));
  set(block.unsignedInteger(event.eventSequence));
  if (texts[1]) set(std::move(*texts[1]));
  if (texts[2]) set(std::move(*texts[2]));
  set(shared.kind(kindValue.bytes));
  set(std::move(*texts[0]));
  event.sessionId = idValue.asString();  // shared, alive as long as the record
  set(std::move(idValue));
  set(shared.sessionSequence(event.sessionSequence));
  event.record = block.dictionary(std::move(out));
  return event;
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
