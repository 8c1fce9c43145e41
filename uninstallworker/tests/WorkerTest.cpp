// The roles in process, with the elevation, alert and signature doubles: the
// authorizer's statuses, records and alerts; the installed worker's stage;
// the staged worker's checks and time limit.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "platform/cf/PropertyList.h"
#include "platform/fs/Paths.h"
#include "uninstallworker/FailureRecord.h"
#include "uninstallworker/Staging.h"
#include "uninstallworker/Worker.h"
#include "uninstallworker/tests/Fixtures.h"

namespace ostrel::uninstallworker {
namespace {

using namespace testing;
using desktop::ElevatedRun;

// The lambdas that services() builds capture this, so a test may change self_, parents_,
// signatureValid_ or elevation_->answer between runs and the next call sees the new value. What
// the worker does is collected in logs_, refusals_, execs_, alert_ and history_, which pile up
// until a test clears them.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    root_.installBundle();
    fs::setSystemRoot(root_.path());
    // Only the exact application path with the canonical identifiers passes, so a worker that
    // asked about another path or requirement would be turned away even while signatureValid_ is
    // true.
    signature_->onSatisfies = [this](const std::string& path, const desktop::Requirement& r) {
      return signatureValid_ && path == root_.app() &&
             r.identifiers == desktop::canonicalApplicationRequirement().identifiers;
    };
    // The digests are taken when the worker asks. Bytes that a test changed before the run
    // therefore count as the signed ones, and a refusal must come from something else, such as
    // owner, mode or file type.
    signature_->onVerifiedFiles = [this](const std::string& path, const desktop::Requirement& r)
        -> std::optional<desktop::SignedFiles> {
      if (!signature_->onSatisfies(path, r)) return std::nullopt;
      return filesOf(path);
    };
  }

  // The SHA-256 of every regular file below folder, as a check would find them now.
  static desktop::SignedFiles filesOf(const std::string& folder) {
    desktop::SignedFiles files;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
      // is_regular_file() follows links, so the second test is what keeps a link to a regular file
      // out of the map.
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      // A file without a digest is left out of the map; it doesn't end the walk.
      if (const auto digest = desktop::fileDigest(fd)) {
        files[stdfs::relative(entry.path(), folder).string()] = *digest;
      }
      ::close(fd);
    }
    return files;
  }
  void TearDown() override {
    // The system root and the umask belong to the whole process. Without this reset the next test
    // would start inside a folder tree that no longer belongs to it, or with another test's umask.
    fs::setSystemRoot("/");
    ::umask(022);
  }

  Services services(uid_t euid) {
    Services s;
    s.effectiveUid = [euid] { return euid; };
    s.executablePath = [this] { return self_; };
    // With two entries the first call gives parents_[0] and each later one parents_[1]: {100, 1}
    // is a parent that was there at first and has since exited, leaving the worker to process 1.
    // With one entry the parent never changes and the counter stays at rest.
    s.parentPid = [this] { return parents_.size() > 1 ? parents_[parentCalls_++ ? 1 : 0] : parents_[0]; };
    s.signature = signature_;
    s.elevation = elevation_;
    s.alert = alert_;
    s.log = [this](const std::string& line) { logs_.push_back(line); };
    s.refusal = [this](const std::string& reason) { refusals_.push_back(reason); };
    // This is the real write, aimed at history_. The result is kept because the expected log lines
    // depend on whether the write was reported as done.
    s.persistFailure = [this](std::int64_t n) {
      persisted_ = persistDetachedUninstallFailure(n, history_);
      return persisted_;
    };
    s.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    // The double records the path and returns, which a successful exec never does, so runWorker
    // goes on as after a failed exec and gives kExecFailed.
    s.execStaged = [this](const std::string& staged) { execs_.push_back(staged); };
    s.preferencesFolder = root_ / "Preferences";
    return s;
  }

  // The events in the history file: "sequence kind message" per row, with one session id.
  std::vector<std::string> storedEvents() {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    // A read-only open does not create the database, so polling before the writer has begun gives
    // an empty list and leaves nothing behind. The handle has to be closed even when the open
    // fails.
    if (sqlite3_open_v2((history_ + "/history.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    // The writer may still hold its lock while a test polls; waiting avoids taking a busy database
    // for an empty one.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT payload FROM history WHERE family=1 ORDER BY session_order, sequence",
                           -1, &stmt, nullptr) != SQLITE_OK) {
      // The SQL error becomes a row, so it shows in the failed comparison instead of looking like
      // a missing event.
      rows.push_back(sqlite3_errmsg(db));
    }
    std::set<std::string> sessions;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
      const auto value = cf::plist::read(std::span(bytes, sqlite3_column_bytes(stmt, 0)));
      if (!value) continue;
      const auto text = [&](const char* key) {
        const cf::Value* v = value->find(key);
        // A missing key reads as "?", which keeps the row and makes the gap visible in the
        // comparison.
        return v ? (v->is(cf::Type::String) ? v->asString() : v->numberText()) : std::string("?");
      };
      sessions.insert(text("sessionId"));
      rows.push_back(text("eventSequence") + " " + text("sessionSequence") + " " + text("kind") + " " +
                     text("message"));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // The extra row breaks the exact comparison when the events do not share one session id.
    if (sessions.size() > 1) rows.push_back("several sessions");
    return rows;
  }

  // root_ has to stay the first member: self_ and history_ are initialized from it, and members
  // are initialized in the order of declaration.
  SystemRoot root_;
  std::string self_ = root_.worker();
  std::vector<pid_t> parents_{100};
  // Counts over the whole test, so a test with several runs and two parents must set it back to 0
  // before each run.
  std::size_t parentCalls_ = 0;
  bool signatureValid_ = true;
  std::shared_ptr<desktop::FakeCodeSignature> signature_ = std::make_shared<desktop::FakeCodeSignature>();
  std::shared_ptr<desktop::FakeElevation> elevation_ = std::make_shared<desktop::FakeElevation>();
  std::shared_ptr<desktop::FakeAlertPresenter> alert_ = std::make_shared<desktop::FakeAlertPresenter>();
  std::vector<std::string> logs_, refusals_, execs_;
  bool persisted_ = false;
  std::string history_ = root_ / "home/Library/Application Support/Corvale/Diagnostics";
};

