// The Mac speakers over the simulated audio system: the unity pin and its end,
// the hand-over, the output bounce after an update, and the keep-alive.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/tests/ControllerRig.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using test::kDriverUID;
using test::kPhonesUID;
using test::kSpeakersUID;

// A bounce that comes back to the driver saves exactly this text through updateBounceBuilds. The
// tests where it is abandoned after a user pick, eight failed claims or a refused hand-over find
// that setting still empty.
constexpr const char* kVersions = "2.0/7";
// This line is logged when the output leaves for the speakers, before the way back has been tried,
// so it is also in the log of a bounce that later gives up.
constexpr const char* kMoved =
    "macOS output moved to the Mac speakers and back once so apps restart their streams";

// The helpers build on each other: claimsFailSevenTimes starts from readyToBounce, which may call
// renderSilence. A failing ASSERT inside a helper returns only from that helper, so a test that
// must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE.
class MacSpeakersTest : public test::ControllerTest {
 protected:
  // Index in the call log of the first write of `selector` to `object`; -1 when none.
  long firstWrite(audio::ObjectID object, std::uint32_t selector) const {
    const std::vector<simaudio::Call> calls = model->calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Scope and element are not compared, so a write to any channel or scope of that selector
      // counts. Two results can be compared for order only when no clearCalls ran between them.
      if (calls[i].op == simaudio::Call::Op::Set && calls[i].object == object &&
          calls[i].address.selector == selector) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  // An engaged route after an update, speakers at `level`; `silent`: it has
  // played digital silence long enough to be judged without signal.
  void readyToBounce(float level, bool silent = true) {
    build(test::desk(level, kDriverUID), {.versions = kVersions});
    c().launch();  // new builds: the bounce is owed
    ASSERT_TRUE(state->parts().handOver().bounce().owed());
    engage();
    // The audible verdict asserted next is read after one health check on the engaged route, so
    // engaging has to come first.
    drive->health();
    ASSERT_TRUE(state->parts().routeHealth().verdict().audible);
    // With false the caller renders the silence itself, in steps, and can tick the bounce before
    // the route counts as having no signal.
    if (silent) {
      ASSERT_NO_FATAL_FAILURE(renderSilence());
    }
    // Events from the launch and from engaging are dropped here, so a later texts("update") holds
    // only what the bounce logged.
    host.clear();
  }

  // The bounce left for the speakers, and seven claims of the macOS output
  // back failed: the next one gives up.
  void claimsFailSevenTimes() {
    ASSERT_NO_FATAL_FAILURE(readyToBounce(0.45f));
    drive->bounceTick();
    ASSERT_EQ(defaultOutput(), id(kSpeakersUID));
    // The fault is set only after the way out has succeeded. That move writes the same default
    // output property, so an earlier fault would keep the bounce from ever leaving the driver.
    model->setFault(simaudio::kSystemObject, test::global(simaudio::selector::kDefaultOutput),
                    test::writesFail());
    // The way back is due 400 ms after leaving, so the first tick of the loop already makes a
    // claim.
    advance(400);
    // Each tick makes one claim that fails. The 250 ms after the seventh leave the next claim due,
    // so a caller needs just one more tick to reach the eighth.
    for (int i = 0; i < 7; ++i) {
      drive->bounceTick();
      advance(250);
    }
    ASSERT_EQ(state->parts().handOver().bounce().failedClaims(), 7u);
  }

  // The driver renders digital silence, one health check every 250 ms: `checks`
  // of them, or (0) until the route is judged to have no signal.
  void renderSilence(int checks = 0) {
    // The conditional covers both modes: with 0 the loop runs until noSignal() holds, otherwise it
    // runs exactly `checks` times. The cap of 40 rounds, 10 s of simulated time, turns a route
    // that is never judged silent into a failed assertion instead of an endless loop.
    for (int n = 0; checks == 0 ? !state->parts().signal().noSignal() && n < 40 : n < checks;
         ++n) {
      advance(250);
      // The cycle count rises by 100 per check while the input silence stays at 5000 ms, so the
      // driver appears to go on rendering, only without signal. A count that stood still would
      // describe a different condition.
      rendered_ += 100;
      model->overrideDriverCounters(
          {.renderedCycles = rendered_, .inputSilenceMs = 5000, .virtualIOClients = 1});
      drive->health();
    }
    // Only the open-ended mode promises a result. A caller that asks for a fixed number may want
    // to stop short of the judgement and asserts that itself.
    if (checks == 0) {
      ASSERT_TRUE(state->parts().signal().noSignal());
    }
  }

  // A member, not a local, so the count goes on rising over several calls in one test: two checks
  // end at 200 and the next call continues with 300. Each test gets a new fixture and starts again
  // at 0.
  std::uint64_t rendered_ = 0;

  // The speakers' own level fails with `fault`.
  void speakerLevelFails(const simaudio::PropertyFault& fault) {
    // Only the main output volume is hit; mute and the default output still work. The caller
    // chooses which direction fails: writes for an unpin that cannot finish, reads for a bounce
    // that cannot learn the level.
    model->setFault(id(kSpeakersUID),
                    audio::PropertyAddress{simaudio::selector::kVolumeScalar,
                                         simaudio::scope::kOutput, simaudio::kMainElement},
                    fault);
  }
};

// ---- unity pin ----

TEST_F(MacSpeakersTest, UnpinMutesThenSetsTheListeningLevel) {
  // The speakers stand at the pinned 1.0, with 0.6 saved as listening level and 0.25 as the level
  // they had while muted. Unpinning takes the lower of the two, so they must end at 0.25.
  build(test::desk(1.0f, kSpeakersUID));
  ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults(), true));
  ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.6f));
  // A saved muted level also records that the speakers were muted before the pin, which is why
  // unpinning has to mute them again.
  ASSERT_TRUE(settings::saveBuiltInMutedScalar(defaults(), 0.25f));
  ASSERT_TRUE(drive->refresh());
  // The refresh makes calls of its own; clearing after it leaves only the writes of unpinMac in
  // the log, so the two indexes below describe its order.
  model->clearCalls();

  drive->unpinMac();
  const long mute = firstWrite(id(kSpeakersUID), simaudio::selector::kMute);
  const long level = firstWrite(id(kSpeakersUID), simaudio::selector::kVolumeScalar);
  ASSERT_GE(mute, 0);
  ASSERT_GE(level, 0);
  // Mute has to come first, so that the speakers are already silent while the level changes from
  // 1.0 to 0.25.
  EXPECT_LT(mute, level);
  EXPECT_TRUE(speakerMuted());
  EXPECT_NEAR(speakerLevel(), 0.25f, 0.001f);
  EXPECT_FALSE(settings::builtInUnityPinActive(defaults()));
  EXPECT_FALSE(settings::builtInMutedScalar(defaults()).has_value());
}

