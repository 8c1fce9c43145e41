// The support history's SQLite file: its private error type, statement and
// transaction helpers, and opening with the folder, file and schema checks.
// Private to the store; used only on the store queue.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/Descriptor.h"

namespace ostrel::support {

// Every failure inside the store: an SQLite result code, or one of the store's
// own codes below. Caught at the boundary of each queued job.
class DatabaseError : public std::exception {
 public:
  explicit DatabaseError(int code) noexcept : code_(code) {}
  int code() const noexcept { return code_; }
  const char* what() const noexcept override { return "support history database error"; }

 private:
  int code_;
};

// The store's codes, named after the SQLite codes they borrow.
namespace dberror {
inline constexpr int kPermission = SQLITE_PERM;        // 3: not private, or a bad path component
inline constexpr int kBusy = SQLITE_BUSY;              // 5: the log stays too large
inline constexpr int kIo = SQLITE_IOERR;               // 10: the log cannot be examined
inline constexpr int kCorrupt = SQLITE_CORRUPT;        // 11: bad value, malformed row, hard bounds
inline constexpr int kFull = SQLITE_FULL;              // 13: exhausted or out of bounds
inline constexpr int kCantOpen = SQLITE_CANTOPEN;      // 14: not open, cannot create or open
inline constexpr int kSchema = SQLITE_SCHEMA;          // 17: foreign file or layout
inline constexpr int kTooBig = SQLITE_TOOBIG;          // 18: payload over its cap
inline constexpr int kConstraint = SQLITE_CONSTRAINT;  // 19: conflicting record
inline constexpr int kMismatch = SQLITE_MISMATCH;      // 20: exit record not of this session
inline constexpr int kMisuse = SQLITE_MISUSE;          // 21: a row where none may be
inline constexpr int kRange = SQLITE_RANGE;            // 25: number too large to bind
}  // namespace dberror

[[noreturn]] void throwDatabaseError(int code);

// The largest integer the store writes or accepts (2^53 - 1).
inline constexpr std::uint64_t kMaxStoredInteger = 9007199254740991ull;

// Size limits of the three files.
inline constexpr std::uint64_t kMaxDatabaseBytes = 67108864;
inline constexpr std::uint64_t kMaxWalBytes = 68026400;
inline constexpr std::uint64_t kMaxShmBytes = 65536;
// The log is truncated above this size before a write and must then be below it.
inline constexpr std::uint64_t kWalCheckpointBytes = 524288;

inline constexpr std::uint64_t kApplicationId = 1129465929;  // 'CRHI'
inline constexpr std::uint64_t kSchemaVersion = 4;
inline constexpr const char* kDatabaseName = "history.sqlite3";

class Database;

// One column of a statement's current row, fetched once for several reads
// (its type, then its contents); valid until the statement steps again.
class ColumnValue {
 public:
  explicit ColumnValue(sqlite3_value* value) : value_(value) {}
  int type() const { return sqlite3_value_type(value_); }
  std::int64_t int64() const { return sqlite3_value_int64(value_); }
  double real() const { return sqlite3_value_double(value_); }
  std::string_view text() const;
  const std::uint8_t* blob() const;
  std::size_t bytes() const;

 private:
  sqlite3_value* value_;
};

// A prepared statement, finalised on destruction. Failures throw their code.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  // One the connection keeps prepared (see Database::cached): reset and
  // unbound on destruction instead of finalised.
  Statement(Database& database, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void integer(int index, std::uint64_t value);  // above kMaxStoredInteger: 25
  void real(int index, double value);
  void text(int index, std::string_view text);                   // copied by SQLite
  void blob(int index, const std::vector<std::uint8_t>& bytes);  // copied by SQLite

  // True for a row, false when done.
  bool step();
  // Steps a statement that only changes data; a returned row gives 21.
  void finish();

  int type(int column) const { return sqlite3_column_type(stmt_, column); }
  std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string_view textAt(int column) const;
  const std::uint8_t* blobAt(int column) const;
  std::size_t bytesAt(int column) const;
  // Cheaper than the reads above when a column is read more than once.
  ColumnValue columnValue(int column) const {
    return ColumnValue(sqlite3_column_value(stmt_, column));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
};

// A transaction; rolled back when destroyed uncommitted.
class Transaction {
 public:
  Transaction(sqlite3* db, const char* begin);
  // Begun and committed with statements the connection keeps prepared: the
  // write path begins one per record. `begin` is a string literal.
  Transaction(Database& database, const char* begin);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  sqlite3* db_;
  Database* kept_ = nullptr;
  bool committed_ = false;
};

// A file descriptor, closed on destruction when not negative.
using Descriptor = fs::Descriptor;

// Executes SQL text without parameters (fixed scripts and pragmas).
void execute(sqlite3* db, const char* sql);

// The first column of the first row as an integer from 0 to 2^53 - 1, else 11.
std::uint64_t scalar(sqlite3* db, std::string_view sql);

// True when the pragma's rows name exactly `names`, in order.
bool columnsMatch(sqlite3* db, const char* pragma, const char* const* names, std::size_t count);

// A regular file owned by `owner`, with one link, mode 0600 and at most
// `maximumSize` bytes; else 3. Missing: 14 when it must exist. Never follows a
// link. Returns its size, 0 when missing.
std::uint64_t privateFile(const std::string& path, bool mustExist, std::uint64_t maximumSize,
                          uid_t owner);

// The connection to "history.sqlite3" in a private folder.
class Database {
 public:
  Database() = default;
  ~Database() { close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Creates or opens the database in `folder` (an absolute path), whose
  // folders and files must belong to `owner`, and configures the connection.
  // On failure a half-opened connection stays until close().
  void open(const std::string& folder, uid_t owner);
  void close() noexcept;
  bool isOpen() const noexcept { return db_ != nullptr; }
  sqlite3* handle() const noexcept { return db_; }
  const std::string& path() const noexcept { return databasePath_; }

  // Size of the write-ahead log, 0 when absent; 3 unless it is private.
  std::uint64_t walBytes() const;
  // Truncates a log above kWalCheckpointBytes; 5 when it stays larger.
  void checkpoint();

  // The statement of `sql` (a string literal: kept by its address), prepared
  // on first use and kept until close(); the write path runs the same few
  // statements every few seconds and preparing them cost more than running.
  sqlite3_stmt* cached(const char* sql);

 private:
  void validateSchema();
  bool migrateKnownSchema(std::uint64_t applicationId, std::uint64_t userVersion);
  bool layoutMatches(bool withLoadColumns);

  sqlite3* db_ = nullptr;
  std::string databasePath_;
  std::string walPath_;
  uid_t owner_ = 0;
  std::vector<std::pair<const char*, sqlite3_stmt*>> cached_;
};

}  // namespace ostrel::support
