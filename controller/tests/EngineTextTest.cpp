/*
 * Checks the exact text produced for job results, levels and engine statistics, so a change in
 * wording, spacing or item order fails here. The statistics tests build a before and an after
 * snapshot from a zeroed record, change a few fields and compare the result with literal strings.
 * engineChanges turns such a pair into a list of items, while writerBreakdown takes one per-slot
 * counter and names the writers whose value rose. The tests share helper functions but no mutable
 * state, so they can run in any order.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/internal/EngineText.h"

namespace ostrel::controller {
namespace {

using audio::Outcome;

// The empty braces zero the record, so a test sets only the fields it is about and the rest
// compare equal.
CREngineStats zeroStats() {
  CREngineStats stats{};
  return stats;
}

// ---- jobText ----

TEST(JobText, ReadOnlyJobWithGoodStatistics) {
  audio::JobResult result;
  result.outcome = Outcome::completed;
  result.written = false;
  result.writeStatus = 0;
  result.identityRejected = false;
  result.identityStable = true;
  result.statsReadable = true;
  EXPECT_EQ(jobText(result),
            "outcome=completed written=0 writeStatus=0 identityRejected=0 identityStable=1 "
            "statsReadable=1");
}

// A status is followed by its four bytes as quoted characters only when they are all printable:
// 1852797029 is 0x6E6F7065, which reads 'nope'. The values 0 and -50 (0xFFFFFFCE) contain
// unprintable bytes and stay plain numbers. The cast of 7 stands for an outcome outside the
// handled values, which must still give a word, "unknown".
TEST(JobText, Table) {
  struct Case {
    Outcome outcome;
    bool written;
    std::int32_t status;
    bool rejected;
    bool stable;
    bool readable;
    const char* expected;
  };
  const Case cases[] = {
      {Outcome::completed, false, 1852797029, false, false, false,
       "outcome=completed written=0 writeStatus=1852797029 'nope' identityRejected=0 "
       "identityStable=0 statsReadable=0"},
      {Outcome::timedOut, false, -50, false, false, false,
       "outcome=timedOut written=0 writeStatus=-50 identityRejected=0 identityStable=0 "
       "statsReadable=0"},
      {Outcome::busy, false, 2003329396 /* 'what' */, false, false, false,
       "outcome=busy written=0 writeStatus=2003329396 'what' identityRejected=0 identityStable=0 "
       "statsReadable=0"},
      {Outcome::revoked, true, 0, true, true, true,
       "outcome=revoked written=1 writeStatus=0 identityRejected=1 identityStable=1 "
       "statsReadable=1"},
      {static_cast<Outcome>(7), false, 0, false, false, false,
       "outcome=unknown written=0 writeStatus=0 identityRejected=0 identityStable=0 "
       "statsReadable=0"},
      // One unprintable byte (0x01) suppresses the characters.
      {Outcome::completed, false, 0x6E6F7001, false, false, false,
       "outcome=completed written=0 writeStatus=1852796929 identityRejected=0 identityStable=0 "
       "statsReadable=0"},
      // A negative status whose top byte is above 126 prints the number only.
      {Outcome::completed, false, static_cast<std::int32_t>(0xA0616263u), false, false, false,
       "outcome=completed written=0 writeStatus=-1604230557 identityRejected=0 "
       "identityStable=0 statsReadable=0"},
  };
  for (const Case& c : cases) {
    audio::JobResult result;
    result.outcome = c.outcome;
    result.written = c.written;
    result.writeStatus = c.status;
    result.identityRejected = c.rejected;
    result.identityStable = c.stable;
    result.statsReadable = c.readable;
    // EXPECT_EQ does not stop the loop, so the streamed text tells which row failed.
    EXPECT_EQ(jobText(result), c.expected) << c.expected;
  }
}

// ---- percentText ----

