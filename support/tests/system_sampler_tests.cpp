#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "support/SystemRecord.h"
#include "support/SystemSampling.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::support {
namespace {

constexpr std::uint32_t kReadings =
    kFlagCpuTime | kFlagHostTicks | kFlagTaskMemory | kFlagWallClock;

Raw raw(std::uint64_t ms, std::uint64_t cpuUs, std::uint32_t busy, std::uint32_t idle,
        std::uint32_t flags = kReadings) {
  Raw r;
  r.monotonicMs = ms;
  r.cpuMicroseconds = cpuUs;
  r.userTicks = busy;
  r.idleTicks = idle;
  r.residentBytes = 1 << 20;
  r.wallMs = 1800000000000ull + ms;
  r.flags = flags;
  return r;
}

TEST(Sampler, FirstCaptureOpensTheWindowUnmeasured) {
  Sampler s;
  s.observe(raw(5000, 100, 10, 10));
  EXPECT_EQ(s.window.windowStartMs, 5000u);
  EXPECT_EQ(s.window.captures, 1u);
  EXPECT_EQ(s.window.appUnmeasured, 1u);
  EXPECT_EQ(s.window.systemUnmeasured, 1u);
  EXPECT_EQ(s.window.pointCount, 1u);
  EXPECT_EQ(s.window.points[0].flags, kReadings);
  EXPECT_TRUE(s.hasPrevious);
}

TEST(Sampler, SharesPeaksAndFlags) {
  Sampler s;
  s.observe(raw(1000, 0, 100, 100));
  // Half a core of CPU; 30 busy ticks out of 100.
  s.observe(raw(2000, 500000, 130, 170));
  EXPECT_EQ(s.window.appShare, 50000u);
  EXPECT_EQ(s.window.systemShare, 30000u);
  EXPECT_EQ(s.window.appPeakMs, 2000u);
  EXPECT_EQ(s.window.largestGapMs, 1000u);
  const std::uint32_t measured = kFlagAppShare | kFlagAppPeak | kFlagSystemShare | kFlagSystemPeak;
  EXPECT_EQ(s.window.latestCapture.flags, kReadings | measured);
  EXPECT_EQ(s.window.points[1].appShare, 50000u);
  // The previous capture keeps the flags it had at capture.
  EXPECT_EQ(s.previousCapture.flags, kReadings);

  // A lower share later keeps the peak; the peak bits stay set.
  s.observe(raw(4000, 700000, 140, 260));
  EXPECT_EQ(s.window.appShare, 10000u);
  EXPECT_EQ(s.window.appPeak, 50000u);
  EXPECT_EQ(s.window.appPeakMs, 2000u);
  EXPECT_EQ(s.window.systemShare, 10000u);
  EXPECT_EQ(s.window.systemPeak, 30000u);
  EXPECT_EQ(s.window.largestGapMs, 2000u);
}

TEST(Sampler, CountersGoingBackwardsAreUnmeasured) {
  Sampler s;
  s.observe(raw(1000, 1000000, 500, 500));
  s.observe(raw(2000, 1100000, 550, 550));
  ASSERT_EQ(s.window.systemShare, 50000u);
  // Ticks and CPU time went back: both shares keep their values.
  s.observe(raw(3000, 900000, 540, 560));
  EXPECT_EQ(s.window.appShare, 10000u);
  EXPECT_EQ(s.window.systemShare, 50000u);
  EXPECT_EQ(s.window.appUnmeasured, 2u);
  EXPECT_EQ(s.window.systemUnmeasured, 2u);
  EXPECT_FALSE(s.window.latestCapture.flags & kFlagSystemShare);
  EXPECT_TRUE(s.window.latestCapture.flags & kFlagSystemPeak);  // the window has a peak
  // A counter that wrapped around 2^32 still steps forward.
  s.observe(raw(4000, 1000000, 0xFFFFFFF0u, 600));
  s.observe(raw(5000, 1100000, 0x00000010u, 600));
  EXPECT_EQ(s.window.systemShare, 100000u);
  // No gap (same time) measures nothing.
  s.observe(raw(5000, 1200000, 0x20, 700));
  EXPECT_EQ(s.window.systemUnmeasured, 4u);
  // A reading that failed measures nothing either.
  s.observe(raw(6000, 0, 0, 0, kFlagWallClock));
  EXPECT_EQ(s.window.appUnmeasured, 4u);
}

TEST(Sampler, ThermalAndLowPowerReadings) {
  Sampler s;
  Raw r = raw(1000, 0, 0, 0, kFlagThermalState | kFlagLowPowerMode);
  r.thermalState = 2;
  r.lowPowerMode = 1;
  s.observe(r);
  r.monotonicMs = 2000;
  r.thermalState = 1;
  r.lowPowerMode = 0;
  s.observe(r);
  EXPECT_EQ(s.window.thermalPeak, 2u);
  EXPECT_EQ(s.window.thermalReadings, 2u);
  EXPECT_EQ(s.window.lowPowerReadings, 2u);
  EXPECT_EQ(s.window.lowPowerSeen, 1u);
  EXPECT_EQ(s.window.latestCapture.flags & (kFlagThermalSeen | kFlagLowPowerSeen),
            kFlagThermalSeen | kFlagLowPowerSeen);
}

TEST(Sampler, FullPointsAndReset) {
  Sampler s;
  for (std::uint64_t i = 0; i < 70; ++i) s.observe(raw(1000 + i * 1000, i * 1000, 0, 0));
  EXPECT_EQ(s.window.pointCount, 64u);
  EXPECT_EQ(s.window.droppedPoints, 6u);
  EXPECT_EQ(s.window.points[63].monotonicMs, 64000u);

  const std::uint32_t appShare = s.window.appShare;
  s.resetWindow();
  EXPECT_EQ(s.window.captures, 0u);
  EXPECT_EQ(s.window.pointCount, 0u);
  EXPECT_EQ(s.window.appShare, appShare);
  EXPECT_EQ(s.window.appPeakMs, 0u);
  EXPECT_FALSE(s.window.latestCapture.flags & kFlagAppPeak);
  EXPECT_TRUE(s.window.latestCapture.flags & kFlagAppShare);
  // The next window starts at the last capture before it.
  s.observe(raw(71000, 71000, 0, 0));
  EXPECT_EQ(s.window.windowStartMs, 70000u);
  EXPECT_EQ(s.window.captures, 1u);
  EXPECT_EQ(s.window.appUnmeasured, 0u);
}

TEST(Capture, ReadsThisMachine) {
  const Raw r = capture(42);
  EXPECT_EQ(r.monotonicMs, 42u);
  EXPECT_EQ(r.flags & (kFlagCpuTime | kFlagHostTicks | kFlagTaskMemory | kFlagWallClock),
            kFlagCpuTime | kFlagHostTicks | kFlagTaskMemory | kFlagWallClock);
  EXPECT_EQ(r.flags & (kFlagThermalState | kFlagLowPowerMode), 0u);  // not available here
  EXPECT_GT(r.residentBytes, 0u);
  EXPECT_GT(r.wallMs, 1700000000000ull);
  EXPECT_EQ(r.cpuTimeError + r.hostStatus + r.taskStatus, 0u);
}

}  // namespace
}  // namespace ostrel::support

