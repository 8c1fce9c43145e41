/*
 * Opens a private SQLite history database and provides the wrappers that run SQL on it.
 * Database::open goes in a fixed order: folder and file checks, connection limits, schema check or
 * migration, then write-ahead logging and size checks. A Statement either owns its prepared SQL or
 * borrows it from the cache in Database, and a Transaction rolls back unless commit succeeded.
 * Outside the destructors, failed checks and SQLite error codes are thrown as DatabaseError.
 * Database::close finalizes the cached statements, so a borrowing Statement must be gone before it
 * runs.
 */
#include "support/Database.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <new>

#include "platform/fs/Files.h"

namespace ostrel::support {

namespace {

constexpr std::size_t kMaxFolderBytes = 1023;
constexpr int kBusyTimeoutMs = 25;
constexpr int kMaxValueBytes = 262144;
constexpr int kMaxSqlBytes = 8192;
constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kMaxPages = 16384;

constexpr const char* kCreationScript =
    "CREATE TABLE history(family INTEGER NOT NULL, session TEXT NOT NULL,"
    "session_order INTEGER NOT NULL, sequence INTEGER NOT NULL, observed REAL NOT NULL,"
    "boundary INTEGER NOT NULL, payload BLOB NOT NULL,revision INTEGER NOT NULL, "
    "closed INTEGER NOT NULL,PRIMARY KEY(family,session,session_order,sequence));"
    "CREATE INDEX history_observed ON history(observed,length(payload));"
    "CREATE TABLE metadata(id INTEGER PRIMARY KEY CHECK(id=1),migrated INTEGER NOT NULL, "
    "high_water INTEGER NOT NULL,evicted INTEGER NOT NULL, oldest_loss REAL, newest_loss REAL,"
    "last_route REAL, last_compatibility REAL, last_audio REAL,rejected INTEGER NOT NULL,"
    "rejected_first REAL,rejected_last REAL,last_system REAL,last_crash REAL);"
    "INSERT INTO metadata VALUES(1,0,0,0,NULL,NULL,NULL,NULL,NULL,0,NULL,NULL,NULL,NULL);"
    "PRAGMA application_id=1129465929; PRAGMA user_version=4;";

// Version 2 adds the load columns (version 3); version 3 rebuilds the window
// index. A damaged version 3 file may lack that index, so its drop must not fail.
constexpr const char* kMigrateFrom2 =
    "ALTER TABLE metadata ADD COLUMN last_system REAL;"
    "ALTER TABLE metadata ADD COLUMN last_crash REAL;PRAGMA user_version=3;";
constexpr const char* kMigrateFrom3 =
    "DROP INDEX IF EXISTS history_observed;"
    "CREATE INDEX history_observed ON history(observed,length(payload));PRAGMA user_version=4;";

constexpr const char* kMetadataColumns[] = {"id",          "migrated",           "high_water",
                                            "evicted",     "oldest_loss",        "newest_loss",
                                            "last_route",  "last_compatibility", "last_audio",
                                            "rejected",    "rejected_first",     "rejected_last",
                                            "last_system", "last_crash"};
// The first 12 names are the version 2 table; the last two are the ones kMigrateFrom2 appends. A
// new column therefore has to go at the end of the list.
constexpr std::size_t kVersion2MetadataColumns = 12;
constexpr const char* kHistoryColumns[] = {"family",   "session",  "session_order",
                                           "sequence", "observed", "boundary",
                                           "payload",  "revision", "closed"};

}  // namespace

void throwDatabaseError(int code) {
  throw DatabaseError(code);
}

// Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (db == nullptr) throwDatabaseError(dberror::kCantOpen);
  // The length is passed, so the view needs no terminating zero. With no tail pointer, SQL after
  // the first statement is ignored here; scripts go through execute instead.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) throwDatabaseError(rc);
  if (stmt_ == nullptr) throwDatabaseError(dberror::kMisuse);  // empty text
}

// Two live Statements with the same SQL would share one sqlite3_stmt and disturb each other's
// bindings and position, so one must end before the next begins.
Statement::Statement(Database& database, const char* sql)
    : db_(database.handle()), stmt_(database.cached(sql)), kept_(true) {}

