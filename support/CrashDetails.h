// The details dictionary of a crash record: a parsed report, a receipt for an
// unreadable report, or a scan summary, rebuilt from checked values only.
#pragma once

#include <optional>

#include "platform/cf/Value.h"

namespace ostrel::supportcrash {

// The canonical details, or nullopt when `value` breaks any rule.
//
// Placeholder: the details validator is not written yet, and until it is this
// refuses every value, so no crash record is admitted or read back. Whoever
// writes the crash details replaces CrashDetails.cpp (and extends this header);
// the crash record and the family table already call it.
std::optional<cf::Value> canonicalDetails(const cf::Value& value);

}  // namespace ostrel::supportcrash