// The returned status and the logged code are separate results. A script status of 125 passes
// through unchanged, while 143 is returned as 125 but logged as 143. A dismissed prompt gives 200
// and logs -128; the run's own 126 appears in neither.
TEST_F(WorkerTest, AuthorizerStatusesFollowThePrivilegedRun) {
  const struct {
    ElevatedRun run;
    int expected;
    const char* logged;  // nullptr: nothing logged
  } cases[] = {
      {{ElevatedRun::Ran, 0}, 0, nullptr},
      {{ElevatedRun::Ran, 3}, 3, "Corvale uninstall authorization failed (AppleScript code 3)"},
      {{ElevatedRun::Ran, 77}, 77, "Corvale uninstall authorization failed (AppleScript code 77)"},
      {{ElevatedRun::Ran, 125}, 125, "Corvale uninstall authorization failed (AppleScript code 125)"},
      {{ElevatedRun::Ran, 143}, 125, "Corvale uninstall authorization failed (AppleScript code 143)"},
      {{ElevatedRun::Dismissed, 126}, 200, "Corvale uninstall authorization failed (AppleScript code -128)"},
      {{ElevatedRun::Refused, 127}, 125, "Corvale uninstall authorization failed (AppleScript code -1)"},
      {{ElevatedRun::PromptTimedOut, 0}, 124, "Corvale uninstall authorization failed (AppleScript code 124)"},
      {{ElevatedRun::Unavailable, 0}, 125, "Corvale uninstall authorization unavailable: pkexec could not be started"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    elevation_->answer = c.run;
    EXPECT_EQ(runWorker({"--authorize"}, services(1000)), c.expected) << c.run.outcome << "/" << c.run.status;
    if (c.logged) {
      EXPECT_EQ(logs_, std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(logs_.empty());
    }
  }
  // One entry per case, each the worker's own installed path: the authorizer asks for elevation
  // exactly once per run and for no other program.
  EXPECT_EQ(elevation_->programs, std::vector<std::string>(std::size(cases), root_.worker()));
  EXPECT_TRUE(alert_->shown.empty()) << "the parent stayed";
  EXPECT_FALSE(exists(history_));
  EXPECT_TRUE(refusals_.empty()) << "the authorizer writes nothing to standard error";
}

// Each case must be refused before the elevation prompt, which the empty programs list at the end
// shows. The status is the only trace of the refusal, as nothing is logged or written.
TEST_F(WorkerTest, AuthorizerRefusesSilentlyWhenNotTheInstalledSignedWorker) {
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"another path", [this] { self_ = root_ / "build/CorvaleUninstallWorker"; }},
      {"unresolved path", [this] { self_.clear(); }},
      {"application not root's", [this] { ::chown(root_.app().c_str(), kNobody, kNobody); }},
      {"application group-writable", [this] { ::chmod(root_.app().c_str(), 0775); }},
      {"application is a link",
       [this] {
         ::rename(root_.app().c_str(), (root_ / "Applications/Real.app").c_str());
         ::symlink("Real.app", root_.app().c_str());
       }},
      {"signature fails", [this] { signatureValid_ = false; }},
  };
  for (const auto& c : cases) {
    self_ = root_.worker();
    signatureValid_ = true;
    // Owner, mode and link changes outlast a run, so each case gets a new bundle. Both the link
    // and the Real.app it points to lie in this folder and go with it.
    stdfs::remove_all(root_ / "Applications");
    root_.installBundle();
    c.spoil();
    EXPECT_EQ(runWorker({"--authorize"}, services(1000)), kNotAuthorized) << c.name;
  }
  EXPECT_TRUE(elevation_->programs.empty());
  EXPECT_TRUE(refusals_.empty());
  EXPECT_TRUE(logs_.empty());
}

