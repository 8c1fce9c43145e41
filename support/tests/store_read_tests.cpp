// The read path: snapshots of the 24-hour window, malformed rows, damaged
// tables and the one-time import of older lists.
#include <span>

#include "support/Family.h"
#include "support/tests/StoreFixtures.h"

namespace ostrel::storetest {
namespace {

// The store is read without a drain() first, and the session start handed over by open() is
// already counted as a stored row with nothing pending.
TEST_F(StoreFixture, SnapshotOfAFreshDatabase) {
  Store& store = open();
  const Snapshot snapshot = takeSnapshot(store);
  ASSERT_TRUE(snapshot.valid);
  ASSERT_EQ(snapshot.events.asArray().size(), 1u);
  const cf::Value& start = snapshot.events.asArray()[0];
  EXPECT_EQ(start.find("kind")->asString(), "session-start");
  EXPECT_EQ(start.find("sessionSequence")->asUInt64(), 1u);  // the first session order
  // A family without rows comes back as an empty array. Null is kept for a read that failed, as
  // DamagedTableFailsTheWholeRead checks, so the type matters here as much as the emptiness.
  for (const cf::Value* list :
       {&snapshot.compatibility, &snapshot.audio, &snapshot.system, &snapshot.crashes}) {
    EXPECT_TRUE(list->is(cf::Type::Array));
    EXPECT_TRUE(list->asArray().empty());
  }

  const cf::Value& r = snapshot.retention;
  EXPECT_EQ(r.find("migrated")->asBool(), true);
  EXPECT_EQ(r.find("pruneSucceeded")->asBool(), true);
  // True even with nothing pending, and true again when the read fails, so it must not be taken as
  // a sign of lost records.
  EXPECT_EQ(r.find("unsavedTailIsUnknown")->asBool(), true);
  for (const char* key : {"evicted", "persistedRejected", "malformedRows", "pendingRecords",
                          "pendingReservedBytes", "expiredOnArrival", "deferredAdmissions",
                          "rejectedThisSession", "pendingRejected", "pendingSystemObservations"}) {
    EXPECT_EQ(counter(snapshot, key), 0u) << key;
  }
  EXPECT_EQ(counter(snapshot, "retainedRows"), 1u);
  EXPECT_EQ(counter(snapshot, "decodedRows"), 1u);
  EXPECT_GT(counter(snapshot, "retainedPayloadBytes"), 0u);
  EXPECT_EQ(errorCode(snapshot, "firstSQLiteError"), 0);
  EXPECT_EQ(errorCode(snapshot, "lastSQLiteError"), 0);
  // The session start is the sole row, so this date can only come from it: a session start counts
  // as route history although its kind is not "route".
  EXPECT_EQ(*r.find("lastCommittedRoute"), D(kNow - 120));
  // A time with nothing to report is left out of the dictionary instead of being written as zero
  // or null, so readers have to test for the key.
  for (const char* key :
       {"oldestLoss", "newestLoss", "firstRejectedAt", "lastRejectedAt", "pendingFirstRejectedAt",
        "pendingLastRejectedAt", "lastCommittedCompatibility", "lastCommittedAudio",
        "lastCommittedSystem", "lastCommittedCrash"}) {
    EXPECT_FALSE(hasKey(snapshot, key)) << key;
  }
}

TEST_F(StoreFixture, SnapshotHoldsEachFamilyInStoredOrder) {
  Store& store = open();
  // Sequence 3 is queued before 2, so the expected "two", "three" order shows that the snapshot
  // sorts by sequence and not by arrival.
  EXPECT_EQ(store.enqueue(Family::events, event(3, "route", "three")), Store::accepted);
  EXPECT_EQ(store.enqueue(Family::events, event(2, "route", "two")), Store::accepted);
  EXPECT_EQ(store.enqueue(Family::compatibility, compatibility(1)), Store::accepted);
  EXPECT_EQ(store.enqueue(Family::audio, episode(3, 2000)), Store::accepted);
  EXPECT_EQ(store.enqueue(Family::system, validSystemRecord()), Store::accepted);
  drain(store);
  const Snapshot snapshot = takeSnapshot(store);
  ASSERT_TRUE(snapshot.valid);
  EXPECT_EQ(messages(snapshot.events),
            (std::vector<std::string>{"Corvale session started", "two", "three"}));
  EXPECT_EQ(snapshot.compatibility.asArray().size(), 1u);
  EXPECT_EQ(snapshot.audio.asArray().size(), 1u);
  EXPECT_EQ(snapshot.system.asArray().size(), 1u);
  // The count spans all families: the session start, two events, and one record each for
  // compatibility, audio and system make 6.
  EXPECT_EQ(counter(snapshot, "retainedRows"), 6u);
  for (const char* key :
       {"lastCommittedCompatibility", "lastCommittedAudio", "lastCommittedSystem"}) {
    EXPECT_TRUE(hasKey(snapshot, key)) << key;
  }
}

TEST_F(StoreFixture, SnapshotOrdersBySessionOrderThenSessionThenSequence) {
  Store& store = open();
  drain(store);
  // Stored in this order; kSession sorts before kOtherSession as text.
  const struct {
    const char* session;
    std::uint64_t order;
    // The values 2 and 10 within one session tell numeric order from text order, which would put
    // 10 first.
    std::uint64_t sequence;
    const char* message;
  } rows[] = {
      {kOtherSession, 5, 2, "b"}, {kSession, 6, 1, "e"},  {kOtherSession, 5, 10, "c"},
      {kSession, 5, 3, "a"},      {kOtherSession, 2, 9, "z"},
  };
  {
    RawDb raw(database());
    for (const auto& row : rows) {
      // The session order is written into the record as well as the column, because a row whose
      // record disagrees with its columns is counted as malformed and would drop out of the list.
      const cf::Value record =
          with(event(row.sequence, "route", row.message, kNow - 50, row.session),
               "sessionSequence", U(row.order));
      raw.insertRow(1, row.session, std::int64_t(row.order), std::int64_t(row.sequence),
                    kNow1970 - 50, 0, record);
    }
  }
  const Snapshot snapshot = takeSnapshot(store);
  ASSERT_TRUE(snapshot.valid);
  // Order 5 holds three rows. "a" comes first although its sequence 3 is above the 2 of "b",
  // because the session is compared before the sequence; "b" and "c" then follow by sequence. "z"
  // leads them with order 2 and "e" ends the list with order 6, although its sequence is only 1.
  EXPECT_EQ(messages(snapshot.events),
            (std::vector<std::string>{"Corvale session started", "z", "a", "b", "c", "e"}));
}

TEST_F(StoreFixture, RowsOlderThanTheWindowAreLeftOut) {
  Store& store = open(sessionStart(kNow - 5000));
  EXPECT_EQ(store.enqueue(Family::events, event(2, "route", "early", kNow - 3000)),
            Store::accepted);
  EXPECT_EQ(store.enqueue(Family::events, event(3, "route", "late", kNow - 10)), Store::accepted);
  drain(store);
  // Asked for a day later than the store's clock: only what is younger than a day counts.
  const Snapshot snapshot = takeSnapshot(store, kNow1970 + 86400 - 1000);
  ASSERT_TRUE(snapshot.valid);
  EXPECT_EQ(messages(snapshot.events), std::vector<std::string>{"late"});
  // retainedRows follows the window of the read too: three rows were accepted, but one is counted.
  EXPECT_EQ(counter(snapshot, "retainedRows"), 1u);
  EXPECT_EQ(counter(snapshot, "decodedRows"), 1u);
}

TEST_F(StoreFixture, MalformedRowsAreCountedSkippedAndKept) {
  Store& store = open();
  drain(store);
  // The same instant as the kNow - 50 in the records, expressed from 1970. The column and the
  // record's date have to agree exactly, so both offsets must change together.
  const double observed = kNow1970 - 50;
  const cf::Value good = with(event(7, "route", "good", kNow - 50), "sessionSequence", U(9));
  {
    RawDb raw(database());
    raw.insertRow(1, kOtherSession, 9, 7, observed, 0, good);             // decodes
    raw.insertRow(9, kOtherSession, 9, 8, observed, 0, good);             // unknown family
    raw.insertRawRow(1, kOtherSession, 9, 10, observed, 0, cf::Bytes{});  // empty payload
    raw.insertRow(1, kOtherSession, 9, 11, observed, 0,
                  with(with(good, "eventSequence", U(11)), "message", std::nullopt));  // invalid
    raw.insertRow(1, kOtherSession, 9, 12, observed + 1, 0,
                  with(good, "eventSequence", U(12)));  // observed differs from the date
    raw.insertRow(1, kOtherSession, 9, 99, observed, 0,
                  with(good, "eventSequence", U(13)));  // sequence differs
    raw.insertRow(1, kSession, 9, 14, observed, 0,
                  with(good, "eventSequence", U(14)));  // session differs
    raw.insertRow(1, kOtherSession, 9, 15, observed, 0, with(good, "eventSequence", U(15)), 1,
                  1);  // revision on a write-once record
    raw.insertRow(3, kOtherSession, 9, 3, observed, 0,
                  with(with(episode(3, 2000, true, kNow - 50), "sessionId", S(kOtherSession)),
                       "sessionSequence", U(9)),
                  3, 1);  // an open episode stored as closed
  }
  const Snapshot snapshot = takeSnapshot(store);
  ASSERT_TRUE(snapshot.valid);
  EXPECT_EQ(messages(snapshot.events),
            (std::vector<std::string>{"Corvale session started", "good"}));
  // Of the nine rows inserted below the session start, only the first decodes. The other eight
  // each count once, including the one whose family number is unknown.
  EXPECT_EQ(counter(snapshot, "malformedRows"), 8u);
  EXPECT_EQ(counter(snapshot, "decodedRows"), 2u);
  // 11 is SQLITE_CORRUPT. The skipped rows are reported through this code even though the snapshot
  // as a whole stays valid.
  EXPECT_EQ(errorCode(snapshot, "lastSQLiteError"), 11);
  RawDb raw(database());
  // One session start and nine inserted rows: reading passes over a malformed row without deleting
  // it.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM history"), 10);
}

// Every event row decoded the general way (the binary reader, the family's
// rule, the columns against the record) in the snapshot's order; `refused`
// counts the rows that fail.
cf::Value generalEvents(RawDb& raw, std::uint64_t& refused) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw.handle(),
                     "SELECT payload,session,session_order,sequence,observed,revision,closed "
                     "FROM history WHERE family=1 ORDER BY session_order,session,sequence",
                     -1, &stmt, nullptr);
  cf::Array events;
  refused = 0;
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
    const auto value =
        cf::plist::read(std::span(blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))));
    // The rule may rewrite a record, and the rewritten form is what gets compared and returned. A
    // session identifier in another letter case can therefore still match its column.
    const auto record = value ? support::canonical(Family::events, *value) : std::nullopt;
    const auto* session = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    // The test for a missing record comes first, so the lookups after it never touch an empty
    // optional. An event is written once, which is why only revision 0 with closed 1 passes.
    if (!record || record->find("sessionId")->asString() != session ||
        record->find("sessionSequence")->asInt64() != sqlite3_column_int64(stmt, 2) ||
        record->find("eventSequence")->asInt64() != sqlite3_column_int64(stmt, 3) ||
        record->find("date")->asDate1970() != sqlite3_column_double(stmt, 4) ||
        sqlite3_column_int64(stmt, 5) != 0 || sqlite3_column_int64(stmt, 6) != 1) {
      ++refused;
      continue;
    }
    events.push_back(*record);
  }
  sqlite3_finalize(stmt);
  return A(std::move(events));
}

