// The write path: one immediate transaction per record with pruning, the
// identity rules, revisions, payload caps, capacity and commit marks.
#include <algorithm>

#include "platform/cf/PropertyList.h"
#include "support/EventRecord.h"
#include "support/RecordValues.h"
#include "support/StoreImpl.h"

namespace ostrel::support {

namespace {

// Bounds the evictions of one enforceCapacity call, so its loop ends even when the limits cannot
// be reached.
constexpr int kMaxEvictions = 8193;

// Families whose stored row a later revision may replace. This must agree with the family numbers
// in the WHERE clause of the upsert in insert.
bool revisable(Family family) {
  return family == Family::audio || family == Family::system;
}

// A missing key and a value that is not integral both read as 0, so a record without a revision
// compares as revision 0.
std::uint64_t numberOrZero(const cf::Value& record, const char* key) {
  const cf::Value* value = record.find(key);
  return value ? integralValue(*value).value_or(0) : 0;
}

// The row's boundary flag: session-start and session-end events go last.
std::uint64_t boundaryOf(Family family, const cf::Value& record) {
  // An events record with no kind counts as a boundary too. evictOldest sorts by this flag first,
  // so rows with 0 are evicted before rows with 1.
  if (family != Family::events) return 0;
  const cf::Value* kind = record.find("kind");
  return kind && kind->asString() == support::kKindRoute ? 0 : 1;
}

// Rows that cannot be revised are closed from the start. For the others only an open value of true
// gives 0; a missing one counts as closed.
std::uint64_t closedOf(Family family, const cf::Value& record) {
  if (!revisable(family)) return 1;
  const cf::Value* open = record.find("open");
  return open && open->asBool() == true ? 0 : 1;
}

// A non-negative INTEGER column up to 2^53 - 1, else 11.
std::uint64_t storedInteger(const Statement& statement, int column) {
  // The type is tested first because SQLite would quietly convert a NULL or text column to a
  // number.
  if (statement.type(column) != SQLITE_INTEGER) throwDatabaseError(dberror::kCorrupt);
  const std::int64_t value = statement.int64(column);
  if (value < 0 || static_cast<std::uint64_t>(value) > kMaxStoredInteger) {
    throwDatabaseError(dberror::kCorrupt);
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// Every failure leaves by exception before the commit. Records of one call share the transaction
// with the pruning, so the limits are applied to the same table state the record goes into.
void Store::Impl::append(Family family, const cf::Value& record) {
  if (!ensureOpen(false)) throwDatabaseError(dberror::kCantOpen);
  const double now = wallClockSeconds();
  // The system sample is taken before BEGIN IMMEDIATE, so it does not run inside this record's
  // transaction.
  if (family == Family::audio && backgroundOn()) {
    perform([&] { work->sampleSystem(now, true, false); });
  }
  // SQLite cannot checkpoint from within a write transaction, so the log is shortened before one
  // begins.
  database.checkpoint();
  {
    // Declared before the transaction and so destroyed after it: when something throws, the
    // transaction ends first and the totals are dealt with second.
    TotalsCommit kept(totals);
    Transaction transaction(database, "BEGIN IMMEDIATE");
    // The log is still too long after the checkpoint above, so the write is refused before
    // anything has been changed.
    if (database.walBytes() > kWalCheckpointBytes) throwDatabaseError(dberror::kBusy);
    prune(now);
    const double date = recordDate(record);
    // A record aged exactly kRetentionSeconds is still stored, which matches the strict comparison
    // in prune. An older one is only counted, and the pruning done above is committed all the
    // same.
    if (now - date > kRetentionSeconds) {
      if (expiredOnArrival < kMaxStoredInteger) ++expiredOnArrival;
    } else if (insert(family, stamp(record))) {
      // Reached only when a row changed; a repeated or outdated record leaves the mark as it was.
      markCommit(family, date);
    }
    transaction.commit();
    kept.committed();
  }
  perform([this] { database.checkpoint(); });
}

// Overwrites any sessionSequence the caller supplied. The number is part of the row key, so this
// has to happen before insert looks for an earlier row.
cf::Value Store::Impl::stamp(const cf::Value& record) const {
  cf::Dictionary items = record.asDictionary();
  items["sessionSequence"] = cf::Value::unsignedInteger(sessionOrder);
  return cf::Value::dictionary(std::move(items));
}

// Looks up the row with the same key, settles write-once and revision rules against it, encodes
// the result, upserts it and then brings the totals and the capacity up to date. Returns false
// when the table did not change.
bool Store::Impl::insert(Family family, const cf::Value& offered) {
  const FamilyInfo* info = familyInfo(family);
  if (info == nullptr) throwDatabaseError(dberror::kCorrupt);
  cf::Value record = offered;
  std::uint64_t storedBytes = 0;
  const auto previous = previousRecord(family, record, storedBytes);
  if (previous) {
    // Offering an identical record again is harmless and changes nothing, while different content
    // under the same key is refused.
    if (info->kind == FamilyKind::writeOnce) {
      if (*previous == record) return false;
      throwDatabaseError(dberror::kConstraint);
    }
    // Merged before encoding, so that the size cap, the stored payload and the byte total all
    // refer to the merged record.
    record = preserveAudioOrigin(record, *previous);
  }
  const auto payload = cf::plist::writeBinary(record);
  if (!payload || payload->size() > info->payloadCap) throwDatabaseError(dberror::kTooBig);
  // Copied before the upsert runs. historyTotals may count the table, and a count taken afterwards
  // would already include the new row, which would then be added twice.
  HistoryTotals after = historyTotals();

  // With revision 5 stored open, an incoming 6 or a closed 5 replaces it, while a 4 or another
  // open 5 changes nothing. The boundary column is not updated because it is 0 for both revisable
  // families.
  Statement statement(database,
                      "INSERT INTO history VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) "
                      "ON CONFLICT(family,session,session_order,sequence) DO UPDATE SET "
                      "observed=excluded.observed,payload=excluded.payload,"
                      "revision=excluded.revision,closed=excluded.closed "
                      "WHERE history.family IN (3,4) AND (excluded.revision>history.revision OR "
                      "(excluded.revision=history.revision AND excluded.closed>history.closed))");
  statement.integer(1, static_cast<std::uint64_t>(family));
  const cf::Value* session = record.find("sessionId");
  // A missing sessionId is bound as empty text, not NULL, just as in previousRecord, so that both
  // address the same key.
  statement.text(2, session ? std::string_view(session->asString()) : std::string_view());
  statement.integer(3, recordNumber(record, "sessionSequence"));
  statement.integer(4, recordNumber(record, info->sequenceKey));
  statement.real(5, recordDate(record));
  statement.integer(6, boundaryOf(family, record));
  statement.blob(7, *payload);
  statement.integer(8, revisable(family) ? recordNumber(record, "revision") : 0);
  statement.integer(9, closedOf(family, record));
  statement.finish();
  // Zero when the conflict clause refused the update. It must be read before another statement on
  // this connection changes rows.
  const int changed = sqlite3_changes(db());
  if (changed != 0) {
    // Replacing 300 bytes by 340 in a table of 10 rows and 5000 bytes gives 10 rows and 5040
    // bytes. The min keeps the unsigned subtraction from wrapping.
    if (previous) {  // a revision replaced the stored row's payload
      after.bytes -= std::min(after.bytes, storedBytes);
    } else {
      ++after.rows;
    }
    after.bytes = saturatingAdd(after.bytes, payload->size());
  }
  // Looked at in this transaction, which no other connection can change.
  totals = after;
  // Passes the cached totals by reference, so evictions are counted in them. The row just written
  // can itself be evicted if it sorts first; the result is still true.
  enforceCapacity(*totals);
  return changed != 0;
}

// Matches on the four columns of the upsert's conflict target, so it finds the row the upsert
// would meet. storedBytes is set only when there is such a row.
std::optional<cf::Value> Store::Impl::previousRecord(Family family, const cf::Value& record,
                                                     std::uint64_t& storedBytes) {
  const FamilyInfo* info = familyInfo(family);
  if (info == nullptr) throwDatabaseError(dberror::kCorrupt);
  Statement statement(database,
                      "SELECT family,payload,session,session_order,sequence,observed,revision,"
                      "closed,length(payload) FROM history WHERE family=?1 AND session=?2 AND "
                      "session_order=?3 AND sequence=?4");
  statement.integer(1, static_cast<std::uint64_t>(family));
  const cf::Value* session = record.find("sessionId");
  statement.text(2, session ? std::string_view(session->asString()) : std::string_view());
  statement.integer(3, recordNumber(record, "sessionSequence"));
  statement.integer(4, recordNumber(record, info->sequenceKey));
  if (!statement.step()) return std::nullopt;
  Family stored = family;
  cf::Value previous = decodedRecord(statement, stored);
  storedBytes = storedInteger(statement, 8);
  return previous;
}

// Runs for each stored row whose family is not write-once, whatever the name suggests. It checks
// that the incoming record continues the same episode and carries the fields fixed at its start
// over from the stored one.
cf::Value Store::Impl::preserveAudioOrigin(const cf::Value& incoming, const cf::Value& previous) {
  const cf::Value* incomingStart = incoming.find("startMs");
  const cf::Value* previousStart = previous.find("startMs");
  // The same key with another start, or with none, is a different episode and must not overwrite
  // this one.
  if (!incomingStart || !previousStart || !(*incomingStart == *previousStart)) {
    throwDatabaseError(dberror::kConstraint);
  }
  const std::uint64_t incomingRevision = numberOrZero(incoming, "revision");
  const std::uint64_t previousRevision = numberOrZero(previous, "revision");
  // A newer revision may extend the episode but not shorten it: after revision 4 with endMs 9000,
  // revision 5 with 8000 is refused. Older revisions pass here and are ignored by the upsert.
  if (incomingRevision > previousRevision &&
      numberOrZero(incoming, "endMs") < numberOrZero(previous, "endMs")) {
    throwDatabaseError(dberror::kConstraint);
  }
  // The episode keeps where and when it began, whatever later revisions say.
  cf::Dictionary merged = incoming.asDictionary();
  if (const cf::Value* startDate = previous.find("startDate")) {
    merged["startDate"] = *startDate;
  } else {
    // If the stored row has no start date, a later revision cannot introduce one.
    merged.erase("startDate");
  }
  // Unlike startDate, these keep the incoming value when the stored row has none.
  for (const char* key : {"firstEvidence", "missingRevisions"}) {
    if (const cf::Value* value = previous.find(key)) merged[key] = *value;
  }
  // Closing a revision without raising its number keeps the stored date.
  if (incomingRevision == previousRevision) {
    if (const cf::Value* date = previous.find("date")) merged["date"] = *date;
  }
  return cf::Value::dictionary(std::move(merged));
}

// Stores the record's own date, not the time of writing, and replaces the old mark even when that
// is later.
void Store::Impl::markCommit(Family family, double date) {
  const char* sql = nullptr;
  switch (family) {
    case Family::events:
      sql = "UPDATE metadata SET last_route=?1 WHERE id=1";
      break;
    case Family::compatibility:
      sql = "UPDATE metadata SET last_compatibility=?1 WHERE id=1";
      break;
    case Family::audio:
      sql = "UPDATE metadata SET last_audio=?1 WHERE id=1";
      break;
    case Family::system:
      sql = "UPDATE metadata SET last_system=?1 WHERE id=1";
      break;
    case Family::crashes:
      sql = "UPDATE metadata SET last_crash=?1 WHERE id=1";
      break;
  }
  if (sql == nullptr) throwDatabaseError(dberror::kCorrupt);
  Statement statement(database, sql);
  statement.real(1, date);
  statement.finish();
}

// Runs inside the caller's transaction and keeps the cached totals in step with the rows it
// deletes.
void Store::Impl::prune(double now) {
  const double bound = now - kRetentionSeconds;
  {
    // Returning each deleted length gives the totals their new value without another count of the
    // table.
    Statement expired(database,
                      "DELETE FROM history WHERE observed < ?1 RETURNING length(payload)");
    expired.real(1, bound);
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    while (expired.step()) {
      ++rows;
      if (expired.type(0) == SQLITE_INTEGER)
        bytes = saturatingAdd(bytes, storedInteger(expired, 0));
    }
    // Deleting more than the cache holds proves it outdated, so it is dropped and historyTotals
    // counts again.
    if (totals && (rows > totals->rows || bytes > totals->bytes)) totals.reset();
    if (totals) {
      totals->rows -= rows;
      totals->bytes -= bytes;
    }
  }
  for (const char* sql : {
           "UPDATE metadata SET evicted=0,oldest_loss=NULL,newest_loss=NULL "
           "WHERE newest_loss < ?1",
           "UPDATE metadata SET rejected=0,rejected_first=NULL,rejected_last=NULL "
           "WHERE rejected_last < ?1",
       }) {
    // A loss summary goes only once its latest entry has expired. Where that date is NULL the
    // comparison is not true, and the row stays untouched.
    Statement statement(database, sql);
    statement.real(1, bound);
    statement.finish();
  }
}

// data_version changes when another connection commits, but not for changes made here. The cache
// therefore stays valid only because insert, prune and enforceCapacity adjust it themselves.
HistoryTotals& Store::Impl::historyTotals() {
  std::int64_t version = 0;
  {
    Statement statement(database, "PRAGMA data_version");
    if (!statement.step() || statement.type(0) != SQLITE_INTEGER) {
      throwDatabaseError(dberror::kCorrupt);
    }
    version = statement.int64(0);
  }
  if (!totals || totals->dataVersion != version) {
    Statement count(database, "SELECT count(*),coalesce(sum(length(payload)),0) FROM history");
    if (!count.step()) throwDatabaseError(dberror::kCorrupt);
    totals = HistoryTotals{storedInteger(count, 0), storedInteger(count, 1), version};
  }
  return *totals;
}

void Store::Impl::enforceCapacity(HistoryTotals& kept) {
  std::uint64_t& rows = kept.rows;
  std::uint64_t& bytes = kept.bytes;
  // Totals beyond these bounds are treated as damage instead of being evicted row by row.
  if (rows > kDamagedRows || bytes > kDamagedPayloadBytes) throwDatabaseError(dberror::kCorrupt);
  for (int i = 0; i < kMaxEvictions; ++i) {
    if (rows <= kMaxRows && bytes <= kMaxPayloadBytes) return;
    const std::uint64_t evicted = evictOldest();
    // The table gave up a row the totals do not account for; stopping here also keeps the
    // subtractions below from wrapping.
    if (rows == 0 || evicted > bytes) throwDatabaseError(dberror::kCorrupt);
    rows -= 1;
    bytes -= evicted;
  }
  // The loop tests before each eviction, so the state after its last one is tested here.
  if (rows > kMaxRows || bytes > kMaxPayloadBytes) throwDatabaseError(dberror::kFull);
}

std::uint64_t Store::Impl::evictOldest() {
  std::uint64_t rowid = 0;
  std::uint64_t length = 0;
  double observed = 0;
  {
    // Route rows first, oldest first; session boundaries only when nothing else is left.
    Statement oldest(database,
                     "SELECT rowid,observed,length(payload) FROM history "
                     "ORDER BY boundary,observed,rowid LIMIT 1");
    if (!oldest.step()) throwDatabaseError(dberror::kFull);
    rowid = storedInteger(oldest, 0);
    observed = oldest.real(1);
    length = storedInteger(oldest, 2);
  }
  {
    // Records the loss before the row goes. A first loss observed at 100 sets both dates to 100,
    // and a second at 90 widens the range to 90 through 100. The count stops at 2^53 - 1, the
    // largest value storedInteger accepts.
    Statement loss(database,
                   "UPDATE metadata SET evicted=min(evicted+1,9007199254740991),"
                   "oldest_loss=min(coalesce(oldest_loss,?1),?1),"
                   "newest_loss=max(coalesce(newest_loss,?1),?1)");
    loss.real(1, observed);
    loss.finish();
  }
  Statement remove(database, "DELETE FROM history WHERE rowid=?1");
  remove.integer(1, rowid);
  remove.finish();
  return length;
}

}  // namespace ostrel::support
