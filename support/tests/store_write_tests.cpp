// The write path: identity rules, revisions, expiry, capacity and eviction,
// payload caps and the session order.
#include "support/Database.h"
#include "support/StoreImpl.h"
#include "support/tests/StoreFixtures.h"

namespace ostrel::storetest {
namespace {

using support::Store;

// Appends one canonical record directly on the store queue; the error code or 0.
int appendNow(Store& store, Family family, const cf::Value& record) {
  // A record without a canonical form is passed on unchanged, so append itself gets to refuse it
  // and its code reaches the test.
  const auto canonicalRecord = support::canonical(family, record);
  const cf::Value value = canonicalRecord ? *canonicalRecord : record;
  return StoreTestAccess::run(store, [&](Store::Impl& impl) { impl.append(family, value); });
}

// enqueue answers accepted for all three records, the conflicting one included, because the
// outcome is known only once the queued write runs. The test must therefore drain before it looks
// at rows or counters.
TEST_F(StoreFixture, IdenticalRecordIsStoredOnceAndAConflictingOneFails) {
  Store& store = open();
  EXPECT_EQ(store.enqueue(Family::events, event(2, "route", "first")), Store::accepted);
  EXPECT_EQ(store.enqueue(Family::events, event(2, "route", "first")), Store::accepted);
  drain(store);
  Snapshot snapshot = takeSnapshot(store);
  EXPECT_EQ(messages(snapshot.events),
            (std::vector<std::string>{"Corvale session started", "first"}));
  // The repeated record is no error: it adds no row and costs no rejection.
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), 0u);

  // Same identity, other content: the write fails and costs one rejection.
  EXPECT_EQ(appendNow(store, Family::events, event(2, "route", "second")), 19);
  // The conflict is tried twice, once directly and once through the queue, yet the counters below
  // must end at 1.
  EXPECT_EQ(store.enqueue(Family::events, event(2, "route", "second")), Store::accepted);
  drain(store);
  snapshot = takeSnapshot(store);
  EXPECT_EQ(messages(snapshot.events),
            (std::vector<std::string>{"Corvale session started", "first"}));
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), 1u);
  EXPECT_EQ(counter(snapshot, "persistedRejected"), 1u);
  // The snapshot carries the same code that the direct append returned, SQLite's constraint error.
  EXPECT_EQ(errorCode(snapshot, "lastSQLiteError"), 19);
}

TEST_F(StoreFixture, RevisionsOnlyMoveForward) {
  Store& store = open();
  drain(store);
  RawDb raw(database());
  // Gives an empty value unless the audio list has exactly one entry, so a revision stored as a
  // second row cannot pass for an update of the first.
  const auto stored = [&] {
    const cf::Array audio = takeSnapshot(store).audio.asArray();
    return audio.size() == 1 ? audio[0] : cf::Value();
  };
  ASSERT_EQ(appendNow(store, Family::audio, episode(3, 2000)), 0);
  // The mark's value does not matter here. It is read again after later writes to see whether they
  // moved it.
  const double firstCommit = raw.real("SELECT last_audio FROM metadata");

  // A higher revision replaces the row but keeps where the episode began.
  cf::Value next = with(episode(4, 2500, true, kNow - 20), "startDate", D(kNow - 5));
  ASSERT_EQ(appendNow(store, Family::audio, next), 0);
  cf::Value current = stored();
  EXPECT_EQ(current.find("revision")->asUInt64(), 4u);
  // Revision 4 came with startDate kNow - 5, but the row keeps the kNow - 31 of revision 3. The
  // date, in contrast, follows the new revision.
  EXPECT_EQ(*current.find("startDate"), D(kNow - 31));
  EXPECT_EQ(*current.find("date"), D(kNow - 20));
  const double secondCommit = raw.real("SELECT last_audio FROM metadata");
  EXPECT_NE(secondCommit, firstCommit);

  // An older revision changes nothing, not even the commit mark.
  ASSERT_EQ(appendNow(store, Family::audio, episode(3, 2000, true, kNow - 10)), 0);
  // The append above returned 0, so an outdated revision counts as a success without effect,
  // unlike the conflicts at the end, which give 19.
  EXPECT_EQ(stored().find("revision")->asUInt64(), 4u);
  EXPECT_EQ(raw.real("SELECT last_audio FROM metadata"), secondCommit);

  // The same revision closes the row and keeps its date.
  ASSERT_EQ(appendNow(store, Family::audio, episode(4, 2500, false, kNow - 2)), 0);
  current = stored();
  EXPECT_EQ(current.find("open")->asBool(), false);
  // The closing write carried kNow - 2, but at an equal revision the stored kNow - 20 stays.
  EXPECT_EQ(*current.find("date"), D(kNow - 20));
  // Closing shows in two places, the payload's open and the row's closed column, and both have to
  // change together. Audio rows carry family number 3 in the table.
  EXPECT_EQ(raw.integer("SELECT closed FROM history WHERE family=3"), 1);

  // Conflicting revisions.
  EXPECT_EQ(appendNow(store, Family::audio, with(episode(5, 3000), "startMs", U(999))), 19);
  // A higher revision number is not enough to replace the row. The append above fails over a
  // different startMs, and this one because it goes back from the stored 2500 to 2400.
  EXPECT_EQ(appendNow(store, Family::audio, episode(5, 2400)), 19);
  EXPECT_EQ(stored().find("revision")->asUInt64(), 4u);
}

