// Test seams of the diagnostics: the store's environment, and access to the
// diagnostics queue and the session's store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/Diagnostics.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "support/StoreTesting.h"

namespace ostrel::diagnostics {

struct DiagnosticsEnvironment {
  // Handed to the store; its wall clock also dates the events.
  support::StoreEnvironment store;
  // The report's process-table program (argv[0] first; empty: the audio
  // server's own process) and history wait.
  std::optional<std::string> processTablePath;
  std::vector<std::string> processTableArguments;
  std::optional<std::chrono::milliseconds> historyWait;
  // The clock the report's waits run on (the pause between its samples and the
  // history wait); null: the system clock.
  std::shared_ptr<dispatch::Clock> clock;
};

struct DiagnosticsTestAccess {
  // Posts `block` to the diagnostics queue; false without a queue.
  static bool post(Diagnostics& diagnostics, dispatch::Block block);
  // Waits until every job posted so far on the diagnostics queue has run.
  static bool drain(Diagnostics& diagnostics);
  // The session's store, or null when there is none.
  static support::Store* store(Diagnostics& diagnostics);
  // The session id of the run.
  static std::string sessionId(Diagnostics& diagnostics);
};

}  // namespace ostrel::diagnostics
