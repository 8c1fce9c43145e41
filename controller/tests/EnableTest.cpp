// Switching volume control on and off, reconnecting, and choosing the target.
#include <cerrno>

#include "controller/tests/ControllerRig.h"
#include "platform/fs/testing/ScriptedFiles.h"
#include "settings/VolumeIntentJournal.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using test::kDisplayUID;
using test::kStudioUID;

// Expected in two places, the published text and the status text of the last view, so both must
// show the same wording.
constexpr const char* kStopping = "Stopping … audio engine off not confirmed yet";

TEST(SelectTarget, WhileOffSwitchesOnAndSavesOn) {
  test::ControllerRig rig(simaudio::defaultScenario());
  // An explicit Off is stored first, so the On read back below can have come from the pick alone.
  ASSERT_TRUE(settings::saveVolumeEnabled(rig.defaults(), false));
  ASSERT_FALSE(rig.state->parts().enabled());

  EXPECT_TRUE(rig.c().selectTarget(kStudioUID));
  EXPECT_TRUE(rig.state->parts().enabled());
  EXPECT_TRUE(settings::load(rig.defaults()).volumeEnabled);
  EXPECT_EQ(rig.state->parts().route(), Route::engine);
  EXPECT_EQ(rig.state->parts().activeTargetUID(), kStudioUID);
  EXPECT_EQ(rig.state->parts().savedTargetUID(), kStudioUID);
  ASSERT_FALSE(rig.host.views.empty());
  EXPECT_EQ(rig.host.views.back().route, Route::engine);
  // The pick is logged with the device's class, never its name.
  ASSERT_FALSE(rig.texts("user").empty());
  EXPECT_EQ(rig.texts("user")[0], "Target Device: USB interface");
}

// The refusal comes before any change: no view, no user event, no switch to On, and the status
// keeps its value while the text names the reason.
TEST(SelectTarget, UnknownDeviceOnlyChangesTheText) {
  test::ControllerRig rig(simaudio::defaultScenario());
  const Status before = rig.state->parts().publishing().status();
  EXPECT_FALSE(rig.c().selectTarget("NoSuchDevice"));
  EXPECT_EQ(rig.state->parts().publishing().status(), before);
  EXPECT_EQ(rig.state->parts().publishing().text(), "Output device is unavailable or ambiguous");
  EXPECT_TRUE(rig.host.views.empty());
  EXPECT_TRUE(rig.texts("user").empty());
  EXPECT_FALSE(rig.state->parts().enabled());
}

TEST(SelectTarget, RefusedWhileAnAudioCallIsStalled) {
  test::ControllerRig rig(simaudio::defaultScenario());
  ASSERT_NO_FATAL_FAILURE(rig.stored(true));
  // A call that does not return for 10 s stalls the controller.
  ASSERT_NO_FATAL_FAILURE(rig.hangOneCall());
  // The first tick runs with the call already hanging, and the second, 10 s later, finds it still
  // open and declares the stall.
  rig.c().tick();
  rig.advance(10000);
  rig.c().tick();
  ASSERT_TRUE(rig.state->parts().publishing().stall().stalled());
  // Events from the stall itself are dropped here, so the empty list below proves that the three
  // refusals log nothing.
  rig.host.events.clear();
  EXPECT_FALSE(rig.c().selectTarget(kStudioUID));
  EXPECT_FALSE(rig.c().selectTargetAtSafeLevel(kStudioUID));
  EXPECT_FALSE(rig.c().reconnect());
  EXPECT_TRUE(rig.host.events.empty());
  // The hung call must be let go before the rig is torn down.
  ASSERT_NO_FATAL_FAILURE(rig.releaseHungCall());
}

