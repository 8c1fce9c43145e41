// Rejection accounting, periodic maintenance and the session's exit tail.
#include <algorithm>
#include <utility>

#include "support/EventRecord.h"
#include "support/StoreImpl.h"

namespace ostrel::support {

namespace {

// Tolerates events that are not canonical yet: a missing or non-string "kind" counts as not the
// end, so finishHistory sends such an event through its first pass, where appendExitRecord
// validates it.
bool isSessionEnd(const cf::Value& event) {
  const cf::Value* kind = event.find("kind");
  return kind && kind->is(cf::Type::String) && kind->asString() == support::kKindSessionEnd;
}

}  // namespace

// Touches only counters in memory, so it can run on any thread; the database is updated later by
// flushRejections on the queue.
void Store::Impl::noteRejection(std::uint64_t count, double first, double last) {
  if (count == 0) return;
  // Zero stands for an unknown date. If either is missing, both become the current time, as
  // finishHistory relies on when it passes 0, 0.
  if (first == 0 || last == 0) {
    first = wallClockSeconds();
    last = first;
  }
  bool post = false;
  {
    std::lock_guard lock(mutex);
    // Read before the addition: with room for 3 more, a count of 5 adds 3, and the next call finds
    // the total saturated and leaves the pending span alone.
    const bool saturated = rejectedThisSession >= kMaxStoredInteger;
    const std::uint64_t amount = std::min(count, kMaxStoredInteger - rejectedThisSession);
    rejectedThisSession += amount;
    if (!saturated) {
      // With nothing pending the stored dates are 0, and std::min would keep that 0, so the span
      // starts afresh.
      if (pendingRejected == 0) {
        pendingRejected = amount;
        pendingFirstRejectedAt = first;
        pendingLastRejectedAt = last;
      } else {
        pendingRejected = saturatingAdd(pendingRejected, amount);
        pendingFirstRejectedAt = std::min(pendingFirstRejectedAt, first);
        pendingLastRejectedAt = std::max(pendingLastRejectedAt, last);
      }
    }
    // One flush on its way covers every rejection until it runs; after the
    // destructor, its final job flushes.
    if (!rejectionFlushScheduled && !closing) {
      rejectionFlushScheduled = true;
      post = true;
    }
  }
  // Called after the lock is released, because scheduleRejectionFlush may take the same
  // non-recursive mutex itself.
  if (post) scheduleRejectionFlush();
}

void Store::Impl::scheduleRejectionFlush() {
  // The job shares ownership, so the Impl outlives it.
  std::shared_ptr<Impl> self = weak_from_this().lock();
  const bool posted = self && queue->async([self] {
    const bool flushed = self->flushRejections();
    bool again = false;
    {
      std::lock_guard lock(self->mutex);
      self->rejectionFlushScheduled = false;
      // Rejections that arrived during the flush saw the flag set and posted nothing, so they are
      // picked up here. After a failed flush there is no repost, which would otherwise spin on a
      // failing database.
      if (flushed && !self->closing && self->pendingRejected != 0) {
        self->rejectionFlushScheduled = true;
        again = true;
      }
    }
    if (again) self->scheduleRejectionFlush();
  });
  if (!posted) {
    std::lock_guard lock(mutex);
    rejectionFlushScheduled = false;
  }
}

bool Store::Impl::flushRejections() {
  sequence.check("support history rejection flush");
  std::uint64_t count = 0;
  double first = 0;
  double last = 0;
  {
    std::lock_guard lock(mutex);
    count = std::exchange(pendingRejected, 0);
    first = std::exchange(pendingFirstRejectedAt, 0);
    last = std::exchange(pendingLastRejectedAt, 0);
  }
  // Nothing pending counts as success, so finishHistory does not call the tail incomplete for it.
  if (count == 0) return true;
  const bool written = perform([&] {
    if (!database.isOpen()) throwDatabaseError(dberror::kCantOpen);
    database.checkpoint();
    Transaction transaction(db(), "BEGIN IMMEDIATE");
    if (database.walBytes() > kWalCheckpointBytes) throwDatabaseError(dberror::kBusy);
    // SQLite's two-argument min and max give NULL when either side is NULL, hence the coalesce for
    // the first rejection ever stored.
    Statement update(db(),
                     "UPDATE metadata SET rejected=min(rejected+?1,9007199254740991),"
                     "rejected_first=min(coalesce(rejected_first,?2),?2),"
                     "rejected_last=max(coalesce(rejected_last,?3),?3) WHERE id=1");
    update.integer(1, count);
    update.real(2, first);
    update.real(3, last);
    update.finish();
    transaction.commit();
    rejectionWrites.fetch_add(1);
  });
  if (written) return true;
  // Nothing is lost while the process lives: the counts wait for the next flush.
  std::lock_guard lock(mutex);
  // More rejections may have come in during the write, so the spans are merged: 3 taken back and 2
  // new make 5. rejectedThisSession already includes them.
  if (pendingRejected == 0) {
    pendingFirstRejectedAt = first;
    pendingLastRejectedAt = last;
  } else {
    pendingFirstRejectedAt = std::min(pendingFirstRejectedAt, first);
    pendingLastRejectedAt = std::max(pendingLastRejectedAt, last);
  }
  pendingRejected = saturatingAdd(pendingRejected, count);
  return false;
}

void Store::Impl::maintain(double now) {
  sequence.check("support history maintenance");
  database.checkpoint();
  {
    // Declared before the transaction, so it is destroyed after it: if prune or commit throws, the
    // totals are forgotten once the transaction has ended.
    TotalsCommit kept(totals);
    Transaction transaction(db(), "BEGIN IMMEDIATE");
    if (database.walBytes() > kWalCheckpointBytes) throwDatabaseError(dberror::kBusy);
    prune(now);
    transaction.commit();
    kept.committed();
  }
  database.checkpoint();
}

// Session-end events go last because their message depends on whether everything before them was
// stored.
bool Store::Impl::finishHistory(const cf::Array& events, const cf::Array& compatibility,
                                const cf::Array& audio) {
  ensureOpen(true);  // every write checks again

  bool complete = true;
  const auto write = [this](Family family, const cf::Value& record) {
    return perform([&] { appendExitRecord(family, record); });
  };
  for (const cf::Value& event : events) {
    // write stands left of && so that it still runs after an earlier failure.
    if (!isSessionEnd(event)) complete = write(Family::events, event) && complete;
  }
  for (const cf::Value& record : compatibility) {
    complete = write(Family::compatibility, record) && complete;
  }
  for (const cf::Value& episode : audio) complete = write(Family::audio, episode) && complete;
  if (!complete) noteRejection(1, 0, 0);  // one for the whole tail

  bool outcome = flushRejections() && complete;
  for (const cf::Value& event : events) {
    if (!isSessionEnd(event)) continue;
    cf::Value end = event;
    if (!outcome) {
      cf::Dictionary items = event.asDictionary();
      items["message"] = cf::Value::string(kIncompleteTailMessage);
      end = cf::Value::dictionary(std::move(items));
    }
    // One failed end event also marks the ends after it as incomplete.
    outcome = write(Family::events, end) && outcome;
  }
  if (backgroundOn()) perform([this] { work->sampleSystem(wallClockSeconds(), true, true); });
  return outcome;
}

void Store::Impl::appendExitRecord(Family family, const cf::Value& record) {
  // An invalid or foreign record becomes a database error, which perform reports to finishHistory
  // as a failed write.
  const auto canonicalRecord = canonical(family, record);
  if (!canonicalRecord || !ownRecord(*canonicalRecord)) throwDatabaseError(dberror::kMismatch);
  append(family, *canonicalRecord);
}

}  // namespace ostrel::support
