// The store's front end: construction, admission and the pending budget,
// rejection accounting, the exit tail, snapshots one at a time, the timer and
// the background work seam.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/dispatch/Testing.h"
#include "platform/dispatch/Timer.h"
#include "support/Database.h"
#include "support/PendingBudget.h"
#include "support/StoreImpl.h"
#include "support/tests/StoreFixtures.h"

namespace ostrel::storetest {
namespace {

using support::BackgroundDiagnostics;
using support::kMaxStoredInteger;

TEST_F(StoreFixture, ConstructorRefusesABadSessionStart) {
  // Each case changes one thing about the start record, or replaces it with a plain string, so
  // each refusal has a single cause.
  const struct {
    const char* name;
    cf::Value start;
  } cases[] = {
      {"route event", with(sessionStart(), "kind", S("route"))},
      {"event sequence 2", with(sessionStart(), "eventSequence", U(2))},
      {"session sequence 2", with(sessionStart(), "sessionSequence", U(2))},
      {"no message", with(sessionStart(), "message", std::nullopt)},
      {"not a dictionary", S("session-start")},
  };
  for (const auto& c : cases) {
    try {
      Store store(folder(), c.start, {}, {}, {}, environment());
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::invalid_argument& error) {
      // The exact text is compared, so an invalid_argument thrown for some other reason does not
      // pass as this refusal.
      EXPECT_STREQ(error.what(), "invalid support-history session start") << c.name;
    }
  }
  EXPECT_FALSE(exists(folder())) << "a refused store touched the disk";
}

TEST_F(StoreFixture, ConstructorThrowsWhenTheQueueCannotBeCreated) {
  // Queue creation fails for as long as this object lives, which covers the constructor call
  // below.
  dispatch::testing::ScopedCreationFailure failure(dispatch::testing::Creation::Queue);
  EXPECT_THROW(Store(folder(), sessionStart(), {}, {}, {}, environment()), std::bad_alloc);
}

TEST_F(StoreFixture, WorksWithoutItsTimer) {
  // Held by pointer so that the failure can end right after the store is built. Only the store's
  // own timer is then missing, and the rest of the test runs under normal conditions.
  std::unique_ptr<dispatch::testing::ScopedCreationFailure> failure =
      std::make_unique<dispatch::testing::ScopedCreationFailure>(
          dispatch::testing::Creation::Timer);
  Store& store = open();
  failure.reset();
  EXPECT_EQ(store.enqueue(Family::events, event(2)), Store::accepted);
  drain(store);
  // The session start and the event are both there: writing follows from the enqueue and does not
  // wait for a timer tick.
  EXPECT_EQ(takeSnapshot(store).events.asArray().size(), 2u);
}

TEST_F(StoreFixture, EnqueueRejectsWhatIsNotThisSessionsToOffer) {
  Store& store = open();
  // The records differ from an acceptable one in a single respect. In the last two cases the event
  // itself is fine and only the family offered with it is wrong.
  const struct {
    const char* name;
    Family family;
    cf::Value record;
  } cases[] = {
      {"invalid event", Family::events, with(event(2), "message", S(""))},
      {"another session", Family::events, event(2, "route", "x", kNow - 5, kOtherSession)},
      {"session sequence 2", Family::events, with(event(2), "sessionSequence", U(2))},
      {"unknown family", static_cast<Family>(9), event(2)},
      {"event offered as an episode", Family::audio, event(2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.enqueue(c.family, c.record), Store::rejected) << c.name;
  }
  const Snapshot snapshot = takeSnapshot(store);
  // Each refused record counts once for this session and once in the file, so both counters reach
  // 5 and neither is doubled by the snapshot.
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), 5u);
  EXPECT_EQ(counter(snapshot, "persistedRejected"), 5u);
  // The rejection is dated by the store's wall clock, not by the record: the foreign event above
  // carries kNow - 5.
  EXPECT_EQ(*snapshot.retention.find("firstRejectedAt"), cf::Value::dateFrom1970(kNow1970));
  EXPECT_EQ(snapshot.events.asArray().size(), 1u);
}

TEST(StoreBudget, AdmitsByRecordsAndReservedBytes) {
  using namespace support;
  std::atomic<std::uint64_t> budget{0};
  // Sixteen reservations of 131072 bytes make 2097152, so the byte limit is reached long before
  // the limit of 64 records.
  const std::uint64_t crash = 131072;
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(admitToBudget(budget, crash)) << i;
  EXPECT_TRUE(admitToBudget(budget, crash));  // the 16th fills 2 MiB exactly
  EXPECT_EQ(budgetBytes(budget.load()), 2097152u);
  EXPECT_FALSE(admitToBudget(budget, crash));
  EXPECT_FALSE(admitToBudget(budget, 1280));  // even an event waits
  // Releasing one crash makes room for an event again. Fifteen crashes and one event leave the
  // record count at 16.
  releaseBudget(budget, crash);
  EXPECT_TRUE(admitToBudget(budget, 1280));
  EXPECT_EQ(budgetRecords(budget.load()), 16u);

  // The other limit: 64 events of 1280 bytes reserve only 81920 bytes, so the 65th is refused for
  // the number of records alone.
  std::atomic<std::uint64_t> events{0};
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(admitToBudget(events, 1280)) << i;
  EXPECT_FALSE(admitToBudget(events, 1280));
  EXPECT_EQ(budgetRecords(events.load()), 64u);
}

TEST(StoreBudget, ConcurrentAdmissionsNeverOvershoot) {
  using namespace support;
  std::atomic<std::uint64_t> budget{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // Nothing is released, so of the 800 attempts exactly as many succeed as fit. At 24576
        // bytes each, 64 records take 1572864 bytes, still under 2 MiB, and the record limit
        // decides.
        if (admitToBudget(budget, 24576)) admitted.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 64);
  // Bytes sit in the upper 32 bits and the record count in the lower 32. With both in one atomic
  // word, an admission changes them together and no thread sees one without the other.
  EXPECT_EQ(budget.load(), (64ull * 24576 << 32) + 64);
}

TEST_F(StoreFixture, DefersWhileTheBudgetIsFull) {
  Store& store = open();
  // Lets the work queued by the open finish first, so that all 64 places of the budget are free
  // when the gate closes.
  drain(store);
  {
    // While the gate holds the store's queue, no accepted record can be written, so none gives its
    // place back and the budget fills predictably.
    QueueGate gate(store);
    for (std::uint64_t i = 0; i < 64; ++i) {
      ASSERT_EQ(store.enqueue(Family::events, event(i + 2)), Store::accepted) << i;
    }
    EXPECT_EQ(store.enqueue(Family::events, event(100)), Store::deferred);
    // The budget is shared by the families: a compatibility record is turned away although only
    // events fill it.
    EXPECT_EQ(store.enqueue(Family::compatibility, compatibility(1)), Store::deferred);
  }
  drain(store);
  EXPECT_EQ(store.enqueue(Family::events, event(101)), Store::accepted);
  drain(store);
  const Snapshot snapshot = takeSnapshot(store);
  // The session start, the 64 gated events and the one accepted after the drain. The deferred
  // event 100 is not among them, as a deferred record is not kept for later.
  EXPECT_EQ(snapshot.events.asArray().size(), 66u);
  EXPECT_EQ(counter(snapshot, "deferredAdmissions"), 2u);
  EXPECT_EQ(counter(snapshot, "pendingRecords"), 0u);
  EXPECT_EQ(counter(snapshot, "pendingReservedBytes"), 0u);
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), 0u);  // deferral is the caller's to count
}

