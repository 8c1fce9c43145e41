/*
 * Runs engine starts against a simulated audio system and checks the level chosen, the order of
 * driver writes, the handling of failures and the route left behind. A test builds a machine,
 * stores levels or sets a fault, then calls startEngine directly or goes through a pick. The
 * results are read from the driver, the controller's state, the logged events and the model's call
 * log. That log and the host's events pile up, so tests clear them just before the start they
 * measure. Time is the controller's own clock, which makes delays and deadlines exact.
 */
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/tests/ControllerRig.h"

namespace ostrel::controller {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The fixture keeps the call log usable as evidence: engagedOn ends by clearing it, and writeOrder
// then reports what the measured start wrote.
class EngineStartTest : public ControllerTest {
 protected:
  // Speakers, two interfaces, the driver as default output.
  void startStandard() {
    start(machine({speakersDescription(), alphaDescription(), betaDescription()}, kDriverUID));
  }

  // Indices in the call log of the driver's level writes and control writes.
  struct Writes {
    std::vector<std::size_t> level;
    std::vector<std::size_t> control;
  };
  Writes writeOrder() const {
    Writes w;
    const std::vector<simaudio::Call> calls = model->calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Reads of the same properties are skipped; counting them would make a start that just looks
      // at the level seem to write it.
      if (calls[i].op != simaudio::Call::Op::Set) continue;
      if (calls[i].address.selector == simaudio::selector::kDriverGuardedScalar) {
        w.level.push_back(i);
      }
      if (calls[i].address.selector == simaudio::selector::kDriverEngineControl) {
        w.control.push_back(i);
      }
    }
    return w;
  }

  // The engine plays on `uid` with the driver at `level`.
  void engagedOn(const char* uid, float level) {
    // A failed assertion here ends this helper but not the calling test, which then goes on
    // without an engaged engine.
    ASSERT_TRUE(drive->startEngine(targetOf(uid), false, false));
    setDriverLevel(level);
    // A tick has seen that level (and saved it for the pair), so the start observes no change.
    drive->observeVolume(driverVolume());
    // Cleared last, so the start and the level change made here do not count in the test's own
    // checks.
    model->clearCalls();
    host.clear();
  }
};

// ---- levels ----

TEST_F(EngineStartTest, SafeStartSetsExactlyTheSafeLevel) {
  // Louder, quieter and equal starting points: 0.8 goes down to 0.1, 0.05 goes up to 0.1, and 0.1
  // is already right.
  for (const float before : {0.8f, 0.05f, 0.1f}) {
    SCOPED_TRACE(before);
    startStandard();
    setDriverLevel(before);
    model->clearCalls();
    ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
    EXPECT_EQ(driverVolume().level, 0.1f);
    EXPECT_FLOAT_EQ(state->parts().userVolume().level(), 0.1f);
    EXPECT_TRUE(state->parts().publishing().startLevelApplied());
    // A level that already matches is not written again, so the log holds no level write for 0.1
    // and one for the other two.
    EXPECT_EQ(writeOrder().level.size(), before == 0.1f ? 0u : 1u);
    EXPECT_EQ(state->parts().publishing().status(), Status::starting);
    EXPECT_EQ(state->parts().publishing().text(), kStarting);
    EXPECT_EQ(state->parts().route(), Route::engine);
  }
}