// A day is 86400 seconds, and the first two records lie one second to either side of that age. A
// date an hour ahead of the clock is kept as well.
TEST_F(StoreFixture, RecordsOlderThanADayExpireOnArrival) {
  Store& store = open();
  EXPECT_EQ(store.enqueue(Family::events, event(2, "route", "stale", kNow - 86401)),
            Store::accepted);
  EXPECT_EQ(store.enqueue(Family::events, event(3, "route", "edge", kNow - 86399)),
            Store::accepted);
  EXPECT_EQ(store.enqueue(Family::events, event(4, "route", "future", kNow + 3600)),
            Store::accepted);
  drain(store);
  const Snapshot snapshot = takeSnapshot(store);
  EXPECT_EQ(messages(snapshot.events),
            (std::vector<std::string>{"Corvale session started", "edge", "future"}));
  // Expiry has its own counter, so the stale record must not show up among the rejections.
  EXPECT_EQ(counter(snapshot, "expiredOnArrival"), 1u);
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), 0u);
}

// A full history of an earlier session, written straight into the file.
void fillHistory(const std::string& path, int routeRows, int boundaryRows) {
  // Expects an existing file with an empty history table. Boundary rows come first and so get the
  // lowest sequences and the oldest dates. Rows lie one second apart from kNow - 79999 on, so even
  // 8192 of them end at kNow - 71808 and none is past the one-day limit.
  RawDb raw(path);
  // One transaction spans all the inserts; otherwise SQLite would commit each of the thousands of
  // rows separately.
  raw.exec("BEGIN");
  int sequence = 0;
  for (int i = 0; i < boundaryRows + routeRows; ++i) {
    const bool boundary = i < boundaryRows;
    ++sequence;
    const double date = kNow - 80000 + sequence;
    cf::Value e = event(static_cast<std::uint64_t>(sequence), boundary ? "session-end" : "route",
                        "filler", date, kOtherSession);
    e = with(e, "sessionSequence", U(1));
    // The payload's date counts from the 2001 epoch and the row's own date from 1970, hence the
    // offset. Both must name the same moment.
    raw.insertRow(1, kOtherSession, 1, sequence, date + cf::kAbsoluteTimeIntervalSince1970,
                  boundary ? 1 : 0, e);
  }
  // The mark matches the session order 1 that every filler row carries.
  raw.exec("UPDATE metadata SET high_water=1; COMMIT");
}