Statement::~Statement() {
  if (!kept_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Ready for its next use, holding no read lock and no old values.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Parameter indexes start at 1, while the column indexes of the readers below start at 0. The
// range check comes before the cast to a signed type, and scalar applies the same limit when
// reading.
void Statement::integer(int index, std::uint64_t value) {
  if (value > kMaxStoredInteger) throwDatabaseError(dberror::kRange);
  const int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) throwDatabaseError(rc);
}

void Statement::real(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) throwDatabaseError(rc);
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer may go away before the
// statement is stepped; blob does the same.
void Statement::text(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throwDatabaseError(rc);
}

void Statement::blob(int index, const std::vector<std::uint8_t>& bytes) {
  const int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throwDatabaseError(rc);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throwDatabaseError(rc);
}

// For statements that should give no rows: it runs one step, and a row coming back is treated as
// misuse.
void Statement::finish() {
  if (step()) throwDatabaseError(dberror::kMisuse);
}

// The text is fetched before its length, because fetching may convert the value and the byte count
// must be that of the converted UTF-8. The view is valid until the next step, reset or conversion
// of the column; NULL gives an empty view.
std::string_view Statement::textAt(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so callers need
// bytesAt or the column type to read the result.
const std::uint8_t* Statement::blobAt(int column) const {
  return static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
}

std::size_t Statement::bytesAt(int column) const {
  return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
}

// ColumnValue

std::string_view ColumnValue::text() const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value_));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_value_bytes(value_))};
}

const std::uint8_t* ColumnValue::blob() const {
  return static_cast<const std::uint8_t*>(sqlite3_value_blob(value_));
}

std::size_t ColumnValue::bytes() const {
  return static_cast<std::size_t>(sqlite3_value_bytes(value_));
}

// Transaction

Transaction::Transaction(sqlite3* db, const char* begin) : db_(db) {
  execute(db, begin);
}

Transaction::Transaction(Database& database, const char* begin)
    : db_(database.handle()), kept_(&database) {
  // The temporary Statement ends with this line and resets the cached BEGIN. If this throws, the
  // destructor does not run, so no ROLLBACK is sent for a transaction that never started.
  Statement(database, begin).finish();
}

Transaction::~Transaction() {
  // The result is ignored because a destructor must not throw, and SQLite may already have rolled
  // back by itself after some errors.
  if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  if (kept_ != nullptr) {
    Statement(*kept_, "COMMIT").finish();
  } else {
    execute(db_, "COMMIT");
  }
  // Set only after COMMIT succeeded; when it throws, for example on a busy database, the
  // destructor still rolls back.
  committed_ = true;
}

// Helpers

void execute(sqlite3* db, const char* sql) {
  if (db == nullptr) throwDatabaseError(dberror::kCantOpen);
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throwDatabaseError(rc);
}

// Takes the first column of the first row and ignores further rows. No row, a value that is not an
// integer, a negative one or one above the stored limit counts as corruption.
std::uint64_t scalar(sqlite3* db, std::string_view sql) {
  Statement statement(db, sql);
  if (!statement.step() || statement.type(0) != SQLITE_INTEGER) {
    throwDatabaseError(dberror::kCorrupt);
  }
  const std::int64_t value = statement.int64(0);
  if (value < 0 || static_cast<std::uint64_t>(value) > kMaxStoredInteger) {
    throwDatabaseError(dberror::kCorrupt);
  }
  return static_cast<std::uint64_t>(value);
}

// Column 1 of a table_info row is the column name. Names and their order are compared, not the
// declared types. A missing table gives no rows and fails in the loop; a table with 14 columns
// checked against 12 names fails at the last step.
bool columnsMatch(sqlite3* db, const char* pragma, const char* const* names, std::size_t count) {
  Statement statement(db, pragma);
  for (std::size_t i = 0; i < count; ++i) {
    if (!statement.step()) return false;
    if (statement.type(1) != SQLITE_TEXT || statement.textAt(1) != names[i]) return false;
  }
  return !statement.step();
}

