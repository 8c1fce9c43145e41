// Event records (family 1): session boundaries and the application's event
// stream, their validator, and the filter for an older event list imported once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
