#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "controller/internal/EventLog.h"
#include "controller/internal/FaultReport.h"
#include "controller/tests/TestHost.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFollowUpLine = "Engine counters 60 s after a rate change";

// The report over a series of statistics reads, writing into the event log
// as the controller does: "engine" lines that may carry the statistics just read.
class FaultReportTest : public ::testing::Test {
 protected:
  CREngineStats stats{};

  FaultReportTest() {
    stats.version = 17;
    stats.targetSampleRate = 48000;
    stats.virtualSampleRate = 48000;
  }

  // One good read `after` the previous one, with the current `stats`, noted by `into`.
  void read(std::chrono::milliseconds after = 250ms) { readInto(report, after); }
  void readInto(FaultReport& into, std::chrono::milliseconds after = 250ms,
                const FaultReport::ProcessName& names = kNames) {
    now_ += after.count();
    context.stats = stats;
    context.statsAt = now_;
    into.note(stats, now_, names, [this](std::string_view text, bool withStats) {
      log.record("engine", text, withStats);
    });
  }
  // Reads every 250 ms for `span` without a change.
  void quietReads(std::chrono::milliseconds span) {
    for (auto passed = 0ms; passed < span; passed += 250ms) read();
  }
  std::vector<Event> engineEvents() const { return host.eventsOf("engine"); }
  std::int64_t now() const { return now_; }

  static inline const FaultReport::ProcessName kNames = [](std::int32_t pid) {
    return pid == 100 ? std::string("Music") : std::string();
  };
  test::RecordingHost host;
  std::int64_t now_ = 1000000;
  test::PlainLogContext context;
  EventLog log{&host, [this] { return now_; }, context};
  FaultReport report;
};

TEST_F(FaultReportTest, FirstReadIsTheBaselineAndASecondReportsTheRise) {
  stats.missingFrames = 10;
  stats.overloads = 2;
  read();
  EXPECT_TRUE(host.events.empty());

  stats.missingFrames += 3;
  stats.overloads += 1;
  read(250ms);
  ASSERT_EQ(host.events.size(), 1u);
  const Event& event = host.events[0];
  EXPECT_EQ(event.category, "engine");
  EXPECT_EQ(event.text,
            "Engine faults or format changes within 0.25 s: missingFrames +3 overloads +1");
  EXPECT_TRUE(event.withStats);  // no snapshot in the last 10 minutes
  EXPECT_EQ(event.statsAgeMs, 0);
}

TEST_F(FaultReportTest, HeaderShowsTimeSinceTheFirstRead) {
  read();
  stats.targetRestarts = 1;
  read(2345ms);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].text,
            "Engine faults or format changes within 2.35 s: targetRestarts +1");
}

TEST_F(FaultReportTest, OneReportPerMinuteAccumulatesWhatHappenedMeanwhile) {
  read();
  stats.missingFrames = 1;
  read();
  ASSERT_EQ(engineEvents().size(), 1u);

  quietReads(19750ms);  // the last quiet comparison is 19.75 s after the report
  stats.missingFrames = 5;
  read();  // 20 s after the report: held back
  quietReads(20000ms);
  stats.overloads = 2;
  read();  // held back too
  EXPECT_EQ(engineEvents().size(), 1u);

  // 60 s after the report the accumulated changes go out together.
  quietReads(19750ms);
  const std::vector<Event> events = engineEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].text,
            "Engine faults or format changes within 40.25 s: missingFrames +4 overloads +2");
  EXPECT_FALSE(events[1].withStats);  // the periodic snapshot was taken a minute ago

  // Nothing new: nothing more.
  quietReads(70000ms);
  EXPECT_EQ(engineEvents().size(), 2u);
}

