// The seam between the store and its background work (system-load sampling
// and the crash-report scan): what that work may use of the store, and what
// the store calls. Everything here runs on the store queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/cf/Value.h"
#include "support/Family.h"
#include "support/Store.h"

namespace ostrel::support {

// The store as background work sees it. Calls that may throw DatabaseError
// belong inside perform().
class HistoryAccess {
 public:
  virtual ~HistoryAccess() = default;
  // Runs `job`; false when a DatabaseError left it (its code is recorded).
  virtual bool perform(const std::function<void()>& job) = 0;
  // Writes one canonical record of this session (throws DatabaseError).
  virtual void append(Family family, const cf::Value& record) = 0;
  // Counts lost records; times in seconds since 1970, 0 and 0 for "now".
  virtual void noteRejection(std::uint64_t count, double first, double last) = 0;
  // Visits the decodable stored records of `family` observed at or after
  // `sinceSeconds1970`, newest first, until `visit` returns false (throws
  // DatabaseError when the query fails).
  virtual void forEachStoredRecord(Family family, double sinceSeconds1970,
                                   const std::function<bool(const cf::Value&)>& visit) = 0;
  virtual const std::string& sessionId() const = 0;
  virtual double wallClockSeconds() const = 0;  // since 1970
  virtual std::uint64_t monotonicMs() const = 0;
};

// The store's background work. `now` is in seconds since 1970.
class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  // Captures a system sample when due (or `writeNow`) and writes the window's
  // record when due; `finish` closes the window at exit.
  virtual void sampleSystem(double now, bool writeNow, bool finish) = 0;
  // Scans the crash folder when due (or `force`).
  virtual void collectCrashes(double now, bool force) = 0;
  // Takes the system capture that is due, if any, and touches no database;
  // true when the rest of a background pass (a write, a scan) is due now. By
  // default nothing is taken apart: the whole pass is always due.
  virtual bool captureAhead() { return true; }
  // System-load observations taken since the last stored system record.
  virtual std::uint64_t pendingSystemObservations() const = 0;
};

using BackgroundWorkFactory = std::function<std::unique_ptr<BackgroundWork>(
    HistoryAccess& history, const BackgroundDiagnostics& background)>;

// The store's own background work. Called only when background diagnostics
// are on; `history` outlives the result.
std::unique_ptr<BackgroundWork> makeBackgroundWork(HistoryAccess& history,
                                                   const BackgroundDiagnostics& background);

}  // namespace ostrel::support