TEST_F(WorkerTest, AFailureAfterTheApplicationQuitIsRecordedAndShown) {
  // The parent is 100 at the first question and 1 at the next, which is how the worker learns that
  // the application has quit.
  parents_ = {100, 1};
  elevation_->answer = {ElevatedRun::Ran, 1};
  EXPECT_EQ(runWorker({"--authorize"}, services(1000)), 1);
  // The write may outlast the 250 ms wait on a loaded machine; it lands all the same.
  std::vector<std::string> events;
  // Up to 200 rounds of 50 ms give the write about ten seconds, and the loop ends as soon as both
  // rows are there.
  for (int i = 0; i < 200 && (events = storedEvents()).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "1 1 session-start Uninstall helper diagnostic session (not an audio app restart)",
                        "2 1 session-end Uninstall failed after app exit: AppleScript code=1"}));
  ASSERT_EQ(alert_->shown.size(), 1u);
  EXPECT_EQ(alert_->shown[0].header, "Uninstall did not complete");
  EXPECT_EQ(alert_->shown[0].message,
            "Corvale was closed, but removal did not complete. Contact support before retrying.\n\nCode: 1");
  EXPECT_EQ(alert_->shown[0].button, "OK");
  EXPECT_EQ(alert_->shown[0].timeout, std::chrono::seconds(60));
  std::vector<std::string> expectedLogs{"Corvale uninstall authorization failed (AppleScript code 1)"};
  // Either outcome of the timed wait is accepted. If the write was not reported in time, the
  // worker must also have logged the gap, even though the rows arrive later.
  if (!persisted_) expectedLogs.push_back("Corvale uninstall diagnostic persistence unavailable; result recording gap");
  EXPECT_EQ(logs_, expectedLogs);
}

// A record and an alert need both a real failure and a parent that has gone. Each case lacks one
// of the two: a cancel is no failure, a parent that stays can still report, and a success needs no
// report.
TEST_F(WorkerTest, NeitherRecordNorAlertForACancelOrWhileTheApplicationRuns) {
  const struct {
    const char* name;
    std::vector<pid_t> parents;
    ElevatedRun run;
  } cases[] = {
      {"cancelled after the application quit", {100, 1}, {ElevatedRun::Dismissed, 126}},
      {"failed while the application runs", {100}, {ElevatedRun::Ran, 1}},
      {"succeeded after the application quit", {100, 1}, {ElevatedRun::Ran, 0}},
  };
  for (const auto& c : cases) {
    parents_ = c.parents;
    // Without this the third case would start at the second entry, and the worker would see parent
    // 1 from the beginning instead of a change from 100 to 1.
    parentCalls_ = 0;
    elevation_->answer = c.run;
    runWorker({"--authorize"}, services(1000));
    EXPECT_TRUE(alert_->shown.empty()) << c.name;
    EXPECT_FALSE(exists(history_)) << c.name;
  }
}

TEST_F(WorkerTest, AnUnwritableHistoryIsLoggedAndTheAlertStillShown) {
  // A regular file in the middle of the path makes the folder impossible to create even for root,
  // whom a read-only mode would not stop.
  writeText(root_ / "home/file", "not a folder");
  history_ = root_ / "home/file/Diagnostics";
  parents_ = {100, 1};
  elevation_->answer = {ElevatedRun::Ran, 74};
  EXPECT_EQ(runWorker({"--authorize"}, services(1000)), 74);
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "Corvale uninstall authorization failed (AppleScript code 74)",
                       "Corvale uninstall diagnostic persistence unavailable; result recording gap"}));
  EXPECT_EQ(alert_->shown.size(), 1u);
}

