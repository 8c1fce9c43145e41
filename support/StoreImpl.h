// The shared state of a Store and the jobs that run on its queue. Private to
// the store: the front end, write path, read path and exit flush share it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/cf/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/dispatch/Timer.h"
#include "support/BackgroundWork.h"
#include "support/Database.h"
#include "support/EventRecord.h"
#include "support/Family.h"
#include "support/Store.h"
#include "support/StoreTesting.h"

namespace ostrel::support {

inline constexpr const char* kQueueLabel = "com.quarrytone.corvale.support-history";
inline constexpr double kRetentionSeconds = 86400.0;
inline constexpr std::uint64_t kMaxRows = 8192;
inline constexpr std::uint64_t kMaxPayloadBytes = 33554432;
inline constexpr std::uint64_t kDamagedRows = 8193;  // more means a damaged table
inline constexpr std::uint64_t kDamagedPayloadBytes = 33685504;
inline constexpr std::uint64_t kOpenRetryMs = 30000;
inline constexpr std::uint64_t kMaintenanceIntervalMs = 3600000;
inline constexpr const char* kIncompleteTailMessage =
    "Corvale session ended; diagnostic tail incomplete";

// Rows and payload bytes of the history table, kept so that a write need not
// count the whole table; `dataVersion` tells whether another connection has
// committed since the count.
struct HistoryTotals {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::int64_t dataVersion = 0;
};

class Store::Impl final : public HistoryAccess, public std::enable_shared_from_this<Store::Impl> {
 public:
  // Creates the queue; throws std::bad_alloc when it cannot be created.
  explicit Impl(const StoreEnvironment& environment);
  ~Impl() override = default;

  // HistoryAccess
  bool perform(const std::function<void()>& job) override;
  void append(Family family, const cf::Value& record) override;
  void noteRejection(std::uint64_t count, double first, double last) override;
  void forEachStoredRecord(Family family, double sinceSeconds1970,
                           const std::function<bool(const cf::Value&)>& visit) override;
  const std::string& sessionId() const override { return sessionId_; }
  double wallClockSeconds() const override;
  std::uint64_t monotonicMs() const override { return clock->nowMs(); }

  // Front end, on the queue.
  bool ensureOpen(bool forced);
  bool opened() const { return database.isOpen() && sessionOrder != 0; }
  // The timer's fire: the background pass; carried on another queue's
  // thread, only the capture when that is all that is due, else the pass
  // follows on the queue's own thread.
  void timerFire();
  void backgroundTick();
  bool maintenanceDue(std::uint64_t monotonic) const;
  void initialize();
  // Whether a canonical record belongs to this session as offered (sequence 1).
  bool ownRecord(const cf::Value& record) const;

  // Write path (throw DatabaseError).
  bool insert(Family family, const cf::Value& record);
  cf::Value stamp(const cf::Value& record) const;
  void markCommit(Family family, double date);
  void prune(double now);
  // The stored record of the same identity, with its payload's length in `storedBytes`.
  std::optional<cf::Value> previousRecord(Family family, const cf::Value& record,
                                          std::uint64_t& storedBytes);
  cf::Value preserveAudioOrigin(const cf::Value& incoming, const cf::Value& previous);
  // Evicts until the history is within its bounds, keeping `kept` (the
  // current transaction's totals) in step.
  void enforceCapacity(HistoryTotals& kept);
  std::uint64_t evictOldest();
  // The table's rows and payload bytes: the kept figures, counted again when
  // unknown or when another connection has written since they were counted.
  HistoryTotals& historyTotals();