std::uint64_t privateFile(const std::string& path, bool mustExist, std::uint64_t maximumSize,
                          uid_t owner) {
  struct stat st {};
  // lstat looks at a link itself, which then fails the regular-file check. A missing file that is
  // allowed to be missing gives 0, the same as an empty one.
  if (fs::files().lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !mustExist) return 0;
    throwDatabaseError(dberror::kCantOpen);
  }
  // The mask covers the set-id and sticky bits too, so 0640 and 01600 are both refused. One link
  // means that no second name leads to the same file.
  if (!S_ISREG(st.st_mode) || st.st_uid != owner || st.st_nlink != 1 ||
      (st.st_mode & 07777) != 0600 || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > maximumSize) {
    throwDatabaseError(dberror::kPermission);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// The private-folder policy, made without following a link and creating what
// is missing; the history's folder must moreover be exactly 0700.
Descriptor openHistoryFolder(const std::string& path, uid_t owner) {
  Descriptor folder = fs::openPrivateFolder(path, fs::FolderUse::Create, fs::LinksAbove::Refused, owner);
  if (!folder.valid()) throwDatabaseError(errno == EPERM ? dberror::kPermission : dberror::kCantOpen);
  struct stat st {};
  if (fs::files().fstat(folder.get(), &st) != 0) throwDatabaseError(dberror::kCantOpen);
  if ((st.st_mode & 07777) != 0700) throwDatabaseError(dberror::kPermission);
  return folder;
}

// The connection's limits: busy time-out, defensive mode, value and SQL lengths, and pragmas.
void configure(sqlite3* db) {
  int code = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (code != SQLITE_OK) throwDatabaseError(code);
  code = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (code != SQLITE_OK) throwDatabaseError(code);
  // sqlite3_limit returns the previous limit, not an error code, so there is nothing to check.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxSqlBytes);
  // page_size takes effect only while the database is still empty, so this must run before the
  // creation script; an existing file with another page size is caught at the end of open. A
  // negative cache_size counts KiB, here 512.
  execute(db,
          "PRAGMA trusted_schema=OFF; PRAGMA mmap_size=0;PRAGMA temp_store=MEMORY; "
          "PRAGMA cache_size=-512;PRAGMA cache_spill=OFF; PRAGMA page_size=4096;");
}

// Write-ahead logging with its limits.
void enableWal(sqlite3* db) {
  Statement journal(db, "PRAGMA journal_mode=WAL");
  if (!journal.step() || journal.type(0) != SQLITE_TEXT || journal.textAt(0) != "wal" ||
      journal.step()) {
    throwDatabaseError(dberror::kCantOpen);
  }
  // The automatic checkpoint after 128 pages of 4096 bytes comes at about 524288 bytes of log, the
  // same figure as the size limit.
  execute(db,
          "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=128;"
          "PRAGMA journal_size_limit=524288; PRAGMA max_page_count=16384;");
}

}  // namespace

// Database