TEST_F(StoreFixture, RejectionsFromManyThreadsCoalesce) {
  Store& store = open();
  drain(store);
  // The write counter is read as a baseline, so the test measures only the writes caused by the
  // losses below.
  const std::uint64_t writesBefore = StoreTestAccess::rejectionWrites(store);
  {
    // Holds back the queue until all threads are done, which lets their 1000 losses pile up in
    // memory and leave in a single write.
    QueueGate gate(store);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < 125; ++i) {
          // The offsets t * 125 + i run from 0 to 999 without repeating, so the earliest and
          // latest times are known however the threads interleave.
          const double at = kNow - 1000 + t * 125 + i;
          if (i % 2 == 0) {
            store.noteSourceLoss(1, D(at + 0.5), D(at));  // reversed on purpose
          } else {
            store.noteSourceLoss(1, D(at), D(at));
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const Snapshot snapshot = takeSnapshot(store);
  EXPECT_EQ(counter(snapshot, "persistedRejected"), 1000u);
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), 1000u);
  EXPECT_EQ(counter(snapshot, "pendingRejected"), 0u);
  EXPECT_FALSE(hasKey(snapshot, "pendingFirstRejectedAt"));
  EXPECT_EQ(StoreTestAccess::rejectionWrites(store) - writesBefore, 1u);
  EXPECT_EQ(*snapshot.retention.find("firstRejectedAt"), D(kNow - 1000));
  // Offset 999 comes from thread 7 at i = 124, an even step, which passed its later time first.
  // The extra half second survives only if reversed ends are put in order and not dropped.
  EXPECT_EQ(*snapshot.retention.find("lastRejectedAt"), D(kNow - 1000 + 999 + 0.5));
}

