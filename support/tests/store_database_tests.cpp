// The history file: creation, the folder and file checks, foreign files, the
// migrations of older versions and the log size limits.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/Database.h"
#include "support/tests/StoreFixtures.h"

namespace ostrel::storetest {
namespace {

using support::Database;
using support::DatabaseError;

// Returns 0 when the open succeeds and the DatabaseError's code when it throws; any other
// exception escapes and fails the test. The Database is local, so its lifetime ends before the
// caller looks at the files. One test passes a different owner to stand for a folder that belongs
// to somebody else.
int openCode(const std::string& folder, uid_t owner = ::geteuid()) {
  Database db;
  try {
    db.open(folder, owner);
    return 0;
  } catch (const DatabaseError& error) {
    return error.code();
  }
}

// truncate lengthens the file without writing data, so even the 68 MB log below costs almost no
// disk. A failed ASSERT leaves only this helper, and the calling test goes on.
void makeSparse(const std::string& path, off_t size, mode_t mode = 0600) {
  touch(path, mode);
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

TEST(StoreDatabase, CreatesPrivateFoldersAndTheVersion4Schema) {
  TempFolder temp;
  // None of the levels below the temp folder exist yet, so the open has to create all four of them
  // itself.
  const std::string folder = temp / "Library/Application Support/Corvale/Diagnostics";
  {
    Database db;
    ASSERT_NO_THROW(db.open(folder, ::geteuid()));
    // These two files are checked while the connection is open, because SQLite normally removes
    // them when the last connection closes. Either may be absent at this point, so only an
    // existing one has its mode compared.
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string companion = historyPath(folder) + suffix;
      if (exists(companion)) {
        EXPECT_EQ(modeOf(companion), 0600u) << suffix;
      }
    }
  }
  // Each created level must be 0700, not just the last one; a parent left at the default mode
  // would pass a check that looked at the final folder alone.
  for (const std::string& part : {temp / "Library", temp / "Library/Application Support",
                                  temp / "Library/Application Support/Corvale", folder}) {
    EXPECT_EQ(modeOf(part), 0700u) << part;
  }
  EXPECT_EQ(modeOf(historyPath(folder)), 0600u);

  // Read through a separate connection after the Database's scope has ended, so the values come
  // from the file and not from the state of the connection that wrote them.
  RawDb raw(historyPath(folder));
  EXPECT_EQ(raw.integer("PRAGMA application_id"), 1129465929);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 4);
  EXPECT_EQ(raw.integer("PRAGMA page_size"), 4096);
  EXPECT_EQ(raw.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The comparison is ordered, so a moved column fails here just as a missing one does.
  EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('history')"),
            (std::vector<std::string>{"family", "session", "session_order", "sequence", "observed",
                                      "boundary", "payload", "revision", "closed"}));
  // Exactly one row is expected, its 14 values joined by colons: 1, three zeros, five nulls, one
  // zero and four nulls. A second row or an added column would change the result.
  EXPECT_EQ(raw.rows("SELECT * FROM metadata"),
            std::vector<std::string>{"1:0:0:0:null:null:null:null:null:0:null:null:null:null"});
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE name='history_observed'"), 1);
}

// Most of these settings belong to the connection and not to the file, so they are asked of
// db.handle(); a second connection would report its own defaults.
TEST(StoreDatabase, ConnectionStaysSmall) {
  TempFolder temp;
  Database db;
  ASSERT_NO_THROW(db.open(temp / "Diagnostics", ::geteuid()));
  // A negative cache_size counts KiB, so -512 is a 512 KiB cache. The automatic checkpoint at 128
  // pages of 4096 bytes equals the 524288 byte journal limit, and 16384 such pages cap the
  // database at 64 MiB.
  const struct {
    const char* pragma;
    std::int64_t value;
  } pragmas[] = {
      {"PRAGMA trusted_schema", 0},
      {"PRAGMA mmap_size", 0},
      {"PRAGMA temp_store", 2},
      {"PRAGMA cache_size", -512},
      {"PRAGMA cache_spill", 0},
      {"PRAGMA page_size", 4096},
      {"PRAGMA synchronous", 1},
      {"PRAGMA wal_autocheckpoint", 128},
      {"PRAGMA journal_size_limit", 524288},
      {"PRAGMA max_page_count", 16384},
  };
  for (const auto& p : pragmas) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.handle(), p.pragma, -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW) << p.pragma;
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), p.value) << p.pragma;
    sqlite3_finalize(stmt);
  }
  // A new limit of -1 makes sqlite3_limit report the current value without changing it.
  EXPECT_EQ(sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, -1), 262144);
  EXPECT_EQ(sqlite3_limit(db.handle(), SQLITE_LIMIT_SQL_LENGTH, -1), 8192);
  int defensive = 0;
  // Here too -1 only asks: SQLite leaves the flag as it is and writes its state into the variable.
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  EXPECT_EQ(defensive, 1);
}