namespace ostrel::support {
namespace {

using namespace std::chrono_literals;
using namespace ostrel::support;
using supporttest::kSession;

constexpr std::uint64_t kStartMs = 1000000;

// Feeds captures that use 10 % of a core and 20 % of the machine, and one
// busy process, on a manual clock.
class SamplingTest : public ::testing::Test {
 protected:
  SamplingTest()
      : clock_(std::make_shared<dispatch::ManualClock>(kStartMs)),
        sampling_(
            kSession, [this] { return clock_->nowMs(); }, sources()) {}

  SamplingSources sources() {
    SamplingSources s;
    s.capture = [this](std::uint64_t ms) {
      ++captures_;
      Raw r;
      r.monotonicMs = ms;
      r.flags = wallClock_ ? kReadings : kReadings & ~kFlagWallClock;
      r.cpuMicroseconds = (ms - kStartMs) * 100;
      r.userTicks = static_cast<std::uint32_t>((ms - kStartMs) / 50);
      r.idleTicks = static_cast<std::uint32_t>((ms - kStartMs) / 50 * 4);
      r.wallMs = wallClock_ ? 1800000000000ull + (ms - kStartMs) : 0;
      r.residentBytes = 4096;
      return r;
    };
    s.processes = [this] {
      ++processReads_;
      return std::vector<ProcessUsage>{
          {7, 1, (clock_->nowMs() - kStartMs) * 500000, "worker"}};  // half a core
    };
    return s;
  }