TEST_F(WorkerTest, AThrowingRecordCountsAsAGap) {
  parents_ = {100, 1};
  elevation_->answer = {ElevatedRun::Refused, 127};
  Services s = services(1000);
  // The exception must not leave runWorker. It has the same effect as a returned false: the gap is
  // logged and the alert still follows.
  s.persistFailure = [](std::int64_t) -> bool { throw std::runtime_error("no store"); };
  EXPECT_EQ(runWorker({"--authorize"}, s), 125);
  EXPECT_EQ(logs_.back(), "Corvale uninstall diagnostic persistence unavailable; result recording gap");
  ASSERT_EQ(alert_->shown.size(), 1u);
  // The alert carries the logged code, -1 for a refused run, and not the returned status 125.
  EXPECT_TRUE(alert_->shown[0].message.ends_with("\n\nCode: -1"));
}

TEST_F(WorkerTest, TheAlertSpeaksTheApplicationsLanguage) {
  stdfs::remove_all(root_ / "Applications");
  // The German table has no entry for "OK", so the button must come from the English one: the
  // fallback works key by key, not table by table. The format is itself a key, and with code 5 the
  // German text becomes "Corvale wurde beendet.", an empty line and "Fehlercode: 5".
  root_.installBundle({{"de", "\"UninstallIncompleteTitle\" = \"Deinstallation unvollständig\";\n"
                              "\"UninstallStoppedAfterExit\" = \"Corvale wurde beendet.\";\n"
                              "\"%@\\n\\nCode: %ld\" = \"%@\\n\\nFehlercode: %ld\";\n"},
                       {"en", "\"OK\" = \"Okay\";\n"}});
  // The language comes from this preference file in the folder given as preferencesFolder, not
  // from the environment, which the services report as empty.
  writeText(root_ / "Preferences/com.quarrytone.corvale.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CorvaleLanguage</key><string>de</string></dict></plist>\n");
  parents_ = {100, 1};
  elevation_->answer = {ElevatedRun::Ran, 5};
  EXPECT_EQ(runWorker({"--authorize"}, services(1000)), 5);
  ASSERT_EQ(alert_->shown.size(), 1u);
  EXPECT_EQ(alert_->shown[0].header, "Deinstallation unvollständig");
  EXPECT_EQ(alert_->shown[0].message, "Corvale wurde beendet.\n\nFehlercode: 5");
  EXPECT_EQ(alert_->shown[0].button, "Okay");
}

// ---- the installed worker ----

TEST_F(WorkerTest, InstalledWorkerStagesItselfAndTheResources) {
  ::umask(0);
  // The umask of 0 would leave group and world write bits on whatever the worker creates without
  // setting modes itself. No arguments and user 0 select the role that stages.
  EXPECT_EQ(runWorker({}, services(0)), kExecFailed) << "the double does not replace the process";
  ::umask(022);
  ASSERT_EQ(execs_.size(), 1u);
  const std::string stage = stdfs::path(execs_[0]).parent_path().string();
  // Only the start of the folder's name is compared, since the test cannot know the rest
  // beforehand.
  EXPECT_TRUE(stage.starts_with(root_ / "private/var/tmp/CorvaleUninstall.")) << stage;
  EXPECT_EQ(refusals_, std::vector<std::string>{"the staged uninstall worker could not be executed"});
  EXPECT_FALSE(exists(stage)) << "removed after the failed exec";
}