// A pick whose start does not finish in time is retried automatically, and the
// retry still restores the pick's saved level while it comes within 5 s.
TEST(SelectTarget, TimedOutPickRestoresItsLevelOnlyWithinFiveSeconds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds retryAfter;
    float wantLevel;
  };
  const Case cases[] = {
      {"retried after 1 s", 1000ms, 0.6f},
      {"retried after 6 s", 6000ms, 0.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ControllerRig rig(simaudio::defaultScenario());
    ASSERT_NO_FATAL_FAILURE(rig.stored(true));
    // The two levels are set apart on purpose: 0.6 is saved for the pair, 0.2 is on the driver.
    // The final level tells which one the retry used.
    ASSERT_TRUE(settings::saveOutputPairScalar(rig.defaults(), kStudioUID, 1, 2, 0.6f));
    rig.setDriver(0.2f, false);
    // The device list and the driver check are done beforehand, so the slowed read hits the
    // start's level read and not an earlier step.
    ASSERT_TRUE(rig.drive->refresh());
    ASSERT_TRUE(rig.drive->checkDriver());

    // The level read of the start does not answer within its 250 ms.
    rig.slowNextRead(audio::selector::kVolumeState, 400ms);
    // The pick counts as accepted even though the engine is not running yet; the waiting route
    // keeps its UID and deadline for the retry.
    EXPECT_TRUE(rig.c().selectTarget(kStudioUID));
    EXPECT_EQ(rig.state->parts().route(), Route::waiting);
    EXPECT_EQ(rig.state->parts().resolution().pick().uid(), kStudioUID);
    EXPECT_EQ(rig.state->parts().resolution().pick().deadline(),
              static_cast<std::int64_t>(rig.time.now()) + 5000);
    // The late read has to finish first, or the retry would meet a call that is still in flight.
    ASSERT_NO_FATAL_FAILURE(rig.waitIdle());

    rig.time.advance(c.retryAfter);
    // An automatic start needs more than one pass, as the target must be seen twice 300 ms apart.
    // Ten passes add at most 3 s, so the first case ends by 1 s + 3 s = 4 s, inside the 5 s
    // window, while the second begins at 6 s, outside it.
    for (int pass = 0; pass < 10 && rig.state->parts().route() != Route::engine; ++pass) {
      rig.drive->resolve(false);
      rig.time.advance(300ms);
    }
    ASSERT_EQ(rig.state->parts().route(), Route::engine);
    EXPECT_NEAR(rig.driverVolume().level, c.wantLevel, 1e-4);
  }
}

TEST(SelectTarget, AFailedPickWhileAnotherTargetPlaysIsUndone) {
  test::ControllerRig rig(simaudio::defaultScenario());
  ASSERT_NO_FATAL_FAILURE(rig.play(kStudioUID));
  ASSERT_NO_FATAL_FAILURE(rig.stored(true, kStudioUID));
  // The display must be a known device. Otherwise the pick would be refused as unavailable and the
  // test would never reach the failed start.
  ASSERT_NE(rig.state->parts().outputs().snapshot().find(kDisplayUID), nullptr);
  // The level cannot be read, so no safe level can be set for the new target.
  rig.model->setFault(rig.driver(), test::global(audio::selector::kVolumeState),
                      test::readsFail());

  // A failed start must not cost the user the running sound: the saved and active target both go
  // back to the interface and its engine route stays.
  EXPECT_FALSE(rig.c().selectTarget(kDisplayUID));
  EXPECT_EQ(rig.state->parts().savedTargetUID(), kStudioUID);
  EXPECT_EQ(rig.state->parts().activeTargetUID(), kStudioUID);
  EXPECT_EQ(rig.state->parts().route(), Route::engine);
  EXPECT_FALSE(rig.host.views.empty());
}

TEST(SelectTargetAtSafeLevel, StartsAtTheSafeLevel) {
  test::ControllerRig rig(simaudio::defaultScenario());
  rig.setDriver(0.8f, false);
  // Unlike selectTarget, this call does not switch volume control on; while off it refuses and
  // logs nothing.
  EXPECT_FALSE(rig.c().selectTargetAtSafeLevel(kStudioUID));  // volume control off
  EXPECT_TRUE(rig.host.events.empty());

  ASSERT_NO_FATAL_FAILURE(rig.stored(true));
  EXPECT_TRUE(rig.c().selectTargetAtSafeLevel(kStudioUID));
  EXPECT_EQ(rig.state->parts().route(), Route::engine);
  // The driver stood at 0.8 and ends at the safe level of 0.1, so the start lowered it.
  EXPECT_NEAR(rig.driverVolume().level, 0.1f, 1e-4);
  EXPECT_TRUE(rig.state->parts().publishing().startLevelApplied());
  EXPECT_EQ(rig.texts("user")[0], "Target Device: USB interface (onboarding)");
}