TEST_F(StoreFixture, SnapshotOfEventsEqualsTheirGeneralDecoding) {
  Store& store = open();
  // Characters beyond ASCII make a binary property list store the string as UTF-16, and the last
  // symbol needs a surrogate pair, so this record takes a different decoding path from the plain
  // ones.
  const std::string utf16 = "output: Caf\u00e9 \u2014 \U0001F3B5 interface";
  const cf::Value written[] = {
      event(2, "route", "engine: started"),
      with(with(event(3, "route", "engine: stalled"), "faultId", S("engine-stall")),
           "faultOutcome", S("recovered")),
      event(4, "route", utf16),
      event(5, "route", repeat("m", 256)),
      with(event(6, "route", "empty outcome"), "faultOutcome", S("")),
      event(7, "session-end", "Corvale ended"),
  };
  for (const cf::Value& record : written) {
    ASSERT_EQ(store.enqueue(Family::events, record), Store::accepted);
  }
  drain(store);
  const double observed = kNow1970 - 50;
  const cf::Value other =
      with(event(1, "session-start", "other start", kNow - 50, kOtherSession), "sessionSequence",
           U(2));
  // The sequence is set before `key`, so passing "eventSequence" as the key replaces it. Row 3
  // uses this to hold the real number 3.0 in place of an integer.
  const auto otherEvent = [&](std::uint64_t sequence, const char* key, cf::Value value) {
    return with(with(other, "eventSequence", U(sequence)), key, std::move(value));
  };
  {
    RawDb raw(database());
    raw.insertRow(1, kOtherSession, 2, 1, observed, 1, other);
    // Valid, in a form the rule rewrites.
    raw.insertRow(1, kOtherSession, 2, 2, observed, 0, otherEvent(2, "extra", S("dropped")));
    raw.insertRow(1, kOtherSession, 2, 3, observed, 0, otherEvent(3, "eventSequence", R(3.0)));
    raw.insertRow(1, kOtherSession, 2, 4, observed, 0,
                  otherEvent(4, "sessionId", S("7d1e2f30-4a5b-4c6d-8e9f-a0b1c2d3e4f5")));
    // Refused.
    raw.insertRow(1, kOtherSession, 2, 5, observed, 0, otherEvent(5, "message", S("a\tb")));
    raw.insertRow(1, kOtherSession, 2, 6, observed, 0,
                  otherEvent(6, "message", S(repeat("m", 257))));
    raw.insertRow(1, kOtherSession, 2, 7, observed + 1, 0, otherEvent(7, "kind", S("route")));
    // The column says 8 and the record says 9, so the two disagree.
    raw.insertRow(1, kOtherSession, 2, 8, observed, 0, otherEvent(9, "kind", S("route")));
    raw.insertRow(1, kOtherSession, 2, 10, observed, 0, otherEvent(10, "kind", S("route")), 1, 1);
    raw.insertRow(1, kOtherSession, 2, 11, observed, 0, otherEvent(11, "kind", S("route")), 0, 0);
    // A binary property list is located through the trailer at its very end, so losing one byte
    // there makes the whole payload unreadable.
    const cf::Bytes whole = *cf::plist::writeBinary(otherEvent(12, "kind", S("route")));
    raw.insertRawRow(1, kOtherSession, 2, 12, observed, 0,
                     cf::Bytes(whole.begin(), whole.end() - 1));
    // Inserted last, read among the first session's rows.
    raw.insertRow(1, kSession, 1, 20, kNow1970 - 40, 0,
                  with(with(event(20, "route", "late row"), "date", D(kNow - 40)), "faultId",
                       S("f")));
  }
  const Snapshot snapshot = takeSnapshot(store);
  ASSERT_TRUE(snapshot.valid);
  RawDb raw(database());
  std::uint64_t refused = 0;
  const cf::Value expected = generalEvents(raw, refused);
  // Rows 5, 6, 7, 8, 10, 11 and 12 of the other session.
  EXPECT_EQ(refused, 7u);
  // The session start and the six written events, the late row, and rows 1 to 4 of the other
  // session: 7 + 1 + 4.
  EXPECT_EQ(expected.asArray().size(), 12u);
  // Comparing the encoded bytes covers every field and its type, where the messages alone would
  // miss a wrong number or an extra key.
  EXPECT_EQ(cf::plist::writeBinary(snapshot.events), cf::plist::writeBinary(expected));
  EXPECT_EQ(messages(snapshot.events), messages(expected));
  // malformedRows and decodedRows cover all families. They can equal the event totals here because
  // the test stores nothing but events.
  EXPECT_EQ(counter(snapshot, "malformedRows"), refused);
  EXPECT_EQ(counter(snapshot, "decodedRows"), expected.asArray().size());
}