  // Read path (read and retention throw DatabaseError).
  Snapshot read(double now);
  // The metadata's counters beside the window's rows and payload bytes.
  cf::Value retention(std::uint64_t retainedRows, std::uint64_t retainedBytes);
  Snapshot diagnosticSnapshot(Snapshot snapshot);
  cf::Value decodedRecord(Statement& statement, Family& family);
  std::optional<cf::Value> decodedPayload(Statement& statement, Family family);
  // A row of the event family read in place when it plainly holds a canonical
  // event that its columns agree with; nullopt leaves it to decodedRecord,
  // which then gives the same answer. `blob`: the payload when it is a blob,
  // else empty.
  std::optional<StoredEvent> storedEvent(Statement& statement, std::span<const std::uint8_t> blob,
                                         SharedEventValues& shared);
  bool storedIdentityMatches(Statement& statement, const cf::Value& record, Family family);

  // Rejections, maintenance and the exit tail.
  bool flushRejections();
  void scheduleRejectionFlush();
  void maintain(double now);
  bool finishHistory(const cf::Array& events, const cf::Array& compatibility,
                     const cf::Array& audio);
  void appendExitRecord(Family family, const cf::Value& record);

  sqlite3* db() const { return database.handle(); }
  bool backgroundOn() const { return background.enabled && work != nullptr; }

  // Set once, before any job runs.
  std::shared_ptr<dispatch::Queue> queue;
  std::shared_ptr<dispatch::Clock> clock;
  std::function<double()> wallClock;
  uid_t owner = 0;
  BackgroundDiagnostics background;
  std::unique_ptr<BackgroundWork> work;
  std::string sessionId_;
  // Cancelled from the owner's thread and by flushForExit; Timer::cancel is thread-safe.
  std::unique_ptr<dispatch::Timer> timer;

  // Queue only; the checker binds to the queue at the first job.
  dispatch::SequenceChecker sequence;
  Database database;
  // Known only between a count and the first failure after it; a write
  // transaction that does not commit forgets them (see TotalsCommit).
  std::optional<HistoryTotals> totals;
  std::uint64_t sessionOrder = 0;
  std::uint64_t expiredOnArrival = 0;
  std::uint64_t lastMaintenance = 0;
  std::uint64_t lastOpenAttempt = 0;
  int firstSQLiteError = 0;
  int lastSQLiteError = 0;
  struct OpenInputs {
    std::string folder;
    cf::Value sessionStart;  // canonical
    cf::Value legacyEvents;  // filtered arrays
    cf::Value legacyCompatibility;
  };
  std::optional<OpenInputs> openInputs;  // released after the first successful open

  // Any thread.
  std::atomic<std::uint64_t> budget{0};
  std::atomic<bool> snapshotInFlight{false};
  std::atomic<bool> closedForExit{false};
  std::atomic<std::uint64_t> deferredAdmissions{0};
  std::atomic<std::uint64_t> rejectionWrites{0};

  // Under the mutex; never held while SQLite is called or a job is posted.
  std::mutex mutex;
  std::uint64_t pendingRejected = 0;
  double pendingFirstRejectedAt = 0;
  double pendingLastRejectedAt = 0;
  std::uint64_t rejectedThisSession = 0;
  bool rejectionFlushScheduled = false;
  bool closing = false;
};

// Forgets the kept totals when the write transaction it covers does not
// commit (an error or any exception unwinding through it).
class TotalsCommit {
 public:
  explicit TotalsCommit(std::optional<HistoryTotals>& totals) : totals_(totals) {}
  ~TotalsCommit() {
    if (!committed_) totals_.reset();
  }
  TotalsCommit(const TotalsCommit&) = delete;
  TotalsCommit& operator=(const TotalsCommit&) = delete;
  void committed() { committed_ = true; }

 private:
  std::optional<HistoryTotals>& totals_;
  bool committed_ = false;
};

// A canonical record's date in seconds since 1970 (11 when it has none).
double recordDate(const cf::Value& record);
// A canonical record's whole number under `key` (25 when it cannot be bound).
std::uint64_t recordNumber(const cf::Value& record, std::string_view key);
// Adds without passing kMaxStoredInteger.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b);

}  // namespace ostrel::support
