// Small text helpers that the session-start event and the support report
// share: version values, JSON-safe support records, device redaction.
// Internal to the diagnostics; all are pure and never fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/Inventory.h"
#include "platform/cf/Value.h"

namespace ostrel::desktop {
class CodeSignature;
}

namespace ostrel::diagnostics {

// A display-safe version text: control and format characters become one space
// each, white space is trimmed from both ends, the rest is cut to 24 UTF-16
// units at a composed-character boundary. "?" for anything else and for an
// empty result.
std::string versionField(const cf::Value& value);

// Dates as ISO 8601 text in UTC with milliseconds ("2025-03-14T09:26:53.589Z").
class IsoFormatter {
 public:
  // The text for a date in seconds since 1970; nothing for a date that is not
  // finite or lies outside the years 1 to 9999.
  std::optional<std::string> text(double secondsSince1970) const;
};

// The one formatter of the process, made on first use.
const IsoFormatter& isoFormatter();

// `value` made ready for the report's JSON data: every date, however deeply
// nested, becomes its ISO text (null when it cannot be written); other values
// stay as they are. Dictionary keys are text already; null stays null.
cf::Value plain(const cf::Value& value);

// One line on the code signature of the bundle at `path`: "not found" (no
// path, or nothing there), "unsigned", or the identifier (or "?"), ", team ",
// the team (or "none (ad hoc)") and ", valid" or ", INVALID".
std::string signature(const std::optional<std::string>& path);
// The same with the given signature checker.
std::string signature(const std::optional<std::string>& path, desktop::CodeSignature& checker);

// Replaces, in place, every literal occurrence of the device's UID and then of
// its name by its class label. The UID goes first so that a name inside its own
// UID cannot leave the UID's other parts behind. An empty or invalid UTF-8
// name or UID replaces nothing.
void redactDevice(std::string& text, const audio::Device& device);

// redactDevice for many devices: every device's UID before any device's name,
// longest first within each, so one device's name or UID inside another's
// leaves nothing behind.
void redactDevices(std::string& text, const std::vector<audio::Device>& devices);

}  // namespace ostrel::diagnostics