TEST_F(StoreFixture, DamagedTableFailsTheWholeRead) {
  Store& store = open();
  drain(store);
  {
    RawDb raw(database());
    // One transaction for all the inserts; otherwise SQLite would commit each of the 8192 rows
    // separately.
    raw.exec("BEGIN");
    const cf::Bytes payload{1, 2, 3};
    for (int i = 1; i <= 8192; ++i)
      raw.insertRawRow(1, kOtherSession, 2, i, kNow1970 - 5, 0, payload);
    raw.exec("COMMIT");
  }
  const Snapshot snapshot = takeSnapshot(store);
  // Eight malformed rows are skipped in MalformedRowsAreCountedSkippedAndKept, but this many make
  // the read fail, and the one good session start is not returned either.
  EXPECT_FALSE(snapshot.valid);
  EXPECT_TRUE(snapshot.events.isNull());
  EXPECT_FALSE(hasKey(snapshot, "retainedRows"));
  EXPECT_EQ(errorCode(snapshot, "lastSQLiteError"), 11);
  EXPECT_EQ(snapshot.retention.find("unsavedTailIsUnknown")->asBool(), true);
}

TEST_F(StoreFixture, OlderListsAreImportedOnce) {
  const cf::Value legacy = A({event(1, "session-start", "old start", kNow - 4000, kOtherSession),
                              event(2, "route", "old route", kNow - 3900, kOtherSession),
                              event(3, "route", "too old", kNow - 90000, kOtherSession)});
  Store& first = open(sessionStart(), legacy, A({compatibility(1)}));
  Snapshot snapshot = takeSnapshot(first);
  // The imported session is read before the new one although kSession sorts first as text, so the
  // import must give it a lower session order.
  EXPECT_EQ(messages(snapshot.events),
            (std::vector<std::string>{"old start", "old route", "Corvale session started"}));
  EXPECT_EQ(snapshot.compatibility.asArray().size(), 1u);
  close(first);

  // At kNow - 100 this event is well inside the window, so its absence below is due to the import
  // having already run, not to its age.
  const cf::Value moreLegacy = A({event(4, "route", "again", kNow - 100, kOtherSession)});
  // The new session reuses the identifier of the imported events, yet its start is read last and
  // does not replace or join the old rows.
  Store& second = open(sessionStart(kNow - 50, kOtherSession), moreLegacy);
  snapshot = takeSnapshot(second);
  EXPECT_EQ(messages(snapshot.events),
            (std::vector<std::string>{"old start", "old route", "Corvale session started",
                                      "Corvale session started"}));
}

}  // namespace
}  // namespace ostrel::storetest