TEST(SelectTargetAtSafeLevel, AFailedStartRestoresTheSavedTargetAndRetriesNow) {
  test::ControllerRig rig(simaudio::defaultScenario());
  // "Earlier" is just a stored UID, different from the pick, so its return after the failure can
  // be seen.
  ASSERT_NO_FATAL_FAILURE(rig.stored(true, "Earlier"));
  rig.model->setFault(rig.driver(), test::global(audio::selector::kVolumeState),
                      test::readsFail());
  EXPECT_FALSE(rig.c().selectTargetAtSafeLevel(kStudioUID));
  EXPECT_EQ(rig.state->parts().savedTargetUID(), "Earlier");
  // A next pass due at the present time means the earlier target is tried again at once, without a
  // retry delay.
  EXPECT_EQ(rig.state->parts().resolution().nextPassAt(), static_cast<std::int64_t>(rig.time.now()));
  EXPECT_FALSE(rig.host.views.empty());
}

TEST(Reconnect, WhileParkedStartsAfresh) {
  test::ControllerRig rig(simaudio::defaultScenario());
  ASSERT_NO_FATAL_FAILURE(rig.stored(true, kStudioUID));
  // An automatic start: the target is seen twice, 300 ms apart.
  rig.drive->resolve(false);
  rig.advance(300);
  rig.drive->resolve(false);
  ASSERT_EQ(rig.state->parts().route(), Route::engine);
  // One automatic start is on the books, so the zero after the reconnect shows a real reset.
  ASSERT_EQ(rig.state->parts().resolution().retries().recentStarts(), 1u);
  ASSERT_NO_FATAL_FAILURE(rig.parkAfterFailedStarts());
  ASSERT_EQ(rig.state->parts().route(), Route::waiting);
  ASSERT_EQ(rig.state->parts().publishing().status(), Status::reconnectNeeded);

  EXPECT_TRUE(rig.c().reconnect());
  EXPECT_FALSE(rig.state->parts().resolution().retries().parked());
  EXPECT_EQ(rig.state->parts().resolution().retries().attempts(), 0u);
  // The engine has just been started again, yet the count is 0: the reconnect clears the history
  // and its own start is not added to it.
  EXPECT_TRUE(rig.state->parts().resolution().retries().recentStarts() == 0);
  EXPECT_EQ(rig.state->parts().route(), Route::engine);
  // The route is set as soon as the start succeeds, but the status stays at starting, since no
  // health pass has confirmed the sound yet.
  EXPECT_EQ(rig.state->parts().publishing().status(), Status::starting);
  EXPECT_EQ(rig.texts("user")[0], "Reconnect");
  EXPECT_FALSE(rig.host.views.empty());
}

TEST(Reconnect, RestartsThePlayingTargetWithoutRaisingItsLevel) {
  test::ControllerRig rig(simaudio::defaultScenario());
  ASSERT_NO_FATAL_FAILURE(rig.play(kStudioUID));
  // The saved 0.9 lies above the driver's 0.3. Restoring it would make the playing sound jump, so
  // the restart keeps the lower value, 0.3.
  ASSERT_TRUE(settings::saveOutputPairScalar(rig.defaults(), kStudioUID, 1, 2, 0.9f));
  rig.setDriver(0.3f, false);
  const std::uint64_t generation = rig.state->parts().services().authority()->generation();
  EXPECT_TRUE(rig.c().reconnect());
  EXPECT_EQ(rig.state->parts().route(), Route::engine);
  // The level and route look the same as before, so the higher generation is the evidence that a
  // restart took place.
  EXPECT_GT(rig.state->parts().services().authority()->generation(), generation);
  EXPECT_NEAR(rig.driverVolume().level, 0.3f, 1e-4);
}

TEST(Reconnect, RefusedWhileOff) {
  test::ControllerRig rig(simaudio::defaultScenario());
  EXPECT_FALSE(rig.c().reconnect());
  EXPECT_TRUE(rig.host.events.empty());
}

TEST(SetEnabled, OffWhileTheDriverDoesNotConfirmShowsStopping) {
  test::ControllerRig rig(simaudio::defaultScenario());
  ASSERT_NO_FATAL_FAILURE(rig.play(kStudioUID));
  // Writes to the engine control fail, so the driver cannot be told to stop, while the
  // controller's own state can still change.
  rig.model->setFault(rig.driver(), test::global(audio::selector::kEngineControl),
                      test::writesFail());

  EXPECT_TRUE(rig.c().setEnabled(false));
  EXPECT_FALSE(rig.state->parts().enabled());
  EXPECT_EQ(rig.state->parts().route(), Route::none);
  // Off applies to the setting, the route and the stored value at once. What is still owed is the
  // driver's confirmation, and the status stays at stopping, not off, until the retry gets it.
  EXPECT_TRUE(rig.state->parts().off().owed());
  EXPECT_EQ(rig.state->parts().publishing().status(), Status::stopping);
  EXPECT_EQ(rig.state->parts().publishing().text(), kStopping);
  EXPECT_FALSE(settings::load(rig.defaults()).volumeEnabled);
  ASSERT_FALSE(rig.host.views.empty());
  EXPECT_EQ(rig.host.views.back().statusText, kStopping);

  // Once the driver takes the control again the retry confirms it.
  rig.model->clearFaults();
  rig.time.advance(1500ms);
  rig.drive->retryOwedDisable();
  EXPECT_FALSE(rig.state->parts().off().owed());
  EXPECT_EQ(rig.state->parts().publishing().status(), Status::off);
  EXPECT_EQ(rig.state->parts().publishing().text(), "Volume control off");
}

