// The record of an uninstall that failed after the application had quit: a
// session of its own (start and end event) in the user's support history.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::uninstallworker {

inline constexpr const char* kDiagnosticSessionMessage =
    "Uninstall helper diagnostic session (not an audio app restart)";

// <Application Support>/Corvale/Diagnostics of the user ($HOME); empty when no home is known.
std::string historyFolder();

}  // namespace ostrel::uninstallworker

// Writes the two-event session with the error number into the history in
// `folder` (empty: historyFolder()) and waits at most 250 ms for the write.
// True only when the store confirmed it. May throw (the store's constructor);
// the caller treats an exception as false.
bool persistDetachedUninstallFailure(std::int64_t errorNumber, const std::string& folder = {});
