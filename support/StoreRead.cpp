// The read path: the 24-hour window of every family, decoding of stored rows,
// and the retention dictionary with the counters kept in memory.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/cf/PropertyList.h"
#include "support/EventRecord.h"
#include "support/PendingBudget.h"
#include "support/RecordValues.h"
#include "support/StoreImpl.h"

namespace ostrel::support {

namespace {

constexpr std::size_t kFamilies = 5;
// An exclusive limit: 9007199254740991 passes and 9007199254740992 does not. Up to there a double
// holds every whole number exactly.
constexpr std::uint64_t kBelow2To53 = 9007199254740992ull;

// Columns of every decoded statement, in this order.
enum Column : int {
  kFamily,
  kPayload,
  kSession,
  kSessionOrder,
  kSequence,
  kObserved,
  kRevision,
  kClosed,
  kPayloadLength  // the snapshot's query only
};

cf::Value number(std::uint64_t value) {
  return cf::Value::unsignedInteger(value);
}

// An INTEGER column below `limit`, else 11.
std::uint64_t integerColumn(const ColumnValue& column, std::uint64_t limit) {
  // The type is tested first because SQLite's integer reads convert: text "12" would otherwise
  // pass as 12.
  if (column.type() != SQLITE_INTEGER) throwDatabaseError(dberror::kCorrupt);
  const std::int64_t value = column.int64();
  if (value < 0 || static_cast<std::uint64_t>(value) >= limit) {
    throwDatabaseError(dberror::kCorrupt);
  }
  return static_cast<std::uint64_t>(value);
}

// A decoded row with its identity within the family.
struct StoredRow {
  std::uint64_t sessionOrder;
  std::string_view session;  // the record's own text: values are immutable and shared
  std::uint64_t sequence;
  cf::Value record;
};

// The family's records by session order, session and sequence, its key.
cf::Value inStoredOrder(std::vector<StoredRow>& rows) {
  // Session order decides first, so order 2, session "b", sequence 9 comes before order 3, session
  // "a", sequence 1.
  const auto before = [](const StoredRow& a, const StoredRow& b) {
    if (a.sessionOrder != b.sessionOrder) return a.sessionOrder < b.sessionOrder;
    // Compared as SQL's binary collation compares text.
    if (const int c = a.session.compare(b.session); c != 0) return c < 0;
    return a.sequence < b.sequence;
  };
  // Rows are mostly stored in the order they were written, which is this one.
  if (!std::is_sorted(rows.begin(), rows.end(), before)) std::sort(rows.begin(), rows.end(), before);
  cf::Array records;
  records.reserve(rows.size());
  // Moving empties the row's record. The session views are needed only by the sort, which is
  // finished.
  for (StoredRow& row : rows) records.push_back(std::move(row.record));
  return cf::Value::array(std::move(records));
}

}  // namespace

// Works in two phases: first the writes (samples, rejections, pruning), each allowed to fail, then
// one read transaction over the history and the metadata. Errors in the second phase, other than
// in decoding a single row, reach the caller as DatabaseError.
Snapshot Store::Impl::read(double now) {
  if (!ensureOpen(true)) throwDatabaseError(dberror::kCantOpen);
  if (backgroundOn() && !closedForExit.load()) {
    // Sampling and the crash scan come before the window is read, so that what they store can
    // appear in this snapshot. Separate perform calls keep a failure of one from stopping the
    // other.
    perform([&] { work->sampleSystem(wallClockSeconds(), true, false); });
    perform([&] { work->collectCrashes(wallClockSeconds(), true); });
  }
  // Flushed before the metadata is read, so persistedRejected includes these counts. If it fails
  // they stay in memory, where diagnosticSnapshot reports them as pendingRejected.
  flushRejections();
  // A failed prune does not fail the read: the query's date bound keeps expired rows out, and the
  // result is only reported as pruneSucceeded.
  const bool pruneSucceeded = perform([this] { maintain(wallClockSeconds()); });

  // Begun after the writes above, since SQLite does not nest BEGIN. Rows and counters are then
  // read from one state of the database, even if another connection commits in between.
  Transaction transaction(db(), "BEGIN");
  std::array<std::vector<StoredRow>, kFamilies> records;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t malformed = 0;
  // Can differ from `bytes`: SQL's length counts characters in text, so a text payload "é" adds 1
  // here but 2 to `bytes`, and a number counts the length of its text form.
  std::uint64_t retainedBytes = 0;  // as SQL counts them, whatever the payload's type
  {
    // One scan in stored order, sorted here: through the window's index and
    // SQL's sorter each row was looked up and copied once more.
    Statement statement(database,
                        "SELECT family,payload,session,session_order,sequence,observed,revision,"
                        "closed,length(payload) FROM history NOT INDEXED WHERE observed>=?1 "
                        "LIMIT 8193");
    // Only a lower bound: with now at 1000000 the window starts at 913600, and rows dated after
    // `now` are included too.
    statement.real(1, now - kRetentionSeconds);
    SharedEventValues shared;
    // Most rows are events: their list is sized once when the table's count is known.
    if (totals) records[0].reserve(std::min(totals->rows, kMaxRows));
    // Made once: a job of this size built for every row would be allocated each time.
    std::span<const std::uint8_t> blob;
    // Captures `blob` by reference, so the loop must set it for the current row before each call.
    // The bytes belong to SQLite and last only until the next step.
    const std::function<void()> decodeRow = [&] {
      if (auto event = storedEvent(statement, blob, shared)) {
        records[0].push_back({event->sessionSequence, event->sessionId, event->eventSequence,
                              std::move(event->record)});
        return;
      }
      Family family = Family::events;
      cf::Value record = decodedRecord(statement, family);
      // The identity columns equal the record's now.
      const std::string_view session = record.find("sessionId")->asString();
      // decodedRecord has checked that the family is 1 to 5, so the index stays within 0 to 4;
      // audio, family 3, goes to records[2].
      records[static_cast<std::size_t>(family) - 1].push_back(
          {static_cast<std::uint64_t>(statement.int64(kSessionOrder)), session,
           static_cast<std::uint64_t>(statement.int64(kSequence)), std::move(record)});
    };
    while (statement.step()) {
      // Only text and blobs have a length; asking for it converts nothing.
      const ColumnValue payload = statement.columnValue(kPayload);
      const int payloadType = payload.type();
      const std::uint64_t length =
          payloadType == SQLITE_BLOB || payloadType == SQLITE_TEXT ? payload.bytes() : 0;
      // Tested before the row is counted: 8192 rows are accepted, and the query's limit of 8193
      // lets one more arrive to reveal an overfull table. The throw is outside perform, so it
      // fails the whole read instead of counting as one malformed row.
      if (rows == kMaxRows || bytes + length > kMaxPayloadBytes) {
        throwDatabaseError(dberror::kCorrupt);  // a damaged table
      }
      ++rows;
      bytes += length;
      // SQLite may return a null pointer for a zero-length blob, so no span is built from it. An
      // empty span makes storedEvent decline the row and leaves the verdict to decodedRecord.
      blob = payloadType == SQLITE_BLOB && length != 0 ? std::span(payload.blob(), length)
                                                       : std::span<const std::uint8_t>();
      const ColumnValue payloadLength = statement.columnValue(kPayloadLength);
      // A NULL payload has a NULL length, which integerColumn would reject and so end the whole
      // read; such a row adds nothing here and is then counted as malformed.
      if (payloadLength.type() == SQLITE_INTEGER) {
        retainedBytes += integerColumn(payloadLength, kBelow2To53);
      }
      // decodeRow adds to a list only as its last step, so a row that fails to decode leaves
      // nothing behind.
      if (!perform(decodeRow)) ++malformed;  // kept in the file, skipped here
    }
  }
  // The window's totals are the rows just read: the query reads every one (one
  // more than the capacity would have failed above).
  cf::Dictionary counters = retention(rows, retainedBytes).asDictionary();
  counters["pruneSucceeded"] = cf::Value::boolean(pruneSucceeded);
  counters["malformedRows"] = number(malformed);
  // Malformed rows remain in retainedRows: 100 rows with 2 malformed give retainedRows 100 and
  // decodedRows 98.
  counters["decodedRows"] = number(rows - malformed);
  // Sorting needs no database, so the read transaction ends first; while open it could keep a
  // checkpoint from completing.
  transaction.commit();

  Snapshot snapshot;
  snapshot.events = inStoredOrder(records[0]);
  snapshot.compatibility = inStoredOrder(records[1]);
  snapshot.audio = inStoredOrder(records[2]);
  snapshot.system = inStoredOrder(records[3]);
  snapshot.crashes = inStoredOrder(records[4]);
  snapshot.retention = cf::Value::dictionary(std::move(counters));
  snapshot.valid = true;
  return snapshot;
}

// The caller's two figures are bound as parameters and come back as columns 7 and 8, so they pass
// the same range check as the stored counters. read calls this inside its transaction to keep both
// in step.
cf::Value Store::Impl::retention(std::uint64_t retainedRows, std::uint64_t retainedBytes) {
  Statement statement(database,
                      "SELECT migrated,evicted,oldest_loss,newest_loss,last_route,"
                      "last_compatibility,last_audio,?1,?2,rejected,rejected_first,rejected_last,"
                      "last_system,last_crash FROM metadata WHERE id=1");
  statement.integer(1, retainedRows);
  statement.integer(2, retainedBytes);
  // The counters live in the single row with id 1; without it the database is treated as corrupt,
  // not as having zero counters.
  if (!statement.step()) throwDatabaseError(dberror::kCorrupt);

  cf::Dictionary counters;
  counters["migrated"] =
      cf::Value::boolean(integerColumn(statement.columnValue(0), kBelow2To53) != 0);
  counters["evicted"] = number(integerColumn(statement.columnValue(1), kBelow2To53));
  counters["retainedRows"] = number(integerColumn(statement.columnValue(7), kBelow2To53));
  counters["retainedPayloadBytes"] = number(integerColumn(statement.columnValue(8), kBelow2To53));
  counters["persistedRejected"] = number(integerColumn(statement.columnValue(9), kBelow2To53));
  // The numbers are zero-based positions in the SELECT above, so a change to its column list must
  // be carried over here.
  const struct {
    int column;
    const char* key;
  } dates[] = {
      {2, "oldestLoss"},          {3, "newestLoss"},
      {4, "lastCommittedRoute"},  {5, "lastCommittedCompatibility"},
      {6, "lastCommittedAudio"},  {10, "firstRejectedAt"},
      {11, "lastRejectedAt"},     {12, "lastCommittedSystem"},
      {13, "lastCommittedCrash"},
  };
  for (const auto& date : dates) {
    const int type = statement.type(date.column);
    // A NULL date leaves its key out of the dictionary, so readers must expect it to be absent.
    if (type == SQLITE_NULL) continue;
    // Text is refused because SQLite would convert it to some number, while a whole number of
    // seconds is a valid date.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) throwDatabaseError(dberror::kCorrupt);
    const double seconds = statement.real(date.column);
    if (!std::isfinite(seconds)) throwDatabaseError(dberror::kCorrupt);
    counters[date.key] = cf::Value::dateFrom1970(seconds);
  }
  return cf::Value::dictionary(std::move(counters));
}

// Adds the counters held in memory. It also works on a default Snapshot, so they can be reported
// when the history could not be read. Must run on the queue, because expiredOnArrival and the
// SQLite error codes have no lock.
Snapshot Store::Impl::diagnosticSnapshot(Snapshot snapshot) {
  cf::Dictionary counters = snapshot.retention.asDictionary();  // empty when null
  // Loaded once, so that the record count and the byte count come from the same moment.
  const std::uint64_t word = budget.load();
  counters["pendingRecords"] = number(budgetRecords(word));
  counters["pendingReservedBytes"] = number(budgetBytes(word));
  counters["expiredOnArrival"] = number(expiredOnArrival);
  counters["deferredAdmissions"] = number(deferredAdmissions.load());
  {
    std::lock_guard lock(mutex);
    counters["rejectedThisSession"] = number(rejectedThisSession);
    counters["pendingRejected"] = number(pendingRejected);
    // With nothing pending both dates are 0 and would show up as the start of 1970.
    if (pendingRejected != 0) {
      counters["pendingFirstRejectedAt"] = cf::Value::dateFrom1970(pendingFirstRejectedAt);
      counters["pendingLastRejectedAt"] = cf::Value::dateFrom1970(pendingLastRejectedAt);
    }
  }
  counters["lastSQLiteError"] = cf::Value::integer(lastSQLiteError);
  counters["firstSQLiteError"] = cf::Value::integer(firstSQLiteError);
  counters["unsavedTailIsUnknown"] = cf::Value::boolean(true);
  counters["pendingSystemObservations"] =
      number(backgroundOn() ? work->pendingSystemObservations() : 0);
  snapshot.retention = cf::Value::dictionary(std::move(counters));
  return snapshot;
}

// The full check of a row: payload, identity, revision and closed columns must all agree, and any
// disagreement throws the corrupt error. `family` is an output, set from the row. Both callers run
// it inside perform, so one bad row does not end their scan.
cf::Value Store::Impl::decodedRecord(Statement& statement, Family& family) {
  const std::uint64_t value = integerColumn(statement.columnValue(kFamily), kMaxStoredInteger + 1);
  if (value < 1 || value > kFamilies) throwDatabaseError(dberror::kCorrupt);
  family = static_cast<Family>(value);
  const auto record = decodedPayload(statement, family);
  if (!record || !storedIdentityMatches(statement, *record, family)) {
    throwDatabaseError(dberror::kCorrupt);
  }
  const bool revisable = family == Family::audio || family == Family::system;
  std::uint64_t revision = 0;
  std::uint64_t closed = 1;
  // Only audio and system records can be revised. An open audio record at revision 4 needs the
  // columns 4 and 0; records of the other families need 0 and 1. The lookups are dereferenced
  // unchecked, relying on canonical records of these two families to have both keys.
  if (revisable) {
    revision = integralValue(*record->find("revision")).value_or(0);
    closed = record->find("open")->asBool() == true ? 0 : 1;
  }
  if (integerColumn(statement.columnValue(kRevision), kBelow2To53) != revision ||
      integerColumn(statement.columnValue(kClosed), kBelow2To53) != closed) {
    throwDatabaseError(dberror::kCorrupt);
  }
  return *record;
}

std::optional<StoredEvent> Store::Impl::storedEvent(Statement& statement,
                                                    std::span<const std::uint8_t> blob,
                                                    SharedEventValues& shared) {
  const ColumnValue family = statement.columnValue(kFamily);
  // The size cap is the one decodedPayload applies, so this shortcut does not accept an event that
  // the full path would refuse for its length.
  if (family.type() != SQLITE_INTEGER ||
      family.int64() != static_cast<std::int64_t>(Family::events) || blob.empty() ||
      blob.size() > familyInfo(Family::events)->payloadCap)
    return std::nullopt;
  std::array<cf::plist::FlatEntry, 8> entries;
  const auto count = cf::plist::readFlatDictionary(blob, entries);
  if (!count) return std::nullopt;
  auto event = storedCanonicalEvent(std::span(entries).first(*count), shared);
  if (!event) return std::nullopt;
  // The columns agree with the record (which puts each in its range) and an
  // event is written once, closed.
  const auto integerIs = [&statement](int index, std::uint64_t value) {
    // Unlike integerColumn, a wrong type gives false and does not throw, so the row goes on to
    // decodedRecord for the final answer.
    const ColumnValue column = statement.columnValue(index);
    return column.type() == SQLITE_INTEGER && column.int64() == static_cast<std::int64_t>(value);
  };
  const ColumnValue session = statement.columnValue(kSession);
  const ColumnValue observed = statement.columnValue(kObserved);
  const int observedType = observed.type();
  // The event's date counts from 2001 and the column from 1970, 978307200 seconds earlier, so a
  // date of 100 must match 978307300. The comparison is exact, with no tolerance.
  if (session.type() != SQLITE_TEXT || session.text() != event->sessionId ||
      !integerIs(kSessionOrder, event->sessionSequence) ||
      !integerIs(kSequence, event->eventSequence) ||
      (observedType != SQLITE_FLOAT && observedType != SQLITE_INTEGER) ||
      observed.real() != event->date + cf::kAbsoluteTimeIntervalSince1970 ||
      !integerIs(kRevision, 0) || !integerIs(kClosed, 1))
    return std::nullopt;
  return event;
}

// Throws for a wrong type or size and returns nullopt for bytes that do not parse or are not
// canonical; decodedRecord treats both as corrupt.
std::optional<cf::Value> Store::Impl::decodedPayload(Statement& statement, Family family) {
  const FamilyInfo* info = familyInfo(family);
  if (info == nullptr || statement.type(kPayload) != SQLITE_BLOB) {
    throwDatabaseError(dberror::kCorrupt);
  }
  const std::size_t length = statement.bytesAt(kPayload);
  // Checked before parsing, so an oversized payload is refused without the cost of reading it.
  if (length < 1 || length > info->payloadCap) throwDatabaseError(dberror::kCorrupt);
  const auto value = cf::plist::read(std::span(statement.blobAt(kPayload), length));
  if (!value) return std::nullopt;
  return canonical(family, *value);
}

// Compares the key columns and the date with the record's own values, so that a row cannot be
// filed under another identity than its payload states. Disagreement returns false, while a
// mistyped or out-of-range key column throws.
bool Store::Impl::storedIdentityMatches(Statement& statement, const cf::Value& record,
                                        Family family) {
  if (statement.type(kSession) != SQLITE_TEXT) throwDatabaseError(dberror::kCorrupt);
  const cf::Value* session = record.find("sessionId");
  if (!session || statement.textAt(kSession) != session->asString()) return false;

  const std::uint64_t order = integerColumn(statement.columnValue(kSessionOrder), kBelow2To53);
  const cf::Value* sessionSequence = record.find("sessionSequence");
  // integralValue gives no value for anything but a whole number, and an empty optional differs
  // from every number, so that counts as a mismatch too.
  if (!sessionSequence || integralValue(*sessionSequence) != order) return false;

  const std::uint64_t sequence =
      integerColumn(statement.columnValue(kSequence), kMaxStoredInteger + 1);
  // The key that holds the sequence depends on the family.
  const cf::Value* sequenceValue = record.find(familyInfo(family)->sequenceKey);
  if (!sequenceValue || integralValue(*sequenceValue) != sequence) return false;

  const int observedType = statement.type(kObserved);
  if (observedType != SQLITE_FLOAT && observedType != SQLITE_INTEGER) return false;
  const cf::Value* date = record.find("date");
  const auto seconds = date ? date->asDate1970() : std::nullopt;
  // A record without a usable date does not match.
  return seconds && statement.real(kObserved) == *seconds;
}

// Visits the family's records newest first until `visit` returns false; rows that cannot be
// decoded are skipped. The scan is still open while `visit` runs, and SQLite does not define
// whether rows written to the table meanwhile appear in it.
void Store::Impl::forEachStoredRecord(Family family, double sinceSeconds1970,
                                      const std::function<bool(const cf::Value&)>& visit) {
  Statement statement(db(),
                      "SELECT family,payload,session,session_order,sequence,observed,revision,"
                      "closed FROM history WHERE family=?1 AND observed>=?2 "
                      "ORDER BY observed DESC");
  statement.integer(1, static_cast<std::uint64_t>(family));
  statement.real(2, sinceSeconds1970);
  while (statement.step()) {
    cf::Value record;
    const bool decoded = perform([&] {
      Family stored = family;
      record = decodedRecord(statement, stored);
    });
    // Called outside perform, so an exception from `visit` reaches the caller and is not taken for
    // a damaged row.
    if (decoded && !visit(record)) return;
  }
}

}  // namespace ostrel::support