// Runs the installed worker up to its exec and hands the stage to `check`.
TEST_F(WorkerTest, StageLayoutModesAndOwners) {
  std::vector<std::string> layout;
  Services s = services(0);
  // The stage is inspected inside the callback because runWorker removes it once the exec has
  // returned; afterwards there would be nothing left to look at.
  s.execStaged = [&](const std::string& staged) {
    const stdfs::path stage = stdfs::path(staged).parent_path();
    std::vector<std::pair<std::string, std::string>> entries;  // birth time, line
    // The list is in the order in which the entries must be created, folders before the files in
    // them, and the birth times are later checked against it.
    for (const std::string relative :
         {"", "scripts", "packaging", "packaging/scripts", "build", "build/tools", "CorvaleUninstallWorker",
          "scripts/uninstall.sh", "scripts/common.sh", "packaging/scripts/CorvaleDriverPolicy.sh",
          "build/tools/sonicount", "build/tools/sonidepth"}) {
      const std::string path = relative.empty() ? stage.string() : (stage / relative).string();
      // statx is used because plain stat has no birth time. The links are not followed, so a link
      // in the stage would show its own mode.
      struct statx sx {};
      ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx);
      char line[256];
      std::snprintf(line, sizeof line, "%s %04o %u:%u", relative.empty() ? "." : relative.c_str(),
                    sx.stx_mode & 07777, sx.stx_uid, sx.stx_gid);
      layout.push_back(line);
      // Not every file system keeps birth times; the mask says whether this one filled the field
      // in.
      if (sx.stx_mask & STATX_BTIME) {
        char born[64];
        // Both numbers are padded with zeros to a fixed width, so comparing the strings compares
        // the times: 5 s and 40 ns gives "00000000000000000005.000000040".
        std::snprintf(born, sizeof born, "%020lld.%09u", static_cast<long long>(sx.stx_btime.tv_sec),
                      sx.stx_btime.tv_nsec);
        entries.emplace_back(born, layout.back());
      }
    }
    // The order is checked only if every entry has a birth time. Equal times pass, as entries
    // created within one clock tick cannot be told apart.
    if (entries.size() == layout.size()) {
      EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; }))
          << "created out of order";
    }
    EXPECT_EQ(readText(staged), readText(root_.worker()));
  };
  EXPECT_EQ(runWorker({}, s), kExecFailed);
  // Mode 0711 on the stage, build and build/tools lets other users reach the two tools, which are
  // 0755, without being able to list the folders. The scripts and the worker stay closed to
  // everyone but root.
  EXPECT_EQ(layout, (std::vector<std::string>{
                        ". 0711 0:0", "scripts 0700 0:0", "packaging 0700 0:0", "packaging/scripts 0700 0:0",
                        "build 0711 0:0", "build/tools 0711 0:0", "CorvaleUninstallWorker 0700 0:0",
                        "scripts/uninstall.sh 0700 0:0", "scripts/common.sh 0600 0:0",
                        "packaging/scripts/CorvaleDriverPolicy.sh 0600 0:0", "build/tools/sonicount 0755 0:0",
                        "build/tools/sonidepth 0755 0:0"}));
}

// The owner and mode cases leave the bytes alone, so a comparison of digests could not catch them;
// the worker has to look at the files themselves. Each case must end with the same refusal and
// with no stage left.
TEST_F(WorkerTest, UntrustworthyResourcesAreNotStaged) {
  const struct {
    const char* name;
    std::function<void(const std::string& resources)> spoil;
  } cases[] = {
      {"linked script",
       [](const std::string& r) {
         ::rename((r + "/scripts/common.sh").c_str(), (r + "/scripts/real.sh").c_str());
         ::symlink("real.sh", (r + "/scripts/common.sh").c_str());
       }},
      {"group-writable tool", [](const std::string& r) { ::chmod((r + "/build/tools/sonidepth").c_str(), 0775); }},
      {"script owned by 65534",
       [](const std::string& r) { ::chown((r + "/scripts/uninstall.sh").c_str(), kNobody, kNobody); }},
      {"FIFO", [](const std::string& r) {
         ::unlink((r + "/build/tools/sonicount").c_str());
         ::mkfifo((r + "/build/tools/sonicount").c_str(), 0755);
       }},
      {"missing", [](const std::string& r) { ::unlink((r + "/packaging/scripts/CorvaleDriverPolicy.sh").c_str()); }},
      {"resources folder linked outside the bundle",
       [](const std::string& r) {
         // Everything before "/Applications/" is the test's root, so a resources path of
         // /r/Applications/... gives /r/outside, on the same file system, where the rename can
         // work.
         const std::string outside = r.substr(0, r.find("/Applications/")) + "/outside";
         ::rename(r.c_str(), outside.c_str());
         ::symlink(outside.c_str(), r.c_str());
       }},
      {"linked folder inside the resources",
       [](const std::string& r) {
         ::rename((r + "/build/tools").c_str(), (r + "/tools").c_str());
         ::symlink("../tools", (r + "/build/tools").c_str());
       }},
  };
  for (const auto& c : cases) {
    refusals_.clear();
    // The previous round may have moved the resources here, and a rename onto a folder that is not
    // empty fails.
    stdfs::remove_all(root_ / "outside");
    stdfs::remove_all(root_ / "Applications");
    root_.installBundle();
    c.spoil(root_.resources());
    EXPECT_EQ(runWorker({}, services(0)), kStagingFailed) << c.name;
    EXPECT_EQ(refusals_, std::vector<std::string>{"verified uninstall resources could not be staged"}) << c.name;
    EXPECT_TRUE(root_.stages().empty()) << c.name << ": stage left";
  }
  EXPECT_TRUE(execs_.empty());
}