TEST_F(StoreFixture, PendingRejectionsShowInMemoryUntilWritten) {
  // A first store creates the folder and the file, so the next open fails for the folder's mode
  // and not because something is missing.
  close(open());
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);  // every write now fails
  Store& store = open();
  store.noteSourceLoss(2, D(kNow - 30), D(kNow - 20));
  const Snapshot snapshot = takeSnapshot(store);
  EXPECT_FALSE(snapshot.valid);
  // The loss cannot be written, so it shows as pending together with its time range and is not
  // silently dropped.
  EXPECT_EQ(counter(snapshot, "pendingRejected"), 2u);
  EXPECT_EQ(*snapshot.retention.find("pendingFirstRejectedAt"), D(kNow - 30));
  EXPECT_EQ(*snapshot.retention.find("pendingLastRejectedAt"), D(kNow - 20));
  EXPECT_EQ(errorCode(snapshot, "firstSQLiteError"), 3);

  // Once the folder is private again, a forced open writes them.
  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
  const Snapshot later = takeSnapshot(store);
  EXPECT_TRUE(later.valid);
  EXPECT_EQ(counter(later, "pendingRejected"), 0u);
  EXPECT_EQ(counter(later, "persistedRejected"), 2u);
}

TEST_F(StoreFixture, RejectionCountSaturates) {
  Store& store = open();
  drain(store);
  // Leaves room for exactly one more. The next loss of 5 therefore counts only 1, and both
  // counters stop at the maximum without wrapping.
  store.noteSourceLoss(kMaxStoredInteger - 1, D(kNow - 9), D(kNow - 8));
  store.noteSourceLoss(5, D(kNow - 7), D(kNow - 6));  // only one more fits
  Snapshot snapshot = takeSnapshot(store);
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), kMaxStoredInteger);
  EXPECT_EQ(counter(snapshot, "persistedRejected"), kMaxStoredInteger);
  store.noteSourceLoss(3, D(kNow - 5), D(kNow - 4));
  snapshot = takeSnapshot(store);
  // With the count full, the loss of 3 is not kept waiting either; a pending remainder could never
  // be written.
  EXPECT_EQ(counter(snapshot, "pendingRejected"), 0u);
  EXPECT_EQ(counter(snapshot, "persistedRejected"), kMaxStoredInteger);
  // Still the end of the second loss: one that adds nothing to the count does not move the time
  // range.
  EXPECT_EQ(*snapshot.retention.find("lastRejectedAt"), D(kNow - 6));
}