// Unpinning may lower the speakers but not raise them: 0.2 is already under the saved 0.6, so no
// level is written. No muted level is saved either, so mute is left alone and only the pin setting
// changes.
TEST_F(MacSpeakersTest, UnpinWritesNoLevelWhenTheSpeakersAreAlreadyLower) {
  build(test::desk(0.2f, kSpeakersUID));
  ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults(), true));
  ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.6f));
  ASSERT_TRUE(drive->refresh());
  model->clearCalls();

  drive->unpinMac();
  EXPECT_EQ(writesOf(simaudio::selector::kVolumeScalar), 0u);
  EXPECT_EQ(writesOf(simaudio::selector::kMute), 0u);
  EXPECT_FALSE(settings::builtInUnityPinActive(defaults()));
  EXPECT_NEAR(speakerLevel(), 0.2f, 0.001f);
}

TEST_F(MacSpeakersTest, PinStaysWhenUnpinningFailsOrThereIsNoPin) {
  // Not pinned: nothing is touched.
  build(test::desk(1.0f, kSpeakersUID));
  ASSERT_TRUE(drive->refresh());
  model->clearCalls();
  drive->unpinMac();
  // The log holds other operations besides writes, which is why firstWrite filters on Set. An
  // empty log therefore means the device was not even read.
  EXPECT_TRUE(model->calls().empty());

  // The level write fails: the pin stays for a later try.
  build(test::desk(1.0f, kSpeakersUID));
  ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults(), true));
  ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.6f));
  ASSERT_TRUE(drive->refresh());
  speakerLevelFails(test::writesFail());
  drive->unpinMac();
  // The pin is cleared only after the level was written. Cleared earlier, it would leave the
  // speakers at 1.0 with nothing on record that they still have to come down.
  EXPECT_TRUE(settings::builtInUnityPinActive(defaults()));
}