// The write path keeps its statements prepared: each use starts clean (no
// row left half read, no old value bound), one abandoned by an error included,
// and closing lets go of them so the file opens again.
TEST(StoreDatabase, KeptStatementsStartCleanAndCloseWithTheConnection) {
  using support::Statement;
  TempFolder temp;
  const std::string folder = temp / "Diagnostics";
  // The first column shows whether parameter 1 carries a value: 0 when something is bound, 1 when
  // it is null. A binding left over from an earlier use therefore becomes visible in the result.
  static constexpr const char* kRead = "SELECT ?1 IS NULL, ?2";
  Database db;
  ASSERT_NO_THROW(db.open(folder, ::geteuid()));
  {
    Statement first(db, kRead);
    first.integer(1, 7);
    first.integer(2, 5);
    ASSERT_TRUE(first.step());
    EXPECT_EQ(first.int64(0), 0);
  }  // left with its row unread
  {
    // The same SQL text as before, so this use meets the kept statement. Only parameter 2 is
    // bound; if the earlier 7 were still there, the first column would read 0 and not 1.
    Statement again(db, kRead);
    again.integer(2, 6);
    ASSERT_TRUE(again.step());
    EXPECT_EQ(again.int64(0), 1) << "the first use's binding is gone";
    EXPECT_EQ(again.int64(1), 6);
    // The query yields a single row, so the second step must report the end. A statement still
    // standing on the previous use's row would not give this sequence.
    EXPECT_FALSE(again.step());
  }
  // Two lookups of the same text must return the same statement, which shows that it is kept and
  // not prepared anew each time.
  EXPECT_EQ(db.cached(kRead), db.cached(kRead));
  EXPECT_THROW(
      {
        Statement failing(db, kRead);
        failing.integer(1, support::kMaxStoredInteger + 1);
      },
      DatabaseError);
  {
    // The throw above unwound a Statement in the middle of binding. This use shows that the kept
    // statement came back usable: 1 is bound, so IS NULL gives 0.
    Statement after(db, kRead);
    after.integer(1, 1);
    ASSERT_TRUE(after.step());
    EXPECT_EQ(after.int64(0), 0);
  }
  // A write after reads through kept statements commits: no read is left open.
  ASSERT_NO_THROW(support::execute(
      db.handle(), "BEGIN IMMEDIATE; UPDATE metadata SET evicted=3; COMMIT;"));
  // SQLite will not fully close a connection that still has unfinalized statements, so the kept
  // ones have to be released first. The reopen below then reads the 3 committed before the close.
  db.close();
  EXPECT_FALSE(db.isOpen());
  ASSERT_NO_THROW(db.open(folder, ::geteuid()));
  EXPECT_EQ(support::scalar(db.handle(), "SELECT evicted FROM metadata"), 3u);
  // The same text must work on the new connection; a statement kept from the closed one would
  // point at a handle that is gone.
  Statement reopened(db, kRead);
  ASSERT_TRUE(reopened.step());
}

