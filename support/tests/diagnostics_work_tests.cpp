// The sampler and the crash scan running inside a real store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/DiagnosticsWork.h"
#include "support/RecordValues.h"
#include "support/tests/CrashFixtures.h"
#include "support/tests/StoreFixtures.h"

namespace ostrel::storetest {
namespace {

using namespace ostrel::crashtest;
using support::BackgroundDiagnostics;

// Opens a store whose background work is the real sampler and crash scan, fed with made-up
// readings and a private report directory. SetUp must fill in the time, the directory and the work
// factory before openWith is called.
class DiagnosticsInStore : public StoreFixture {
 protected:
  void SetUp() override {
    // One instant serves the store's clock, the readings, the session start and the snapshots, so
    // their ages agree.
    now1970_ = support::currentTimeSince2001() + cf::kAbsoluteTimeIntervalSince1970;
    wall_->store(now1970_);
    reports_ = temp_ / "DiagnosticReports";
    ASSERT_EQ(::mkdir(reports_.c_str(), 0700), 0);
    backgroundWork_ = [this](support::HistoryAccess& history,
                             const BackgroundDiagnostics& background) {
      support::SamplingSources sources;
      // Readings carry times only. The wall time stays fixed, in milliseconds since 1970, while
      // the monotonic time is the one asked for.
      sources.capture = [this](std::uint64_t ms) {
        support::Raw raw;
        raw.monotonicMs = ms;
        raw.wallMs = static_cast<std::uint64_t>(now1970_ * 1000);
        raw.flags = support::kFlagWallClock;
        return raw;
      };
      sources.processes = [] { return std::vector<support::ProcessUsage>{}; };
      return support::makeDiagnosticsWork(history, background, sources);
    };
  }

  Store& openWith(std::string_view session) {
    // The session began 120 seconds ago, converted back to seconds since 2001.
    return open(sessionStart(now1970_ - cf::kAbsoluteTimeIntervalSince1970 - 120, session), {}, {},
                BackgroundDiagnostics{true, reports_});
  }

  std::vector<std::string> crashFormats(const Snapshot& snapshot) {
    std::vector<std::string> out;
    for (const cf::Value& r : snapshot.crashes.asArray()) {
      out.push_back(r.find("details")->find("format")->asString());
    }
    // Sorted so that the comparison does not depend on the order in which records were stored.
    std::sort(out.begin(), out.end());
    return out;
  }

  double now1970_ = 0;
  std::string reports_;
};

TEST_F(DiagnosticsInStore, SamplesAndReportsReachTheHistoryOnce) {
  const double now2001 = now1970_ - cf::kAbsoluteTimeIntervalSince1970;
  // The stream is a temporary, so the report is written out and closed before the store opens and
  // scans the directory.
  std::ofstream(reports_ + "/Corvale-1.ips")
      << ips(with(body(), "captureTime", S(captureTime(now2001, 60))));

  Store& first = openWith(kSession);
  // The background work must have finished before the snapshot is taken.
  drain(first);
  Snapshot snapshot = takeSnapshot(first, now1970_);
  ASSERT_TRUE(snapshot.valid);
  ASSERT_EQ(snapshot.system.asArray().size(), 1u);
  const cf::Value& window = snapshot.system.asArray()[0];
  EXPECT_EQ(window.find("recordSequence")->asUInt64(), 1u);
  EXPECT_EQ(window.find("open")->asBool(), true);
  // The first tick's scan and the snapshot's forced scan: one report, two summaries.
  EXPECT_EQ(crashFormats(snapshot), (std::vector<std::string>{"ips", "scan", "scan"}));
  EXPECT_EQ(counter(snapshot, "rejectedThisSession"), 0u);
  close(first);

  // A restart remembers the stored report through the history.
  Store& second = openWith(kOtherSession);
  drain(second);
  // The report file is still there, yet ips appears once: the second session adds only its own two
  // scan summaries, making four.
  snapshot = takeSnapshot(second, now1970_);
  EXPECT_EQ(crashFormats(snapshot),
            (std::vector<std::string>{"ips", "scan", "scan", "scan", "scan"}));
  EXPECT_EQ(snapshot.system.asArray().size(), 2u);  // one window per session
}

}  // namespace
}  // namespace ostrel::storetest