TEST_F(FaultReportTest, PeriodicSnapshotEveryTenMinutes) {
  read();
  stats.overloads = 1;
  read();  // the first report takes the periodic snapshot
  quietReads(60000ms);
  stats.overloads = 2;
  read();  // 60.25 s later
  quietReads(539250ms);
  stats.overloads = 3;
  read();  // 599.75 s after the first report
  stats.overloads = 4;
  read();  // 600 s: within a minute of the last report, held back
  quietReads(60000ms);
  const std::vector<Event> events = engineEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].withStats);
  EXPECT_FALSE(events[1].withStats);
  EXPECT_FALSE(events[2].withStats);
  EXPECT_TRUE(events[3].withStats);
}

TEST_F(FaultReportTest, CounterRestartReportsFullCurrentValues) {
  stats.writerGaps = 500;
  stats.missingFrames = 10;
  stats.writers[0] = {3, 1, 512, 100, 400, 9000, 7};
  read();
  stats.writerGaps = 2;  // the driver restarted its counters
  stats.writers[0] = {3, 1, 512, 100, 2, 30, 0};
  read();
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].text,
            "Engine faults or format changes within 0.25 s: missingFrames +10 writerGaps +2 "
            "(Music 512 Fr: +2)");
}

TEST_F(FaultReportTest, WriterItemsCarryTheirBreakdown) {
  stats.writers[0] = {3, 1, 512, 100, 0, 0, 0};
  stats.writers[1] = {4, 1, 256, 812, 0, 0, 0};
  read();
  stats.writerGaps = 5;
  stats.writerResyncs = 1;
  stats.writers[0].gaps = 2;
  stats.writers[1].gaps = 3;
  stats.writers[1].resyncs = 1;
  read();
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].text,
            "Engine faults or format changes within 0.25 s: writerGaps +5 (pid 812 256 Fr: +3, "
            "Music 512 Fr: +2) writerResyncs +1 (pid 812 256 Fr: +1)");
}

TEST_F(FaultReportTest, WriterItemWithoutSlotRiseHasNoBreakdown) {
  read();
  stats.writerGaps = 1;
  read();
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].text, "Engine faults or format changes within 0.25 s: writerGaps +1");
}

// The header "Engine faults or format changes within 0.25 s:" is 46 characters;
// six items of 15+d1, 12+d2, 15+d3, 11+d4, 16+d5, 16+d6 characters, each after
// a space, fill a line of 137 + d1 + ... + d6 characters.
TEST_F(FaultReportTest, LinesHoldAtMostTwoHundredCharacters) {
  struct Case {
    std::uint64_t rises[6];
    std::vector<std::size_t> lengths;  // of the logged lines
  };
  const Case cases[] = {
      // 63 digits: exactly 200, then a seventh item on a continuation line.
      {{10000000000000000000ull, 10000000000000000000ull, 100000000000000000ull, 1, 1, 100},
       {200, 25 + 1 + 13}},
      // 64 digits: the sixth item no longer fits.
      {{10000000000000000000ull, 10000000000000000000ull, 100000000000000000ull, 1, 1, 1000},
       {200 - 20, 25 + 1 + 20 + 1 + 13}},
  };
  for (const Case& c : cases) {
    // A report of its own that has seen nothing yet, writing into `events`.
    FaultReport own;
    std::vector<Event> events;
    const FaultReport::Sink sink = [&events](std::string_view text, bool withStats) {
      Event event;
      event.text = std::string(text);
      event.withStats = withStats;
      events.push_back(event);
    };
    const FaultReport::ProcessName names = [](std::int32_t) { return std::string(); };
    CREngineStats current{};
    own.note(current, now(), names, sink);
    current.missingFrames += c.rises[0];
    current.writerGaps += c.rises[1];
    current.writerResyncs += c.rises[2];
    current.overloads += c.rises[3];
    current.targetRestarts += c.rises[4];
    current.underrunPauses += c.rises[5];
    current.dspRejects += 1;  // "dspRejects +1", 13 characters
    own.note(current, now() + 250, names, sink);
    ASSERT_EQ(events.size(), c.lengths.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].text.size(), c.lengths[i]) << events[i].text;
      EXPECT_EQ(events[i].withStats, i == 0);
      if (i > 0) {
        EXPECT_EQ(events[i].text.rfind("Engine faults, continued: ", 0), 0u);
      }
    }
    EXPECT_EQ(events.back().text.substr(events.back().text.size() - 14), " dspRejects +1");
  }
}