TEST(StoreDatabase, RefusesLinksAndCreatesNothingBehindThem) {
  struct Case {
    const char* name;
    std::function<std::string(const TempFolder&)> setUp;  // returns the folder to open
    int code;
    const char* mustStayAbsent;  // relative to the temp folder
  };
  // A link on the way to the folder, or in place of the folder, gives 14; a link in place of the
  // database or its log gives 3. Each case also names a path that would appear if the open had
  // followed the link or gone on to create files.
  const Case cases[] = {
      {"link inside the path",
       [](const TempFolder& t) {
         ::mkdir((t / "real").c_str(), 0700);
         ::symlink((t / "real").c_str(), (t / "link").c_str());
         return t / "link/Diagnostics";
       },
       14, "real/Diagnostics"},
      {"link as the folder itself",
       [](const TempFolder& t) {
         ::mkdir((t / "real").c_str(), 0700);
         ::symlink((t / "real").c_str(), (t / "link").c_str());
         return t / "link";
       },
       14, "real/history.sqlite3"},
      {"dangling link inside the path",
       [](const TempFolder& t) {
         ::symlink((t / "nowhere").c_str(), (t / "dangling").c_str());
         return t / "dangling/Diagnostics";
       },
       14, "nowhere"},
      {"database file replaced by a link",
       [](const TempFolder& t) {
         const std::string folder = privateFolder(t / "Diagnostics");
         // The target exists here, so following the link would work without any error; only an
         // explicit check for links can refuse this case.
         touch(t / "target");
         ::symlink((t / "target").c_str(), historyPath(folder).c_str());
         return folder;
       },
       3, "Diagnostics/history.sqlite3-wal"},
      {"log replaced by a dangling link",
       [](const TempFolder& t) {
         // The log's link points at nothing. Creating the log through it would make wal-target
         // appear, which is why that path must stay absent.
         const std::string folder = privateFolder(t / "Diagnostics");
         ::symlink((t / "wal-target").c_str(), (historyPath(folder) + "-wal").c_str());
         return folder;
       },
       3, "wal-target"},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    const std::string folder = c.setUp(temp);
    EXPECT_EQ(openCode(folder), c.code) << c.name;
    EXPECT_FALSE(exists(temp / c.mustStayAbsent)) << c.name;
  }
  // The target of the database link is never written.
  TempFolder temp;
  // The table only checks which paths exist, so the database link is set up once more to look at
  // the content of its target.
  const std::string folder = privateFolder(temp / "Diagnostics");
  touch(temp / "target");
  ::symlink((temp / "target").c_str(), historyPath(folder).c_str());
  EXPECT_EQ(openCode(folder), 3);
  EXPECT_EQ(readBytes(temp / "target"), "");
}

TEST(StoreDatabase, RefusesUnusablePaths) {
  TempFolder temp;
  touch(temp / "plain-file");
  // Dot, dot-dot and doubled-slash paths give 3, while empty, relative, overlong and file-blocked
  // paths give 14. The long one is a slash and 1023 letters, 1024 characters in all.
  const struct {
    std::string folder;
    int code;
  } cases[] = {
      {temp / "a/./b", 3},
      {temp / "a/../b", 3},
      {temp.path() + "//b", 3},
      {"", 14},
      {"relative/Diagnostics", 14},
      {"/" + std::string(1023, 'x'), 14},
      {temp / "plain-file/Diagnostics", 14},
  };
  for (const auto& c : cases) EXPECT_EQ(openCode(c.folder), c.code) << c.folder;
}