// The real check of the build's signature, then `after`: what someone who can
// write a folder on the way does between the check and the copies.
class CheckThen final : public desktop::CodeSignature {
 public:
  explicit CheckThen(std::function<void()> after) : after_(std::move(after)) {}
  desktop::StaticSignature staticSignature(const std::string& path) override {
    return real_->staticSignature(path);
  }
  // after_ runs when the answer is already fixed but the worker has not received it, which puts
  // the change exactly between check and use. It runs on each call of satisfies or verifiedFiles,
  // so a worker that made two such calls would exchange the files twice and so put them back.
  bool satisfies(const std::string& path, const desktop::Requirement& r) override {
    const bool satisfied = real_->satisfies(path, r);
    after_();
    return satisfied;
  }
  std::optional<desktop::SignedFiles> verifiedFiles(const std::string& path,
                                                    const desktop::Requirement& r) override {
    auto files = real_->verifiedFiles(path, r);
    after_();
    return files;
  }
  // A check of the running program itself does not trigger the change.
  bool selfSatisfies(const desktop::Requirement& r) override { return real_->selfSatisfies(r); }

 private:
  std::shared_ptr<desktop::CodeSignature> real_ = desktop::makeBuildCodeSignature();
  std::function<void()> after_;
};

// The two names swap in one atomic step, so neither is ever missing for a racing reader. Both must
// exist on the same file system, otherwise the call fails and nothing changes.
bool exchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// A signed installation with a small worker stand-in (the double does not run
// it), and a root-owned script outside the bundle on the same file system.
class ExchangeTest : public WorkerTest {
 protected:
  // Signing comes last because the signature covers the bytes written before it, including the
  // small worker. other.sh stays outside the bundle and is therefore not covered.
  void install() {
    stdfs::remove_all(root_ / "Applications");
    root_.installBundle();
    writeText(root_.worker(), "#!/bin/sh\nexit 0\n", 0755);
    writeText(root_ / "other.sh", "exit 3\n", 0755);
    ASSERT_TRUE(root_.sign());
  }
  std::string resource(const std::string& relative) const { return root_.resources() + "/" + relative; }

  // The staged files whose bytes differ from their installed originals in `installed`.
  static std::vector<std::string> stagedOtherwise(const std::string& stage,
                                                  const std::map<std::string, std::string>& installed) {
    std::vector<std::string> differing;
    for (const auto& [relative, bytes] : installed) {
      if (readText(stage + "/" + relative) != bytes) differing.push_back(relative);
    }
    return differing;
  }
  std::map<std::string, std::string> installedBytes() const {
    // The keys are paths in the stage while the bytes come from the paths in the bundle, so
    // stagedOtherwise can look up each key below the stage directly.
    std::map<std::string, std::string> bytes{{"CorvaleUninstallWorker", readText(root_.worker())}};
    for (const StagedFile& file : kStagedFiles) bytes[file.destination] = readText(resource(file.source));
    return bytes;
  }
};