// Last engaged speakers keep their level of 0.3, or 0 when muted. Otherwise the lower of their own
// level and the safe 0.1 is used: 0.3 gives 0.1 and 0.05 gives 0.05.
TEST_F(EngineStartTest, MacSpeakersStartNeverAboveTheirOwnLevel) {
  struct Case {
    const char* name;
    float speakers;
    bool muted;
    bool lastEngaged;    // the speakers were the last engaged target
    bool pinnedAtUnity;  // the speakers are pinned at 1.0 with a listening level of 0.45
    float expected;
  };
  const Case cases[] = {
      {"last engaged: their own level", 0.3f, false, true, false, 0.3f},
      {"muted: silence", 0.3f, true, true, false, 0.0f},
      {"not last engaged: the safe level", 0.3f, false, false, false, 0.1f},
      {"quieter than the safe level", 0.05f, false, false, false, 0.05f},
      {"pinned: the remembered listening level", 1.0f, false, true, true, 0.45f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simaudio::DeviceDescription speakers = speakersDescription(c.speakers);
    speakers.muted = c.muted;
    start(machine({speakers, betaDescription()}, kDriverUID));
    if (c.lastEngaged) saveLastEngaged(kSpeakersUID);
    // At the pin the hardware level reads 1.0 and says nothing about how loud the user listens.
    // The start must take the stored 0.45, or the sound would come on at full level.
    if (c.pinnedAtUnity) {
      ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults(), true));
      ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.45f));
    }
    ASSERT_TRUE(drive->startEngine(targetOf(kSpeakersUID), false, false));
    EXPECT_FLOAT_EQ(driverVolume().level, c.expected);
  }
}

TEST_F(EngineStartTest, RePickOfTheEngagedTargetNeverRaises) {
  struct Case {
    const char* name;
    std::optional<float> pairLevel;
    bool lastEngaged;
    float expected;
  };
  const Case cases[] = {
      {"saved level above", 0.6f, false, 0.3f},
      {"saved level below", 0.2f, false, 0.2f},
      {"nothing saved", std::nullopt, false, 0.1f},
      {"nothing saved, last engaged", std::nullopt, true, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startStandard();
    engagedOn(kAlphaUID, 0.3f);
    if (c.pairLevel) {
      ASSERT_TRUE(settings::saveOutputPairScalar(defaults(), kAlphaUID, 1, 2, *c.pairLevel));
    } else {
      // engagedOn has just saved 0.3 for this pair through observeVolume, so the entry must be
      // removed for the cases with nothing saved.
      defaults()->remove("outputPairVolumeScalars");  // the saved levels were reset meanwhile
    }
    if (c.lastEngaged) saveLastEngaged(kAlphaUID);
    ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), false, false));
    EXPECT_FLOAT_EQ(driverVolume().level, c.expected);
  }
}

// The order protects the listener in both directions. Going from 0.5 to 0.2, a late write would
// let Beta start at 0.5. Going from 0.3 to 0.6, an early write would raise Alpha, which is still
// playing.
TEST_F(EngineStartTest, SwitchLowersBeforeTheStartAndRaisesAfterTheDriverConfirms) {
  // Lower: the level goes down before the engine control names the new target.
  startStandard();
  engagedOn(kAlphaUID, 0.5f);
  ASSERT_TRUE(settings::saveOutputPairScalar(defaults(), kBetaUID, 1, 2, 0.2f));
  ASSERT_TRUE(drive->startEngine(targetOf(kBetaUID), false, true));
  EXPECT_FLOAT_EQ(driverVolume().level, 0.2f);
  Writes w = writeOrder();
  ASSERT_EQ(w.level.size(), 1u);
  ASSERT_FALSE(w.control.empty());
  // A smaller index means an earlier call, so the single level write came before the first control
  // write.
  EXPECT_LT(w.level[0], w.control[0]);

  // Raise: only after the control was written and the statistics name the target.
  startStandard();
  engagedOn(kAlphaUID, 0.3f);
  ASSERT_TRUE(settings::saveOutputPairScalar(defaults(), kBetaUID, 1, 2, 0.6f));
  ASSERT_TRUE(drive->startEngine(targetOf(kBetaUID), false, true));
  EXPECT_FLOAT_EQ(driverVolume().level, 0.6f);
  EXPECT_FLOAT_EQ(state->parts().userVolume().level(), 0.6f);
  w = writeOrder();
  // One write also shows that the level went straight to 0.6 with no step in between.
  ASSERT_EQ(w.level.size(), 1u);
  ASSERT_FALSE(w.control.empty());
  EXPECT_GT(w.level[0], w.control[0]);
}