TEST_F(MacSpeakersTest, PinRaisesMutedSpeakersToUnityAndRemembersTheirLevel) {
  simaudio::Scenario scenario = test::desk(0.3f, kDriverUID);
  // The first device of the desk is the Mac speakers.
  scenario.devices[0].muted = true;
  build(scenario);
  ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.6f));
  ASSERT_TRUE(drive->refresh());

  // The refresh above has to run first, because builtIn() is dereferenced here and takes the
  // speakers from the state.
  drive->pinMacSpeakers(*state->builtIn());
  EXPECT_NEAR(speakerLevel(), 1.0f, 0.001f);
  EXPECT_FALSE(speakerMuted());
  EXPECT_TRUE(settings::builtInUnityPinActive(defaults()));
  const std::optional<float> muted = settings::builtInMutedScalar(defaults());
  ASSERT_TRUE(muted.has_value());
  // The 0.3 must be read before the speakers are raised, otherwise 1.0 would be remembered. It is
  // also below the listening level of 0.6, so the unpin that follows comes back to 0.3.
  EXPECT_NEAR(*muted, 0.3f, 0.0001f);

  // Unpinning gives them back muted, at the lower of that level and the listening level.
  drive->unpinMac();
  EXPECT_TRUE(speakerMuted());
  EXPECT_NEAR(speakerLevel(), 0.3f, 0.001f);
}

// ---- hand-over ----

TEST_F(MacSpeakersTest, HandOverWithLevelGivesTheSpeakersTheUserLevelBack) {
  build(test::desk(0.35f, kDriverUID));
  engage();
  // With true the hand-over moves both outputs and also returns the 0.35 the speakers had before
  // the engine was engaged. That level is saved as the listening level, and levelOwed() is false
  // because nothing is left to give back.
  drive->handToMac(true);
  EXPECT_EQ(defaultOutput(), id(kSpeakersUID));
  EXPECT_EQ(systemOutput(), id(kSpeakersUID));
  EXPECT_TRUE(state->parts().handOver().mac().speakersOn());
  EXPECT_TRUE(state->parts().handOver().mac().movedDefault());
  EXPECT_TRUE(state->parts().handOver().mac().movedSystem());
  EXPECT_FALSE(state->parts().handOver().mac().levelOwed());
  // The accepted default follows the controller's own move, so the record agrees with what macOS
  // now reports.
  EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, id(kSpeakersUID));
  EXPECT_NEAR(speakerLevel(), 0.35f, 0.001f);
  EXPECT_NEAR(settings::builtInNativeListeningScalar(defaults()).value_or(0), 0.35f, 0.0001f);

  // Once on the speakers, a second hand-over does nothing.
  model->clearCalls();
  drive->handToMac(true);
  EXPECT_TRUE(model->calls().empty());
}

TEST_F(MacSpeakersTest, HandOverWithoutLevelLeavesTheSpeakersAtTheSafeLevel) {
  build(test::desk(0.8f, kDriverUID));
  engage();
  // Taken after engaging, so that only a save made by the hand-over itself could change it.
  // Comparing the optionals also covers the case where nothing was saved: both are then empty.
  const std::optional<float> listening = settings::builtInNativeListeningScalar(defaults());
  drive->handToMac(false);
  EXPECT_EQ(defaultOutput(), id(kSpeakersUID));
  EXPECT_TRUE(state->parts().handOver().mac().speakersOn());
  // The speakers started at 0.8 but are held at 0.1 or lower; without the level step the hand-over
  // must not bring 0.8 back.
  EXPECT_LE(speakerLevel(), 0.1f + 0.001f);
  EXPECT_EQ(settings::builtInNativeListeningScalar(defaults()), listening);  // nothing saved
}

// ---- output bounce ----