// What counts is the content, not the identity of the file: the first three pairs bring in other
// bytes and must be refused, while an identical copy of sonidepth is staged and reaches the exec.
TEST_F(ExchangeTest, FilesExchangedAfterTheCheckAreNotStaged) {
  const struct {
    const char* name;
    std::function<std::pair<std::string, std::string>()> pair;  // exchanged after the check
    int status;
  } cases[] = {
      {"uninstall.sh and common.sh",
       [this] { return std::pair(resource("scripts/uninstall.sh"), resource("scripts/common.sh")); },
       kStagingFailed},
      {"uninstall.sh and a root-owned script outside",
       [this] { return std::pair(resource("scripts/uninstall.sh"), root_ / "other.sh"); }, kStagingFailed},
      {"the worker and a root-owned script outside",
       [this] { return std::pair(root_.worker(), root_ / "other.sh"); }, kStagingFailed},
      {"sonidepth and a copy of it",
       [this] {
         copyFile(resource("build/tools/sonidepth"), root_ / "copy", 0755);
         return std::pair(resource("build/tools/sonidepth"), root_ / "copy");
       },
       kExecFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install();
    // The reference bytes have to be read before runWorker, since the exchange during the check
    // changes what the installed paths hold.
    const auto installed = installedBytes();
    // The pair is a function because the last case copies a file that exists only after install().
    const auto [a, b] = c.pair();
    refusals_.clear();
    execs_.clear();
    Services s = services(0);
    s.signature = std::make_shared<CheckThen>([&] { ASSERT_TRUE(exchange(a, b)); });
    s.execStaged = [&](const std::string& worker) {
      execs_.push_back(worker);
      EXPECT_EQ(stagedOtherwise(stdfs::path(worker).parent_path().string(), installed),
                std::vector<std::string>{});
    };
    EXPECT_EQ(runWorker({}, s), c.status);
    EXPECT_EQ(execs_.size(), c.status == kExecFailed ? 1u : 0u);
    if (c.status == kStagingFailed) {
      EXPECT_EQ(refusals_, std::vector<std::string>{"verified uninstall resources could not be staged"});
    }
    EXPECT_TRUE(root_.stages().empty());
  }
}

// A second thread keeps exchanging two root-owned files on the way while the
// worker checks and stages: each run stages the checked bytes or refuses.
TEST_F(ExchangeTest, ARacingExchangeNeverGetsOtherBytesStaged) {
  // The race has no fixed outcome, so the number of runs only raises the chance that an exchange
  // falls between a check and a copy.
  constexpr int kRuns = 40;
  const struct {
    const char* name;
    std::string a, b;
  } cases[] = {
      {"uninstall.sh and common.sh", resource("scripts/uninstall.sh"), resource("scripts/common.sh")},
      {"uninstall.sh and a root-owned script outside", resource("scripts/uninstall.sh"), root_ / "other.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install();
    const auto installed = installedBytes();
    std::map<int, int> statuses;
    int otherBytes = 0;
    // The flag carries no data, so relaxed reads are enough; the join is what makes the end of the
    // thread certain.
    std::atomic<bool> stop{false};
    std::thread exchanger([&] {
      while (!stop.load(std::memory_order_relaxed)) exchange(c.a, c.b);
    });
    for (int run = 0; run < kRuns; ++run) {
      Services s = services(0);
      s.signature = desktop::makeBuildCodeSignature();
      s.execStaged = [&](const std::string& worker) {
        if (!stagedOtherwise(stdfs::path(worker).parent_path().string(), installed).empty()) ++otherBytes;
      };
      // The statuses are only counted here, because which one a run gives depends on the moment of
      // the exchange.
      ++statuses[runWorker({}, s)];
    }
    stop = true;
    // The thread must have ended before the next case calls install(), or it would exchange files
    // while they are being written and signed.
    exchanger.join();
    EXPECT_EQ(otherBytes, 0) << "of " << kRuns << " runs";
    for (const auto& [status, count] : statuses) {
      // kExecFailed means that a complete stage reached the exec double. The other two mean that
      // the worker met exchanged files while staging or already in the check of the installation.
      EXPECT_TRUE(status == kExecFailed || status == kStagingFailed || status == kNotAuthorized)
          << status << " in " << count << " runs";
    }
    EXPECT_TRUE(root_.stages().empty());
  }
}

TEST_F(WorkerTest, InstalledWorkerWithoutAPrivateTemporaryFolder) {
  // Without the parent folder no stage can be made at all, which has its own status and message,
  // apart from a failure to copy into a stage.
  stdfs::remove_all(root_ / "private/var/tmp");
  EXPECT_EQ(runWorker({}, services(0)), kTransactionFailed);
  EXPECT_EQ(refusals_, std::vector<std::string>{"a private uninstall transaction could not be created"});
}

// The elevated worker must not rely on the authorizer's earlier check: with a failing signature it
// refuses before it creates a stage.
TEST_F(WorkerTest, InstalledWorkerChecksTheInstallationAgain) {
  signatureValid_ = false;
  EXPECT_EQ(runWorker({}, services(0)), kNotAuthorized);
  EXPECT_EQ(refusals_, std::vector<std::string>{"the installed Corvale app could not be verified"});
  EXPECT_TRUE(root_.stages().empty());
}

// ---- the staged worker ----

class StagedWorkerTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // A skip in the base class only returns from the base SetUp, so without this line the setup
    // would go on without root.
    if (IsSkipped()) return;
    stage_ = root_ / "private/var/tmp/CorvaleUninstall.test01";
    ::mkdir(stage_.c_str(), 0711);
    ::chmod(stage_.c_str(), 0711);
    writeText(stage_ + "/scripts/uninstall.sh", "exit 0\n", 0700);
    // The path of the running program decides the role: lying inside a stage makes it the staged
    // worker. No file is created at this path, only the script is.
    self_ = stage_ + "/CorvaleUninstallWorker";
  }
  std::string stage_;
};

TEST_F(StagedWorkerTest, ATimedOutScriptGives124AndTheStageIsRemoved) {
  // The ignored TERM is inherited by sleep, so neither process ends at a polite request and the
  // run would last 30 seconds if the worker did nothing stronger.
  writeText(stage_ + "/scripts/uninstall.sh", "trap '' TERM\nsleep 30\n", 0700);
  Services s = services(0);
  s.scriptLimits = {200, 100, 100, 10};
  EXPECT_EQ(runWorker({}, s), 124);
  EXPECT_FALSE(exists(stage_));
}