TEST_F(StoreFixture, FullHistoryEvictsRouteRowsFirstThenBoundaries) {
  // In the first case the boundaries take sequences 1 to 192 and the route rows 193 to 8192, so
  // 193 is the oldest route row. In the second case no route row is left to give up, and the
  // oldest boundary, 1, goes.
  const struct {
    const char* name;
    int routeRows;
    int boundaryRows;
    int evictedSequence;  // the filler row that must go
  } cases[] = {
      {"route rows present", 8000, 192, 193},  // the oldest route row, though boundaries are older
      {"only boundaries", 0, 8192, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    close(open());  // creates the file
    {
      RawDb raw(database());
      // Removes the session start that the first open wrote, so that the filler rows alone make up
      // the 8192.
      raw.exec("DELETE FROM history");
    }
    fillHistory(database(), c.routeRows, c.boundaryRows);
    Store& store = open(sessionStart(kNow - 10));  // the 8193rd row
    ASSERT_TRUE(takeSnapshot(store).valid);
    close(store);

    RawDb raw(database());
    // Exactly one row is lost, so both ends of the loss window equal that row's date, for example
    // kNow1970 - 79807 for sequence 193.
    const double lost = kNow1970 - 80000 + c.evictedSequence;
    EXPECT_EQ(raw.integer("SELECT count(*) FROM history"), 8192);
    EXPECT_EQ(
        raw.integer("SELECT count(*) FROM history WHERE session='" + std::string(kOtherSession) +
                    "' AND sequence=" + std::to_string(c.evictedSequence)),
        0);
    EXPECT_EQ(raw.integer("SELECT evicted FROM metadata"), 1);
    EXPECT_EQ(raw.real("SELECT oldest_loss FROM metadata"), lost);
    EXPECT_EQ(raw.real("SELECT newest_loss FROM metadata"), lost);
    // The next case needs a new file, since the evicted count and the loss window stay in the
    // metadata.
    std::filesystem::remove_all(folder());
  }
}

// The store keeps the table's row count instead of counting it per write;
// capacity must hold all the same when rows expire or another connection
// changes the file between two writes.
TEST_F(StoreFixture, CapacityHoldsWhenTheTableChangesBetweenWrites) {
  // Case one: 8190 fillers, the session start and the outside row make 8192, so the new write must
  // evict one; a remembered count of 8191 would wrongly suggest a free place. Case two: the later
  // clock puts the limit at kNow - 79989.5, which expires fillers 1 to 10, and 8192 - 10 + 1 gives
  // 8183 with nothing evicted.
  const struct {
    const char* name;
    int fillerRows;       // besides the session start
    bool outsideInsert;   // another connection adds one row after the store opened
    double laterSeconds;  // the wall clock moves on by this much before the write
    std::int64_t rowsAfter;
    std::int64_t evictedAfter;
  } cases[] = {
      {"another connection filled the last place", 8190, true, 0, 8192, 1},
      {"ten rows expired", 8191, false, 6410.5, 8183, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    close(open());
    {
      RawDb raw(database());
      raw.exec("DELETE FROM history");
    }
    fillHistory(database(), c.fillerRows, 0);
    Store& store = open(sessionStart(kNow - 10));
    // The session start has to be in the table before the other connection adds its row, or the
    // store would not be caught with an outdated count.
    drain(store);
    if (c.outsideInsert) {
      RawDb raw(database());
      // Sequence 9000 lies above every filler sequence, so the row cannot clash with one of them.
      raw.insertRow(1, kOtherSession, 1, 9000, kNow1970 - 5000, 0,
                    with(event(9000, "route", "outside", kNow - 5000, kOtherSession),
                         "sessionSequence", U(1)));
    }
    wall_->store(kNow1970 + c.laterSeconds);
    ASSERT_EQ(appendNow(store, Family::events, event(2, "route", "new", kNow - 5)), 0);
    close(store);
    // The clock is shared by the cases, so it goes back before the next one opens its store.
    wall_->store(kNow1970);

    RawDb raw(database());
    EXPECT_EQ(raw.integer("SELECT count(*) FROM history"), c.rowsAfter);
    EXPECT_EQ(raw.integer("SELECT evicted FROM metadata"), c.evictedAfter);
    // The row just written must not be the one that gives way.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM history WHERE sequence=2 AND session='" +
                          std::string(kSession) + "'"),
              1);
    std::filesystem::remove_all(folder());
  }
}

// After every kind of write, the counts the store keeps are the table's.
TEST_F(StoreFixture, KeptTotalsMatchTheTableAfterEveryWrite) {
  Store& store = open();
  drain(store);
  // Compares the kept totals with a fresh count of the table. The order matters: copy the kept
  // value, ask once while it is still there, then reset it so that the next call has to count.
  const auto expectTotalsMatch = [&](const char* step) {
    SCOPED_TRACE(step);
    bool kept = false;
    ASSERT_EQ(StoreTestAccess::run(store,
                                   [&](Store::Impl& impl) {
                                     // Leaving early keeps the flag false, and the check after the
                                     // run then reports that the totals were not kept.
                                     if (!impl.totals) return;
                                     kept = true;
                                     const auto stored = *impl.totals;
                                     const auto counted =
                                         impl.historyTotals();  // same version: kept
                                     EXPECT_EQ(stored.rows, counted.rows);
                                     impl.totals.reset();
                                     const auto fresh = impl.historyTotals();
                                     EXPECT_EQ(stored.rows, fresh.rows);
                                     EXPECT_EQ(stored.bytes, fresh.bytes);
                                   }),
              0);
    EXPECT_TRUE(kept) << "the store counted the table again instead of keeping its totals";
  };
  expectTotalsMatch("opened");
  ASSERT_EQ(appendNow(store, Family::events, event(2, "route", "first")), 0);
  expectTotalsMatch("a new row");
  ASSERT_EQ(appendNow(store, Family::audio, episode(3, 2000)), 0);
  // The row count stays the same here and only the bytes grow, so this step catches an update that
  // counts rows alone.
  ASSERT_EQ(
      appendNow(store, Family::audio, with(episode(4, 2500), "counts", words(11, "123456789012"))),
      0);
  expectTotalsMatch("a revision with a longer payload");
  ASSERT_EQ(appendNow(store, Family::audio, episode(3, 2000)), 0);
  expectTotalsMatch("an older revision that changes nothing");
  // The failed write must leave no trace in the totals, which is checked after the next successful
  // one.
  EXPECT_EQ(appendNow(store, Family::events, event(2, "route", "conflict")), 19);
  ASSERT_EQ(appendNow(store, Family::events, event(3, "route", "after the conflict")), 0);
  expectTotalsMatch("a write after a failed one");
  {
    RawDb raw(database());
    raw.exec("DELETE FROM history WHERE sequence=3");
  }
  ASSERT_EQ(appendNow(store, Family::events, event(4, "route", "after an outside change")), 0);
  expectTotalsMatch("a write after another connection changed the table");
  wall_->store(kNow1970 + 86400 - 45);  // the session start and "first" expire
  // The moved clock puts the age limit at kNow - 45, while this event is only 5 seconds old, so
  // pruning and inserting both change the totals in one write.
  ASSERT_EQ(appendNow(store, Family::events, event(5, "route", "late", kNow + 86400 - 50)), 0);
  expectTotalsMatch("rows pruned by age");
}

