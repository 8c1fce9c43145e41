/*
 * Runs the support history on one dispatch queue: callers validate and reserve room on their own
 * thread, then post a job that touches the database. The constructor posts the opening first, and
 * a timer brings later ticks that retry a failed opening, sample and maintain. Jobs run inside
 * perform, which turns a database error into a recorded code and false. Shared flags and the
 * budget are atomic, and jobs hold the implementation by shared pointer, so it outlives the store
 * object while work is queued. Once flushForExit has begun, enqueue refuses further records.
 */
#include "support/Store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/dispatch/Semaphore.h"
#include "support/CompatibilityRecord.h"
#include "support/EventRecord.h"
#include "support/PendingBudget.h"
#include "support/RecordValues.h"
#include "support/StoreImpl.h"

namespace ostrel::support {

namespace {

constexpr unsigned kMaxExitWaitMs = 250;
constexpr std::size_t kMaxExitEvents = 128;
constexpr std::size_t kMaxExitCompatibility = 16;
constexpr std::size_t kMaxExitAudio = 24;

const StoreEnvironment& defaultEnvironment() {
  static const StoreEnvironment environment;
  return environment;
}

// Both sequences must be 1: ownRecord later accepts only records of session sequence 1, and the
// start is that session's first event.
bool isSessionStart(const cf::Value& event) {
  const cf::Value* kind = event.find("kind");
  const cf::Value* eventSequence = event.find("eventSequence");
  const cf::Value* sessionSequence = event.find("sessionSequence");
  return kind && kind->asString() == support::kKindSessionStart && eventSequence &&
         integralValue(*eventSequence) == 1u && sessionSequence &&
         integralValue(*sessionSequence) == 1u;
}

}  // namespace

// Shared helpers

double recordDate(const cf::Value& record) {
  const cf::Value* date = record.find("date");
  const auto seconds = date ? date->asDate1970() : std::nullopt;
  if (!seconds || !std::isfinite(*seconds)) throwDatabaseError(dberror::kCorrupt);
  return *seconds;
}

std::uint64_t recordNumber(const cf::Value& record, std::string_view key) {
  // A missing, negative, fractional or too large number ends the job with a range error rather
  // than being stored altered.
  const cf::Value* number = record.find(key);
  const auto value = number ? integralValue(*number) : std::nullopt;
  if (!value || *value > kMaxStoredInteger) throwDatabaseError(dberror::kRange);
  return *value;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  // Compares by subtraction, so the sum cannot wrap. One below the maximum plus 5 gives the
  // maximum.
  if (a >= kMaxStoredInteger || b >= kMaxStoredInteger - a) return kMaxStoredInteger;
  return a + b;
}

// Impl: state, job wrapper, opening and the background tick

Store::Impl::Impl(const StoreEnvironment& environment)
    : queue(dispatch::Queue::create(kQueueLabel, dispatch::Priority::Utility)),
      clock(environment.clock ? environment.clock : dispatch::defaultClock()),
      wallClock(environment.wallClock),
      owner(environment.owner ? *environment.owner : ::geteuid()) {
  if (!queue) throw std::bad_alloc();
}

double Store::Impl::wallClockSeconds() const {
  if (wallClock) return wallClock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Catches DatabaseError alone; any other exception passes through. Calls may be nested: an inner
// failure is recorded and swallowed there, and the outer job goes on unless it looks at the
// result.
bool Store::Impl::perform(const std::function<void()>& job) {
  sequence.check("support history job");
  try {
    job();
    return true;
  } catch (const DatabaseError& error) {
    lastSQLiteError = error.code();
    // Kept from the first failure on, while the last code is overwritten each time.
    if (firstSQLiteError == 0) firstSQLiteError = error.code();
    return false;
  }
}

bool Store::Impl::ownRecord(const cf::Value& record) const {
  const cf::Value* session = record.find("sessionId");
  const cf::Value* sessionSequence = record.find("sessionSequence");
  return session && session->asString() == sessionId_ && sessionSequence &&
         integralValue(*sessionSequence) == 1u;
}

bool Store::Impl::ensureOpen(bool forced) {
  sequence.check("support history open");
  if (opened()) return true;
  if (!openInputs) return false;  // closed for good by the final job
  {
    std::lock_guard lock(mutex);
    // A store being destroyed still gets its first attempt at opening; only retries are dropped.
    if (closing && lastOpenAttempt != 0) return false;
  }
  // Never 0, because 0 in lastOpenAttempt means that no attempt was made.
  const std::uint64_t now = std::max<std::uint64_t>(monotonicMs(), 1);
  if (!forced && lastOpenAttempt != 0 && now - lastOpenAttempt < kOpenRetryMs) return false;
  lastOpenAttempt = now;
  if (perform([this] { initialize(); })) {
    // Dropped only after success. A failed opening keeps the inputs, so the next attempt can
    // import the older lists and write the session start again.
    openInputs.reset();
    flushRejections();
    return true;
  }
  // initialize may have set the order before a later statement or the commit failed.
  sessionOrder = 0;
  database.close();
  return false;
}

bool Store::Impl::maintenanceDue(std::uint64_t monotonic) const {
  return lastMaintenance == 0 || monotonic - lastMaintenance >= kMaintenanceIntervalMs;
}

void Store::Impl::timerFire() {
  sequence.check("support history timer");
  if (!dispatch::Queue::carried()) {
    backgroundTick();
    return;
  }
  // Riding on another queue's wake-up, on that queue's thread: the capture
  // alone is taken there; the database waits for this queue's own thread.
  if (opened() && backgroundOn() && !maintenanceDue(monotonicMs()) && !work->captureAhead()) {
    return;
  }
  // A post refused for want of memory leaves the pass to the next fire.
  std::weak_ptr<Impl> weak = weak_from_this();
  (void)queue->async([weak] {
    // The weak reference lets the implementation go while a pass is still queued; the pass then
    // does nothing.
    if (auto self = weak.lock()) self->backgroundTick();
  });
}

void Store::Impl::backgroundTick() {
  perform([this] {
    const double now = wallClockSeconds();
    if (ensureOpen(false)) {
      if (backgroundOn()) {
        work->sampleSystem(now, false, false);
        work->collectCrashes(now, false);
      }
      const std::uint64_t monotonic = monotonicMs();
      if (maintenanceDue(monotonic)) {
        // Set before the work, so maintenance that throws waits a full interval instead of running
        // again at the next tick. The minimum of 1 keeps it apart from 0, which means never done.
        lastMaintenance = std::max<std::uint64_t>(monotonic, 1);
        flushRejections();
        maintain(now);
      }
    } else if (backgroundOn()) {
      work->sampleSystem(now, false, false);  // sampling goes on in memory
    }
  });
}

void Store::Impl::initialize() {
  const OpenInputs& inputs = *openInputs;
  totals.reset();  // counted afresh on each open
  database.open(inputs.folder, owner);
  database.checkpoint();

  const double now = wallClockSeconds();
  TotalsCommit kept(totals);
  // IMMEDIATE takes SQLite's write lock at the start, so no other connection can write between the
  // reads below and the updates that depend on them.
  Transaction transaction(db(), "BEGIN IMMEDIATE");
  // A log still this large after the checkpoint above makes the opening fail as busy, to be tried
  // again later.
  if (database.walBytes() > kWalCheckpointBytes) throwDatabaseError(dberror::kBusy);
  prune(now);
  // The import and its flag share this transaction: both are committed or neither is, so a retry
  // cannot import the lists twice.
  if (scalar(db(), "SELECT migrated FROM metadata WHERE id=1") == 0) {
    // Older records keep their own session fields.
    for (const cf::Value& event : inputs.legacyEvents.asArray()) insert(Family::events, event);
    for (const cf::Value& record : inputs.legacyCompatibility.asArray()) {
      insert(Family::compatibility, record);
    }
    Statement migrated(db(), "UPDATE metadata SET migrated=1 WHERE id=1");
    migrated.finish();
  }
  // The high water remembers orders whose rows have since been removed: with 7 there and 5 the
  // highest in history, this session gets 8. The coalesce is needed because SQLite's two-argument
  // max gives NULL when either side is NULL, as with an empty history.
  const std::uint64_t highest = scalar(db(),
                                       "SELECT max(high_water,coalesce((SELECT max(session_order) "
                                       "FROM history),0)) FROM metadata WHERE id=1");
  if (highest >= kMaxStoredInteger) throwDatabaseError(dberror::kFull);
  const std::uint64_t order = highest + 1;
  {
    Statement highWater(db(), "UPDATE metadata SET high_water=?1 WHERE id=1");
    highWater.integer(1, order);
    highWater.finish();
  }
  sessionOrder = order;
  const cf::Value start = stamp(inputs.sessionStart);
  insert(Family::events, start);
  markCommit(Family::events, recordDate(start));
  transaction.commit();
  kept.committed();

  // The session is committed by now. The checkpoint and the index each have their own perform, so
  // a failure is recorded without failing the opening, which would make initialize run again.
  perform([this] { database.checkpoint(); });
  perform([this] {
    execute(db(), "CREATE INDEX IF NOT EXISTS history_eviction ON history(boundary,observed)");
  });
}

// Store

Store::Store(std::string folder, const cf::Value& sessionStart, const cf::Value& legacyEvents,
             const cf::Value& legacyCompatibility, BackgroundDiagnostics background)
    : Store(std::move(folder), sessionStart, legacyEvents, legacyCompatibility,
            std::move(background), defaultEnvironment()) {}

Store::Store(std::string folder, const cf::Value& sessionStart, const cf::Value& legacyEvents,
             const cf::Value& legacyCompatibility, BackgroundDiagnostics background,
             const StoreEnvironment& environment) {
  auto impl = std::make_shared<Impl>(environment);
  const auto start = support::canonicalEvent(sessionStart);
  if (!start || !isSessionStart(*start)) {
    throw std::invalid_argument("invalid support-history session start");
  }
  // The snapshot filter counts seconds from 2001, the wall clock from 1970.
  const double now = impl->wallClockSeconds() - cf::kAbsoluteTimeIntervalSince1970;
  // Set before any job is posted, because enqueue compares records with it on the caller's thread.
  impl->sessionId_ = start->find("sessionId")->asString();
  impl->background = std::move(background);
  impl->openInputs =
      Impl::OpenInputs{std::move(folder), *start, support::currentEventSnapshot(legacyEvents, now),
                       support::currentSnapshot(legacyCompatibility, now)};
  if (impl->background.enabled) {
    impl->work = environment.backgroundWork ? environment.backgroundWork(*impl, impl->background)
                                            : makeBackgroundWork(*impl, impl->background);
  }

  // Posted before the constructor returns, so the opening stands ahead of any record the caller
  // enqueues.
  impl->queue->async([impl] {
    if (impl->ensureOpen(true)) impl->backgroundTick();
  });

  std::weak_ptr<Impl> weak = impl;
  impl->timer = dispatch::Timer::create(
      impl->queue,
      [weak] {
        // The implementation owns the timer; a strong reference here would form a cycle and keep
        // both alive.
        if (auto self = weak.lock()) self->timerFire();
      },
      impl->clock);
  if (impl->timer) {
    using std::chrono::milliseconds;
    // Ticks come every second with background diagnostics and once an hour without, when only
    // opening retries and maintenance are left to do.
    const milliseconds interval(impl->background.enabled ? 1000 : 3600000);
    const milliseconds leeway(impl->background.enabled ? 100 : 30000);
    impl->timer->schedule(interval, interval, leeway);
    impl->timer->resume();
  }
  impl_ = std::move(impl);
}

Store::~Store() {
  std::shared_ptr<Impl> impl = std::move(impl_);
  if (!impl) return;
  {
    std::lock_guard lock(impl->mutex);
    impl->closing = true;
  }
  if (impl->timer) impl->timer->cancel();
  // A local reference keeps the queue alive while the last job may already run.
  const std::shared_ptr<dispatch::Queue> queue = impl->queue;
  // The job takes over the store's reference, so the database is closed on the queue, behind the
  // records posted earlier.
  queue->async([impl = std::move(impl)] {
    impl->flushRejections();
    impl->database.close();
  });
}

int Store::enqueue(Family family, const cf::Value& record) {
  Impl& impl = *impl_;
  if (impl.closedForExit.load()) {
    impl.noteRejection(1, 0, 0);
    return rejected;
  }
  auto canonicalRecord = canonical(family, record);
  if (!canonicalRecord || !impl.ownRecord(*canonicalRecord)) {
    impl.noteRejection(1, 0, 0);
    return rejected;
  }
  // Charges the family's cap, not the record's real size. Sixteen crash records of 131072 bytes
  // fill the 2097152-byte budget, while events at 1280 bytes reach the limit of 64 records first.
  const std::uint64_t cost = familyInfo(family)->payloadCap;
  if (!admitToBudget(impl.budget, cost)) {
    impl.deferredAdmissions.fetch_add(1);
    return deferred;
  }
  const bool posted =
      impl.queue->async([self = impl_, family, cost, write = std::move(*canonicalRecord)] {
        // The caller was already told "accepted", so a failed write can only show up as a counted
        // rejection. The reservation is returned whether or not the write succeeded.
        if (!self->perform([&] { self->append(family, write); })) self->noteRejection(1, 0, 0);
        releaseBudget(self->budget, cost);
      });
  // The job will not run, so its reservation is returned here.
  if (!posted) {
    releaseBudget(impl.budget, cost);
    impl.noteRejection(1, 0, 0);
    return rejected;
  }
  return accepted;
}

void Store::noteSourceLoss(unsigned long long count, const cf::Value& first,
                           const cf::Value& last) {
  // Both ends stay 0 unless both dates are finite; dates given in reverse are put in order.
  double from = 0;
  double to = 0;
  const auto a = first.asDate1970();
  const auto b = last.asDate1970();
  if (a && b && std::isfinite(*a) && std::isfinite(*b)) {
    from = std::min(*a, *b);
    to = std::max(*a, *b);
  }
  impl_->noteRejection(count, from, to);
}

bool Store::flushForExit(const cf::Array& events, const cf::Array& compatibility,
                         const cf::Array& audio, unsigned int waitMilliseconds) {
  if (waitMilliseconds < 1 || waitMilliseconds > kMaxExitWaitMs || events.size() > kMaxExitEvents ||
      compatibility.size() > kMaxExitCompatibility || audio.size() > kMaxExitAudio) {
    return false;
  }
  Impl& impl = *impl_;
  // The first call with valid arguments wins and closes enqueue; later ones return false.
  // Arguments are checked before this, so a refused call leaves the store open.
  if (impl.closedForExit.exchange(true)) return false;
  if (impl.timer) impl.timer->cancel();

  struct Outcome {
    dispatch::Semaphore done;
    std::atomic<bool> stored{false};
  };
  // Shared with the job, because the wait below may time out and return before the job has run.
  auto outcome = std::make_shared<Outcome>();
  const bool posted = impl.queue->async([self = impl_, outcome, events, compatibility, audio] {
    bool finished = false;
    const bool ran =
        self->perform([&] { finished = self->finishHistory(events, compatibility, audio); });
    // Stored before the signal, so the woken caller reads the final result.
    outcome->stored.store(ran && finished);
    outcome->done.signal();
  });
  if (!posted) return false;
  // False here does not mean that nothing was written: the job stays queued and may still finish.
  if (!outcome->done.waitFor(std::chrono::milliseconds(waitMilliseconds))) return false;
  return outcome->stored.load();
}

bool Store::requestSnapshot(const cf::Value& now, std::function<void(Snapshot)> completion,
                            bool /*userInitiated: queue priorities are nominal here*/) {
  const auto seconds = now.asDate1970();
  if (!seconds || !std::isfinite(*seconds) || !completion) return false;
  Impl& impl = *impl_;
  // One snapshot at a time; a second request is refused until the first has been read.
  if (impl.snapshotInFlight.exchange(true)) return false;
  const bool posted =
      impl.queue->async([self = impl_, seconds = *seconds, completion = std::move(completion)] {
        Snapshot snapshot;
        // A failed read leaves the snapshot as constructed, and the diagnostic step still runs on
        // it. Only a failure of that second step clears valid here.
        self->perform([&] { snapshot = self->read(seconds); });
        if (!self->perform([&] { snapshot = self->diagnosticSnapshot(std::move(snapshot)); })) {
          snapshot.valid = false;
        }
        // Cleared before the callback, so the completion itself may request the next snapshot.
        self->snapshotInFlight.store(false);
        completion(std::move(snapshot));
      });
  if (!posted) {
    // Without this, a failed post would block every later request.
    impl.snapshotInFlight.store(false);
    return false;
  }
  return true;
}

// Test access

bool StoreTestAccess::post(Store& store, dispatch::Block block) {
  return store.impl_->queue->async(std::move(block));
}

std::weak_ptr<void> StoreTestAccess::state(Store& store) {
  return store.impl_;
}

std::uint64_t StoreTestAccess::rejectionWrites(Store& store) {
  return store.impl_->rejectionWrites.load();
}

int StoreTestAccess::run(Store& store, std::function<void(Store::Impl&)> job) {
  struct Outcome {
    dispatch::Semaphore done;
    int code = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  // The job is captured by reference, which holds only because the wait below has no time limit.
  const bool posted = store.impl_->queue->async([impl = store.impl_, outcome, &job] {
    try {
      job(*impl);
    } catch (const DatabaseError& error) {
      outcome->code = error.code();
    }
    outcome->done.signal();
  });
  if (!posted) return -1;
  outcome->done.wait();
  return outcome->code;
}

}  // namespace ostrel::support