TEST_F(EngineStartTest, NoRaiseWhenTheDriverDoesNotConfirmTheTarget) {
  startStandard();
  engagedOn(kAlphaUID, 0.3f);
  ASSERT_TRUE(settings::saveOutputPairScalar(defaults(), kBetaUID, 1, 2, 0.6f));
  // With the statistics unreadable, the driver cannot show which target it plays. The control
  // write still works, so the start succeeds and just the raise is left out.
  model->setFault(id(kDriverUID), global(simaudio::selector::kDriverEngineStats), readsFail());
  const std::int64_t before = now();
  ASSERT_TRUE(drive->startEngine(targetOf(kBetaUID), false, true));
  EXPECT_FLOAT_EQ(driverVolume().level, 0.3f);
  // The raise was never tried; it was not written and then taken back.
  EXPECT_TRUE(writeOrder().level.empty());
  // The polls slept on the state's clock for the whole confirmation window.
  EXPECT_GE(now() - before, 300);
  // The upper bound shows that the start gives up soon after its 300 ms window and does not go on
  // polling.
  EXPECT_LT(now() - before, 400);
  // The skipped raise is logged before the start itself, and the list holds no third event.
  EXPECT_EQ(texts("start"),
            (std::vector<std::string>{
                "Saved level not restored: the driver did not confirm the new target in time",
                "Engine started for " + classOf(kBetaUID)}));
}

TEST_F(EngineStartTest, ExplicitPickRetriedWithinFiveSecondsRestoresItsLevel) {
  // The two values sit on either side of the limit: a retry exactly at the deadline still counts,
  // one a millisecond later does not.
  for (const std::int64_t late : {5000, 5001}) {
    SCOPED_TRACE(late);
    build(machine({speakersDescription(), alphaDescription(), betaDescription()}, kDriverUID));
    ASSERT_NO_FATAL_FAILURE(stored(true));
    setDriverLevel(0.3f);
    ASSERT_TRUE(settings::saveOutputPairScalar(defaults(), kBetaUID, 1, 2, 0.6f));
    // Both steps come before the slowed read, so that it delays the level read of the pick's
    // start.
    ASSERT_TRUE(drive->refresh());
    ASSERT_TRUE(drive->checkDriver());
    // The pick's start does not read the level within its budget: the route
    // waits, remembering the pick.
    slowNextRead(audio::selector::kVolumeState, 400ms);
    EXPECT_TRUE(c().selectTarget(kBetaUID));
    ASSERT_EQ(state->parts().route(), Route::waiting);
    // Checked before the clock moves, as the deadline is a fixed time taken from the moment of the
    // pick.
    ASSERT_EQ(state->parts().resolution().pick().deadline(), now() + 5000);
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    advance(late);
    ASSERT_TRUE(drive->resolveOnce(true));
    // In time, the saved 0.6 is restored as the user asked. Too late, the start counts as
    // automatic and leaves the driver at 0.3, as a sudden raise would no longer follow from an
    // action.
    EXPECT_FLOAT_EQ(driverVolume().level, late <= 5000 ? 0.6f : 0.3f);
    // The pick is used up in both cases, so a later start cannot restore its level again.
    EXPECT_TRUE(state->parts().resolution().pick().uid().empty());
  }
}

// ---- failures ----

TEST_F(EngineStartTest, UnreadableDriverVolumeDefersWithoutALevelWrite) {
  for (const bool safe : {true, false}) {
    SCOPED_TRACE(safe);
    host.clear();
    startStandard();
    ASSERT_TRUE(drive->refresh());
    // With the driver already checked, the start gets as far as the level read. Otherwise it could
    // stop at the driver check with a different text.
    ASSERT_TRUE(drive->checkDriver());  // checked before
    model->setFault(id(kDriverUID), global(simaudio::selector::kDriverVolumeState), readsFail());
    model->clearCalls();
    EXPECT_FALSE(drive->startEngine(targetOf(kAlphaUID), safe, false));
    EXPECT_EQ(state->parts().route(), Route::waiting);
    EXPECT_EQ(state->parts().publishing().status(), Status::starting);
    EXPECT_EQ(state->parts().publishing().text(), "Reading the Corvale level · retrying");
    EXPECT_EQ(state->parts().resolution().nextPassAt(), now() + 1000);
    // A deferral is not a failure: it tries again after 1 s and does not count towards parking.
    EXPECT_EQ(state->parts().resolution().retries().attempts(), 0u);
    const Writes w = writeOrder();
    EXPECT_TRUE(w.level.empty());
    EXPECT_TRUE(w.control.empty());
    EXPECT_EQ(texts("start"), std::vector<std::string>{
                                  "Reading the Corvale level not confirmed in time; retrying"});
  }
}