TEST_F(StoreFixture, FlushForExitRefusesBadArgumentsAndStaysOpen) {
  Store& store = open();
  const cf::Array none;
  // Each case breaks one argument and keeps the others acceptable. Waits of 0 and 251 are refused,
  // while the other cases use 250, so they fail for their record count alone.
  const struct {
    const char* name;
    std::size_t events, compatibility, audio;
    unsigned wait;
  } cases[] = {
      {"no wait", 0, 0, 0, 0},
      {"wait too long", 0, 0, 0, 251},
      {"129 events", 129, 0, 0, 250},
      {"17 compatibility records", 0, 17, 0, 250},
      {"25 audio episodes", 0, 0, 25, 250},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(store.flushForExit(cf::Array(c.events, event(2)),
                                    cf::Array(c.compatibility, compatibility(1)),
                                    cf::Array(c.audio, episode(3, 2000)), c.wait))
        << c.name;
  }
  // Only one exit call may take effect, and a refused one must not use it up: the store still
  // admits records.
  EXPECT_EQ(store.enqueue(Family::events, event(2)), Store::accepted);
}

TEST_F(StoreFixture, ExitWritesTheTailInOrderWithSessionEndsLast) {
  Store& store = open();
  drain(store);
  // Session ends are mixed in with ordinary events on purpose, so that keeping the given order
  // would fail the test.
  const cf::Array events = {event(5), sessionEnd(9), event(6), sessionEnd(10)};
  expectExitStored(store, events, {compatibility(1)}, {episode(3, 2000)});
  EXPECT_FALSE(store.flushForExit(events, {}, {}, 250));  // only the first call acts
  EXPECT_EQ(store.enqueue(Family::events, event(7)), Store::rejected);

  const Snapshot snapshot = takeSnapshot(store);  // reads still work after exit
  EXPECT_EQ(messages(snapshot.events),
            (std::vector<std::string>{"Corvale session started", "engine: started",
                                      "engine: started", "Corvale ended", "Corvale ended"}));
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), 1u);  // the refused enqueue
  RawDb raw(database());
  // The rowid order shows when each row was inserted: the start, events 5 and 6, the compatibility
  // record, the audio episode, then ends 9 and 10. An interrupted exit would thus not leave a
  // session end ahead of records still to be written.
  EXPECT_EQ(raw.rows("SELECT family,sequence FROM history ORDER BY rowid"),
            (std::vector<std::string>{"1:1", "1:5", "1:6", "2:1", "3:3", "1:9", "1:10"}));
}

TEST_F(StoreFixture, ExitReportsSuccess) {
  Store& store = open();
  drain(store);
  EXPECT_TRUE(store.flushForExit({}, {}, {}, 250));  // nothing to write: no disk work to wait for
  // An exit with nothing to write still closes the store to new records.
  EXPECT_EQ(store.enqueue(Family::events, event(2)), Store::rejected);
}

TEST_F(StoreFixture, LostTailRecordMarksTheSessionEnd) {
  Store& store = open();
  drain(store);
  // This record is well formed but names another session, so the store has to refuse it within the
  // exit tail.
  const cf::Value foreign = with(compatibility(2), "sessionId", S(kOtherSession));
  EXPECT_FALSE(store.flushForExit({event(5), sessionEnd(9)}, {compatibility(1), foreign}, {}, 250));
  const Snapshot snapshot = takeSnapshot(store);
  // The session end is stored with a different message, so whoever reads the history can tell that
  // the tail has a gap. The valid event and compatibility record are stored all the same.
  EXPECT_EQ(messages(snapshot.events),
            (std::vector<std::string>{"Corvale session started", "engine: started",
                                      "Corvale session ended; diagnostic tail incomplete"}));
  EXPECT_EQ(snapshot.compatibility.asArray().size(), 1u);
  EXPECT_EQ(counter(snapshot, "persistedRejected"), 1u);
  EXPECT_EQ(errorCode(snapshot, "lastSQLiteError"), 20);
}

TEST_F(StoreFixture, ExitWithoutADatabaseFails) {
  close(open());
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  Store& store = open();
  EXPECT_FALSE(store.flushForExit({sessionEnd(2)}, {}, {}, 250));
  // flushForExit waits for a limited time only. Draining before the folder is made private again
  // ensures that no work still queued finds it usable and writes after all.
  drain(store);
  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
  RawDb raw(database());
  // The first store was session 1 and this one would have been session 2. No row of it may exist,
  // neither its start nor its end.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM history WHERE session='" + std::string(kSession) +
                        "' AND session_order=2"),
            0);
}

