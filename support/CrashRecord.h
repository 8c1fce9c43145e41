// Crash records (family 5): metadata of one of the program's own crash
// reports, or the summary of one crash-folder scan. Write-once.
#pragma once

#include <optional>

#include "platform/cf/Value.h"

namespace ostrel::support {

// The canonical record {date, sessionId, sessionSequence, recordSequence,
// details}, or nullopt. The identity follows the diagnostic record identity;
// `details` must pass ostrel::support::canonicalDetails.
std::optional<cf::Value> canonicalCrashRecord(const cf::Value& value);

}  // namespace ostrel::support