TEST(StoreDatabase, RefusesFilesThatAreNotPrivate) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> spoil;
    bool otherOwner = false;
  };
  // Each case spoils one thing in a store that was fine. The sizes are one byte past their limit:
  // 67108865 is 64 MiB plus 1, and 65537 is 64 KiB plus 1. Mode 0701 grants others a single search
  // bit, and even that is refused.
  const Case cases[] = {
      {"folder 0755", [](const std::string& f) { ::chmod(f.c_str(), 0755); }},
      {"folder 0701", [](const std::string& f) { ::chmod(f.c_str(), 0701); }},
      {"database 0644", [](const std::string& f) { ::chmod(historyPath(f).c_str(), 0644); }},
      {"database with two links",
       [](const std::string& f) { ::link(historyPath(f).c_str(), (f + "/second-name").c_str()); }},
      {"database is a folder",
       [](const std::string& f) {
         ::unlink(historyPath(f).c_str());
         ::mkdir(historyPath(f).c_str(), 0700);
       }},
      {"database over 64 MiB",
       [](const std::string& f) { ASSERT_EQ(::truncate(historyPath(f).c_str(), 67108865), 0); }},
      {"log 0644", [](const std::string& f) { touch(historyPath(f) + "-wal", 0644); }},
      {"shared memory 0666", [](const std::string& f) { touch(historyPath(f) + "-shm", 0666); }},
      {"shared memory over 64 KiB",
       [](const std::string& f) { makeSparse(historyPath(f) + "-shm", 65537); }},
      {"folder of another user", [](const std::string&) {}, true},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    const std::string folder = temp / "Diagnostics";
    // The first open has to succeed, so that the refusal below can only come from what the case
    // spoils afterwards.
    ASSERT_EQ(openCode(folder), 0) << c.name;
    c.spoil(folder);
    // Giving a folder to another user needs privileges, so the test shifts the expected owner by
    // one and leaves the folder alone.
    const uid_t owner = c.otherOwner ? ::geteuid() + 1 : ::geteuid();
    EXPECT_EQ(openCode(folder, owner), 3) << c.name;
  }
}

TEST(StoreDatabase, OversizedLogRefusesTheOpenAndStays) {
  TempFolder temp;
  const std::string folder = temp / "Diagnostics";
  ASSERT_EQ(openCode(folder), 0);
  // Taken before the log is planted, so the last check can show that the refused open left the
  // database bytes alone.
  const std::string before = readBytes(historyPath(folder));
  makeSparse(historyPath(folder) + "-wal", 68026401);
  EXPECT_EQ(openCode(folder), 3);
  struct stat st {};
  ASSERT_EQ(::stat((historyPath(folder) + "-wal").c_str(), &st), 0);
  // An unchanged size shows that the log was neither cut back nor deleted on the way to the
  // refusal.
  EXPECT_EQ(st.st_size, 68026401);
  EXPECT_EQ(readBytes(historyPath(folder)), before);
}