  // Advances and samples like the store's tick.
  void tick(std::chrono::milliseconds step = 1000ms, bool writeNow = false, bool finish = false) {
    clock_->advance(step);
    sample(writeNow, finish);
  }
  void sample(bool writeNow = false, bool finish = false) {
    sampling_.sampleSystem(kNow, writeNow, finish, sink_);
  }

  static constexpr double kNow = 810000000.0;
  std::shared_ptr<dispatch::ManualClock> clock_;
  SystemSampling sampling_;
  std::vector<cf::Value> written_;
  int rejected_ = 0;
  bool failWrites_ = false;
  bool wallClock_ = true;
  int captures_ = 0;
  int processReads_ = 0;
  SamplingSink sink_{[this](const cf::Value& record) {
                       if (failWrites_) return false;
                       written_.push_back(record);
                       return true;
                     },
                     [this] { ++rejected_; }};
};

std::string word(const cf::Value& record, std::size_t i) {
  return record.find("words")->asArray()[i].asString();
}
std::uint64_t numberOf(const cf::Value& record, const char* key) {
  return *record.find(key)->asUInt64();
}

TEST_F(SamplingTest, FirstRecord) {
  sample();
  ASSERT_EQ(written_.size(), 1u);
  const cf::Value& r = written_[0];
  EXPECT_EQ(numberOf(r, "recordSequence"), 1u);
  EXPECT_EQ(numberOf(r, "revision"), 1u);
  EXPECT_EQ(r.find("open")->asBool(), true);
  EXPECT_EQ(r.find("points")->asArray().size(), 1u);
  EXPECT_EQ(word(r, 9), "1");
  EXPECT_EQ(word(r, 10), "1");
  EXPECT_EQ(word(r, 26), "1");
  EXPECT_EQ(r.find("sessionId")->asString(), kSession);
  EXPECT_EQ(processReads_, 1);  // the scanner is primed when the first window opens
  // The date is the capture's wall clock.
  EXPECT_DOUBLE_EQ(*r.find("date")->asDate1970(), 1800000000.0);
  EXPECT_EQ(sampling_.pendingObservations(), 0u);
}

TEST_F(SamplingTest, CaptureCadence) {
  sample();
  tick(999ms);
  EXPECT_EQ(captures_, 1);
  tick(1ms);  // exactly 1000 ms after the last capture
  EXPECT_EQ(captures_, 2);
  tick(999ms, true);
  EXPECT_EQ(captures_, 2);
}

TEST_F(SamplingTest, WindowWritesEveryFiveSecondsAndClosesAtSixty) {
  sample();
  std::vector<std::uint64_t> writtenAt = {0};
  for (int second = 1; second <= 60; ++second) {
    const std::size_t before = written_.size();
    tick();
    if (written_.size() != before) writtenAt.push_back(static_cast<std::uint64_t>(second));
  }
  const std::vector<std::uint64_t> expected = {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60};
  EXPECT_EQ(writtenAt, expected);

  const cf::Value& last = written_.back();
  EXPECT_EQ(last.find("open")->asBool(), false);
  EXPECT_EQ(numberOf(last, "revision"), 61u);
  EXPECT_EQ(numberOf(last, "startMs"), kStartMs);
  EXPECT_EQ(numberOf(last, "endMs"), kStartMs + 60000);
  EXPECT_EQ(word(last, 2), "61");
  EXPECT_EQ(word(last, 5), "10000");  // application share: a tenth of a core
  EXPECT_EQ(word(last, 6), "20000");  // system share: a fifth of the machine
  EXPECT_EQ(last.find("points")->asArray().size(), 61u);
  // startDate lies 60 s before the date.
  EXPECT_DOUBLE_EQ(*last.find("date")->asDate() - *last.find("startDate")->asDate(), 60.0);
  // The busiest process over the full minute.
  const cf::Value* top = last.find("top");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->asArray().size(), 1u);
  EXPECT_EQ(top->asArray()[0].asArray()[0].asString(), "worker");
  EXPECT_EQ(top->asArray()[0].asArray()[1].asString(), "50000");
  EXPECT_EQ(processReads_, 2);
  for (std::size_t i = 0; i + 1 < written_.size(); ++i) {
    EXPECT_EQ(written_[i].find("open")->asBool(), true);
    EXPECT_FALSE(written_[i].find("top"));
  }

