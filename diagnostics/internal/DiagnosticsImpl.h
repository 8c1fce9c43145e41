// The state behind Diagnostics and the texts it builds. Internal to the
// diagnostics; the report code shares the queue and the store through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/Diagnostics.h"
#include "diagnostics/internal/Report.h"
#include "diagnostics/internal/StatsFields.h"
#include "platform/cf/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "support/Store.h"

namespace ostrel::diagnostics {

inline constexpr const char* kQueueLabel = "com.quarrytone.corvale.diagnostics";
inline constexpr const char* kDriverInfoPath =
    "/Library/Audio/Plug-Ins/HAL/Corvale.driver/Contents/Info.plist";
inline constexpr const char* kContractKey = "CorvaleExpectedDriverContractID";
inline constexpr const char* kSessionEndMessage = "Corvale session ended";
// How long finish waits for the history to store the session's end.
inline constexpr unsigned kExitWaitMs = 250;
// Statistics this old (in ms, taken unsigned) are marked stale.
inline constexpr std::uint64_t kStaleAgeMs = 2001;
// A line is closed before a piece that would bring it to this many bytes.
inline constexpr std::size_t kEvidenceLineLimit = 231;

struct Diagnostics::Impl {
  std::string bundleClass;
  std::shared_ptr<dispatch::Queue> queue;        // null when it could not be made
  std::unique_ptr<support::Store> store;  // null when the history is not open
  std::string sessionId;
  std::uint64_t sessionSequence = 1;
  std::uint64_t eventCounter = 0;
  // Seconds since 1970; the system's wall clock when empty.
  std::function<double()> wallClock;
  // The report's process-table command and its longest wait for the history.
  ProcessTableCommand processTable;
  std::chrono::milliseconds historyWait{60000};
  // The clock of the report's waits.
  std::shared_ptr<dispatch::Clock> clock = dispatch::systemClock();

  // Builds the next event record of the session (advances the counter).
  cf::Value event(std::string_view kind, std::string_view text);
  // Hands a "route" event to the store; a deferral is counted as one loss.
  // On the queue only.
  void add(std::string_view text);
  double now() const;
};

// "category: text"; a part that is not valid UTF-8 is empty.
std::string eventMessage(std::string_view category, std::string_view text);

// The evidence lines of statistics of the given age (ms, -1 unknown): the age
// first, then "name=value " pieces packed into lines of at most 230 bytes
// (a longer piece stands alone).
std::vector<std::string> evidenceLines(std::int64_t ageMs, const std::vector<StatsField>& fields);

// "short (build)" from the driver's Info.plist under the system root, else
// "unreadable" (the file exists) or "not installed".
std::string driverText();
// The driver contract the application expects, at most 16 units, or "none".
std::string contractText();
// The message of the session-start event.
std::string sessionStartMessage();

}  // namespace ostrel::diagnostics
