// The controller's parts through their own interfaces: the signal watch, the
// volume model, the event log, the output bounce, the owed engine disable and
// the engine start's retries, the route's judgement, the Mac speakers'
// hand-over, the keep-alive's looks and the publishing of the view.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "controller/internal/Common.h"
#include "controller/internal/EngineDisable.h"
#include "controller/internal/EventLog.h"
#include "controller/internal/KeepAliveWatch.h"
#include "controller/internal/KnownOutputs.h"
#include "controller/internal/MacHandOver.h"
#include "controller/internal/OutputBounce.h"
#include "controller/internal/Publishing.h"
#include "controller/internal/RouteJudge.h"
#include "controller/internal/SignalWatch.h"
#include "controller/internal/StartRetries.h"
#include "controller/internal/TargetResolution.h"
#include "controller/internal/VolumeModel.h"
#include "controller/tests/TestHost.h"

namespace ostrel::controller {
namespace {

// Sets the three figures these tests vary and leaves the rest zero. One client is the default, so
// tests about counters or silence need not mention clients.
CREngineStats rendering(std::uint64_t cycles, std::uint32_t silenceMs, std::uint32_t clients = 1) {
  CREngineStats s{};
  s.renderedCycles = cycles;
  s.inputSilenceMs = silenceMs;
  s.virtualIOClients = clients;
  return s;
}

TEST(SignalWatchTest, RenderingNeedsAMovingCounterAndAClientOtherThanOurOwnStream) {
  struct Case {
    const char* name;
    std::uint32_t clients;
    bool ownStreamOnly;
    bool rendering;
  };
  const Case cases[] = {
      {"an application renders", 1, false, true},
      {"no client", 0, false, false},
      {"only our keep-alive", 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalWatch watch;
    EXPECT_FALSE(watch.follow(rendering(10, 0, c.clients), c.ownStreamOnly, 1000));  // baseline
    EXPECT_EQ(watch.follow(rendering(20, 0, c.clients), c.ownStreamOnly, 1250), c.rendering);
  }
  // A counter that restarted is a new baseline, not progress.
  SignalWatch watch;
  watch.follow(rendering(100, 0), false, 1000);
  EXPECT_FALSE(watch.follow(rendering(5, 0), false, 1250));
}

TEST(SignalWatchTest, SilenceCountsFromTheStartOfTheRenderRunAndLogsOnceAMinute) {
  SignalWatch watch;
  watch.follow(rendering(1, 0), false, 1000);
  // The stats already claim 5000 ms of silence, though the run begins only now. Silence from
  // before the run must not count at once, so the run itself has to last 2000 ms as well: 1250 +
  // 2000 = 3250, and 3249 is one short.
  ASSERT_TRUE(watch.follow(rendering(2, 5000), false, 1250));  // the run starts here
  EXPECT_FALSE(watch.silent(rendering(2, 5000), 3249));
  EXPECT_TRUE(watch.silent(rendering(2, 5000), 3250));
  // The run is old enough at 3250, so this false comes from the engine's own figure: 1999 ms of
  // silence is too little.
  EXPECT_FALSE(watch.silent(rendering(2, 1999), 3250));

  EXPECT_EQ(watch.set(true, 10000), SignalWatch::Change::setAndLog);
  EXPECT_EQ(watch.set(true, 10001), SignalWatch::Change::none);
  EXPECT_EQ(watch.set(false, 20000), SignalWatch::Change::cleared);
  EXPECT_EQ(watch.set(true, 30000), SignalWatch::Change::set);  // within the minute: no log
  EXPECT_TRUE(watch.reset());
  EXPECT_FALSE(watch.following());
  EXPECT_EQ(watch.set(true, 70000), SignalWatch::Change::setAndLog);
}

// observe keeps the level of a read even when it reports no change for it. A new level under an
// old generation is absorbed silently, and a later generation with the same level has nothing left
// to report.
TEST(VolumeModelTest, AChangeNeedsABaselineAndANewerGeneration) {
  VolumeModel model;
  audio::Volume read;
  read.valid = true;
  read.level = 0.5f;
  read.generation = 3;
  EXPECT_FALSE(model.observe(read).any);  // the baseline
  read.level = 0.6f;
  EXPECT_FALSE(model.observe(read).any);  // same generation
  read.generation = 4;
  const VolumeModel::Change moved = model.observe(read);
  EXPECT_FALSE(moved.any);  // the level 0.6 was already known under 3
  read.generation = 5;
  read.muted = true;
  const VolumeModel::Change muted = model.observe(read);
  EXPECT_TRUE(muted.any);
  EXPECT_FALSE(muted.levelMoved);

  model.forget();
  read.generation = 9;
  read.level = 0.1f;
  EXPECT_FALSE(model.observe(read).any);  // a new baseline after forget
  EXPECT_TRUE(model.valid());
  EXPECT_FLOAT_EQ(model.level(), 0.1f);
}

TEST(VolumeModelTest, TheTickReadsOnceASecond) {
  VolumeModel model;
  model.markRead(5000);
  EXPECT_FALSE(model.readDue(5999));
  EXPECT_TRUE(model.readDue(6000));
}

// Puts brackets around the text instead of hiding anything, so a line in single brackets shows
// that it went through redact exactly once. The stats and their time are plain fields that a test
// can set.
class NoRedaction : public EventLog::Context {
 public:
  std::string redact(std::string_view text) const override { return "[" + std::string(text) + "]"; }
  const CREngineStats& latestStats() const override { return stats; }
  std::int64_t latestStatsAt() const override { return statsAt; }
  CREngineStats stats{};
  std::int64_t statsAt = 0;
};

TEST(EventLogTest, CoalescesPerSlotAndKeepsTheOrderAcrossKeys) {
  test::RecordingHost host;
  std::int64_t now = 1000;
  NoRedaction context;
  // The clock reads now by reference, so the test moves time on by changing the variable.
  EventLog log(&host, [&] { return now; }, context);

  log.compact(EventLog::Slot::volume, "a", "Volume 10 %");
  log.compact(EventLog::Slot::volume, "a", "Volume 20 %");
  EXPECT_TRUE(host.events.empty());
  // Another key writes the pending line first.
  log.compact(EventLog::Slot::volume, "b", "Volume 30 %");
  ASSERT_EQ(host.texts(), (std::vector<std::string>{
                              "[Volume 20 % (2 changes, compacted to one line per 10 s)]"}));
  // Line "b" was first held at 1000, so its window ends at 1000 + kWindowMs. One millisecond
  // earlier flushDue has to leave it alone, and the host still has only the line for "a".
  now += EventLog::kWindowMs - 1;
  log.flushDue();
  EXPECT_EQ(host.events.size(), 1u);
  now += 1;
  log.flushDue();
  EXPECT_EQ(host.events.back().text, "[Volume 30 % (1 change, compacted to one line per 10 s)]");
  EXPECT_EQ(log.pending(EventLog::Slot::volume).count, 0);
}

TEST(EventLogTest, StatisticsRideOnlyWhenAskedAndRead) {
  test::RecordingHost host;
  std::int64_t now = 5000;
  NoRedaction context;
  EventLog log(&host, [&] { return now; }, context);
  log.record("engine", "before any read", true);
  EXPECT_FALSE(host.events.back().withStats);
  context.statsAt = 4000;
  log.record("engine", "after a read", true);
  EXPECT_TRUE(host.events.back().withStats);
  // The age is taken when the line is recorded: 5000 - 4000 = 1000 ms. The log sees the new
  // statsAt because it refers to the context and holds no copy.
  EXPECT_EQ(host.events.back().statsAgeMs, 1000);
  log.record("engine", "not asked");
  EXPECT_FALSE(host.events.back().withStats);

  EventLog silent(nullptr, [&] { return now; }, context);
  silent.record("app", "nobody listens");  // no host: nothing written, nothing breaks
}

TEST(OutputBounceTest, OwedThenAwayThenDoneAndAnUpdateDuringABounceChangesNothing) {
  OutputBounce bounce;
  EXPECT_EQ(bounce.phase(), OutputBounce::Phase::none);
  bounce.owe();
  EXPECT_TRUE(bounce.owed());
  // The bounce starts at 1000 and the return is due kBackMs later. The two flags are read back
  // below as pinned and systemWasDriver.
  bounce.leave(1000, 0.45f, true, true);
  EXPECT_TRUE(bounce.away());
  EXPECT_FALSE(bounce.owed());
  EXPECT_EQ(bounce.backAt(), 1000 + OutputBounce::kBackMs);
  bounce.owe();  // a restart's update check while the output is away
  EXPECT_TRUE(bounce.away());
  bounce.end();
  EXPECT_EQ(bounce.phase(), OutputBounce::Phase::none);
  EXPECT_EQ(bounce.backAt(), 0);
  // The level to give back outlives the bounce.
  EXPECT_FLOAT_EQ(bounce.level(), 0.45f);
  EXPECT_TRUE(bounce.pinned());
  EXPECT_TRUE(bounce.systemWasDriver());
}

TEST(OutputBounceTest, TheEighthFailedClaimIsTheLastAndANewBounceCountsAfresh) {
  OutputBounce bounce;
  bounce.owe();
  bounce.leave(0, 0.5f, false, false);
  // The loop makes one failure fewer than the limit, and each false means that a try is left. With
  // a limit of 8 that is seven false answers, then true for the eighth.
  for (std::uint32_t i = 1; i < OutputBounce::kClaimAttempts; ++i) EXPECT_FALSE(bounce.claimFailed());
  EXPECT_TRUE(bounce.claimFailed());
  bounce.end();
  EXPECT_EQ(bounce.failedClaims(), 0u);
  bounce.owe();
  bounce.leave(0, 0.5f, false, false);
  EXPECT_FALSE(bounce.claimFailed());
}

TEST(MacHandOverTest, ADefaultsChangeForgetsOnlyTheMovesThatNoLongerHold) {
  struct Case {
    const char* name;
    bool speakersDefault;
    bool speakersSystem;
    MacHandOver::Phase phase;
    bool movedDefault;
    bool movedSystem;
  };
  // The phase follows the default output alone, while each move is forgotten on its own. In the
  // second row the default has left the speakers, so the phase is idle, yet the system output's
  // move stays on record.
  const Case cases[] = {
      {"both still on the speakers", true, true, MacHandOver::Phase::speakersOn, true, true},
      {"the user picked another default", false, true, MacHandOver::Phase::idle, false, true},
      {"another system output", true, false, MacHandOver::Phase::speakersOn, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacHandOver mac;
    mac.oweLevel();
    mac.movedDefaultOutput();
    mac.movedSystemOutput();
    mac.takeOver();
    mac.defaultsChanged(c.speakersDefault, c.speakersSystem);
    EXPECT_EQ(mac.phase(), c.phase);
    EXPECT_EQ(mac.movedDefault(), c.movedDefault);
    EXPECT_EQ(mac.movedSystem(), c.movedSystem);
  }
  // A level still owed survives a defaults change until the hand-over ends.
  MacHandOver mac;
  mac.oweLevel();
  mac.defaultsChanged(false, false);
  EXPECT_TRUE(mac.levelOwed());
  mac.end();
  EXPECT_EQ(mac.phase(), MacHandOver::Phase::idle);
}

// A look the health check's visit carried stands for the look due in the same
// tick only: on the same device, with no job run on the queue since, and not
// a look's interval old; it is taken once.
TEST(KeepAliveWatchTest, ACarriedLookStandsOnlyForTheSameDeviceWithNoJobBetween) {
  struct Case {
    const char* what;
    std::uint32_t device;
    std::int64_t at;
    std::uint64_t visits;
    bool stands;
  };
  const Case cases[] = {
      {"the same tick", 7, 1000, 40, true},
      {"a little later in the tick", 7, 1003, 40, true},
      {"another device", 8, 1000, 40, false},
      {"a job ran since", 7, 1000, 41, false},
      {"a look's interval later", 7, 1000 + KeepAliveWatch::kTestMs, 40, false},
      {"before it looked", 7, 999, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::optional<bool> answer : {std::optional<bool>(true), std::optional<bool>(false),
                                             std::optional<bool>()}) {
      KeepAliveWatch watch;
      watch.carried(7, 1000, 40, answer);
      // The outer optional says whether a carried look stands, the inner one what it answered.
      // Looking at the inner value alone would confuse a refused look with one that stood but had
      // no answer.
      const std::optional<std::optional<bool>> taken = watch.takeCarried(c.device, c.at, c.visits);
      ASSERT_EQ(taken.has_value(), c.stands);
      if (c.stands) {
        EXPECT_EQ(*taken, answer);
      }
      // These arguments match the carried look exactly, so an empty result means it is used up. A
      // refusal uses it up too: after the ask for device 8, device 7 gets nothing either.
      EXPECT_FALSE(watch.takeCarried(7, 1000, 40).has_value());  // taken once, either way
    }
  }
}

TEST(PublishingTest, AViewIsOwedAfterAChangeOrTheIntervalButNotForTheSameStatus) {
  Publishing p;
  EXPECT_TRUE(p.owed(0, 1000));  // nothing published yet
  p.published(0);                // a clock reading 0 still counts as published
  EXPECT_FALSE(p.changed());
  EXPECT_FALSE(p.owed(999, 1000));
  p.published(500);
  EXPECT_FALSE(p.owed(1499, 1000));
  EXPECT_TRUE(p.owed(1500, 1000));

  p.published(2000);
  EXPECT_TRUE(p.set(Status::starting, "Starting", false));
  EXPECT_TRUE(p.changed());
  p.published(2100);
  EXPECT_FALSE(p.set(Status::starting, "Starting", false));
  EXPECT_FALSE(p.changed());
  // The return value and changed() answer different questions. set returns false because the
  // status is the one already held, but the choice flag is part of the view, so a view is owed all
  // the same.
  EXPECT_FALSE(p.set(Status::starting, "Starting", true));  // same code, other flag
  EXPECT_TRUE(p.changed());
  p.published(2200);
  p.explain("Output device is unavailable or ambiguous");  // waits for the regular view
  EXPECT_FALSE(p.changed());
  EXPECT_EQ(p.text(), "Output device is unavailable or ambiguous");
  p.startLevelWasApplied();
  EXPECT_TRUE(p.changed());
}

TEST(PublishingTest, OnlyANewStatusTextOrChoiceIsOwedBeforeTheSecondIsUp) {
  struct Step {
    Status code;
    const char* text;
    bool needsChoice;
    bool owed;  // the next tick publishes the view
  };
  // The rows run on one object, so each is compared with the row before it and their order
  // matters. The third changes only the text and the fourth only the flag; either is enough.
  const Step steps[] = {
      {Status::starting, "Starting Corvale audio engine …", false, true},
      {Status::starting, "Starting Corvale audio engine …", false, false},
      {Status::starting, "Reconnecting …", false, true},
      {Status::starting, "Reconnecting …", true, true},
      {Status::starting, "Reconnecting …", true, false},
      {Status::active, "Active", false, true},
      {Status::off, "Volume control off", false, true},
  };
  Publishing p;
  std::int64_t now = 1000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    now += 1000;
    // Publishing at the very time that owed is asked about leaves no interval to run out, so a
    // true answer can only come from the set in between.
    p.published(now);  // the periodic publication
    p.set(step.code, step.text, step.needsChoice);
    EXPECT_EQ(p.owed(now, 1000), step.owed);
    EXPECT_EQ(p.status(), step.code);
    EXPECT_EQ(p.text(), step.text);
    EXPECT_EQ(p.needsTargetChoice(), step.needsChoice);
  }
}

TEST(EngineDisableTest, MissesLogFirstThenAtMostOnceAMinuteUntilSettled) {
  EngineDisable off;
  EXPECT_EQ(off.miss(1000), EngineDisable::Miss::first);
  EXPECT_TRUE(off.owed());
  EXPECT_EQ(off.miss(2000), EngineDisable::Miss::quiet);
  // The minute counts from the last logged miss, so the quiet one at 2000 does not move it. The
  // next line is due at 1000 + kLogMs, and logging it starts a new minute, which keeps the miss
  // one millisecond later quiet.
  EXPECT_EQ(off.miss(1000 + EngineDisable::kLogMs - 1), EngineDisable::Miss::quiet);
  EXPECT_EQ(off.miss(1000 + EngineDisable::kLogMs), EngineDisable::Miss::again);
  EXPECT_EQ(off.miss(1000 + EngineDisable::kLogMs + 1), EngineDisable::Miss::quiet);
  EXPECT_EQ(off.misses(), 5u);
  off.settle();
  EXPECT_EQ(off.phase(), EngineDisable::Phase::settled);
  EXPECT_EQ(off.misses(), 0u);
  // Only 2 ms have passed since the last logged miss, but settling ended that series, so a new one
  // is logged at once.
  EXPECT_EQ(off.miss(1000 + EngineDisable::kLogMs + 2), EngineDisable::Miss::first);
}

TEST(EngineDisableTest, OwedWithoutAnAttemptKeepsTheCountAndRetriesOnceASecond) {
  EngineDisable off;
  off.miss(0);
  off.owe();  // no device to write to: still one miss
  EXPECT_EQ(off.misses(), 1u);
  // The wait is measured from the attempt, so the retry is due at 5000 + kRetryMs and not kRetryMs
  // after the miss at 0.
  off.attempt(5000);
  EXPECT_FALSE(off.retryDue(5000 + EngineDisable::kRetryMs - 1));
  EXPECT_TRUE(off.retryDue(5000 + EngineDisable::kRetryMs));
}

TEST(StartRetriesTest, ASecondFailedStartIsTheLastAndAResumeCountsAfresh) {
  StartRetries retries;
  // failed counts the failure and returns true while another try is allowed, so the first answer
  // means try again and the second means stop.
  EXPECT_TRUE(retries.failed());
  EXPECT_FALSE(retries.failed());
  EXPECT_EQ(retries.attempts(), 2u);
  retries.park();
  EXPECT_TRUE(retries.parked());
  retries.resume();
  EXPECT_FALSE(retries.parked());
  EXPECT_TRUE(retries.failed());
}

TEST(StartRetriesTest, FourAutomaticStartsAMinuteAndOnlyAResetForgetsThem) {
  StartRetries retries;
  for (std::int64_t at : {0, 10, 20, 30}) EXPECT_TRUE(retries.noteAutomaticStart(at));
  // The starts at 0, 10, 20 and 30 fill the limit. At exactly kWindowMs the one at 0 still counts,
  // so this fifth is refused, and a refused start is not recorded: the count stays at 4.
  EXPECT_FALSE(retries.noteAutomaticStart(StartRetries::kWindowMs));  // the first is exactly a minute old
  EXPECT_EQ(retries.recentStarts(), 4u);
  // The start at 0 has now dropped out, leaving three, and this one makes four again. Had the
  // refusal been recorded, this call would be refused too.
  EXPECT_TRUE(retries.noteAutomaticStart(StartRetries::kWindowMs + 1));
  retries.resume();
  // Unlike the failed attempts, the recent starts survive a resume; otherwise repeated resuming
  // would lift the limit on automatic starts.
  EXPECT_EQ(retries.recentStarts(), 4u);
  retries.reset();
  EXPECT_EQ(retries.recentStarts(), 0u);
  EXPECT_TRUE(retries.noteAutomaticStart(StartRetries::kWindowMs + 2));
}

TEST(TargetResolutionTest, TheDriverIsWaitedForTwiceAndCheckedAgainAfterARestart) {
  TargetResolution resolution;
  EXPECT_FALSE(resolution.contractConfirmed());
  EXPECT_TRUE(resolution.driverNotReady());
  EXPECT_TRUE(resolution.driverNotReady());
  EXPECT_FALSE(resolution.driverNotReady());  // the third time the start fails
  resolution.contractCompatible();
  EXPECT_TRUE(resolution.contractConfirmed());
  EXPECT_TRUE(resolution.driverNotReady());  // a confirmed driver counts afresh
  // A restart takes back the confirmation but not the wait count. One wait was used since the
  // driver was confirmed, so the next call is the second and still true, and the one after it is
  // the third and false.
  resolution.serviceRestarted();
  EXPECT_FALSE(resolution.contractConfirmed());
  // The waits run on across the restart; a user action or an audible route forgets them.
  EXPECT_TRUE(resolution.driverNotReady());
  EXPECT_FALSE(resolution.driverNotReady());
  resolution.audible();
  EXPECT_TRUE(resolution.driverNotReady());
}

TEST(TargetResolutionTest, AUserActionClaimsBothOutputsUntilParkedOrTheTargetIsLost) {
  TargetResolution resolution;
  EXPECT_EQ(resolution.claim(), TargetResolution::Claim::asFound);
  resolution.userAction(5000);
  EXPECT_EQ(resolution.claim(), TargetResolution::Claim::both);
  EXPECT_TRUE(resolution.passDue(5000));
  resolution.park();
  EXPECT_EQ(resolution.claim(), TargetResolution::Claim::asFound);
  // Parking takes the due pass away instead of delaying it: 99999 is far past the time set by the
  // user action.
  EXPECT_FALSE(resolution.passDue(99999));
  resolution.userAction(6000);
  resolution.targetLost(7000, true);
  EXPECT_EQ(resolution.claim(), TargetResolution::Claim::asFound);
  EXPECT_EQ(resolution.windowAt(), 7000);
}

TEST(KnownOutputsTest, AChangedPairCountsOnceItStayedPut) {
  auto snapshot = [](audio::ObjectID defaultOutput, audio::ObjectID systemOutput) {
    audio::Snapshot s;
    s.complete = true;
    s.defaultOutput = defaultOutput;
    s.systemOutput = systemOutput;
    return s;
  };
  using Kind = KnownOutputs::DefaultsSeen::Kind;
  KnownOutputs outputs;
  // install only replaces the snapshot. lookAtDefaults does the comparing and brings the time, so
  // a wait starts at the first look that sees the new pair.
  outputs.install(snapshot(10, 10));
  outputs.accept({10, 10});
  EXPECT_EQ(outputs.lookAtDefaults(1000).kind, Kind::accepted);

  outputs.install(snapshot(20, 10));
  EXPECT_EQ(outputs.lookAtDefaults(1000).kind, Kind::waiting);
  EXPECT_EQ(outputs.lookAtDefaults(1299).kind, Kind::waiting);
  // Another pair before the 300 ms passed: its own wait begins.
  outputs.install(snapshot(20, 20));
  EXPECT_EQ(outputs.lookAtDefaults(1299).kind, Kind::waiting);
  // The second pair was first seen at 1299, so it settles at 1299 + 300 = 1599. Had its wait run
  // on from the first pair's 1000, it would have settled by now.
  EXPECT_EQ(outputs.lookAtDefaults(1598).kind, Kind::waiting);
  const KnownOutputs::DefaultsSeen seen = outputs.lookAtDefaults(1599);
  EXPECT_EQ(seen.kind, Kind::settled);
  // The previous default is the one from the last accepted pair, 10, although the pair seen in
  // between already had 20.
  EXPECT_EQ(seen.previousDefault, 10u);
  EXPECT_EQ(outputs.accepted().systemOutput, 20u);
  EXPECT_FALSE(outputs.pendingSince().has_value());

  // A pair back to the accepted one ends the wait.
  outputs.install(snapshot(30, 20));
  EXPECT_EQ(outputs.lookAtDefaults(2000).kind, Kind::waiting);
  outputs.install(snapshot(20, 20));
  EXPECT_EQ(outputs.lookAtDefaults(2100).kind, Kind::accepted);
  EXPECT_FALSE(outputs.pendingSince().has_value());
}

// ---- the route's judgement ----

class JudgeTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 5000;
  void SetUp() override {
    judge.started(kStart);
    inputs.engineEnabled = 1;
  }
  static audio::Verdict verdict(bool audible, bool rate = false, bool hazard = false,
                                 bool gone = false) {
    audio::Verdict v;
    v.valid = true;
    v.functional = !gone;
    v.audible = audible;
    v.rateMatching = rate;
    v.mutedForSafety = hazard;
    v.gone = gone;
    return v;
  }
  // Times count from the start, so 8000 means kStart + 8000. The judge remembers earlier
  // judgements, so the order of calls within a test matters, and the other inputs stay as last
  // set.
  RouteJudge::Judgement judgeAt(std::int64_t msAfterStart, const audio::Verdict& v) {
    inputs.verdict = v;
    return judge.judge(inputs, kStart + msAfterStart);
  }

  RouteJudge judge;
  RouteJudge::Inputs inputs;
};

TEST_F(JudgeTest, FirstMatchingRuleSetsTheStatus) {
  struct Case {
    const char* name;
    audio::Verdict verdict;
    std::int64_t at;
    std::uint32_t engineState;
    std::uint32_t enabled;
    Status status;
    const char* text;
  };
  // For the same silent verdict, time and engine decide. At 7999 ms engine state 0 gives starting
  // and 1 gives reconnecting; at 8000 the wait is over, and the enabled flag chooses between
  // reconnect needed and a driver not responding.
  const Case cases[] = {
      {"hazard beats rate matching", verdict(false, true, true), 100, 2, 1, Status::mutedForSafety,
       "Output muted for safety · Reconnect to resume"},
      {"gone", verdict(false, false, false, true), 100, 1, 1, Status::selectInterface,
       "Output device is no longer available · Mac speakers at a safe level"},
      {"audible", verdict(true), 100, 0, 1, Status::active, "Active"},
      {"not audible yet", verdict(false), 7999, 0, 1, Status::starting, kStartingText},
      {"waiting for the device", verdict(false), 7999, 1, 1, Status::reconnecting,
       "Waiting for an output device · Corvale audio engine"},
      {"never audible", verdict(false), 8000, 1, 1, Status::reconnectNeeded,
       "Audio route not confirmed · Reconnect required"},
      {"never audible, engine not enabled", verdict(false), 8000, 0, 0, Status::driverNotResponding,
       "Audio driver did not respond · restart the Mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new start, the audible row at 100 would move the end of the wait to 8100, and the
    // rows judged at 8000 would still be waiting.
    judge.started(kStart);  // never audible before this judgement
    inputs.engineState = c.engineState;
    inputs.engineEnabled = c.enabled;
    const RouteJudge::Judgement judged = judgeAt(c.at, c.verdict);
    EXPECT_EQ(judged.status, c.status);
    EXPECT_STREQ(judged.text, c.text);
  }
}

TEST_F(JudgeTest, RateMatchingGivesUpAfter12SecondsAndRestartsWhenItStops) {
  judgeAt(0, verdict(false, true));
  // More than 8 s have passed without sound, but rate matching comes before that rule and has its
  // own limit of 12 s from the first judgement that saw it.
  RouteJudge::Judgement judged = judgeAt(11900, verdict(false, true));
  EXPECT_EQ(judged.status, Status::matchingSampleRate);
  EXPECT_STREQ(judged.text, "Matching sample rate · Corvale audio engine");
  judged = judgeAt(12000, verdict(false, true));
  EXPECT_EQ(judged.status, Status::sampleRateNotMatched);
  EXPECT_STREQ(judged.text, "Sample rate could not be matched · Corvale audio engine");
  // One judgement without rate matching ends the spell. The next spell begins at 12500, so its
  // limit is 12500 + 12000 = 24500, and 24400 is still within it.
  judgeAt(12250, verdict(true));
  judgeAt(12500, verdict(false, true));
  EXPECT_EQ(judgeAt(24400, verdict(false, true)).status, Status::matchingSampleRate);
  EXPECT_EQ(judgeAt(24500, verdict(false, true)).status, Status::sampleRateNotMatched);
}

TEST_F(JudgeTest, AudibleRouteThatFallsSilentWaits8SecondsFromTheLastAudibleJudgement) {
  judgeAt(1000, verdict(true));
  // Counted from the start, the 8 s would be over at 8999. They run from the audible judgement at
  // 1000, so they end at 9000.
  EXPECT_EQ(judgeAt(8999, verdict(false)).status, Status::starting);
  EXPECT_EQ(judgeAt(9000, verdict(false)).status, Status::reconnectNeeded);
}

TEST_F(JudgeTest, EngineNotAppliedIsReportedOncePerStart) {
  inputs.engineEnabled = 0;
  EXPECT_TRUE(judgeAt(8000, verdict(false)).reportNotApplied);
  EXPECT_FALSE(judgeAt(8250, verdict(false)).reportNotApplied);
  // Sound at 8500 restarts the wait, which then ends at 16500, so 17000 gives the driver status
  // again. It does not bring back the report, which was already made for this start.
  judgeAt(8500, verdict(true));
  const RouteJudge::Judgement judged = judgeAt(17000, verdict(false));
  EXPECT_EQ(judged.status, Status::driverNotResponding);
  EXPECT_FALSE(judged.reportNotApplied);
  judge.started(kStart + 20000);  // a new start reports again
  EXPECT_TRUE(judgeAt(28000, verdict(false)).reportNotApplied);
}

TEST_F(JudgeTest, AudibleWithAnUnsettledInventorySaysSo) {
  // Once the inventory has been incomplete for 10 s, an audible route gets a longer text, but its
  // status stays active because sound is coming through.
  inputs.incompleteSince = kStart;
  EXPECT_STREQ(judgeAt(9999, verdict(true)).text, "Active");
  const RouteJudge::Judgement judged = judgeAt(10000, verdict(true));
  EXPECT_EQ(judged.status, Status::active);
  EXPECT_STREQ(judged.text,
               "Active · device inventory did not settle; audio keeps playing on the engine");
}

}  // namespace
}  // namespace ostrel::controller