void Database::open(const std::string& folder, uid_t owner) {
  // Finalizes the statements and closes the connection of an earlier open, so calling open again
  // does not leak them.
  close();
  owner_ = owner;
  std::string_view path = folder;
  if (path.empty() || path.size() > kMaxFolderBytes || path.front() != '/') {
    throwDatabaseError(dberror::kCantOpen);
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);

  const Descriptor folderFd = openHistoryFolder(std::string(path), owner);

  databasePath_ = std::string(path);
  // Only the root path still ends in a slash after the trimming above, so "/" does not become
  // "//".
  if (databasePath_.back() != '/') databasePath_ += '/';
  databasePath_ += kDatabaseName;
  walPath_ = databasePath_ + "-wal";
  {
    // Closed before SQLite opens the file: closing any descriptor of it drops
    // every POSIX lock this process holds there, SQLite's own included, and
    // another process would then share the history unguarded.
    const Descriptor created(fs::files().openAt(
        folderFd.get(), kDatabaseName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // EEXIST is the usual case of a history that is already there; its owner, mode and size are
    // checked next, just like those of a new file.
    if (!created.valid() && errno != EEXIST) {
      throwDatabaseError(dberror::kCantOpen);
    }
  }
  privateFile(databasePath_, true, kMaxDatabaseBytes, owner_);
  privateFile(walPath_, false, kMaxWalBytes, owner_);
  privateFile(databasePath_ + "-shm", false, kMaxShmBytes, owner_);

  // The connection is used by one queue only, so SQLite's own locking is off.
  const int rc =
      sqlite3_open_v2(databasePath_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite usually hands back a connection even when opening fails; it stays in db_ for close to
  // release.
  if (rc != SQLITE_OK) throwDatabaseError(rc);
  if (db_ == nullptr) throwDatabaseError(SQLITE_NOMEM);

  configure(db_);
  // Runs before enableWal, because switching the journal mode writes to the file, and a database
  // with a foreign schema must be left as it is.
  validateSchema();

  enableWal(db_);
  if (scalar(db_, "PRAGMA page_size") != kPageSize ||
      scalar(db_, "PRAGMA max_page_count") != kMaxPages ||
      scalar(db_, "PRAGMA page_count") > kMaxPages || walBytes() > kMaxWalBytes) {
    throwDatabaseError(dberror::kFull);
  }
}

void Database::close() noexcept {
  // Statements go before the connection: sqlite3_close_v2 would otherwise keep the connection
  // alive until the last one is finalized.
  for (const auto& entry : cached_) sqlite3_finalize(entry.second);
  cached_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::uint64_t Database::walBytes() const {
  // The one look that checks the log is private also gives its size.
  return privateFile(walPath_, false, kMaxWalBytes, owner_);
}

void Database::checkpoint() {
  if (db_ == nullptr) throwDatabaseError(dberror::kCantOpen);
  // A small log is left alone. Otherwise the TRUNCATE checkpoint moves the pages into the database
  // and cuts the log to zero bytes, and the second size check confirms that it shrank.
  if (walBytes() <= kWalCheckpointBytes) return;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) throwDatabaseError(rc);
  if (walBytes() > kWalCheckpointBytes) throwDatabaseError(dberror::kBusy);
}

sqlite3_stmt* Database::cached(const char* sql) {
  if (db_ == nullptr) throwDatabaseError(dberror::kCantOpen);
  for (const auto& entry : cached_)
    if (entry.first == sql) return entry.second;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throwDatabaseError(rc);
  }
  if (stmt == nullptr) throwDatabaseError(dberror::kMisuse);  // empty text
  // Until the cache holds the statement nothing else would finalize it, so a failed insertion has
  // to release it here.
  try {
    cached_.emplace_back(sql, stmt);
  } catch (const std::bad_alloc&) {
    sqlite3_finalize(stmt);
    throw;
  }
  return stmt;
}

void Database::validateSchema() {
  const std::uint64_t applicationId = scalar(db_, "PRAGMA application_id");
  const std::uint64_t userVersion = scalar(db_, "PRAGMA user_version");
  // Handles files of version 2 or 3 with the expected layout. False means that nothing was
  // migrated, and the checks below then decide between a current file, an empty one and a refusal.
  if (migrateKnownSchema(applicationId, userVersion)) return;
  if (applicationId != kApplicationId || userVersion != kSchemaVersion) {
    // Only an empty file becomes ours; anything else is left as it is.
    if (applicationId != 0 || userVersion != 0 ||
        scalar(db_, "SELECT count(*) FROM sqlite_schema WHERE name NOT GLOB 'sqlite_*'") != 0) {
      throwDatabaseError(dberror::kSchema);
    }
    Transaction transaction(db_, "BEGIN IMMEDIATE");
    execute(db_, kCreationScript);
    transaction.commit();
    if (scalar(db_, "PRAGMA application_id") != kApplicationId) {
      throwDatabaseError(dberror::kSchema);
    }
    return;
  }
  if (!layoutMatches(true)) throwDatabaseError(dberror::kSchema);
}

// A version 2 file passes through both steps, 2 to 3 and then 3 to 4. Each step commits its own
// user_version together with its changes, so a stop in between leaves a complete version 3 file
// that the next open picks up.
bool Database::migrateKnownSchema(std::uint64_t applicationId, std::uint64_t userVersion) {
  if (applicationId != kApplicationId) return false;
  if (userVersion == 2) {
    if (!layoutMatches(false)) return false;
    Transaction transaction(db_, "BEGIN IMMEDIATE");
    execute(db_, kMigrateFrom2);
    transaction.commit();
    if (!layoutMatches(true)) throwDatabaseError(dberror::kSchema);
    // Updates the local copy only, so that the version 3 step below runs; the script has already
    // set the stored one.
    userVersion = 3;
  }
  if (userVersion != 3) return false;
  if (!layoutMatches(true)) return false;
  Transaction transaction(db_, "BEGIN IMMEDIATE");
  execute(db_, kMigrateFrom3);
  transaction.commit();
  if (!layoutMatches(true)) throwDatabaseError(dberror::kSchema);
  return true;
}

// True when both tables have the expected columns, metadata holds one row, and there is no
// trigger, view or extra table. Indexes are not compared, so a version 3 file without
// history_observed still passes and gets it from kMigrateFrom3.
bool Database::layoutMatches(bool withLoadColumns) {
  const std::size_t metadataCount =
      withLoadColumns ? std::size(kMetadataColumns) : kVersion2MetadataColumns;
  return columnsMatch(db_, "PRAGMA table_info(metadata)", kMetadataColumns, metadataCount) &&
         columnsMatch(db_, "PRAGMA table_info(history)", kHistoryColumns,
                      std::size(kHistoryColumns)) &&
         scalar(db_, "SELECT count(*) FROM metadata") == 1 &&
         scalar(db_, "SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger','view')") == 0 &&
         scalar(db_,
                "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name NOT IN "
                "('history','metadata') AND name NOT GLOB 'sqlite_*'") == 0;
}

}  // namespace ostrel::support
