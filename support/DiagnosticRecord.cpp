/*
 * Checks the parts that diagnostic records share and rebuilds them in canonical form. The identity
 * is checked by recasting the record as a route event for canonicalEvent. The forensic context is
 * rebuilt key by key: each word list first passes canonicalDiagnosticWords, and only then are
 * single words tested by position. A present key that breaks its rule makes the whole result
 * nullopt, so callers never get a partly filled context.
 */
#include "support/DiagnosticRecord.h"

#include <cmath>
#include <initializer_list>
#include <string>

#include "support/EventRecord.h"
#include "support/RecordValues.h"

namespace ostrel::support {

namespace {

constexpr double kMaxHostTicksPerSecond = 1000000000000.0;
constexpr std::size_t kMaxFormats = 16;

struct WordListRule {
  const char* key;
  std::size_t size;
};

// Optional word lists of a context, each checked only for its size.
constexpr WordListRule kSizedLists[] = {
    {"api", 15},          {"clock", 7},      {"configuration", 31},
    {"engine", 26},       {"engineAge", 1},  {"firstRejectedFormat", 15},
    {"formatSummary", 7}, {"tapFormat", 15}, {"transport", 26},
};
// A transport list of 24 words is accepted as well.
constexpr std::size_t kShortTransportSize = 24;

// The index is not checked here: call it only on a list whose length canonicalDiagnosticWords has
// already confirmed. Positions count from zero.
const cf::Value& word(const cf::Value& list, std::size_t index) {
  return list.asArray()[index];
}

bool flagWords(const cf::Value& list, std::initializer_list<std::size_t> indexes) {
  for (std::size_t i : indexes) {
    if (!flagWord(word(list, i))) return false;
  }
  return true;
}

// `latest`, `slowest` and `firstInterrupted`: 41 words, word 22 at most 11.
std::optional<cf::Value> canonicalMomentWords(const cf::Value& value) {
  auto words = canonicalDiagnosticWords(value, 41);
  // The length test must come first, since it guarantees that words 22 to 24 exist.
  if (!words || !boundedWord(word(*words, 22), 2, 11) || !flagWords(*words, {23, 24})) {
    return std::nullopt;
  }
  return words;
}

bool validTicksPerSecond(const cf::Value& value) {
  if (!value.isNumber()) return false;
  const auto d = value.asDouble();
  // Both ends are allowed, so 0 passes; NaN and the infinities do not.
  return d && std::isfinite(*d) && *d >= 0.0 && *d <= kMaxHostTicksPerSecond;
}

}  // namespace

std::optional<cf::Value> diagnosticIdentity(const cf::Value& record, std::string_view sequenceKey) {
  if (!record.is(cf::Type::Dictionary)) return std::nullopt;
  // The kind and message are fixed values that canonicalEvent demands, so the outcome rests on the
  // four values copied from the record. One that is missing is left out here and refused there.
  cf::Dictionary event;
  event["kind"] = cf::Value::string(support::kKindRoute);
  event["message"] = cf::Value::string("diagnostic");
  for (const char* key : {"date", "sessionId", "sessionSequence"}) {
    if (const cf::Value* v = record.find(key)) event[key] = *v;
  }
  if (const cf::Value* v = record.find(sequenceKey)) event["eventSequence"] = *v;
  return support::canonicalEvent(cf::Value::dictionary(std::move(event)));
}

bool flagWord(const cf::Value& word) {
  const auto v = decimalCounterValue(word);
  return v && *v <= 1;
}

bool boundedWord(const cf::Value& word, std::size_t maxChars, std::uint64_t maxValue) {
  const auto v = decimalCounterValue(word);
  // For limits of 2 and 11, "11" passes, "12" fails by value and "100" already by length. The text
  // is measured only once the word has parsed as a counter.
  return v && word.asString().size() <= maxChars && *v <= maxValue;
}

std::optional<cf::Value> canonicalDiagnosticWords(const cf::Value& value, std::size_t count) {
  if (!value.is(cf::Type::Array) || value.asArray().size() != count) return std::nullopt;
  for (const cf::Value& element : value.asArray()) {
    if (!decimalCounter(element)) return std::nullopt;
  }
  return cf::Value::array(value.asArray());
}

std::optional<cf::Value> canonicalForensicContext(const cf::Value& value) {
  if (!value.is(cf::Type::Dictionary)) return std::nullopt;
  const cf::Value* version = value.find("version");
  if (version == nullptr || !exactNumber(*version, 1, true)) return std::nullopt;

  const cf::Value* stateValue = value.find("state");
  if (stateValue == nullptr) return std::nullopt;
  auto state = canonicalDiagnosticWords(*stateValue, 25);
  // 25 words give positions 0 to 24, so 15 and 17 are in range.
  if (!state || !flagWords(*state, {15, 17})) return std::nullopt;

  const cf::Value* ticks = value.find("hostTicksPerSecond");
  if (ticks == nullptr || !validTicksPerSecond(*ticks)) return std::nullopt;

  cf::Dictionary out;
  // Written anew instead of copied, so the output holds the unsigned integer 1 whatever number
  // form passed the check.
  out["version"] = cf::Value::unsignedInteger(1);
  out["state"] = *state;
  out["hostTicksPerSecond"] = *ticks;

  for (const char* key : {"latest", "slowest", "firstInterrupted"}) {
    const cf::Value* v = value.find(key);
    // An absent key is fine and stays absent; a present but malformed one rejects the context.
    if (v == nullptr) continue;
    auto words = canonicalMomentWords(*v);
    if (!words) return std::nullopt;
    out[key] = *words;
  }

  for (const WordListRule& rule : kSizedLists) {
    const cf::Value* v = value.find(rule.key);
    if (v == nullptr) continue;
    auto words = canonicalDiagnosticWords(*v, rule.size);
    // Tried only after the full length failed: a list of 26 or 24 words passes, one of 25 does
    // not.
    if (!words && std::string_view(rule.key) == "transport") {
      words = canonicalDiagnosticWords(*v, kShortTransportSize);
    }
    if (!words) return std::nullopt;
    out[rule.key] = *words;
  }

  if (const cf::Value* formats = value.find("formats")) {
    // An empty array is accepted and kept as empty; a 17th list rejects the context instead of
    // being cut off.
    if (!formats->is(cf::Type::Array) || formats->asArray().size() > kMaxFormats) {
      return std::nullopt;
    }
    cf::Array lists;
    lists.reserve(formats->asArray().size());
    for (const cf::Value& element : formats->asArray()) {
      auto words = canonicalDiagnosticWords(element, 15);
      if (!words) return std::nullopt;
      lists.push_back(*words);
    }
    out["formats"] = cf::Value::array(std::move(lists));
  }

  // A refusal here also discards everything gathered in `out`.
  if (!copyAPIAction(out, value)) return std::nullopt;
  return cf::Value::dictionary(std::move(out));
}

}  // namespace ostrel::support