// The fault stays in place, so both starts fail the same way. The first sets a retry 2.5 s ahead,
// the second reaches two attempts and parks, after which the status asks for a reconnect.
TEST_F(EngineStartTest, TwoFailedStartsPark) {
  startStandard();
  model->setFault(id(kDriverUID), global(simaudio::selector::kDriverEngineControl), writesFail());
  EXPECT_FALSE(drive->startEngine(targetOf(kAlphaUID), true, false));
  EXPECT_EQ(state->parts().route(), Route::waiting);
  EXPECT_EQ(state->parts().publishing().status(), Status::starting);
  EXPECT_EQ(state->parts().publishing().text(), "Starting the audio engine failed · retrying");
  EXPECT_EQ(state->parts().resolution().nextPassAt(), now() + 2500);
  EXPECT_FALSE(state->parts().resolution().retries().parked());
  ASSERT_EQ(texts("start").size(), 1u);
  // rfind with position 0 matches at the start of the text alone, so this checks the beginning and
  // leaves the part after "outcome=" open.
  EXPECT_EQ(texts("start")[0].rfind("Starting the audio engine failed (attempt 1); outcome=", 0),
            0u);

  EXPECT_FALSE(drive->startEngine(targetOf(kAlphaUID), true, false));
  EXPECT_EQ(state->parts().publishing().status(), Status::reconnectNeeded);
  EXPECT_EQ(state->parts().publishing().text(), "Starting the audio engine failed · Reconnect required");
  EXPECT_TRUE(state->parts().resolution().retries().parked());
  EXPECT_EQ(state->parts().resolution().retries().attempts(), 2u);
  // The failed start never left the engine enabled.
  EXPECT_FALSE(driverEnabled());
}

TEST_F(EngineStartTest, DriverNotReadyParksAfterTwoDeferralsAndTwoFailures) {
  startStandard();
  model->setFault(id(kDriverUID), global(simaudio::selector::kDriverBuildIdentity), readsFail());
  const audio::Target alpha = targetOf(kAlphaUID);
  // One text per call, in order. The first two calls are deferrals and leave the attempt count
  // alone; the next two count as failures, and the second of them parks.
  const char* const expected[] = {
      "Checking the audio driver · retrying", "Checking the audio driver · retrying",
      "Audio driver not ready · retrying", "Audio driver not ready · Reconnect required"};
  for (const char* text : expected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(drive->startEngine(alpha, true, false));
    EXPECT_EQ(state->parts().publishing().text(), text);
  }
  EXPECT_TRUE(state->parts().resolution().retries().parked());
  // The driver was never given a target, since the check comes before the control write.
  EXPECT_EQ(driverTarget(), "");
}

TEST_F(EngineStartTest, DriverIsCheckedOncePerServiceGeneration) {
  startStandard();
  const audio::Target alpha = targetOf(kAlphaUID);
  // Counts the identity reads in the call log, so it depends on the clearCalls before the start
  // being measured.
  auto identityReads = [this] { return readsOf(simaudio::selector::kDriverBuildIdentity); };
  ASSERT_TRUE(drive->startEngine(alpha, true, false));
  EXPECT_TRUE(state->parts().resolution().contractConfirmed());
  model->clearCalls();
  ASSERT_TRUE(drive->startEngine(alpha, true, false));
  // The earlier check is remembered, so a second start on the same service does not ask the driver
  // again.
  EXPECT_EQ(identityReads(), 0u);
  model->restartService();
  // A restarted service may be a different driver, so the remembered check is dropped and the next
  // start must repeat it.
  drive->onRestart();
  EXPECT_FALSE(state->parts().resolution().contractConfirmed());
  ASSERT_TRUE(drive->refresh());
  // The target is looked up again after the refresh, because alpha was read before the restart.
  ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
  EXPECT_GT(identityReads(), 0u);
}