TEST(PercentText, Table) {
  struct Case {
    float level;
    const char* expected;
  };
  // Finite levels are clamped to 0..1 and rounded to a whole percent. 0.125 is exact in binary, so
  // 12.5 is a true tie and must go up to 13, where rounding to even would give 12. Negative zero
  // must not print as "-0 %", and infinities are reported as unknown instead of being clamped to 0
  // or 100.
  const Case cases[] = {
      {0.5f, "50 %"},
      {0.125f, "13 %"},
      {1.7f, "100 %"},
      {-0.2f, "0 %"},
      {0.0f, "0 %"},
      {-0.0f, "0 %"},
      {1.0f, "100 %"},
      {0.004f, "0 %"},
      {0.996f, "100 %"},
      {std::numeric_limits<float>::quiet_NaN(), "unknown"},
      {-std::numeric_limits<float>::quiet_NaN(), "unknown"},
      {std::numeric_limits<float>::infinity(), "unknown"},
      {-std::numeric_limits<float>::infinity(), "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(percentText(c.level), c.expected) << c.level;
}

// ---- engineChanges ----

TEST(EngineChanges, IdenticalRecordsGiveNothing) {
  CREngineStats stats = zeroStats();
  stats.missingFrames = 9;
  stats.targetSampleRate = 48000;
  // NaN compares unequal even to itself, so a plain != on the rates would report a change between
  // these identical records.
  stats.virtualSampleRate = std::nan("");
  stats.writerPeriodFrames = 512;
  EXPECT_TRUE(engineChanges(stats, stats).empty());
}

// Comparing whole vectors catches a missing, extra or misplaced item as well as a wrong name. A
// counter added to the reported set needs an assignment here and an expected string at its place
// in the order.
TEST(EngineChanges, EveryCounterRisingByOneInTableOrder) {
  const CREngineStats before = zeroStats();
  CREngineStats after = before;
  // Each field set by hand, so a table entry naming the wrong field shows.
  after.missingFrames = 1;
  after.writerGaps = 1;
  after.writerResyncs = 1;
  after.overloads = 1;
  after.targetRestarts = 1;
  after.underrunPauses = 1;
  after.dspRejects = 1;
  after.targetDiscontinuities = 1;
  after.writerDiscontinuities = 1;
  after.fillOutOfRange = 1;
  after.rateUnanchors = 1;
  after.dataUnanchors = 1;
  after.cushionCapHits = 1;
  after.targetStartFailures = 1;
  after.limitedCycles = 1;
  after.targetBufferChanges = 1;
  after.dspRejectPrecondition = 1;
  after.dspRejectDspState = 1;
  after.dspRejectOutputEnergy = 1;
  after.dspRejectOutputRange = 1;
  after.dspRejectOther = 1;
  after.limiterImmediateAttacks = 1;
  after.deficitUnanchors = 1;
  after.idleStopFailures = 1;
  const std::vector<std::string> expected = {
      "missingFrames +1",
      "writerGaps +1",
      "writerResyncs +1",
      "overloads +1",
      "targetRestarts +1",
      "underrunPauses +1",
      "dspRejects +1",
      "targetDiscontinuities +1",
      "writerDiscontinuities +1",
      "fillOutOfRange +1",
      "rateUnanchors +1",
      "dataUnanchors +1",
      "cushionCapHits +1",
      "targetStartFailures +1",
      "limitedCycles +1",
      "targetBufferChanges +1",
      "dspRejectPrecondition +1",
      "dspRejectDspState +1",
      "dspRejectOutputEnergy +1",
      "dspRejectOutputRange +1",
      "dspRejectOther +1",
      "limiterImmediateAttacks +1",
      "deficitUnanchors +1",
      "idleStopFailures +1",
  };
  EXPECT_EQ(engineChanges(before, after), expected);
}

// These fields rise or change too, but engineChanges leaves them out. The gaps of a single writer
// slot show up through writerBreakdown instead.
TEST(EngineChanges, NonCountersDoNotReport) {
  CREngineStats before = zeroStats();
  CREngineStats after = before;
  after.renderedCycles = 1000;
  after.writerGapFrames = 7;
  after.state = 3;
  after.writers[0].gaps = 5;
  EXPECT_TRUE(engineChanges(before, after).empty());
}

// Starting values above zero show that the difference is printed and not the new value: 4 - 1
// gives +3 and 7 - 5 gives +2. The last rise, 2^40 - 1, does not fit in 32 bits, so narrowing it
// on the way would change the text.
TEST(EngineChanges, CounterDifferencesAreExact) {
  CREngineStats before = zeroStats();
  CREngineStats after = before;
  before.missingFrames = 1;
  after.missingFrames = 4;
  before.targetStartFailures = 5;
  after.targetStartFailures = 7;
  after.idleStopFailures = 0xFFFFFFFFFFull;
  EXPECT_EQ(engineChanges(before, after),
            (std::vector<std::string>{"missingFrames +3", "targetStartFailures +2",
                                      "idleStopFailures +1099511627775"}));
}

TEST(EngineChanges, SampleRates) {
  const double nan = std::nan("");
  // The sign of a NaN can reach formatted output as "-nan", so both signs are tried and both must
  // print as "nan".
  const double negativeNan = -std::nan("");
  struct Case {
    double targetBefore, targetAfter, virtualBefore, virtualAfter;
    std::vector<std::string> expected;
  };
  // A step between NaN and a number is a change, but NaN to NaN is none, whatever the signs. Rates
  // print with six significant digits: 48000.5 just fits, while 1234567 becomes 1.23457e+06.
  const std::vector<Case> cases = {
      {48000, 44100, 48000, 48000, {"targetSampleRate 48000->44100"}},
      {nan, 48000, 0, 0, {"targetSampleRate nan->48000"}},
      {negativeNan, 48000, 0, 0, {"targetSampleRate nan->48000"}},
      {48000, negativeNan, 0, 0, {"targetSampleRate 48000->nan"}},
      {nan, negativeNan, nan, nan, {}},
      {44100, 44100, 44100, 48000, {"virtualSampleRate 44100->48000"}},
      {96000,
       88200,
       48000.5,
       1234567.0,
       {"targetSampleRate 96000->88200", "virtualSampleRate 48000.5->1.23457e+06"}},
  };
  for (const Case& c : cases) {
    CREngineStats before = zeroStats();
    CREngineStats after = zeroStats();
    before.targetSampleRate = c.targetBefore;
    after.targetSampleRate = c.targetAfter;
    before.virtualSampleRate = c.virtualBefore;
    after.virtualSampleRate = c.virtualAfter;
    EXPECT_EQ(engineChanges(before, after), c.expected);
  }
}

// A frame count of 0 on either side means there is nothing to compare, so 0->512 and 512->0 give
// no item and only a step between two nonzero values does. Rates differ here, as nan->48000 is
// reported.
TEST(EngineChanges, FrameFormats) {
  struct Case {
    std::uint32_t periodBefore, periodAfter, targetBefore, targetAfter;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {0, 512, 0, 0, {}},
      {512, 0, 0, 0, {}},
      {512, 256, 0, 0, {"writerPeriodFrames 512->256"}},
      {0, 0, 0, 1024, {}},
      {0, 0, 1024, 0, {}},
      {0, 0, 1024, 480, {"lastTargetFrames 1024->480"}},
      {128, 256, 480, 512, {"writerPeriodFrames 128->256", "lastTargetFrames 480->512"}},
  };
  for (const Case& c : cases) {
    CREngineStats before = zeroStats();
    CREngineStats after = zeroStats();
    before.writerPeriodFrames = c.periodBefore;
    after.writerPeriodFrames = c.periodAfter;
    before.lastTargetFrames = c.targetBefore;
    after.lastTargetFrames = c.targetAfter;
    EXPECT_EQ(engineChanges(before, after), c.expected);
  }
}

// The fields are set in another order than the expected one, so the result shows the function's
// own order.
TEST(EngineChanges, OrderCountersThenRatesThenFormats) {
  CREngineStats before = zeroStats();
  CREngineStats after = zeroStats();
  before.writerPeriodFrames = 512;
  after.writerPeriodFrames = 256;
  before.targetSampleRate = 48000;
  after.targetSampleRate = 44100;
  after.overloads = 1;
  EXPECT_EQ(engineChanges(before, after),
            (std::vector<std::string>{"overloads +1", "targetSampleRate 48000->44100",
                                      "writerPeriodFrames 512->256"}));
}

// ---- writerBreakdown ----

struct Writer {
  // Index into the writers array of both snapshots. A client of 0 marks the slot as free.
  std::size_t slot;
  std::uint32_t client;
  std::uint32_t generation;
  std::int32_t pid;
  std::uint32_t period;
  std::uint64_t gapsBefore;
  std::uint64_t gapsAfter;
};

// Puts each writer into the same slot of both snapshots with the same client, generation, pid and
// period, so only the chosen counter differs. Cases where the slot's identity changes cannot be
// expressed this way and fill the snapshots by hand. The member pointer selects the counter that
// is both written here and passed on to writerBreakdown.
std::string breakdown(const std::vector<Writer>& writers, const ProcessNameFunction& names,
                      std::uint64_t CREngineWriterSlot::*counter = &CREngineWriterSlot::gaps) {
  CREngineStats before = zeroStats();
  CREngineStats after = zeroStats();
  for (const Writer& w : writers) {
    for (CREngineStats* s : {&before, &after}) {
      s->writers[w.slot].client = w.client;
      s->writers[w.slot].generation = w.generation;
      s->writers[w.slot].pid = w.pid;
      s->writers[w.slot].periodFrames = w.period;
    }
    (before.writers[w.slot].*counter) = w.gapsBefore;
    (after.writers[w.slot].*counter) = w.gapsAfter;
  }
  return writerBreakdown(before, after, counter, names);
}

// An empty string means that no name is known, which makes the label fall back to the pid.
std::string nameByPid(std::int32_t pid) {
  switch (pid) {
    case 100:
      return "Music";
    case 200:
      return "Browser";
    case 300:
      return "Player";
    case 400:
      return "Call";
    case 500:
      return "Game";
    default:
      return "";
  }
}

TEST(WriterBreakdown, NoRiseGivesEmpty) {
  EXPECT_EQ(breakdown({}, nameByPid), "");
  EXPECT_EQ(breakdown({{0, 3, 1, 100, 512, 4, 4}}, nameByPid), "");
}

// The counter rises from 0 to 9, yet client 0 keeps the slot out of the text.
TEST(WriterBreakdown, FreeSlotsAreSkipped) {
  EXPECT_EQ(breakdown({{2, 0, 1, 100, 512, 0, 9}}, nameByPid), "");
}

// The label is the process name if there is one, otherwise the pid, and the client number when the
// pid is 0 or negative. An empty name function must be accepted and acts like an unknown name, so
// pid 100 is then shown as a number.
TEST(WriterBreakdown, NamesAndLabels) {
  EXPECT_EQ(breakdown({{0, 3, 1, 100, 512, 2, 5}}, nameByPid), "(Music 512 Fr: +3)");
  EXPECT_EQ(breakdown({{0, 12, 1, 0, 256, 0, 1}}, nameByPid), "(client 12 256 Fr: +1)");
  EXPECT_EQ(breakdown({{0, 12, 1, -4, 256, 0, 1}}, nameByPid), "(client 12 256 Fr: +1)");
  EXPECT_EQ(breakdown({{0, 12, 1, 812, 128, 0, 2}}, nameByPid), "(pid 812 128 Fr: +2)");
  EXPECT_EQ(breakdown({{0, 12, 1, 100, 128, 0, 2}}, ProcessNameFunction{}), "(pid 100 128 Fr: +2)");
}

TEST(WriterBreakdown, ReusedSlotOrRestartedCounterCountsInFull) {
  CREngineStats before = zeroStats();
  CREngineStats after = zeroStats();
  // Slot initialisers run client, generation, period, pid, gaps, with period before pid, the
  // reverse of Writer. A plain difference is wrong for all three slots: 4 - 10 and 6 - 9 would
  // wrap around in unsigned arithmetic, and 3 - 2 would credit the new client with +1. The current
  // values 4, 6 and 3 count in full and are then sorted by size.
  before.writers[0] = {3, 1, 512, 100, 10, 0, 0};
  after.writers[0] = {3, 2, 512, 100, 4, 0, 0};  // generation changed
  before.writers[1] = {5, 1, 256, 200, 9, 0, 0};
  after.writers[1] = {5, 1, 256, 200, 6, 0, 0};  // counter went down
  before.writers[2] = {6, 1, 256, 300, 2, 0, 0};
  after.writers[2] = {7, 1, 256, 300, 3, 0, 0};  // another client in the slot
  EXPECT_EQ(writerBreakdown(before, after, &CREngineWriterSlot::gaps, nameByPid),
            "(Browser 256 Fr: +6, Music 512 Fr: +4, Player 256 Fr: +3)");
}

// The sort must be stable: both rises are 2, so slot 4 comes before slot 9.
TEST(WriterBreakdown, EqualIncreasesKeepSlotOrder) {
  EXPECT_EQ(breakdown({{4, 1, 1, 300, 64, 0, 2}, {9, 2, 1, 100, 64, 0, 2}}, nameByPid),
            "(Player 64 Fr: +2, Music 64 Fr: +2)");
}

// The rises 1, 5, 2, 7, 5 sort to 7, 5, 5, 2, 1. The first three are named, with Call before Music
// because its slot is lower, and the remaining 2 + 1 merge into "2 others: +3".
TEST(WriterBreakdown, FiveWritersShowThreeAndOthers) {
  EXPECT_EQ(breakdown({{0, 1, 1, 500, 32, 0, 1},
                       {1, 2, 1, 400, 32, 0, 5},
                       {2, 3, 1, 300, 32, 0, 2},
                       {3, 4, 1, 200, 32, 0, 7},
                       {4, 5, 1, 100, 32, 0, 5}},
                      nameByPid),
            "(Browser 32 Fr: +7, Call 32 Fr: +5, Music 32 Fr: +5, 2 others: +3)");
  // With exactly three writers all are named and no "others" part is added.
  EXPECT_EQ(
      breakdown({{0, 1, 1, 500, 32, 0, 1}, {1, 2, 1, 400, 32, 0, 5}, {2, 3, 1, 300, 32, 0, 2}},
                nameByPid),
      "(Call 32 Fr: +5, Player 32 Fr: +2, Game 32 Fr: +1)");
}

TEST(WriterBreakdown, UsesTheChosenCounter) {
  EXPECT_EQ(breakdown({{0, 3, 1, 100, 512, 1, 4}}, nameByPid, &CREngineWriterSlot::resyncs),
            "(Music 512 Fr: +3)");
  // The reverse check: gaps rises from 0 to 8 while resyncs stays at 0, so asking for resyncs must
  // give an empty text.
  CREngineStats before = zeroStats();
  CREngineStats after = zeroStats();
  before.writers[0] = {3, 1, 512, 100, 0, 0, 0};
  after.writers[0] = {3, 1, 512, 100, 8, 0, 0};
  EXPECT_EQ(writerBreakdown(before, after, &CREngineWriterSlot::resyncs, nameByPid), "");
}

}  // namespace
}  // namespace ostrel::controller