TEST(StoreDatabase, LeavesForeignFilesByteIdentical) {
  // Each script builds a database that SQLite itself can open; only its content is not what the
  // store accepts. The last two cases pair a version number with another version's metadata
  // layout, so number and layout have to agree.
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"another program's table", "CREATE TABLE notes(x);"},
      {"another application id", "PRAGMA application_id=42;"},
      {"unknown version of an empty file", "PRAGMA user_version=7;"},
      {"a later version", std::string(kHistoryTable) + kVersion4Metadata +
                              "PRAGMA application_id=1129465929;PRAGMA user_version=5;"},
      {"an extra table",
       std::string(kHistoryTable) + kVersion4Metadata +
           "CREATE TABLE extra(x);PRAGMA application_id=1129465929;PRAGMA user_version=4;"},
      {"a trigger", std::string(kHistoryTable) + kVersion4Metadata +
                        "CREATE TRIGGER t AFTER INSERT ON history BEGIN DELETE FROM history; END;"
                        "PRAGMA application_id=1129465929;PRAGMA user_version=4;"},
      {"a view",
       std::string(kHistoryTable) + kVersion4Metadata +
           "CREATE VIEW v AS SELECT 1;PRAGMA application_id=1129465929;PRAGMA user_version=4;"},
      {"a missing column",
       std::string("CREATE TABLE history(family, session, session_order, sequence, observed, "
                   "boundary, payload, revision);") +
           kVersion4Metadata + "PRAGMA application_id=1129465929;PRAGMA user_version=4;"},
      {"a second metadata row",
       std::string(kHistoryTable) +
           "CREATE TABLE metadata(id,migrated,high_water,evicted,oldest_loss,newest_loss,"
           "last_route,last_compatibility,last_audio,rejected,rejected_first,rejected_last,"
           "last_system,last_crash);INSERT INTO metadata VALUES(1,1,0,0,NULL,NULL,NULL,NULL,"
           "NULL,0,NULL,NULL,NULL,NULL);INSERT INTO metadata VALUES(2,1,0,0,NULL,NULL,NULL,"
           "NULL,NULL,0,NULL,NULL,NULL,NULL);"
           "PRAGMA application_id=1129465929;PRAGMA user_version=4;"},
      {"version 2 number on a version 4 layout",
       std::string(kHistoryTable) + kVersion4Metadata +
           "PRAGMA application_id=1129465929;PRAGMA user_version=2;"},
      {"version 3 number on a version 2 layout",
       std::string(kHistoryTable) + kVersion2Metadata +
           "PRAGMA application_id=1129465929;PRAGMA user_version=3;"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const std::string folder = privateFolder(temp / "Diagnostics");
    {
      // The raw connection lives in its own scope so that it is closed, and the file complete,
      // before the bytes are read.
      RawDb raw(historyPath(folder), true);
      raw.exec(c.script);
    }
    const std::string before = readBytes(historyPath(folder));
    EXPECT_EQ(openCode(folder), 17) << c.name;
    EXPECT_EQ(readBytes(historyPath(folder)), before) << c.name;
    // Switching the file to the write-ahead log or writing through one would leave traces, so the
    // log must not have come into being either.
    EXPECT_FALSE(exists(historyPath(folder) + "-wal")) << c.name;
  }
}

TEST_F(StoreFixture, StoreOnAForeignFileWorksWithoutItAndNeverWritesIt) {
  privateFolder(temp_ / "Corvale");
  privateFolder(folder());
  {
    RawDb raw(database(), true);
    raw.exec("CREATE TABLE notes(x); INSERT INTO notes VALUES('keep me');");
  }
  const std::string before = readBytes(database());
  Store& store = open();
  // Accepted only means taken into the queue. The file is found unusable later, and the record
  // then counts as the one rejection checked below.
  EXPECT_EQ(store.enqueue(Family::events, event(2)), Store::accepted);
  const Snapshot snapshot = takeSnapshot(store);
  EXPECT_FALSE(snapshot.valid);
  EXPECT_EQ(errorCode(snapshot, "firstSQLiteError"), 17);
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), 1u);
  // The session end cannot be stored either, so the exit has to report failure and not claim that
  // the tail was saved.
  EXPECT_FALSE(store.flushForExit({sessionEnd(3)}, {}, {}, 250));
  close(store);
  EXPECT_EQ(readBytes(database()), before);
  EXPECT_FALSE(exists(database() + "-wal"));
}