TEST_F(StoreFixture, PayloadOverItsFamilyCapIsRefused) {
  Store& store = open();
  // The size doubles as the recordSequence, so the two crashes have different identities and
  // cannot conflict.
  const auto crash = [](std::size_t bytes) {
    return Dict({{"date", D(kNow - 5)},
                 {"sessionId", S(kSession)},
                 {"sessionSequence", U(1)},
                 {"recordSequence", U(bytes)},
                 {"details", cf::Value::data(cf::Bytes(bytes, 0x5A))}});
  };
  drain(store);
  RawDb raw(database());
  // The details alone fill 131072 bytes before the other keys are added. A refused payload must
  // leave neither a row nor a last_crash mark, while 130000 bytes still fit.
  EXPECT_EQ(appendNow(store, Family::crashes, crash(131072)), 18);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM history WHERE family=5"), 0);
  EXPECT_TRUE(raw.isNull("SELECT last_crash FROM metadata"));
  EXPECT_EQ(appendNow(store, Family::crashes, crash(130000)), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM history WHERE family=5"), 1);
  EXPECT_FALSE(raw.isNull("SELECT last_crash FROM metadata"));
}

TEST_F(StoreFixture, SessionOrderPassesEveryEarlierSession) {
  // The new order is one above the larger of the stored mark and the highest order among the rows:
  // with a mark of 40 and a row of session 57, the next session is 58, not 41.
  close(open());
  {
    RawDb raw(database());
    raw.exec("UPDATE metadata SET high_water=40");
    raw.insertRow(1, kOtherSession, 57, 1, kNow1970 - 100, 1,
                  with(sessionStart(kNow - 100, kOtherSession), "sessionSequence", U(57)));
  }
  Store& second = open();
  EXPECT_EQ(takeSnapshot(second).events.asArray().back().find("sessionSequence")->asUInt64(), 58u);
  close(second);

  // Every row of those sessions expired: the high-water mark still counts.
  wall_->store(kNow1970 + 3 * 86400);
  Store& third = open(sessionStart(kNow + 3 * 86400));
  const Snapshot snapshot = takeSnapshot(third, kNow1970 + 3 * 86400);
  // Only the third session's own start is left, so 59 can come only from the mark, which the
  // second session must have raised to 58.
  ASSERT_EQ(snapshot.events.asArray().size(), 1u);
  EXPECT_EQ(snapshot.events.asArray()[0].find("sessionSequence")->asUInt64(), 59u);
}

TEST_F(StoreFixture, PruningClosesOldLossWindows) {
  Store& store = open();
  drain(store);
  {
    RawDb raw(database());
    // 90000 seconds is more than a day, so both loss windows lie wholly in the past.
    const std::string old = std::to_string(kNow1970 - 90000);
    raw.exec("UPDATE metadata SET evicted=3,oldest_loss=" + old + ",newest_loss=" + old +
             ",rejected=4,rejected_first=" + old + ",rejected_last=" + old);
  }
  // No record is written after the edit, so the snapshot itself has to show the windows closed.
  const Snapshot snapshot = takeSnapshot(store);
  EXPECT_EQ(counter(snapshot, "evicted"), 0u);
  EXPECT_EQ(counter(snapshot, "persistedRejected"), 0u);
  // With a count back at zero its dates must be missing altogether, not present as zero.
  for (const char* key : {"oldestLoss", "newestLoss", "firstRejectedAt", "lastRejectedAt"}) {
    EXPECT_FALSE(hasKey(snapshot, key)) << key;
  }
}

}  // namespace
}  // namespace ostrel::storetest