TEST_F(MacSpeakersTest, BounceWaitsForSilenceMovesTheOutputAndBringsItBack) {
  readyToBounce(0.45f, false);
  ASSERT_NO_FATAL_FAILURE(renderSilence(2));  // not silent long enough yet
  ASSERT_FALSE(state->parts().signal().noSignal());
  // Two checks cover only 500 ms, so the route still counts as having signal. The tick must then
  // leave the output where it is and log nothing, while the bounce stays owed for the tick after
  // the silence.
  drive->bounceTick();
  EXPECT_EQ(defaultOutput(), id(kDriverUID));
  EXPECT_TRUE(texts("update").empty());

  ASSERT_NO_FATAL_FAILURE(renderSilence());
  drive->bounceTick();
  EXPECT_EQ(texts("update"), std::vector<std::string>{kMoved});
  EXPECT_EQ(defaultOutput(), id(kSpeakersUID));
  EXPECT_TRUE(state->parts().handOver().bounce().away());
  EXPECT_EQ(state->parts().handOver().bounce().backAt(), now() + 400);
  EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, id(kSpeakersUID));

  // 250 ms is short of the 400 ms away time, so this tick must not claim the output yet; the 150
  // ms further down reach 400 exactly, and the claim is due on that very millisecond.
  advance(250);
  drive->bounceTick();
  EXPECT_EQ(defaultOutput(), id(kSpeakersUID));

  advance(150);
  drive->bounceTick();
  EXPECT_EQ(defaultOutput(), id(kDriverUID));
  EXPECT_EQ(systemOutput(), id(kDriverUID));
  EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, id(kDriverUID));
  EXPECT_NEAR(speakerLevel(), 0.45f, 0.001f);
  // The builds are saved only once the output is back on the driver, so a bounce that broke off is
  // not recorded as done.
  EXPECT_EQ(settings::updateBounceBuilds(defaults()), kVersions);
  EXPECT_FALSE(state->parts().handOver().bounce().owed());
  EXPECT_EQ(state->parts().handOver().bounce().phase(), OutputBounce::Phase::none);

  // Done once: later ticks leave the output alone.
  advance(1000);
  drive->bounceTick();
  EXPECT_EQ(defaultOutput(), id(kDriverUID));
  EXPECT_EQ(texts("update").size(), 1u);
}

TEST_F(MacSpeakersTest, UserPickDuringTheBounceEndsItAndItIsNotSaved) {
  readyToBounce(0.45f);
  drive->bounceTick();
  ASSERT_EQ(defaultOutput(), id(kSpeakersUID));
  pickDefault(kPhonesUID);
  // The change has to be delivered before the next tick, so that the bounce can meet the user's
  // pick and not an older view of the outputs.
  ASSERT_TRUE(model->waitForNotifications(5s));

  advance(400);
  // The way back is due now, but the default is the headphones and no longer the speakers the
  // bounce had moved to. It ends without a claim, returns the speakers to 0.45 and saves no
  // builds.
  drive->bounceTick();
  EXPECT_EQ(defaultOutput(), id(kPhonesUID));
  EXPECT_FALSE(state->parts().handOver().bounce().owed());
  EXPECT_EQ(state->parts().handOver().bounce().phase(), OutputBounce::Phase::none);
  EXPECT_NEAR(speakerLevel(), 0.45f, 0.001f);
  EXPECT_TRUE(settings::updateBounceBuilds(defaults()).empty());
  // The pick is the user's: once it stands, the ticks act on it.
  controller->tick();
  advance(300);
  controller->tick();
  EXPECT_FALSE(state->parts().enabled());
  EXPECT_EQ(defaultOutput(), id(kPhonesUID));
}

TEST_F(MacSpeakersTest, EighthFailedClaimGivesUpAndParks) {
  ASSERT_NO_FATAL_FAILURE(claimsFailSevenTimes());
  EXPECT_EQ(state->parts().handOver().bounce().failedClaims(), 7u);
  // Seven failures change nothing visible: the route still is the engine's and the only update
  // line is the one from the move. The limit is met by the eighth claim, in the next tick.
  EXPECT_EQ(state->parts().route(), Route::engine);
  EXPECT_EQ(texts("update").size(), 1u);

  drive->bounceTick();
  EXPECT_EQ(texts("update").back(),
            "Corvale did not get the macOS output back after the output bounce");
  // Giving up takes the engine down with it: the route waits, the driver is disabled and the
  // retries are parked, so the status asks for a reconnect. The claim counter returns to 0 along
  // with the phase.
  EXPECT_EQ(state->parts().route(), Route::waiting);
  EXPECT_FALSE(driverEnabled());
  EXPECT_FALSE(state->parts().handOver().bounce().owed());
  EXPECT_EQ(state->parts().handOver().bounce().phase(), OutputBounce::Phase::none);
  EXPECT_EQ(state->parts().handOver().bounce().failedClaims(), 0u);
  EXPECT_TRUE(state->parts().resolution().retries().parked());
  EXPECT_EQ(state->parts().publishing().status(), Status::reconnectNeeded);
  EXPECT_EQ(state->parts().publishing().text(), "Selecting Corvale as macOS output failed · Reconnect required");
  EXPECT_TRUE(settings::updateBounceBuilds(defaults()).empty());
}

