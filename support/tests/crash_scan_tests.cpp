/*
 * Checks how crash report files in a folder become records, first through single scans and then
 * through repeated collection into a store. The scan tests put files with chosen contents and
 * modification times into a fresh temporary directory, mostly call readRecent with one fixed time,
 * and check the records, the skipped count and the listed and limited flags. The collection tests
 * reuse that directory and add a manually advanced clock and an in-memory store behind a
 * CrashSink, which hands out known fingerprints, takes records and counts rejections. The last
 * test drives the fingerprint memory alone, with no folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "support/CrashCollection.h"
#include "support/CrashScan.h"
#include "support/RecordValues.h"
#include "support/tests/CrashFixtures.h"

namespace ostrel::support {
namespace {

using namespace ostrel::crashtest;
namespace stdfs = std::filesystem;

// A crash folder of our own, with report files written to order.
class CrashFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/corvale-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ + "/DiagnosticReports";
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    // Read once per test, so file dates, capture times and the scan's idea of now share one
    // reference and ages come out exact.
    now_ = support::currentTimeSince2001();
  }
  void TearDown() override { stdfs::remove_all(root_); }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // Writes a file and dates it `ageSeconds` before now.
  void write(const std::string& name, const std::string& content, double ageSeconds = 60) {
    // The temporary stream closes at the end of this statement. The date must be set after that,
    // since a later flush would put the modification time back to the present.
    std::ofstream(path(name), std::ios::binary) << content;
    age(name, ageSeconds);
  }
  void age(const std::string& name, double ageSeconds) {
    // now_ counts seconds from 2001 while file times count from 1970, so the constant shifts the
    // epoch. The sum is then split into whole seconds and nanoseconds: a fraction of .25 becomes
    // 250,000,000 ns.
    const double t = now_ - ageSeconds + cf::kAbsoluteTimeIntervalSince1970;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
    utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // An own JSON report captured `ageSeconds` ago; `tag` makes its bytes unique.
  std::string report(double ageSeconds = 60, const std::string& tag = "a") const {
    return ips(with(with(body(), "captureTime", S(captureTime(now_, ageSeconds))), "tag", S(tag)));
  }

  Scan scan() const { return readRecent(folder_, now_); }

  // Keeps the order of the scan's records, so tests can check order and state together.
  static std::vector<std::string> states(const Scan& scan) {
    std::vector<std::string> out;
    for (const Entry& e : scan.records) out.push_back(e.details.find("state")->asString());
    return out;
  }

  // Parent of the scanned folder. Tests put things here that must exist on the same file system
  // but stay out of the listing.
  std::string root_;
  std::string folder_;
  double now_ = 0;
};

TEST_F(CrashFolder, FolderStates) {
  // Missing: listed and empty.
  Scan s = readRecent(root_ + "/missing", now_);
  // A folder that does not exist counts as a successful scan with nothing in it, unlike the
  // unlistable paths below.
  EXPECT_TRUE(s.listed);
  EXPECT_TRUE(s.records.empty());
  auto summary = scanDetails(s, now_, 7);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->find("state")->asString(), "complete");
  EXPECT_EQ(summary->find("format")->asString(), "scan");
  EXPECT_EQ(summary->find("reports")->asUInt64(), 0u);
  EXPECT_EQ(summary->find("skipped")->asUInt64(), 0u);
  EXPECT_EQ(summary->find("durationMs")->asUInt64(), 7u);

  // A file, or a link to the folder, cannot be listed.
  std::ofstream(root_ + "/file") << "x";
  ASSERT_EQ(symlink(folder_.c_str(), (root_ + "/link").c_str()), 0);
  for (const std::string& where : {root_ + "/file", root_ + "/link"}) {
    s = readRecent(where, now_);
    EXPECT_FALSE(s.listed) << where;
    EXPECT_EQ(scanDetails(s, now_, 0)->find("state")->asString(), "unreadable");
  }
  // No folder or no time: nothing at all.
  EXPECT_FALSE(readRecent("", now_).listed);
  // The folder exists here, so the missing or NaN time alone makes the scan refuse to list.
  EXPECT_FALSE(readRecent(folder_, std::nullopt).listed);
  EXPECT_FALSE(readRecent(folder_, NAN).listed);
}

TEST_F(CrashFolder, NamesLinksAndDirectories) {
  write("Corvale-1.ips", report());
  // Captured 120 seconds ago but modified 30 seconds ago, against 60 and 60 for the first file.
  // The two orders disagree, so the check below shows that sorting goes by modification time.
  write("Corvale-2.crash",
        replaced(readFixture(kFixtureCrash), kFixtureCaptureTime, captureTime(now_, 120)), 30);
  // Each of these holds a valid, recent report, so only the name can rule it out: wrong case in
  // prefix or extension, another prefix, an extra suffix, or a byte that is not valid UTF-8. None
  // of them adds to the skipped count.
  for (const char* ignored : {"corvale-3.ips", "Corvale-4.IPS", "Other-5.ips", "Corvale-6.ips.bak",
                              "Corvale\xFF-7.ips"}) {
    write(ignored, report());
  }
  ASSERT_EQ(symlink(path("Corvale-1.ips").c_str(), path("Corvale-8.ips").c_str()), 0);
  ASSERT_EQ(mkdir(path("Corvale-9.crash").c_str(), 0700), 0);
  // The report inside is fresh; the file date of 86,460 seconds ago is what excludes it, again
  // without being counted as skipped.
  write("Corvale-old.ips", report(), 86400 + 60);  // modified more than a day ago

  const Scan s = scan();
  EXPECT_TRUE(s.listed);
  EXPECT_FALSE(s.limited);
  EXPECT_EQ(s.skipped, 2u);  // the link and the directory; no receipts for them
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].details.find("format")->asString(), "crash");  // the newer file
  EXPECT_EQ(s.records[1].details.find("format")->asString(), "ips");
  EXPECT_EQ(states(s), (std::vector<std::string>{"parsed", "parsed"}));
}

TEST_F(CrashFolder, NewestThirtyTwoAreRead) {
  for (int i = 0; i < 33; ++i) {
    // Modification ages run from 100 to 132 seconds, so the highest index is the oldest file. The
    // index also serves as tag, which gives each report different bytes and so its own
    // fingerprint.
    write("Corvale-" + std::to_string(i) + ".ips", report(60, std::to_string(i)), 100 + i);
  }
  const Scan s = scan();
  EXPECT_TRUE(s.limited);
  EXPECT_EQ(s.skipped, 1u);
  ASSERT_EQ(s.records.size(), 32u);
  // Newest file first; the oldest (Corvale-32) was not read.
  std::set<std::string> fingerprints;
  for (const Entry& e : s.records) fingerprints.insert(e.details.find("fingerprint")->asString());
  EXPECT_EQ(fingerprints.size(), 32u);
  // Rebuilds the bytes of the file left out and parses them directly to learn its fingerprint.
  // This works because now_ has not moved, so the report text is identical.
  const auto oldest = parse(bytes(report(60, "32")), "ips", now_);
  EXPECT_EQ(fingerprints.count(oldest->details.find("fingerprint")->asString()), 0u);
  EXPECT_EQ(scanDetails(s, now_, 0)->find("state")->asString(), "limited");
}

TEST_F(CrashFolder, ListingStopsAfter4096Entries) {
  // The listing counts "." and ".." like every other entry.
  for (int i = 0; i < 4094; ++i) {
    std::ofstream(path("n" + std::to_string(i))) << "";
  }
  Scan s = scan();
  EXPECT_TRUE(s.listed);
  EXPECT_FALSE(s.limited);
  std::ofstream(path("n-last")) << "";
  s = scan();
  EXPECT_TRUE(s.limited);
  EXPECT_EQ(scanDetails(s, now_, 0)->find("state")->asString(), "limited");
}

TEST_F(CrashFolder, FilesThatCannotBeUsedLeaveReceipts) {
  write("Corvale-empty.ips", "");
  write("Corvale-linked.ips", report(60, "linked"));
  // The second hard link lies outside the scanned folder, so the listing still sees one name and
  // only the file's link count differs.
  ASSERT_EQ(link(path("Corvale-linked.ips").c_str(), (root_ + "/second-name").c_str()), 0);
  const cf::Value foreign =
      with(body(), "bundleInfo", Dict({{"CFBundleIdentifier", S("com.example.player")}}));
  write("Corvale-foreign.ips", ips(foreign, header("\"309\"", "com.example.player")));
  write("Corvale-broken.crash", "\xFF\xFE not text");
  const Scan s = scan();
  ASSERT_EQ(s.records.size(), 4u);
  const std::vector<std::string> found = states(s);
  // All four files carry the same modification time, so their relative order is not something to
  // rely on; a multiset compares the states without it.
  const std::multiset<std::string> got(found.begin(), found.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"invalid", "invalid", "unreadable", "unreadable"}));
  for (const Entry& e : s.records) {
    EXPECT_EQ(e.details.asDictionary().size(), 4u);  // version, fingerprint, format, state
  }
}

TEST_F(CrashFolder, AnotherOwnersFileIsUnreadable) {
  // Only root can give a file away with chown, so the test is skipped for other users.
  if (geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another user";
  write("Corvale-theirs.ips", report());
  ASSERT_EQ(chown(path("Corvale-theirs.ips").c_str(), 12345, 12345), 0);
  const Scan s = scan();
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(states(s), std::vector<std::string>{"unreadable"});
}

TEST_F(CrashFolder, SizeLimit) {
  const std::string r = report();
  // Padding with spaces brings the file to exactly the limit, which is accepted; the next file is
  // one byte longer. Its age of 120 seconds puts it second, which fixes the expected order.
  write("Corvale-fits.ips", r + std::string(kMaxReportBytes - r.size(), ' '));
  write("Corvale-big.ips", r + std::string(kMaxReportBytes - r.size() + 1, ' '), 120);
  const Scan s = scan();
  EXPECT_EQ(states(s), (std::vector<std::string>{"parsed", "too-large"}));
}

TEST_F(CrashFolder, FileChangingWhileReadIsUnreadable) {
  write("Corvale-grows.ips", report());
  const double date = now_ - 60;
  // The callback runs during the read and appends a byte, so the file no longer matches what was
  // opened.
  Entry e = readReport(path("Corvale-grows.ips"), date,
                       [&] { std::ofstream(path("Corvale-grows.ips"), std::ios::app) << " "; });
  EXPECT_EQ(e.details.find("state")->asString(), "unreadable");
  // Left alone it reads.
  e = readReport(path("Corvale-grows.ips"), date);
  EXPECT_EQ(e.details.find("state")->asString(), "parsed");
}

TEST_F(CrashFolder, OldCaptureTimeIsDroppedUncounted) {
  // Modified an hour ago, so it gets past the file date filter, but captured 25 hours ago, so it
  // is dropped after parsing. It leaves neither a record nor a skipped count.
  write("Corvale-stale.ips", report(25 * 3600), 3600);
  const Scan s = scan();
  EXPECT_TRUE(s.records.empty());
  EXPECT_EQ(s.skipped, 0u);
}

TEST_F(CrashFolder, ReceiptFingerprintFollowsNameAndModificationTime) {
  write("Corvale-x.ips", "not a report");
  const std::string first = scan().records.at(0).details.find("fingerprint")->asString();
  EXPECT_EQ(scan().records.at(0).details.find("fingerprint")->asString(), first);
  // Contents and name stay the same and only the date moves from 60 to 30 seconds ago, so the new
  // fingerprint must come from the modification time.
  age("Corvale-x.ips", 30);
  EXPECT_NE(scan().records.at(0).details.find("fingerprint")->asString(), first);
}

}  // namespace
}  // namespace ostrel::support

namespace ostrel::support {
namespace {

using namespace std::chrono_literals;
using namespace ostrel::crashtest;

// A store stand-in: records written, rejections, fingerprints it hands back.
struct FakeHistory {
  std::vector<cf::Value> stored;
  int rejections = 0;
  bool failWrites = false;
  bool failLoad = false;
  int loads = 0;

  // Returns newest first and leaves out scan summaries, so only reports and receipts are offered
  // as already known.
  std::vector<std::string> storedFingerprints() const {
    std::vector<std::string> out;
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
      const cf::Value* details = it->find("details");
      if (details->find("format")->asString() != "scan") {
        out.push_back(details->find("fingerprint")->asString());
      }
    }
    return out;
  }
  // The three callbacks hold a pointer to this object, so it must outlive the sink. They load
  // fingerprints, store a record and note a rejection, in that order.
  CrashSink sink() {
    return {[this](double) {
              // Counted before the throw, so failed loads show up in the total as well.
              ++loads;
              if (failLoad) throw std::runtime_error("database");
              return storedFingerprints();
            },
            [this](const cf::Value& record) {
              if (failWrites) return false;
              stored.push_back(record);
              return true;
            },
            [this] { ++rejections; }};
  }
  std::vector<std::string> formats() const {
    std::vector<std::string> out;
    for (const cf::Value& r : stored) out.push_back(r.find("details")->find("format")->asString());
    return out;
  }
};

class Collection : public support::CrashFolder {
 protected:
  std::unique_ptr<CrashCollection> make(const std::string& folder) {
    return std::make_unique<CrashCollection>(supporttest::kSession, folder,
                                             [this] { return clock_->nowMs(); });
  }
  // Starts at 5000 rather than 0, so a last scan time of 0 can be told apart from a scan that
  // really ran.
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>(5000);
  FakeHistory history_;
};

TEST_F(Collection, NoFolderNoScan) {
  auto c = make("");
  c->collectCrashes(now_, true, history_.sink());
  EXPECT_TRUE(history_.stored.empty());
  EXPECT_EQ(c->lastScanMs(), 0u);
  EXPECT_EQ(history_.loads, 0);
}

TEST_F(Collection, Pacing) {
  auto c = make(root_ + "/missing");
  // Runs unforced at 5000 ms, although that is less than 300,000 ms after zero: a collection that
  // has not scanned yet does not wait.
  c->collectCrashes(now_, false, history_.sink());
  ASSERT_EQ(history_.stored.size(), 1u);  // one summary, also for a missing folder
  const cf::Value& summary = *history_.stored[0].find("details");
  EXPECT_EQ(summary.find("state")->asString(), "complete");
  EXPECT_EQ(summary.find("reports")->asUInt64(), 0u);

  // The first pass ran at 5000, so 304,999 is one millisecond too early and 305,000 is due.
  clock_->advance(299999ms);
  c->collectCrashes(now_, false, history_.sink());
  EXPECT_EQ(history_.stored.size(), 1u);
  clock_->advance(1ms);
  c->collectCrashes(now_, false, history_.sink());
  EXPECT_EQ(history_.stored.size(), 2u);
  c->collectCrashes(now_, true, history_.sink());  // forced
  EXPECT_EQ(history_.stored.size(), 3u);
  // Every summary has a fresh record sequence.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(history_.stored[i].find("recordSequence")->asUInt64(), i + 1);
  }
  // Three passes ran on one collection, but the stored fingerprints were fetched just once; later
  // passes rely on its own memory.
  EXPECT_EQ(history_.loads, 1);
}

TEST_F(Collection, EachReportIsStoredOnce) {
  write("Corvale-a.ips", report(60, "one"), 100);
  write("Corvale-b.ips", report(60, "one"), 50);  // the same bytes
  write("Corvale-c.crash", "unreadable text \xFF", 10);
  auto c = make(folder_);
  c->collectCrashes(now_, true, history_.sink());
  // The two files with equal bytes share a fingerprint and yield one record, while the summary
  // still counts all three files. The summary is written after the reports.
  EXPECT_EQ(history_.formats(), (std::vector<std::string>{"ips", "crash", "scan"}));
  // Oldest first.
  EXPECT_EQ(history_.stored[0].find("date")->asDate().has_value(), true);
  EXPECT_EQ(history_.stored[1].find("details")->find("state")->asString(), "invalid");
  EXPECT_EQ(history_.stored[2].find("details")->find("reports")->asUInt64(), 3u);

  // Seen again by the next scan: only a summary.
  c->collectCrashes(now_, true, history_.sink());
  EXPECT_EQ(history_.stored.size(), 4u);

  // After a restart the stored fingerprints keep them out.
  auto restarted = make(folder_);
  write("Corvale-d.ips", report(60, "two"), 5);
  restarted->collectCrashes(now_, true, history_.sink());
  EXPECT_EQ(history_.formats(),
            (std::vector<std::string>{"ips", "crash", "scan", "scan", "ips", "scan"}));
  EXPECT_EQ(history_.loads, 2);
}

TEST_F(Collection, RefusedWritesAreCountedAndRetried) {
  write("Corvale-a.ips", report());
  auto c = make(folder_);
  history_.failWrites = true;
  c->collectCrashes(now_, true, history_.sink());
  EXPECT_EQ(history_.rejections, 2);  // the report and the summary
  // Refused records use up sequence numbers too: 1 and 2 are gone, so the retried report gets 3.
  // The retry happens because a fingerprint is remembered only once its record was accepted.
  EXPECT_EQ(c->crashSequence(), 2u);
  history_.failWrites = false;
  c->collectCrashes(now_, true, history_.sink());
  EXPECT_EQ(history_.formats(), (std::vector<std::string>{"ips", "scan"}));
  EXPECT_EQ(history_.stored[0].find("recordSequence")->asUInt64(), 3u);
}

TEST_F(Collection, FailedFingerprintLoadEndsThePass) {
  write("Corvale-a.ips", report());
  auto c = make(folder_);
  history_.failLoad = true;
  EXPECT_THROW(c->collectCrashes(now_, true, history_.sink()), std::runtime_error);
  EXPECT_TRUE(history_.stored.empty());
  // Not before 300,000 ms, unless forced; then the fingerprints load again.
  history_.failLoad = false;
  // The failed pass still counted as a scan for pacing, so this call returns before loading
  // anything and the count stays at 1.
  c->collectCrashes(now_, false, history_.sink());
  EXPECT_EQ(history_.loads, 1);
  c->collectCrashes(now_, true, history_.sink());
  EXPECT_EQ(history_.loads, 2);
  EXPECT_EQ(history_.formats(), (std::vector<std::string>{"ips", "scan"}));
}

TEST(CrashFingerprints, MemoryKeepsTheNewest512) {
  CrashCollection c(supporttest::kSession, "", [] { return 1; });
  // Adds f0 to f512, one more than the memory holds, so f0 falls out and f1 becomes the oldest.
  for (int i = 0; i < 513; ++i) c.rememberCrashFingerprint("f" + std::to_string(i));
  EXPECT_FALSE(c.knows("f0"));
  EXPECT_TRUE(c.knows("f1"));
  EXPECT_TRUE(c.knows("f512"));
  c.rememberCrashFingerprint("f1");  // known already: nothing moves
  c.rememberCrashFingerprint("f513");
  // Had the repeated f1 been moved to the newest place, f2 would have been dropped instead.
  // Eviction follows first insertion, not last use.
  EXPECT_FALSE(c.knows("f1"));
}

}  // namespace
}  // namespace ostrel::support