TEST_F(StoreFixture, OneSnapshotAtATime) {
  Store& store = open();
  // A missing time, a time that is not a number and an empty callback are all refused, and none of
  // them may occupy the single snapshot place: the valid request below has to succeed.
  EXPECT_FALSE(store.requestSnapshot(
      {}, [](Snapshot) {}, false));
  EXPECT_FALSE(store.requestSnapshot(
      cf::Value::dateFrom1970(NAN), [](Snapshot) {}, false));
  EXPECT_FALSE(store.requestSnapshot(D(kNow), nullptr, false));

  auto done = std::make_shared<dispatch::Semaphore>();
  {
    // The gate keeps the first request unfinished, so the second one is certain to meet it, and is
    // refused even with its last argument true.
    QueueGate gate(store);
    EXPECT_TRUE(store.requestSnapshot(
        D(kNow), [done](Snapshot) { done->signal(); }, false));
    EXPECT_FALSE(store.requestSnapshot(
        D(kNow), [](Snapshot) {}, true));
  }
  done->wait();
  // The callback signals while it is still running. The drain lets the store's queue finish before
  // the next request is made.
  drain(store);
  EXPECT_TRUE(store.requestSnapshot(
      D(kNow), [done](Snapshot) { done->signal(); }, false));
  done->wait();
}

TEST_F(StoreFixture, UnopenedStoreAcceptsAndCountsEachLostRecord) {
  close(open());
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  Store& store = open();
  // Accepted although the folder cannot be used: admission checks the record and the budget, and
  // the loss shows up only later, once per record, in the rejection counter.
  EXPECT_EQ(store.enqueue(Family::events, event(2)), Store::accepted);
  EXPECT_EQ(store.enqueue(Family::events, event(3)), Store::accepted);
  drain(store);
  const Snapshot snapshot = takeSnapshot(store);
  EXPECT_FALSE(snapshot.valid);
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), 2u);
  EXPECT_EQ(errorCode(snapshot, "firstSQLiteError"), 3);  // the first, forced open
  EXPECT_EQ(errorCode(snapshot, "lastSQLiteError"), 14);  // the read found no database
}

TEST_F(StoreFixture, UnforcedOpensAreRetriedEvery30Seconds) {
  const std::string parent = privateFolder(temp_ / "Corvale");
  privateFolder(folder());
  ASSERT_EQ(::chmod(folder().c_str(), 0750), 0);
  // With background diagnostics on, the timer ticks each second, which gives the store the chance
  // to retry its failed open.
  Store& store = open(sessionStart(), {}, {}, BackgroundDiagnostics{true, ""});
  drain(store);
  EXPECT_FALSE(exists(database()));
  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);

  clock_->advance(std::chrono::milliseconds(29000));  // ticks every second, too early to retry
  drain(store);
  EXPECT_FALSE(exists(database()));
  // Together with the 29000 ms above this makes 30000 ms since the failed open, the first moment
  // at which a retry is due.
  clock_->advance(std::chrono::milliseconds(1000));
  drain(store);
  ASSERT_TRUE(exists(database()));
  RawDb raw(database());
  // The session start outlived the failed opens and is written by the one that succeeds.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM history"), 1);
}

TEST_F(StoreFixture, MaintenanceRunsHourlyFromTheTimer) {
  Store& store = open();  // background off: the timer fires hourly
  drain(store);
  {
    // The old row is put in through a second connection, behind the store's back, so only
    // maintenance can remove it.
    RawDb raw(database());
    raw.insertRow(1, kOtherSession, 1, 1, kNow1970 - 1000, 1,
                  event(1, "session-start", "old", kNow - 1000, kOtherSession));
  }
  // The two clocks have separate roles: the wall clock makes the row 87400 seconds old, while the
  // manual clock below decides when the timer fires.
  wall_->store(kNow1970 + 86400);  // that row is now more than a day old
  // One millisecond short of an hour. The row is already past its age and still there, so its
  // removal depends on the timer and not on the store noticing it earlier.
  clock_->advance(std::chrono::milliseconds(3599999));
  drain(store);
  {
    RawDb raw(database());
    EXPECT_EQ(raw.integer("SELECT count(*) FROM history WHERE session='" +
                          std::string(kOtherSession) + "'"),
              1);
  }
  clock_->advance(std::chrono::milliseconds(1));
  drain(store);
  RawDb raw(database());
  EXPECT_EQ(raw.integer("SELECT count(*) FROM history WHERE session='" +
                        std::string(kOtherSession) + "'"),
            0);
}