TEST_F(EngineStartTest, EmptyContractNeedsADriverUpdateWithoutAnAudioCall) {
  start(machine({speakersDescription(), alphaDescription()}, kDriverUID), std::string());
  const audio::Target alpha = targetOf(kAlphaUID);
  // The target lookup above is done first, so the log covers the start alone.
  model->clearCalls();
  EXPECT_FALSE(drive->startEngine(alpha, true, false));
  EXPECT_TRUE(model->calls().empty());
  EXPECT_EQ(state->parts().publishing().status(), Status::driverUpdateNeeded);
  EXPECT_EQ(state->parts().publishing().text(), "Driver update needed · restart the Mac or reinstall Corvale");
  // Trying again cannot supply the contract, so the first refusal parks at once, and the route
  // stays at none instead of waiting for a retry.
  EXPECT_TRUE(state->parts().resolution().retries().parked());
  EXPECT_EQ(state->parts().route(), Route::none);
}

TEST_F(EngineStartTest, IncompatibleDriverNeedsAnUpdate) {
  // This contract does not match the simulated driver. The driver answers, so unlike an unreadable
  // identity this is a settled result and one start is enough to park.
  start(machine({speakersDescription(), alphaDescription()}, kDriverUID), std::string(64, 'a'));
  const audio::Target alpha = targetOf(kAlphaUID);
  const std::int64_t before = now();
  EXPECT_FALSE(drive->startEngine(alpha, true, false));
  // The engine paused between its two agreeing inspections on the
  // controller's clock, not on the wall clock.
  EXPECT_EQ(now() - before, 50);
  EXPECT_EQ(state->parts().publishing().status(), Status::driverUpdateNeeded);
  EXPECT_TRUE(state->parts().resolution().retries().parked());
  EXPECT_EQ(driverTarget(), "");
}

TEST_F(EngineStartTest, RevokedWritesStopTheStartSilently) {
  build(machine({speakersDescription(), alphaDescription(), betaDescription()}, kDriverUID));
  ASSERT_NO_FATAL_FAILURE(stored(true));
  // The target is read before the writes are revoked, and both logs are cleared after it, so the
  // checks below see what the start does by itself.
  const audio::Target alpha = targetOf(kAlphaUID);
  c().revokeWritesForQuit();
  model->clearCalls();
  host.clear();
  EXPECT_FALSE(drive->startEngine(alpha, true, false));
  // Not even a read goes out, and nothing is logged, so a quit is not held up or reported as a
  // failed start.
  EXPECT_TRUE(model->calls().empty());
  EXPECT_TRUE(host.events.empty());
}

// ---- the engaged route ----