TEST_F(FaultReportTest, ManyItemsSpreadOverContinuationLinesInOrder) {
  read();
  stats.missingFrames = 123456789012ull;
  stats.writerGaps = 123456789012ull;
  stats.writerResyncs = 123456789012ull;
  stats.overloads = 123456789012ull;
  stats.targetRestarts = 123456789012ull;
  stats.underrunPauses = 123456789012ull;
  stats.dspRejects = 123456789012ull;
  stats.targetDiscontinuities = 123456789012ull;
  stats.writerDiscontinuities = 123456789012ull;
  stats.fillOutOfRange = 123456789012ull;
  stats.rateUnanchors = 123456789012ull;
  stats.dataUnanchors = 123456789012ull;
  stats.cushionCapHits = 123456789012ull;
  stats.targetStartFailures = 4000000000u;
  read();
  const std::vector<Event> events = engineEvents();
  ASSERT_GE(events.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_LE(events[i].text.size(), 200u);
    EXPECT_EQ(events[i].withStats, i == 0);
    joined += events[i].text;
  }
  const char* order[] = {"missingFrames +",
                         "writerGaps +",
                         "writerResyncs +",
                         "overloads +",
                         "targetRestarts +",
                         "cushionCapHits +",
                         "targetStartFailures +4000000000"};
  std::size_t at = 0;
  for (const char* item : order) {
    const std::size_t found = joined.find(item, at);
    ASSERT_NE(found, std::string::npos) << item;
    at = found;
  }
}

TEST_F(FaultReportTest, OverlongItemIsNeverSplit) {
  // Sixteen named writers give a breakdown of three plus "others"; with long
  // names the item runs past the limit and stands alone on its line.
  const FaultReport::ProcessName longNames = [](std::int32_t) { return std::string(150, 'x'); };
  FaultReport named;
  for (std::size_t k = 0; k < 16; ++k) {
    stats.writers[k] = {static_cast<std::uint32_t>(k + 1), 1, 512, 100, 0, 0, 0};
  }
  readInto(named, 250ms, longNames);
  stats.missingFrames = 1;
  stats.writerGaps = 16;
  for (std::size_t k = 0; k < 16; ++k) stats.writers[k].gaps = 1;
  readInto(named, 250ms, longNames);
  const std::vector<Event> events = engineEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "Engine faults or format changes within 0.25 s: missingFrames +1");
  EXPECT_EQ(events[1].text.rfind("Engine faults, continued: writerGaps +16 (", 0), 0u);
  EXPECT_GT(events[1].text.size(), 200u);
  EXPECT_NE(events[1].text.find(", 13 others: +13)"), std::string::npos);
}

TEST_F(FaultReportTest, FrameFormatsLearnedOrLostAreNotChanges) {
  read();
  stats.writerPeriodFrames = 512;
  read();
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(report.baseline().writerPeriodFrames, 512u);

  stats.writerPeriodFrames = 0;
  read();
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(report.baseline().writerPeriodFrames, 512u);

  stats.writerPeriodFrames = 256;
  stats.lastTargetFrames = 480;
  read();
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].text,
            "Engine faults or format changes within 0.25 s: writerPeriodFrames 512->256");

  // After a report, a current 0 keeps the baseline's value.
  quietReads(60000ms);
  stats.writerPeriodFrames = 0;
  stats.overloads = 1;
  read();
  EXPECT_EQ(report.baseline().writerPeriodFrames, 256u);
  EXPECT_EQ(report.baseline().lastTargetFrames, 480u);
}