// Records what the store asks of its background work.
class RecordingWork final : public support::BackgroundWork {
 public:
  // The list is shared with the test, which goes on reading it while the store owns this object.
  explicit RecordingWork(std::shared_ptr<std::vector<std::string>> calls)
      : calls_(std::move(calls)) {}
  void sampleSystem(double, bool writeNow, bool finish) override {
    calls_->push_back(std::string("sample") + (writeNow ? " now" : "") + (finish ? " finish" : ""));
  }
  void collectCrashes(double, bool force) override {
    calls_->push_back(force ? "crashes forced" : "crashes");
  }
  // A fixed value that the test looks for in the snapshot, to show that the counter is taken from
  // here.
  std::uint64_t pendingSystemObservations() const override { return 7; }

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

TEST_F(StoreFixture, BackgroundWorkIsCalledAtTheRightMoments) {
  auto calls = std::make_shared<std::vector<std::string>>();
  backgroundWork_ = [calls](support::HistoryAccess&, const BackgroundDiagnostics&) {
    return std::make_unique<RecordingWork>(calls);
  };
  Store& store = open(sessionStart(), {}, {}, BackgroundDiagnostics{true, temp_ / "Reports"});
  // Returns the calls since the last use and empties the list. The swap runs on the store's queue,
  // where the calls are recorded, so it cannot race with one being added.
  const auto take = [&] {
    drain(store);
    std::vector<std::string> out;
    StoreTestAccess::run(store, [&](support::Store::Impl&) { out.swap(*calls); });
    return out;
  };
  EXPECT_EQ(take(), (std::vector<std::string>{"sample", "crashes"}));  // the first tick
  clock_->advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(take(), (std::vector<std::string>{"sample", "crashes"}));

  const Snapshot snapshot = takeSnapshot(store);
  // A snapshot asks for a sample written at once and a forced crash scan, so that it reports the
  // present state and not that of the last tick.
  EXPECT_EQ(take(), (std::vector<std::string>{"sample now", "crashes forced"}));
  EXPECT_EQ(counter(snapshot, "pendingSystemObservations"), 7u);

  EXPECT_EQ(store.enqueue(Family::audio, episode(3, 2000)), Store::accepted);
  // An audio episode asks for a sample at once but not for a crash scan.
  EXPECT_EQ(take(), (std::vector<std::string>{"sample now"}));

  expectExitStored(store, {sessionEnd(9)}, {}, {});
  // The exit takes one last sample with the finish flag. The snapshot and the five seconds that
  // follow must not call the background work again.
  EXPECT_EQ(take(), (std::vector<std::string>{"sample now finish"}));
  takeSnapshot(store);
  clock_->advance(std::chrono::milliseconds(5000));  // the timer is cancelled
  EXPECT_EQ(take(), std::vector<std::string>{});
}

// The once-a-second sampling shares the wake-ups of a 250 ms timer on another
// queue whose fire lies within its 100 ms leeway, at every second.
TEST_F(StoreFixture, SamplingRidesOnAFasterTimersWakeUps) {
  auto times = std::make_shared<std::vector<std::uint64_t>>();
  // Notes the manual clock's time at each sampling, so the test can tell a shared wake-up from one
  // the store caused itself.
  class TimedWork final : public support::BackgroundWork {
   public:
    TimedWork(std::shared_ptr<std::vector<std::uint64_t>> times,
              std::shared_ptr<dispatch::ManualClock> clock)
        : times_(std::move(times)), clock_(std::move(clock)) {}
    void sampleSystem(double, bool, bool) override { times_->push_back(clock_->nowMs()); }
    void collectCrashes(double, bool) override {}
    std::uint64_t pendingSystemObservations() const override { return 0; }

   private:
    std::shared_ptr<std::vector<std::uint64_t>> times_;
    std::shared_ptr<dispatch::ManualClock> clock_;
  };
  backgroundWork_ = [times, clock = clock_](support::HistoryAccess&,
                                            const BackgroundDiagnostics&) {
    return std::make_unique<TimedWork>(times, clock);
  };
  const std::uint64_t start = clock_->nowMs();
  Store& store = open(sessionStart(), {}, {}, BackgroundDiagnostics{true, temp_ / "Reports"});
  auto tickQueue = dispatch::Queue::create("test.store.tick");
  ASSERT_TRUE(tickQueue);
  auto tick = dispatch::Timer::create(tickQueue, [] {}, clock_);
  ASSERT_TRUE(tick);
  // Fires at 280, 530, 780 and 1030 ms, then again 30 ms after each full second. The sampling due
  // at 1000 may wait until 1100, so it can go along with the fire at 1030.
  tick->schedule(std::chrono::milliseconds(280), std::chrono::milliseconds(250),
                 std::chrono::milliseconds(20));
  tick->resume();
  drain(store);
  for (int i = 0; i < 3; ++i) clock_->advance(std::chrono::milliseconds(1000));
  // The third shared fire comes at 3030 ms, past the 3000 advanced so far, so the clock needs a
  // little more.
  clock_->advance(std::chrono::milliseconds(100));
  drain(store);
  std::vector<std::uint64_t> sampled;
  StoreTestAccess::run(store, [&](support::Store::Impl&) { sampled = *times; });
  // The first sample is taken at the start, the others at the faster timer's fires; times of
  // exactly 1000, 2000 and 3000 would mean separate wake-ups.
  EXPECT_EQ(sampled, (std::vector<std::uint64_t>{start, start + 1030, start + 2030, start + 3030}));
}

// On the system clock the sampling rides on a faster timer of another queue
// and runs on that queue's thread: there only the capture is taken; when a
// write or a scan is due, the whole pass follows on the store's own thread.
TEST_F(StoreFixture, CarriedSamplingOnlyCapturesAndLeavesTheRestToTheStoresThread) {
  struct Step {
    std::string what;  // "capture", "capture+rest", "pass"
    pid_t thread;
    bool carried;
  };
  // Steps arrive from the carrier's thread and from the store's, hence the mutex. The signal is
  // given after the lock is released, so the woken test does not run straight into it.
  struct Log {
    std::mutex mutex;
    std::vector<Step> steps;
    dispatch::Semaphore stepped;
    void add(std::string what) {
      {
        std::lock_guard lock(mutex);
        steps.push_back({std::move(what), ::gettid(), dispatch::Queue::carried()});
      }
      stepped.signal();
    }
  };
  class CarriedWork final : public support::BackgroundWork {
   public:
    explicit CarriedWork(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    // Every second capture reports more work, so both outcomes occur: a capture that stands alone
    // and one that the whole pass has to follow.
    bool captureAhead() override {
      const bool rest = ++captures_ % 2 == 0;
      log_->add(rest ? "capture+rest" : "capture");
      return rest;
    }
    void sampleSystem(double, bool writeNow, bool) override {
      // Samples asked for with writeNow come from other causes than the timer and would disturb
      // the order checked below, so they are not logged.
      if (!writeNow) log_->add("pass");
    }
    void collectCrashes(double, bool) override {}
    std::uint64_t pendingSystemObservations() const override { return 0; }

   private:
    std::shared_ptr<Log> log_;
    int captures_ = 0;
  };
  auto log = std::make_shared<Log>();
  backgroundWork_ = [log](support::HistoryAccess&, const BackgroundDiagnostics&) {
    return std::make_unique<CarriedWork>(log);
  };
  auto tickQueue = dispatch::Queue::create("test.store.carrier");
  ASSERT_TRUE(tickQueue);
  pid_t tickThread = 0;
  // The thread's id is read from inside the queue, to compare it later with the thread on which
  // the captures ran.
  ASSERT_TRUE(tickQueue->sync([&] { tickThread = ::gettid(); }));
  auto tick = dispatch::Timer::create(tickQueue, [] {}, dispatch::systemClock());
  ASSERT_TRUE(tick);
  // Every 50 ms: a tick lies within the sampling's 100 ms leeway, whatever its phase.
  tick->schedule(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
  tick->resume();
  // The fixture's environment with the system clock put in, since this test needs real timers on
  // real threads. The store joins stores_, so the fixture owns it like any other.
  StoreEnvironment env = environment();
  env.clock = dispatch::systemClock();
  stores_.push_back(std::make_unique<Store>(folder(), sessionStart(), cf::Value(), cf::Value(),
                                            BackgroundDiagnostics{true, ""}, env));
  Store& store = *stores_.back();
  pid_t storeThread = 0;
  StoreTestAccess::run(store, [&](support::Store::Impl&) { storeThread = ::gettid(); });

  // Until four captures were carried, and the pass after the last of them ran.
  const auto carriedCaptures = [&] {
    std::lock_guard lock(log->mutex);
    return std::count_if(log->steps.begin(), log->steps.end(), [](const Step& step) {
      return step.what != "pass" && step.carried;
    });
  };
  // Each pass of the loop waits for one more logged step, so the test ends as soon as four
  // captures were carried. The bound of 40 steps turns sampling that is never carried into a
  // failure and not an endless loop.
  for (int step = 0; carriedCaptures() < 4; ++step) {
    ASSERT_LT(step, 40) << "the sampling was not carried";
    ASSERT_TRUE(log->stepped.waitFor(std::chrono::seconds(30)));
  }
  // Stopping the carrier first means it starts no further captures; the drain then lets the pass
  // owed by the last one run on the store's queue.
  tick->cancel();
  drain(store);
  std::lock_guard lock(log->mutex);
  const std::vector<Step>& steps = log->steps;
  // The first fire may come before the carrier's grid is known.
  auto first = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return s.carried; });
  ASSERT_NE(first, steps.end());
  for (auto it = first; it != steps.end(); ++it) {
    SCOPED_TRACE(it - steps.begin());
    if (it->what == "pass") {
      EXPECT_EQ(it->thread, storeThread);
      EXPECT_FALSE(it->carried);
      // The first entry looked at was chosen for being carried, so it cannot be a pass. This also
      // makes std::prev valid on the line below.
      ASSERT_NE(it, first);
      // After a capture that found more due; or a fire the store's thread,
      // still awake from that pass on a loaded machine, ran itself.
      EXPECT_NE(std::prev(it)->what, "capture");
      continue;
    }
    EXPECT_EQ(it->thread, tickThread);
    // A capture that found more due must be followed directly by the pass. The end of the list is
    // excluded because the pass may not have been logged yet when the steps are examined.
    if (it->what == "capture+rest" && std::next(it) != steps.end()) {
      EXPECT_EQ(std::next(it)->what, "pass");
    }
  }
}

// The store's inside belongs to its queue: work reaching it from another
// thread stops the test build at once instead of racing the queue.
TEST_F(StoreFixture, WorkOffTheHistoryQueueAborts) {
  if (!dispatch::kSequenceChecks) GTEST_SKIP() << "checks compiled away";
  // Dispatch threads are already running, and a plain fork would copy only the calling one. The
  // threadsafe style starts the test binary afresh for the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Store& store = open();
  support::Store::Impl* inside = nullptr;
  // The pointer is fetched on the store's queue, where access is allowed; using it afterwards from
  // the test's thread is what has to abort.
  StoreTestAccess::run(store, [&](support::Store::Impl& impl) { inside = &impl; });
  ASSERT_NE(inside, nullptr);
  // Two entry points are tried, and each message names its own operation, so a stop in the wrong
  // check does not pass for the expected one.
  EXPECT_DEATH((void)inside->perform([] {}), "support history job called off its owning queue");
  EXPECT_DEATH((void)inside->ensureOpen(true), "support history open called off its owning queue");
}

}  // namespace
}  // namespace ostrel::storetest