  // The next window touches the closed one and continues the count; it is
  // written once 5000 ms have passed since the closing write.
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(written_.size(), 13u);
  tick();
  ASSERT_EQ(written_.size(), 14u);
  const cf::Value& next = written_.back();
  EXPECT_EQ(numberOf(next, "recordSequence"), 2u);
  EXPECT_EQ(numberOf(next, "startMs"), kStartMs + 60000);
  EXPECT_EQ(numberOf(next, "revision"), 66u);
  EXPECT_EQ(word(next, 2), "5");
  EXPECT_EQ(word(next, 5), "10000");  // measured across the boundary
  EXPECT_EQ(word(next, 9), "0");
  EXPECT_EQ(next.find("open")->asBool(), true);
  EXPECT_EQ(processReads_, 2);  // the scanner was primed once only
}

TEST_F(SamplingTest, FinalFlushClosesWithoutTop) {
  sample();
  tick(1000ms, true);
  tick(500ms, true, true);  // no capture due, the window closes anyway
  ASSERT_EQ(written_.size(), 3u);
  const cf::Value& last = written_.back();
  EXPECT_EQ(last.find("open")->asBool(), false);
  EXPECT_FALSE(last.find("top"));
  EXPECT_EQ(numberOf(last, "revision"), 2u);  // the same revision as the write before
  EXPECT_EQ(processReads_, 1);
  EXPECT_FALSE(sampling_.windowOpen());
  // With no window open, finishing again writes nothing.
  tick(0ms, true, true);
  EXPECT_EQ(written_.size(), 3u);
}

TEST_F(SamplingTest, WriteNowSkipsThePacing) {
  sample();
  tick();
  EXPECT_EQ(written_.size(), 1u);
  tick(1000ms, true);
  EXPECT_EQ(written_.size(), 2u);
  // Nothing new observed: a write-now request writes nothing.
  tick(0ms, true);
  EXPECT_EQ(written_.size(), 2u);
}

TEST_F(SamplingTest, FailedWritesAreCountedOnceAndRetried) {
  failWrites_ = true;
  sample();
  EXPECT_EQ(rejected_, 1);
  EXPECT_EQ(sampling_.pendingObservations(), 1u);
  for (int i = 0; i < 4; ++i) tick();  // within 5 s of the failed attempt
  EXPECT_EQ(rejected_, 1);
  failWrites_ = false;
  tick();
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(numberOf(written_[0], "recordSequence"), 1u);  // the same window
  EXPECT_EQ(numberOf(written_[0], "revision"), 6u);
  EXPECT_EQ(sampling_.pendingObservations(), 0u);
}

TEST_F(SamplingTest, WithoutWallClockTheCallersDateIsUsed) {
  wallClock_ = false;
  sample();
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_DOUBLE_EQ(*written_[0].find("date")->asDate(), kNow);
  EXPECT_EQ(word(written_[0], 30), "0");
}

TEST(SystemRecord, BuiltRecordsAreCanonical) {
  Sample sample;
  sample.pointCount = 64;
  sample.droppedPoints = 3;
  sample.captures = 67;
  sample.windowStartMs = 1000;
  sample.latestCapture.monotonicMs = 67000;
  sample.latestCapture.flags = 0xFFF;
  sample.latestCapture.userTicks = 0xFFFFFFFFu;
  const std::vector<TopProcess> top = {{"a", 5}, {std::string("bad\xFF", 4), 9}};
  const auto record = systemRecord(sample, 800000000.0, true, top, kSession, 3, 67);
  ASSERT_TRUE(record);
  EXPECT_EQ(word(*record, 29), "3");
  EXPECT_EQ(word(*record, 16), "4095");
  EXPECT_EQ(word(*record, 22), "4294967295");
  EXPECT_EQ(record->find("points")->asArray().size(), 64u);
  // The entry whose name is no UTF-8 is left out.
  ASSERT_EQ(record->find("top")->asArray().size(), 1u);
  EXPECT_EQ(canonicalSystemRecord(*record), record);
  // A revision below the window number breaks the record.
  EXPECT_FALSE(systemRecord(sample, 800000000.0, true, {}, kSession, 3, 2));
}

}  // namespace
}  // namespace ostrel::support
