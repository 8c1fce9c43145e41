// Shared pieces of the history store tests: private temporary folders, raw
// SQLite access to the history file, record builders on a fixed clock, and a
// fixture that builds stores with injected clocks.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cf/PropertyList.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "support/Store.h"
#include "support/StoreTesting.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::storetest {

using namespace ostrel::supporttest;
using support::Family;
using support::Snapshot;
using support::Store;
using support::StoreEnvironment;
using support::StoreTestAccess;

// The fixed wall clock of the tests, seconds since 1970 (kNow of the records).
inline constexpr double kNow1970 = kNow + cf::kAbsoluteTimeIntervalSince1970;
inline constexpr const char* kOtherSession = "7D1E2F30-4A5B-4C6D-8E9F-A0B1C2D3E4F5";

// A fresh folder under the real temporary folder, its path free of links
// (resolved with realpath); removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    char resolved[PATH_MAX];
    const char* base = ::realpath("/tmp", resolved) ? resolved : "/tmp";
    std::string pattern = std::string(base) + "/corvale-store-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Creates an empty file with `mode` (the umask aside).
inline void touch(const std::string& path, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd >= 0) {
    ::fchmod(fd, mode);
    ::close(fd);
  }
}

// A private folder (0700), as the store wants it.
inline std::string privateFolder(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  ::chmod(path.c_str(), 0700);
  return path;
}

// A plain SQLite connection to a history file, for building and inspecting it.
class RawDb {
 public:
  explicit RawDb(const std::string& path, bool create = false) {
    if (create) touch(path);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* handle() const { return db_; }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
  }