TEST_F(StagedWorkerTest, AnUntrustworthyScriptIsNotRun) {
  const struct {
    const char* name;
    std::function<void(const std::string& script)> spoil;
  } cases[] = {
      {"linked", [](const std::string& s) {
         ::rename(s.c_str(), (s + ".real").c_str());
         ::symlink("uninstall.sh.real", s.c_str());
       }},
      {"group-writable", [](const std::string& s) { ::chmod(s.c_str(), 0770); }},
      {"owned by 65534", [](const std::string& s) { ::chown(s.c_str(), kNobody, 0); }},
      {"missing", [](const std::string& s) { ::unlink(s.c_str()); }},
  };
  for (const auto& c : cases) {
    // Each refused run removes the stage, so it is built again for every case.
    refusals_.clear();
    ::mkdir(stage_.c_str(), 0711);
    ::chmod(stage_.c_str(), 0711);
    // The script leaves a file if it ever runs, so the missing file proves that it did not, which
    // the status alone would not show.
    writeText(stage_ + "/scripts/uninstall.sh", "touch \"" + (root_ / "ran") + "\"\n", 0700);
    c.spoil(stage_ + "/scripts/uninstall.sh");
    EXPECT_EQ(runWorker({}, services(0)), kNotAuthorized) << c.name;
    EXPECT_EQ(refusals_, std::vector<std::string>{"the staged uninstall transaction is not trustworthy"}) << c.name;
    EXPECT_FALSE(exists(stage_)) << c.name;
    EXPECT_FALSE(exists(root_ / "ran")) << c.name;
  }
}

// A folder with the wrong owner, mode or type is not recognized as a stage, so the worker takes
// the installed role and fails there because its path is not the installed one. That explains the
// other message and why the folder must be left as it was.
TEST_F(StagedWorkerTest, AStageThatIsNotPrivateIsNotAStage) {
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"mode 0755", [this] { ::chmod(stage_.c_str(), 0755); }},
      {"mode 0700", [this] { ::chmod(stage_.c_str(), 0700); }},
      {"owned by 65534", [this] { ::chown(stage_.c_str(), kNobody, kNobody); }},
      {"a link", [this] {
         ::rename(stage_.c_str(), (stage_ + "x").c_str());
         ::symlink((stage_ + "x").c_str(), stage_.c_str());
       }},
  };
  for (const auto& c : cases) {
    refusals_.clear();
    // The end of the loop undoes every kind of change: unlink removes a link but not a folder, and
    // the rename only succeeds if the link case had moved the stage away.
    c.spoil();
    EXPECT_EQ(runWorker({}, services(0)), kNotAuthorized) << c.name;
    EXPECT_EQ(refusals_, std::vector<std::string>{"the installed Corvale app could not be verified"}) << c.name;
    EXPECT_TRUE(exists(stage_ + "/scripts/uninstall.sh")) << c.name << ": stage touched";
    ::unlink(stage_.c_str());
    ::rename((stage_ + "x").c_str(), stage_.c_str());
    ::chown(stage_.c_str(), 0, 0);
    ::chmod(stage_.c_str(), 0711);
  }
}

TEST(ScriptEnvironment, FixedEntriesAndTheRequestingUser) {
  // Every other variable answers "/evil", so a value taken over from the caller's environment
  // would show up in the comparison.
  const auto with = [](std::optional<std::string> uid) {
    return [uid](const std::string& name) -> std::optional<std::string> {
      return name == "PKEXEC_UID" ? uid : std::optional<std::string>("/evil");
    };
  };
  const std::vector<std::string> fixed{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8"};
  // The root "/" adds no CORVALE_SYSTEM_ROOT entry; any other root, as in the next check, puts one
  // before the user id.
  EXPECT_EQ(scriptEnvironment(with("1000"), "/"),
            (std::vector<std::string>{fixed[0], fixed[1], fixed[2], "CORVALE_UNINSTALL_UID=1000"}));
  EXPECT_EQ(scriptEnvironment(with("0"), "/tmp/r"),
            (std::vector<std::string>{fixed[0], fixed[1], fixed[2], "CORVALE_SYSTEM_ROOT=/tmp/r",
                                      "CORVALE_UNINSTALL_UID=0"}));
  // The user id is passed on only if it is plain digits of limited length. An empty text, a sign,
  // a space, a letter or eleven digits drops the entry, and the fixed ones remain.
  for (const char* bad : {"", "10a", "-1", " 1", "1 ", "12345678901", "1;rm"}) {
    EXPECT_EQ(scriptEnvironment(with(std::string(bad)), "/"), fixed) << bad;
  }
  EXPECT_EQ(scriptEnvironment(with(std::nullopt), "/"), fixed);
}

}  // namespace
}  // namespace ostrel::uninstallworker