TEST_F(EngineStartTest, StartRecordsTheRouteAndClaimsTheOutputs) {
  // The speakers are the default output here, not the driver, so the switch of both outputs to the
  // driver further down is the work of this start.
  start(machine({speakersDescription(), alphaDescription()}, kSpeakersUID));
  ASSERT_TRUE(settings::saveOutputPair(defaults(), kAlphaUID, 3, 4));
  ASSERT_TRUE(settings::saveOutputPairGainCeiling(defaults(), kAlphaUID, 3, 4, 75));
  ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
  EXPECT_EQ(state->parts().route(), Route::engine);
  EXPECT_EQ(state->parts().activeTargetUID(), kAlphaUID);
  EXPECT_EQ(state->parts().left(), 3u);
  EXPECT_EQ(state->parts().right(), 4u);
  // The stored 75 percent becomes a factor of 0.75. It is saved for channels 3 and 4, so it also
  // shows that the start used the saved pair.
  EXPECT_FLOAT_EQ(state->parts().control().ceiling(), 0.75f);
  EXPECT_TRUE(state->parts().resolution().pick().uid().empty());
  EXPECT_TRUE(state->parts().control().written().has_value());
  EXPECT_EQ(state->parts().routeHealth().reads().failedReads(), 0u);
  // A successful start does not yet prove that sound is heard; confirming the route is left to the
  // health pass.
  EXPECT_FALSE(state->parts().routeHealth().routeConfirmed());
  EXPECT_EQ(state->parts().routeHealth().judgement().routeStartedAt(), now());
  EXPECT_NE(state->parts().routeHealth().statsAt(), 0);  // the publish read the statistics back
  EXPECT_TRUE(state->parts().userVolume().known());
  // The event names the device by its class, never by its name.
  EXPECT_EQ(texts("start"), std::vector<std::string>{"Engine started for " + classOf(kAlphaUID)});
  ASSERT_TRUE(drive->refresh());
  EXPECT_EQ(state->parts().outputs().snapshot().defaultOutput, id(kDriverUID));
  EXPECT_EQ(state->parts().outputs().snapshot().systemOutput, id(kDriverUID));
  // The accepted outputs must match what was just set, so the controller knows the change as its
  // own.
  EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, id(kDriverUID));
  EXPECT_EQ(state->parts().outputs().accepted().systemOutput, id(kDriverUID));
}

// Counts and confirmation from the earlier run would misjudge the new one, so the start resets
// them and takes its own start time. The set-up makes each value differ from its reset state
// first, and the clock moves on before the second start.
TEST_F(EngineStartTest, AStartForgetsTheLastRunsHealth) {
  start(machine({speakersDescription(), alphaDescription()}, kSpeakersUID));
  // An earlier run on Alpha: confirmed audible, then a statistics read failed.
  ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
  drive->health();
  ASSERT_TRUE(state->parts().routeHealth().routeConfirmed());
  statsUnreadable();
  advance(1000);
  drive->health();
  ASSERT_GT(state->parts().routeHealth().reads().failedReads(), 0u);
  statsReadable();
  advance(1000);
  ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
  EXPECT_EQ(state->parts().routeHealth().reads().failedReads(), 0u);
  EXPECT_FALSE(state->parts().routeHealth().routeConfirmed());
  EXPECT_EQ(state->parts().routeHealth().judgement().routeStartedAt(), now());
}

// Alerts on the same device as the default output move with it. On Beta they stay there during an
// automatic start, as the user chose that split, but an action by the user moves both.
TEST_F(EngineStartTest, AlertSoundsFollowOnlyWhenTheyWentWithTheDefaultOutput) {
  struct Case {
    const char* name;
    std::string systemOutput;
    bool explicitStart;
    bool both;
  };
  const Case cases[] = {
      {"both on the speakers", kSpeakersUID, false, true},
      {"alerts elsewhere", kBetaUID, false, false},
      {"alerts elsewhere, user action", kBetaUID, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(machine({speakersDescription(), alphaDescription(), betaDescription()}, kSpeakersUID,
                  c.systemOutput));
    // beginExplicit has to come before startEngine, as it is what marks the coming start as the
    // user's own.
    if (c.explicitStart) drive->beginExplicit("Target Device: Alpha 4");
    ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
    // The snapshot must be read again to show what the system holds after the start.
    ASSERT_TRUE(drive->refresh());
    EXPECT_EQ(state->parts().outputs().snapshot().defaultOutput, id(kDriverUID));
    EXPECT_EQ(state->parts().outputs().snapshot().systemOutput, c.both ? id(kDriverUID) : id(c.systemOutput));
    EXPECT_EQ(state->parts().resolution().claim(), TargetResolution::Claim::asFound);
  }
}

}  // namespace
}  // namespace ostrel::controller