// Older files, built as their versions wrote them, with two rows of an
// earlier session.
class StoreMigration : public StoreFixture {
 protected:
  // Only version 2 gets the older metadata table; any other number gets the version 4 one. The
  // high-water mark of 5 matches the session order of the two inserted rows, so the next session
  // has to become number 6.
  void build(int version, bool withIndex) {
    const std::string dir = privateFolder(temp_ / "Corvale");
    privateFolder(dir + "/Diagnostics");
    RawDb raw(database(), true);
    std::string script = kHistoryTable;
    if (withIndex) script += "CREATE INDEX history_observed ON history(observed);";
    script += version == 2 ? kVersion2Metadata : kVersion4Metadata;
    script += "UPDATE metadata SET high_water=5;";
    script +=
        "PRAGMA application_id=1129465929;PRAGMA user_version=" + std::to_string(version) + ";";
    raw.exec(script);
    // Sequence 1 is the session start and carries boundary 1; sequence 2 is a route event with
    // boundary 0. Both are 600 seconds old, given as kNow in the record and as kNow1970 in the
    // column.
    for (std::uint64_t sequence : {1, 2}) {
      cf::Value old = event(sequence, sequence == 1 ? "session-start" : "route", "older",
                            kNow - 600, kOtherSession);
      old = with(old, "sessionSequence", U(5));
      raw.insertRow(1, kOtherSession, 5, static_cast<std::int64_t>(sequence), kNow1970 - 600,
                    sequence == 1 ? 1 : 0, old);
    }
  }
};

TEST_F(StoreMigration, UpgradesVersions2And3KeepingTheirRows) {
  const struct {
    int version;
    bool withIndex;
  } cases[] = {{2, true}, {3, true}, {3, false /* damaged: the index is missing */}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " index " << c.withIndex);
    build(c.version, c.withIndex);
    Store& store = open();
    const Snapshot snapshot = takeSnapshot(store);
    ASSERT_TRUE(snapshot.valid);
    // Both old rows survive the upgrade and come before the start of the session that performed
    // it.
    EXPECT_EQ(messages(snapshot.events),
              (std::vector<std::string>{"older", "older", "Corvale session started"}));
    EXPECT_EQ(snapshot.events.asArray()[2].find("sessionSequence")->asUInt64(), 6u);
    close(store);

    RawDb raw(database());
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 4);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_table_info('metadata')"), 14);
    EXPECT_TRUE(raw.isNull("SELECT last_system FROM metadata"));
    EXPECT_TRUE(raw.isNull("SELECT last_crash FROM metadata"));
    // The index built above covers only the observed column. Finding length(payload) in its SQL
    // shows that it was replaced, or created in the case where it was missing.
    EXPECT_EQ(raw.rows("SELECT sql LIKE '%length(payload)%' FROM sqlite_schema "
                       "WHERE name='history_observed'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE name='history_eviction'"), 1);
    // All cases share the fixture's temp folder, so each round removes the store's folder for the
    // next build to start from nothing.
    std::filesystem::remove_all(folder());
  }
}

TEST_F(StoreFixture, TruncatesAnOversizedLogBeforeTheNextWrite) {
  Store& store = open();
  // Taking a snapshot makes sure the store has the file open before the second connection begins
  // to fill the log.
  ASSERT_TRUE(takeSnapshot(store).valid);
  {
    RawDb raw(database());
    // With automatic checkpoints off, this connection only ever appends. Each update commits alone
    // and logs at least one 4096 byte page with a 24 byte frame header, so 160 of them need at
    // least 659200 bytes, beyond the 524288 limit.
    raw.exec("PRAGMA wal_autocheckpoint=0");
    for (int i = 0; i < 160; ++i) {
      raw.exec("UPDATE metadata SET rejected_first=" + std::to_string(i));
    }
    raw.exec("UPDATE metadata SET rejected_first=NULL");
  }
  // Closing the other connection left the log in place since the store holds the file.
  struct stat st {};
  ASSERT_EQ(::stat((database() + "-wal").c_str(), &st), 0);
  // A precondition: if the log had not outgrown the limit, the check after the write would prove
  // nothing.
  ASSERT_GT(st.st_size, 524288);

  EXPECT_EQ(store.enqueue(Family::events, event(2)), Store::accepted);
  drain(store);
  ASSERT_EQ(::stat((database() + "-wal").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 524288);
  // The session start and the new event: cutting the log back lost neither.
  EXPECT_EQ(messages(takeSnapshot(store).events).size(), 2u);
}

}  // namespace
}  // namespace ostrel::storetest
