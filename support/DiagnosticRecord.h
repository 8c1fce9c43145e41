// Building blocks of the diagnostic records (audio episodes, system records,
// crash records): the record identity, word lists and the forensic context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/cf/Value.h"

namespace ostrel::support {

// The identity of `record` (date, sessionId, sessionSequence and the sequence
// under `sequenceKey`) checked as a "route" event; the canonical event, or
// nullopt. Its eventSequence is the record's canonical sequence.
std::optional<cf::Value> diagnosticIdentity(const cf::Value& record, std::string_view sequenceKey);

// An array of exactly `count` decimal counters, copied in order; else nullopt.
std::optional<cf::Value> canonicalDiagnosticWords(const cf::Value& value, std::size_t count);

// A flag word is the decimal counter "0" or "1".
bool flagWord(const cf::Value& word);
// A decimal counter of at most `maxChars` digits and a value of at most `maxValue`.
bool boundedWord(const cf::Value& word, std::size_t maxChars, std::uint64_t maxValue);

// A version-1 dictionary of numeric evidence taken at one moment; its
// canonical form, or nullopt when any present key breaks its rule.
std::optional<cf::Value> canonicalForensicContext(const cf::Value& value);

}  // namespace ostrel::support