TEST_F(FaultReportTest, RateChangeCarriesStatisticsAndIsFollowedUpAfterAMinute) {
  read();
  stats.overloads = 1;
  read();  // takes the periodic snapshot
  quietReads(60000ms);
  host.clear();

  stats.targetSampleRate = 44100;
  read();
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].text,
            "Engine faults or format changes within 0.25 s: targetSampleRate 48000->44100");
  EXPECT_TRUE(host.events[0].withStats);  // rate-related, not periodic

  quietReads(59750ms);
  EXPECT_EQ(host.events.size(), 1u);
  read();  // 60 s after the report
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[1].text, kFollowUpLine);
  EXPECT_TRUE(host.events[1].withStats);
  EXPECT_EQ(report.followUpAt(), 0);

  quietReads(120000ms);
  EXPECT_EQ(host.events.size(), 2u);
}

TEST_F(FaultReportTest, FollowUpWithChangesIsAReportOfItsOwn) {
  read();
  stats.overloads = 1;
  read();
  quietReads(60000ms);
  stats.virtualSampleRate = 44100;
  read();
  host.clear();
  quietReads(59750ms);
  stats.missingFrames = 7;
  read();
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].text, "Engine faults or format changes within 0.25 s: missingFrames +7");
  EXPECT_TRUE(host.events[0].withStats);
  EXPECT_EQ(report.followUpAt(), 0);
}

TEST_F(FaultReportTest, MissedFollowUpIsDropped) {
  read();
  stats.targetSampleRate = 44100;
  read();
  ASSERT_EQ(host.events.size(), 1u);
  // No comparison from 60 s to 65 s after the report (the route was not engaged).
  read(65001ms);
  EXPECT_EQ(host.events.size(), 1u);
  EXPECT_EQ(report.followUpAt(), 0);
}

TEST_F(FaultReportTest, FollowUpTakenWithinTheGrace) {
  read();
  stats.targetSampleRate = 44100;
  read();
  read(65000ms);
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[1].text, kFollowUpLine);
}

TEST_F(FaultReportTest, NaNRates) {
  stats.targetSampleRate = std::nan("");
  read();
  stats.targetSampleRate = -std::nan("");
  read();
  EXPECT_TRUE(host.events.empty());
  stats.targetSampleRate = 48000;
  read();
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].text,
            "Engine faults or format changes within 0.25 s: targetSampleRate nan->48000");
  EXPECT_NE(report.followUpAt(), 0);
}

TEST_F(FaultReportTest, RateSnapshotsLimitedToSixPerHour) {
  read();
  stats.overloads = 1;
  read();  // periodic snapshot at t0; the next is due at t0 + 600 s
  auto rateChange = [this](double rate) {
    quietReads(59750ms);
    stats.targetSampleRate = rate;
    read();
  };
  auto followUp = [this] { quietReads(60000ms); };

  host.clear();
  rateChange(44100);  // 1
  followUp();         // 2
  rateChange(48000);  // 3
  followUp();         // 4
  rateChange(44100);  // 5
  followUp();         // 6
  rateChange(48000);  // budget spent: no statistics
  followUp();         // not logged at all
  const std::vector<Event> events = engineEvents();
  ASSERT_EQ(events.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(events[i].withStats) << i;
  EXPECT_EQ(events[6].text,
            "Engine faults or format changes within 0.25 s: targetSampleRate 44100->48000");
  EXPECT_FALSE(events[6].withStats);
  EXPECT_EQ(report.snapshotsThisHour(), 6u);

  // The window is fixed from its first snapshot: an hour later the budget is
  // back (the rate change itself rides on the periodic snapshot then).
  now_ += 3600000;
  rateChange(44100);
  followUp();
  const std::vector<Event> later = engineEvents();
  ASSERT_EQ(later.size(), 9u);
  EXPECT_EQ(later.back().text, kFollowUpLine);
  EXPECT_TRUE(later.back().withStats);
  EXPECT_EQ(report.snapshotsThisHour(), 1u);
}

TEST_F(FaultReportTest, ReportForcesOutCoalescedLinesFirst) {
  read();
  log.compact(EventLog::Slot::volume, "pair", "Volume 25 %");
  log.compact(EventLog::Slot::volume, "pair", "Volume 30 %");
  stats.overloads = 1;
  read();
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0].category, "user");
  EXPECT_EQ(host.events[1].category, "engine");
}

}  // namespace
}  // namespace ostrel::controller
