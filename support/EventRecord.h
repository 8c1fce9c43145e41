// Event records (family 1): session boundaries and the application's event
// stream, their validator, and the filter for an older event list imported once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/cf/PropertyList.h"
#include "platform/cf/Value.h"

namespace ostrel::support {

// The three event kinds. The two session kinds are boundary rows, evicted last.
inline constexpr std::string_view kKindRoute = "route";
inline constexpr std::string_view kKindSessionStart = "session-start";
inline constexpr std::string_view kKindSessionEnd = "session-end";

// Longest event message, in UTF-16 units.
inline constexpr std::size_t kMessageMaxUnits = 256;

// The canonical event (a dictionary of date, sessionId, sessionSequence,
// eventSequence, kind, message and the optional faultId and faultOutcome), or
// nullopt when `value` is no valid event. Other keys are dropped.
std::optional<cf::Value> canonicalEvent(const cf::Value& value);

// Values that repeat from one stored event to the next (the identifier, the
// kind, the session's place), kept to be shared by the records of one read:
// values are immutable.
class SharedEventValues {
 public:
  // Null unless `text` is a canonical session identifier.
  cf::Value sessionId(std::string_view text);
  cf::Value kind(std::string_view kind);
  cf::Value sessionSequence(std::uint64_t value);
  // An event's keys, with or without each fault text, their values null:
  // a copy makes a record's entries without comparing a key.
  const cf::Dictionary& keys(bool faultId, bool faultOutcome);

 private:
  std::array<cf::Dictionary, 4> keys_;
  cf::Value sessionId_;
  std::array<cf::Value, 3> kinds_;
  cf::Value sessionSequence_;
};

// A stored event read in place, with the identity the store checks against
// its columns.
struct StoredEvent {
  cf::Value record;
  std::string_view sessionId;  // the record's own text
  std::uint64_t sessionSequence = 0;
  std::uint64_t eventSequence = 0;
  double date = 0;  // seconds since 2001
};

// The canonical event of a list's top dictionary read in place
// (cf::plist::readFlatDictionary), when those entries already are one:
// exactly the event's keys, the identifier as written, both sequences
// integers and every text passing its rule. Then it equals canonicalEvent of
// the list as read by readBinary; nullopt leaves the answer to that path.
std::optional<StoredEvent> storedCanonicalEvent(std::span<const cf::plist::FlatEntry> entries,
                                                SharedEventValues& shared);

// Prepares an older list of events for import: at most 256 elements in, the
// valid ones of the last 24 hours out, sorted, without duplicate identities,
// at most the last 128. `now` is in seconds since 2001 (the current time when
// absent). Always an array.
cf::Value currentEventSnapshot(const cf::Value& events, std::optional<double> now = std::nullopt);

// The text cut to at most `maxUnits` UTF-16 units, never inside a composed
// character sequence; nullopt when `text` is not a string.
std::optional<std::string> textLimitedTo(const cf::Value& text, std::size_t maxUnits);
std::string textLimitedTo(std::string_view text, std::size_t maxUnits);

}  // namespace ostrel::support
