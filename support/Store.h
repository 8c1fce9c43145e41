// The support history of one running session: a bounded 24-hour record of
// support records in one private SQLite file, written only on the store's own
// serial queue. Records are admitted from any thread against a small budget.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/cf/Value.h"
#include "support/Family.h"

namespace ostrel::support {

// Background work of the application's store: system-load sampling and the
// crash-report scan. Off for the uninstall worker.
struct BackgroundDiagnostics {
  bool enabled = false;
  std::string crashFolder;  // folder of the user's crash reports; empty when none
};

// The last 24 hours as the store read them. Members not filled are null.
struct Snapshot {
  cf::Value events;         // canonical records of family 1, in stored order
  cf::Value compatibility;  // family 2
  cf::Value audio;          // family 3
  cf::Value retention;      // storage counters and dates
  bool valid = false;       // the history read completed
  cf::Value system;         // family 4
  cf::Value crashes;        // family 5
};

// Test seams (clocks, owner, background work): support/StoreTesting.h.
struct StoreEnvironment;

class Store {
 public:
  // What enqueue did with a record.
  enum Admission : int { accepted = 0, deferred = 1, rejected = 2 };

  // Opens the history in `folder` (an absolute path) on the store queue.
  // Throws std::invalid_argument("invalid support-history session start")
  // unless `sessionStart` is a valid "session-start" event with sessionSequence
  // and eventSequence 1, and std::bad_alloc when the queue cannot be created.
  // The legacy lists are imported once into a database that has never had them.
  Store(std::string folder, const cf::Value& sessionStart, const cf::Value& legacyEvents,
        const cf::Value& legacyCompatibility, BackgroundDiagnostics background);
  Store(std::string folder, const cf::Value& sessionStart, const cf::Value& legacyEvents,
        const cf::Value& legacyCompatibility, BackgroundDiagnostics background,
        const StoreEnvironment& environment);
  // Stops the timer and leaves a last job that flushes rejections and closes
  // the file; does not wait for it.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Any thread, never blocks: validates the record and queues its write.
  // accepted; deferred when the pending budget is full (not counted here);
  // rejected (and counted) when closed for exit, invalid or of another session.
  int enqueue(Family family, const cf::Value& record);

  // Any thread: counts `count` records lost before they reached the store,
  // over the span of the two dates when both are finite dates.
  void noteSourceLoss(unsigned long long count, const cf::Value& first, const cf::Value& last);

  // Any thread, blocking up to `waitMilliseconds` (1 to 250): closes the store
  // to admissions and writes the session's tail, session-end events last.
  // True when all of it was stored in time. Only the first call acts.
  bool flushForExit(const cf::Array& events, const cf::Array& compatibility, const cf::Array& audio,
                    unsigned int waitMilliseconds);

  // Any thread: reads the 24 hours before `now` (a date) on the store queue
  // and calls `completion` there. False when a read is already in flight or
  // the arguments are unusable.
  bool requestSnapshot(const cf::Value& now, std::function<void(Snapshot)> completion,
                       bool userInitiated);

  class Impl;

 private:
  friend struct StoreTestAccess;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::support