// The tick whose bounce gives up reads the volume after it, off the engine
// route: a key change heard then is logged, but saves no level for the pair.
TEST_F(MacSpeakersTest, NoLevelIsSavedWhileTheRouteDoesNotPlay) {
  ASSERT_NO_FATAL_FAILURE(claimsFailSevenTimes());
  const std::string uid = state->parts().activeTargetUID();
  const std::uint32_t left = state->parts().left(), right = state->parts().right();
  // The settings are read anew on each call, so the comparison at the end sees what is stored
  // then.
  auto savedLevel = [&] { return settings::outputPairScalar(saved(), uid, left, right); };
  const std::optional<float> before = savedLevel();
  // If 0.6 were already saved for the pair, an unwanted save could not be told from none. An
  // absent level passes as well.
  ASSERT_FALSE(before && std::fabs(*before - 0.6f) < 0.01f);
  ASSERT_EQ(state->parts().log().pending(EventLog::Slot::volume).count, 0);

  ASSERT_NO_FATAL_FAILURE(setDriverLevel(0.6f));
  ASSERT_TRUE(state->parts().userVolume().readDue(now()));
  // One tick does both: its bounce makes the eighth claim and takes the route off the engine, then
  // the volume read finds 0.6. The level is taken over and one log line is pending, but the pair's
  // saved level stays as it was.
  controller->tick();
  ASSERT_EQ(state->parts().route(), Route::waiting);
  EXPECT_FALSE(state->parts().userVolume().readDue(now()));
  EXPECT_NEAR(state->parts().userVolume().level(), 0.6f, 1e-6);
  EXPECT_EQ(state->parts().log().pending(EventLog::Slot::volume).count, 1);
  EXPECT_EQ(savedLevel(), before);
}

TEST_F(MacSpeakersTest, StaleHandOverIsSkippedAndNeverCountsAsDone) {
  readyToBounce(0.45f);
  // The write fence refuses the hand-over: nothing can have moved.
  c().revokeWritesForQuit();
  drive->bounceTick();
  EXPECT_EQ(texts("update"),
            std::vector<std::string>{"Output bounce skipped: the macOS output did not move"});
  EXPECT_FALSE(state->parts().handOver().bounce().owed());
  EXPECT_EQ(state->parts().handOver().bounce().phase(), OutputBounce::Phase::none);
  EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, id(kDriverUID));

  // Four ticks over 1600 ms, well past the 400 ms of a normal bounce, show that neither a way back
  // nor a second try follows.
  for (int i = 0; i < 4; ++i) {
    advance(400);
    drive->bounceTick();
  }
  EXPECT_EQ(texts("update").size(), 1u);  // not tried again
  EXPECT_EQ(defaultOutput(), id(kDriverUID));
  EXPECT_TRUE(settings::updateBounceBuilds(defaults()).empty());
}

TEST_F(MacSpeakersTest, UnreadableSpeakerLevelSkipsTheBounce) {
  readyToBounce(0.45f);
  // Set after the route is up, so only the bounce meets it. Without a reading there is no level to
  // give back to the speakers afterwards, so the bounce is dropped before the output moves.
  speakerLevelFails(test::readsFail());
  drive->bounceTick();
  EXPECT_EQ(texts("update"),
            std::vector<std::string>{"Output bounce skipped: the Mac speaker level is unreadable"});
  EXPECT_FALSE(state->parts().handOver().bounce().owed());
  EXPECT_EQ(defaultOutput(), id(kDriverUID));
}

// ---- keep-alive ----