TEST(SetEnabled, OffStopsTheEngineAndHandsTheOutputBack) {
  test::ControllerRig rig(simaudio::defaultScenario());
  ASSERT_NO_FATAL_FAILURE(rig.play(kStudioUID));
  EXPECT_TRUE(rig.c().setEnabled(false));
  EXPECT_EQ(rig.state->parts().publishing().status(), Status::off);
  EXPECT_EQ(rig.state->parts().publishing().text(), "Volume control off");
  EXPECT_EQ(rig.driverControl().enabled, 0u);
  EXPECT_EQ(rig.state->parts().resolution().claim(), TargetResolution::Claim::asFound);
  // The snapshot holds the outputs as last read, so it must be refreshed before it can show the
  // default output handed back.
  ASSERT_TRUE(rig.drive->refresh());
  EXPECT_NE(rig.state->parts().outputs().snapshot().defaultOutput, rig.driver());
  EXPECT_EQ(rig.texts("user")[0], "Disable");
}

TEST(SetEnabled, AFailedOnSaveIsShownWhileOn) {
  test::ControllerRig rig(simaudio::defaultScenario());
  {
    // Every journal write fails, so the On setting cannot be saved.
    fs::testing::ScriptedFiles files;
    files.onWrite = fs::testing::failingWrites();
    fs::testing::InstalledFiles installed(files);
    // A failed save does not refuse the switch: volume control is on for this session, and the
    // failure is reported in the status text and as one settings event.
    EXPECT_TRUE(rig.c().setEnabled(true));
  }

  EXPECT_TRUE(rig.state->parts().enabled());
  const View view = rig.c().view();
  EXPECT_TRUE(view.statusText.ends_with(" · Corvale could not save its On setting"))
      << view.statusText;
  const std::vector<Event> saved = rig.host.eventsOf("settings");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].text, "Corvale could not save its On setting; On for this session only");

  // The note about the failed save belongs to being on, so the status text drops it while off.
  EXPECT_TRUE(rig.c().setEnabled(false));
  EXPECT_FALSE(rig.c().view().statusText.ends_with("could not save its On setting"));
  // A successful save clears the mark.
  EXPECT_TRUE(rig.c().setEnabled(true));
  EXPECT_FALSE(rig.state->parts().publishing().enabledSaveFailed());
}

// A device picked under a new UID keeps the maximum output levels saved under
// its old one, never raising one it already has.
TEST(CarryCeilings, KeepsTheLowerLevelOfTheOldIdentity) {
  const std::string oldUID = "AppleUSBAudioEngine:Quarrytone:Studio 8:FFFF:1";
  struct Case {
    const char* name;
    std::optional<std::uint8_t> existing;
    std::uint8_t want;
    bool logged;
  };
  const Case cases[] = {
      {"none yet", std::nullopt, 80, true},
      {"a higher one is lowered", 90, 80, true},
      {"a lower one stays", 70, 70, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ControllerRig rig(simaudio::defaultScenario());
    ASSERT_TRUE(rig.drive->refresh());
    ASSERT_TRUE(settings::saveOutputPairGainCeiling(rig.defaults(), oldUID, 3, 4, 80));
    if (c.existing) {
      ASSERT_TRUE(
          settings::saveOutputPairGainCeiling(rig.defaults(), kStudioUID, 3, 4, *c.existing));
    }
    // The call gets the new UID alone and must find the old identity among the stored settings
    // itself. The refresh above gives it the present device list.
    rig.drive->carryCeilingsOnPick(kStudioUID);
    EXPECT_EQ(
        settings::outputPairGainCeilingPercent(settings::load(rig.defaults()), kStudioUID, 3, 4),
        c.want);
    EXPECT_EQ(rig.host.eventsOf("device").size(), c.logged ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ostrel::controller