  // First column of the first row as an integer (-1 when there is none or it is NULL).
  std::int64_t integer(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t result = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      result = sqlite3_column_int64(stmt, 0);
    } else if (stmt == nullptr) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return result;
  }

  double real(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    double result = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = sqlite3_column_double(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return result;
  }

  bool isNull(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    bool result = false;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = sqlite3_column_type(stmt, 0) == SQLITE_NULL;
    }
    sqlite3_finalize(stmt);
    return result;
  }

  // All rows of a query, columns joined by ':' (NULL as "null").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> result;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return result;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += ':';
        const auto* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "null";
      }
      result.push_back(row);
    }
    sqlite3_finalize(stmt);
    return result;
  }

  // Inserts a history row as given; the payload is the binary property list of `payload`.
  void insertRow(std::int64_t family, const std::string& session, std::int64_t order,
                 std::int64_t sequence, double observed, int boundary, const cf::Value& payload,
                 std::int64_t revision = 0, std::int64_t closed = 1) {
    const auto bytes = cf::plist::writeBinary(payload);
    insertRawRow(family, session, order, sequence, observed, boundary, bytes ? *bytes : cf::Bytes{},
                 revision, closed);
  }

  void insertRawRow(std::int64_t family, const std::string& session, std::int64_t order,
                    std::int64_t sequence, double observed, int boundary, const cf::Bytes& payload,
                    std::int64_t revision = 0, std::int64_t closed = 1) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO history VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)", -1, &stmt,
                       nullptr);
    sqlite3_bind_int64(stmt, 1, family);
    sqlite3_bind_text(stmt, 2, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, order);
    sqlite3_bind_int64(stmt, 4, sequence);
    sqlite3_bind_double(stmt, 5, observed);
    sqlite3_bind_int(stmt, 6, boundary);
    if (payload.empty()) {
      sqlite3_bind_zeroblob(stmt, 7, 0);
    } else {
      sqlite3_bind_blob(stmt, 7, payload.data(), static_cast<int>(payload.size()),
                        SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(stmt, 8, revision);
    sqlite3_bind_int64(stmt, 9, closed);
    if (sqlite3_step(stmt) != SQLITE_DONE) ADD_FAILURE() << "insert: " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The schema as each released version wrote it.
inline constexpr const char* kHistoryTable =
    "CREATE TABLE history(family INTEGER NOT NULL, session TEXT NOT NULL,"
    "session_order INTEGER NOT NULL, sequence INTEGER NOT NULL, observed REAL NOT NULL,"
    "boundary INTEGER NOT NULL, payload BLOB NOT NULL,revision INTEGER NOT NULL, "
    "closed INTEGER NOT NULL,PRIMARY KEY(family,session,session_order,sequence));";
inline constexpr const char* kVersion2Metadata =
    "CREATE TABLE metadata(id INTEGER PRIMARY KEY CHECK(id=1),migrated INTEGER NOT NULL, "
    "high_water INTEGER NOT NULL,evicted INTEGER NOT NULL, oldest_loss REAL, newest_loss REAL,"
    "last_route REAL, last_compatibility REAL, last_audio REAL,rejected INTEGER NOT NULL,"
    "rejected_first REAL,rejected_last REAL);"
    "INSERT INTO metadata VALUES(1,1,0,0,NULL,NULL,NULL,NULL,NULL,0,NULL,NULL);";
inline constexpr const char* kVersion4Metadata =
    "CREATE TABLE metadata(id INTEGER PRIMARY KEY CHECK(id=1),migrated INTEGER NOT NULL, "
    "high_water INTEGER NOT NULL,evicted INTEGER NOT NULL, oldest_loss REAL, newest_loss REAL,"
    "last_route REAL, last_compatibility REAL, last_audio REAL,rejected INTEGER NOT NULL,"
    "rejected_first REAL,rejected_last REAL,last_system REAL,last_crash REAL);"
    "INSERT INTO metadata VALUES(1,1,0,0,NULL,NULL,NULL,NULL,NULL,0,NULL,NULL,NULL,NULL);";

inline std::string historyPath(const std::string& folder) {
  return folder + "/history.sqlite3";
}

// Records on the fixed clock, all of kSession unless told.

inline cf::Value event(std::uint64_t sequence, std::string_view kind = "route",
                       std::string_view message = "engine: started", double date = kNow - 60,
                       std::string_view session = kSession) {
  return Dict({{"date", D(date)},
               {"sessionId", S(session)},
               {"sessionSequence", U(1)},
               {"eventSequence", U(sequence)},
               {"kind", S(kind)},
               {"message", S(message)}});
}

inline cf::Value sessionStart(double date = kNow - 120, std::string_view session = kSession) {
  return event(1, "session-start", "Corvale session started", date, session);
}

inline cf::Value sessionEnd(std::uint64_t sequence, std::string_view message = "Corvale ended") {
  return event(sequence, "session-end", message, kNow - 1);
}

inline cf::Value compatibility(std::uint64_t sequence) {
  return with(validCompatibility(), "recordSequence", U(sequence));
}

inline cf::Value episode(std::uint64_t revision, std::uint64_t endMs, bool open = true,
                         double date = kNow - 30) {
  cf::Value e = with(validEpisode(), "revision", U(revision));
  e = with(e, "endMs", U(endMs));
  e = with(e, "open", B(open));
  return with(e, "date", D(date));
}

// Every snapshot member as a list of messages (events) or counts, for assertions.
inline std::vector<std::string> messages(const cf::Value& events) {
  std::vector<std::string> out;
  for (const cf::Value& e : events.asArray()) {
    const cf::Value* m = e.find("message");
    out.push_back(m ? m->asString() : "?");
  }
  return out;
}

inline std::uint64_t counter(const Snapshot& snapshot, const char* key) {
  const cf::Value* v = snapshot.retention.find(key);
  return v ? v->asUInt64().value_or(UINT64_MAX) : UINT64_MAX;
}

inline std::int64_t errorCode(const Snapshot& snapshot, const char* key) {
  const cf::Value* v = snapshot.retention.find(key);
  return v ? v->asInt64().value_or(-1) : -1;
}

inline bool hasKey(const Snapshot& snapshot, const char* key) {
  return snapshot.retention.find(key) != nullptr;
}

// Waits for the store's snapshot of the 24 hours before `now1970`.
inline Snapshot takeSnapshot(Store& store, double now1970 = kNow1970) {
  auto done = std::make_shared<dispatch::Semaphore>();
  auto result = std::make_shared<Snapshot>();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (store.requestSnapshot(
            cf::Value::dateFrom1970(now1970),
            [done, result](Snapshot s) {
              *result = std::move(s);
              done->signal();
            },
            true)) {
      done->wait();
      return *result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no snapshot accepted";
  return {};
}

// Waits until every job posted so far on the store queue has run.
inline void drain(Store& store) {
  EXPECT_EQ(StoreTestAccess::run(store, [](support::Store::Impl&) {}), 0);
}

// Waits until a destroyed store's last job has run (and closed its file).
inline void waitGone(const std::weak_ptr<void>& state) {
  for (int i = 0; i < 20000 && !state.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(state.expired()) << "store state outlived its jobs";
}

// flushForExit with the longest wait. A loaded machine may miss the deadline,
// so false is accepted only once the whole wait has passed; the exit job runs
// on regardless and the records it leaves tell its outcome.
inline void expectExitStored(Store& store, const cf::Array& events, const cf::Array& compatibility,
                             const cf::Array& audio) {
  const auto started = std::chrono::steady_clock::now();
  if (!store.flushForExit(events, compatibility, audio, 250)) {
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250))
        << "flushForExit failed before its deadline";
  }
  drain(store);
}

// A gate that holds the store queue until opened.
class QueueGate {
 public:
  explicit QueueGate(Store& store) : gate_(std::make_shared<dispatch::Semaphore>()) {
    auto entered = std::make_shared<dispatch::Semaphore>();
    StoreTestAccess::post(store, [gate = gate_, entered] {
      entered->signal();
      gate->wait();
    });
    entered->wait();
  }
  ~QueueGate() { open(); }
  void open() {
    if (!opened_) gate_->signal();
    opened_ = true;
  }

 private:
  std::shared_ptr<dispatch::Semaphore> gate_;
  bool opened_ = false;
};

// Background work that does nothing, so that stores with background
// diagnostics on stay independent of the machine.
class IdleWork final : public support::BackgroundWork {
 public:
  void sampleSystem(double, bool, bool) override {}
  void collectCrashes(double, bool) override {}
  std::uint64_t pendingSystemObservations() const override { return 0; }
};

// Builds stores on a private folder with a fixed wall clock, a manual
// monotonic clock and idle background work, and tears them down completely.
class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture()
      : wall_(std::make_shared<std::atomic<double>>(kNow1970)),
        clock_(std::make_shared<dispatch::ManualClock>(10'000'000)) {}

  void TearDown() override { closeAll(); }

  StoreEnvironment environment() const {
    StoreEnvironment env;
    env.wallClock = [wall = wall_] { return wall->load(); };
    env.clock = clock_;
    env.backgroundWork = backgroundWork_;
    if (owner_) env.owner = *owner_;
    return env;
  }

  std::string folder() const { return temp_ / "Corvale/Diagnostics"; }
  std::string database() const { return historyPath(folder()); }

  Store& open(cf::Value start = sessionStart(), cf::Value legacyEvents = {},
              cf::Value legacyCompatibility = {},
              support::BackgroundDiagnostics background = {}) {
    return openIn(folder(), std::move(start), std::move(legacyEvents),
                  std::move(legacyCompatibility), std::move(background));
  }

  Store& openIn(const std::string& where, cf::Value start = sessionStart(),
                cf::Value legacyEvents = {}, cf::Value legacyCompatibility = {},
                support::BackgroundDiagnostics background = {}) {
    stores_.push_back(std::make_unique<Store>(where, start, legacyEvents, legacyCompatibility,
                                              std::move(background), environment()));
    return *stores_.back();
  }

  // Destroys the store and waits until its last job has run and closed the file.
  void close(Store& store) {
    for (auto it = stores_.begin(); it != stores_.end(); ++it) {
      if (it->get() != &store) continue;
      std::weak_ptr<void> state = StoreTestAccess::state(store);
      stores_.erase(it);
      waitGone(state);
      return;
    }
  }

  void closeAll() {
    while (!stores_.empty()) close(*stores_.back());
  }

  TempFolder temp_;
  std::shared_ptr<std::atomic<double>> wall_;
  std::shared_ptr<dispatch::ManualClock> clock_;
  support::BackgroundWorkFactory backgroundWork_ =
      [](support::HistoryAccess&, const support::BackgroundDiagnostics&) {
        return std::make_unique<IdleWork>();
      };
  std::optional<uid_t> owner_;
  std::vector<std::unique_ptr<Store>> stores_;
};

}  // namespace ostrel::storetest