TEST_F(MacSpeakersTest, KeepAliveRunsWhileAnotherPlayerIsSeenAndStopsThreeSecondsAfter) {
  build(test::desk(0.5f, kDriverUID));
  engage();
  drive->health();
  ASSERT_TRUE(state->parts().routeHealth().verdict().functional);

  // A functional route alone does not start the stream; a player has to be seen too.
  drive->keepAliveTick();
  EXPECT_FALSE(state->parts().services().keepAlive()->running());

  ASSERT_NO_FATAL_FAILURE(playerStarts());
  advance(500);
  drive->keepAliveTick();  // the first tick that sees the player starts the stream
  EXPECT_TRUE(state->parts().services().keepAlive()->running());
  EXPECT_EQ(state->parts().services().keepAlive()->device(), id(kDriverUID));

  advance(250);
  drive->keepAliveTick();
  advance(250);
  drive->keepAliveTick();  // seen again here
  // The three seconds count from this last sighting, not from the removal of the process or from
  // the start of the stream.
  const std::int64_t lastSeen = now();
  ASSERT_TRUE(model->removeProcess(test::kPlayerPid));

  // The loop steps from 250 to 2750 ms after the last sighting and expects the stream to run at
  // every step. The step after it reaches 3000 ms, where the stream stops and seenAt() returns to
  // 0.
  while (now() - lastSeen < 2750) {
    advance(250);
    drive->keepAliveTick();
    ASSERT_TRUE(state->parts().services().keepAlive()->running()) << now() - lastSeen;
  }
  advance(250);
  drive->keepAliveTick();
  EXPECT_FALSE(state->parts().services().keepAlive()->running());
  EXPECT_EQ(state->parts().handOver().keepAlive().seenAt(), 0);
}

TEST_F(MacSpeakersTest, KeepAliveIsNotWantedUnlessTheEngineRunsFunctional) {
  // Each case breaks one condition of a running keep-alive and, where that is not obvious, asserts
  // that it really broke it.
  struct Case {
    const char* name;
    std::function<void(MacSpeakersTest&)> happen;
  };
  const Case cases[] = {
      {"sleeping", [](MacSpeakersTest& t) { t.controller->willSleep(); }},
      {"restart probe",
       [](MacSpeakersTest& t) {
         t.model->restartService();
         t.drive->onRestart();
         ASSERT_TRUE(t.state->parts().outputs().probe().waiting());
       }},
      {"not functional",
       [](MacSpeakersTest& t) {
         t.statsUnreadable();
         for (int n = 0; n < 2; ++n) {
           t.advance(250);
           t.drive->health();
         }
         ASSERT_FALSE(t.state->parts().routeHealth().verdict().functional);
       }},
      {"other engine state",
       [](MacSpeakersTest& t) {
         // The interface changes its rate; the driver stays matching it.
         t.model->holdDriverRateMatching(true);
         const double rate = 96000.0;
         // The write is made as another process, so the rate changes under the controller. The
         // result 0 means it was accepted; without that the case would test nothing.
         ASSERT_EQ(t.model->setAsOther(t.id(test::kStudioUID),
                                       test::global(simaudio::selector::kNominalSampleRate),
                                       sizeof rate, &rate),
                   0);
         t.drive->health();
         ASSERT_NE(t.state->parts().routeHealth().stats().state, 3u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simaudio::Scenario desk = test::desk(0.5f, kDriverUID);
    for (simaudio::DeviceDescription& d : desk.devices) {
      // The interface has to offer 96000 besides 48000, or the rate change of the last case could
      // not take place.
      if (d.uid == test::kStudioUID) d.sampleRates = {48000.0, 96000.0};
    }
    // A new desk for each case, because sleep, a restart or unreadable statistics would otherwise
    // carry over into the next one.
    build(desk);
    engage();
    drive->health();
    ASSERT_NO_FATAL_FAILURE(playerStarts());
    // Wanted first: the player is seen and the stream runs.
    advance(500);
    drive->keepAliveTick();
    // The stream has to run before the change, otherwise finding it stopped afterwards would prove
    // nothing.
    ASSERT_TRUE(state->parts().services().keepAlive()->running());
    ASSERT_NE(state->parts().handOver().keepAlive().seenAt(), 0);

    ASSERT_NO_FATAL_FAILURE(c.happen(*this));
    // 500 ms is far below the three seconds of grace and the player is still there, so the stop
    // can only come from the case itself.
    advance(500);
    drive->keepAliveTick();
    EXPECT_FALSE(state->parts().services().keepAlive()->running());
    EXPECT_EQ(state->parts().handOver().keepAlive().seenAt(), 0);
  }
}

}  // namespace
}  // namespace ostrel::controller
