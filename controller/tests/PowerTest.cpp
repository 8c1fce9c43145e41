// Turning the engine off, handing the outputs back, sleep, wake and quit,
// over the simulated audio system.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/tests/ControllerRig.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using test::kDriverUID;
using test::kSpeakersUID;

// Logged for the first miss only. A repeat after a full minute has its own text with the number of
// attempts.
constexpr const char* kNotConfirmed = "Engine disable not confirmed; retrying by UID";
// Shown only once the engine is confirmed off; until then the sleep text says that it is still
// stopping.
constexpr const char* kPaused = "Paused safely for system sleep";

// Where the driver's statistics are unreadable, no disable is confirmed.
using PowerTest = test::ControllerTest;

// ---- disable ----

TEST_F(PowerTest, DisableWithoutWriteAuthorityOrDriverDeviceOnlyLeavesItOwed) {
  for (const bool revoked : {true, false}) {
    SCOPED_TRACE(revoked ? "revoked" : "no driver device");
    build(test::desk(0.5f, kSpeakersUID));
    engage();
    // A control has to be on record first, otherwise finding none after the disable would mean
    // nothing.
    ASSERT_TRUE(state->parts().control().written().has_value());
    if (revoked) {
      controller->revokeWritesForQuit();
    } else {
      ASSERT_TRUE(model->unplug(kDriverUID));
      // The refresh makes the state notice the unplugged driver, so disableNow finds no virtual
      // device to address.
      drive->refresh();
      ASSERT_EQ(state->parts().outputs().snapshot().virtualDevice, 0u);
    }
    model->clearCalls();
    host.clear();

    // Neither case can reach the engine, so no call is made and no event logged. The disable is
    // noted as owed, and the record of the written control is dropped because it can no longer be
    // relied on.
    drive->disableNow(2000ms);
    EXPECT_TRUE(state->parts().off().owed());
    EXPECT_FALSE(state->parts().control().written().has_value());
    EXPECT_TRUE(model->calls().empty());
    EXPECT_TRUE(host.events.empty());
    EXPECT_TRUE(driverEnabled());  // the engine was left as it was
  }
}

TEST_F(PowerTest, TenUnconfirmedDisablesWithinAMinuteLogOneLine) {
  build(test::desk(0.5f, kSpeakersUID));
  ASSERT_TRUE(drive->refresh());
  // The statistics fail only after the refresh, so the driver is known and the control can be
  // written; just the confirmation is missing.
  statsUnreadable();
  const std::int64_t first = now();
  // Ten tries, one a second, all fall within the minute that began with the first. Each counts as
  // a miss, but only the first is logged.
  for (int i = 0; i < 10; ++i) {
    drive->disableNow(2000ms);
    advance(1000);
  }
  EXPECT_TRUE(state->parts().off().owed());
  EXPECT_EQ(state->parts().off().misses(), 10u);
  EXPECT_EQ(texts("engine"), std::vector<std::string>{kNotConfirmed});
  EXPECT_FALSE(host.eventsOf("engine")[0].withStats);

  // Exactly 60000 ms after the first try the next line is due. It counts every miss so far, the
  // ten from the loop and this one, hence 11.
  time.set(static_cast<std::uint64_t>(first + 60000));
  drive->disableNow(2000ms);
  EXPECT_EQ(
      texts("engine"),
      (std::vector<std::string>{
          kNotConfirmed, "Engine disable still not confirmed after 11 attempts; retrying by UID"}));

  statsReadable();
  // One confirmed disable settles the debt and sets the misses back to 0, so a later failure
  // starts counting afresh.
  drive->disableNow(2000ms);
  EXPECT_FALSE(state->parts().off().owed());
  EXPECT_EQ(state->parts().off().misses(), 0u);
  EXPECT_FALSE(driverEnabled());
}

TEST_F(PowerTest, OffWhileTheDriverDoesNotConfirmShowsStoppingUntilARetrySucceeds) {
  build(test::desk(0.5f, kSpeakersUID));
  ASSERT_NO_FATAL_FAILURE(engage());
  statsUnreadable();
  // Switching off makes the first attempt itself. As it is not confirmed, the status stays at
  // stopping and the retry is left to the tick.
  controller->setEnabled(false);
  ASSERT_TRUE(state->parts().off().owed());
  EXPECT_EQ(state->parts().publishing().status(), Status::stopping);
  EXPECT_EQ(state->parts().publishing().text(), "Stopping … audio engine off not confirmed yet");

  // At most one retry a second.
  model->clearCalls();
  // At 500 ms the tick must not write; after another 500 ms the second is full and exactly one
  // write goes out. Without that spacing each tick would write to a driver that is not answering.
  advance(500);
  controller->tick();
  EXPECT_EQ(writesOf(audio::selector::kEngineControl), 0u);
  advance(500);
  controller->tick();
  EXPECT_EQ(writesOf(audio::selector::kEngineControl), 1u);
  EXPECT_EQ(state->parts().publishing().status(), Status::stopping);

  statsReadable();
  // A full second has to pass again before the next retry, the first that can read the
  // confirmation and so move the status to off.
  advance(1000);
  controller->tick();
  EXPECT_FALSE(state->parts().off().owed());
  EXPECT_EQ(state->parts().publishing().status(), Status::off);
  EXPECT_EQ(state->parts().publishing().text(), "Volume control off");
}

TEST_F(PowerTest, AnEngineStartVoidsTheOwedDisable) {
  build(test::desk(0.5f, kSpeakersUID));
  ASSERT_NO_FATAL_FAILURE(engage());
  // Three disables the driver's statistics cannot confirm.
  statsUnreadable();
  for (int i = 0; i < 3; ++i) drive->disableNow(std::chrono::milliseconds(2000));
  ASSERT_TRUE(state->parts().off().owed());
  ASSERT_EQ(state->parts().off().misses(), 3u);
  // The statistics are readable again, so a retry that did go out could be confirmed. The empty
  // call log then shows that the debt was dropped and not paid.
  statsReadable();
  model->clearCalls();
  // The route was engaged, so turning the engine off now would stop what is meant to play. The
  // owed disable and its misses are cleared without an audio call.
  drive->retryOwedDisable();
  EXPECT_FALSE(state->parts().off().owed());
  EXPECT_EQ(state->parts().off().misses(), 0u);
  EXPECT_TRUE(model->calls().empty());
}

// ---- hand-back ----

TEST_F(PowerTest, HandBackLevelFollowsTheSavedListeningLevels) {
  struct Case {
    const char* name;
    float speakers;  // the level they are at before the hand-back
    bool pinned;
    std::optional<float> native;
    std::optional<float> muted;
    float handedBackAt;
    bool mutedAfter;
    std::optional<float> nativeAfter;
  };
  // An unpinned level above the saved one is kept and saved: 0.7 against 0.4 stays 0.7. A pinned
  // 1.0 is the pin's level and not the user's, so 0.6 comes back. A muted level below the
  // listening level wins, 0.3 against 0.6, and the speakers return muted. In the first two cases
  // the result is raised to 0.1, but that 0.1 is not saved as a listening level.
  const Case cases[] = {
      {"nothing saved", 0.05f, false, std::nullopt, std::nullopt, 0.1f, false, std::nullopt},
      {"too low", 0.05f, false, 0.05f, std::nullopt, 0.1f, false, 0.05f},
      {"muted lower", 0.05f, false, 0.6f, 0.3f, 0.3f, true, 0.6f},
      {"pinned full level not kept", 1.0f, true, 0.6f, std::nullopt, 0.6f, false, 0.6f},
      {"current level kept", 0.7f, false, 0.4f, std::nullopt, 0.7f, false, 0.7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(test::desk(c.speakers, kDriverUID));
    ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults(), c.pinned));
    if (c.native) {
      ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), *c.native));
    }
    if (c.muted) {
      ASSERT_TRUE(settings::saveBuiltInMutedScalar(defaults(), *c.muted));
    }

    drive->releaseOwned(5000ms);
    EXPECT_FALSE(state->parts().outputs().release().owed());
    EXPECT_EQ(defaultOutput(), id(kSpeakersUID));
    EXPECT_EQ(systemOutput(), id(kSpeakersUID));
    EXPECT_NEAR(speakerLevel(), c.handedBackAt, 0.001f);
    EXPECT_EQ(speakerMuted(), c.mutedAfter);
    const std::optional<float> native = settings::builtInNativeListeningScalar(defaults());
    // Both must be present or both absent before the values are compared, since the next block
    // dereferences the two of them.
    ASSERT_EQ(native.has_value(), c.nativeAfter.has_value());
    if (native) {
      EXPECT_NEAR(*native, *c.nativeAfter, 0.0001f);
    }
    // The pin ends with the hand-back.
    EXPECT_FALSE(settings::builtInUnityPinActive(defaults()));
    EXPECT_FALSE(settings::builtInMutedScalar(defaults()).has_value());
    EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, id(kSpeakersUID));
  }
}

// The speakers already are the output, so there is nothing to give back. The debt still has to be
// cleared, or the tick would go on retrying a hand-back with no work to do.
TEST_F(PowerTest, NothingOwnedClearsTheDebtWithoutMovingAnything) {
  build(test::desk(0.5f, kSpeakersUID));
  model->clearCalls();
  drive->releaseOwned(5000ms);
  EXPECT_FALSE(state->parts().outputs().release().owed());
  EXPECT_EQ(writesOf(simaudio::selector::kDefaultOutput), 0u);
  EXPECT_EQ(writesOf(simaudio::selector::kVolumeScalar), 0u);
}

TEST_F(PowerTest, HandBackWithoutMacSpeakersStaysOwedAndIsRetriedEverySecond) {
  simaudio::Scenario scenario = test::desk(0.5f, kDriverUID);
  scenario.devices.erase(scenario.devices.begin());  // no Mac speakers
  build(scenario);
  controller->tick();
  // With no speakers to move to, the hand-back fails while the engine still goes off. The status
  // is therefore off, and only the text tells that the outputs are not restored.
  controller->setEnabled(false);
  EXPECT_TRUE(state->parts().outputs().release().owed());
  EXPECT_EQ(state->parts().publishing().status(), Status::off);
  EXPECT_EQ(state->parts().publishing().text(), "Volume control off · output restore incomplete");

  // The tick retries at once (no retry yet), then at most once a second.
  advance(1000);
  controller->tick();
  const std::int64_t first = now();
  ASSERT_EQ(state->parts().outputs().release().retriedAt(), first);
  EXPECT_TRUE(state->parts().outputs().release().owed());
  // 500 ms after the first retry the time stamp must not move; at 1000 ms the next retry sets it
  // to the current time. The driver stays the output throughout, as there still is nowhere to go.
  advance(500);
  controller->tick();
  EXPECT_EQ(state->parts().outputs().release().retriedAt(), first);
  advance(500);
  controller->tick();
  EXPECT_EQ(state->parts().outputs().release().retriedAt(), now());
  EXPECT_EQ(defaultOutput(), id(kDriverUID));
}

// ---- sleep and wake ----

TEST_F(PowerTest, SleepStopsTheEngineAndKeepAliveAndKeepsTheDriverAsTheOutput) {
  build(test::desk(0.5f, kDriverUID));
  engage();
  // The stream has to be running before sleep, otherwise finding it stopped afterwards would show
  // nothing.
  ASSERT_NO_FATAL_FAILURE(keepAliveForPlayer());
  host.clear();

  controller->willSleep();
  EXPECT_EQ(texts("power"), std::vector<std::string>{"System sleep"});
  EXPECT_TRUE(state->parts().sleeping());
  EXPECT_FALSE(driverEnabled());
  EXPECT_FALSE(state->parts().off().owed());
  EXPECT_EQ(state->parts().route(), Route::none);
  EXPECT_FALSE(state->parts().services().keepAlive()->running());
  EXPECT_EQ(state->parts().publishing().status(), Status::sleeping);
  EXPECT_EQ(state->parts().publishing().text(), kPaused);
  // Sleep stops the engine but does not hand the outputs back, unlike quit. Both stay on the
  // driver.
  EXPECT_EQ(defaultOutput(), id(kDriverUID));
  EXPECT_EQ(systemOutput(), id(kDriverUID));
  ASSERT_FALSE(host.views.empty());
  EXPECT_EQ(host.views.back().status, Status::sleeping);
}

TEST_F(PowerTest, WhileAsleepTheTickOnlyRetriesTheDisable) {
  build(test::desk(0.5f, kDriverUID));
  engage();
  statsUnreadable();
  // The sleeping status is set at once, even though the disable is not confirmed; only the text
  // differs until a retry succeeds.
  controller->willSleep();
  EXPECT_EQ(state->parts().publishing().status(), Status::sleeping);
  EXPECT_EQ(state->parts().publishing().text(), "Stopping for system sleep · audio engine off not confirmed yet");

  ASSERT_NO_FATAL_FAILURE(notifyChanges());
  advance(1000);
  controller->tick();
  EXPECT_TRUE(state->parts().off().owed());
  // Asleep, the tick must leave these changes raised. Taking them now would lose them for the
  // first tick after wake.
  EXPECT_TRUE(state->parts().listening().changes()->raised(audio::Change::deviceList));
  EXPECT_TRUE(state->parts().listening().changes()->raised(audio::Change::defaults));

  statsReadable();
  advance(1000);
  // The disable retry is the one thing that still runs, so the debt is settled and the text
  // changes to the paused one, while the outputs stay untouched.
  controller->tick();
  EXPECT_FALSE(state->parts().off().owed());
  EXPECT_EQ(state->parts().publishing().status(), Status::sleeping);
  EXPECT_EQ(state->parts().publishing().text(), kPaused);
  EXPECT_EQ(defaultOutput(), id(kDriverUID));
}

TEST_F(PowerTest, WakeRevalidatesTheRouteFromScratch) {
  build(test::desk(0.5f, kDriverUID));
  engage();
  // Parked retries are set up on purpose, so that their reset by the wake can be seen.
  ASSERT_NO_FATAL_FAILURE(parkAfterFailedStarts());
  // The tick takes the changes the start and the parking caused; none is waiting.
  ASSERT_TRUE(model->waitForNotifications(5s));
  controller->tick();
  controller->willSleep();
  ASSERT_TRUE(model->waitForNotifications(5s));
  // Both flags have to be down before the wake, so that finding them raised afterwards can only
  // come from didWake.
  ASSERT_FALSE(state->parts().listening().changes()->raised(audio::Change::deviceList));
  ASSERT_FALSE(state->parts().listening().changes()->raised(audio::Change::defaults));
  host.clear();

  controller->didWake();
  EXPECT_EQ(texts("power"), std::vector<std::string>{"System wake"});
  EXPECT_FALSE(host.eventsOf("power")[0].withStats);
  EXPECT_FALSE(state->parts().sleeping());
  EXPECT_TRUE(state->parts().listening().changes()->raised(audio::Change::deviceList));
  EXPECT_TRUE(state->parts().listening().changes()->raised(audio::Change::defaults));
  // The accepted defaults are forgotten, since the outputs may have changed during sleep. The
  // retries start at 0 and unparked, a new window opens now, and the first pass waits 250 ms.
  EXPECT_FALSE(state->parts().outputs().acceptedRecorded());
  EXPECT_FALSE(state->parts().resolution().retries().parked());
  EXPECT_EQ(state->parts().resolution().retries().attempts(), 0u);
  EXPECT_EQ(state->parts().resolution().windowAt(), now());
  EXPECT_EQ(state->parts().resolution().nextPassAt(), now() + 250);
  EXPECT_EQ(state->parts().publishing().status(), Status::starting);
  EXPECT_EQ(state->parts().publishing().text(), "Revalidating audio route after wake …");
  ASSERT_FALSE(host.views.empty());

  // The next complete snapshot records the defaults again.
  ASSERT_TRUE(drive->refresh());
  EXPECT_TRUE(state->parts().outputs().acceptedRecorded());
  EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, defaultOutput());
}

// ---- quit ----

TEST_F(PowerTest, QuitWithAHungCallGivesUpAfterOneAndAHalfSecondsAndTouchesNothing) {
  build(test::desk(0.5f, kDriverUID));
  engage();
  model->clearCalls();
  hangOneCall();
  const std::int64_t started = now();
  // The call would return after 2 s; quit does not wait that long.
  afterEachPause([this, started] {
    if (now() - started >= 2000) model->release();
  });
  controller->revokeWritesForQuit();
  host.clear();

  controller->quit();
  // Quit waits the full 1500 ms and no longer. It then leaves engine and outputs alone, because
  // another audio call could hang in the same way.
  EXPECT_EQ(now() - started, 1500);
  EXPECT_EQ(texts("app"), (std::vector<std::string>{
                              "Quit", "Quit with a hung audio system call; engine left as is"}));
  EXPECT_FALSE(host.eventsOf("app")[1].withStats);

  // The late call is let go before the checks, so they also show that its return sets off no write
  // to the engine or the outputs.
  releaseHungCall();
  EXPECT_EQ(writesOf(audio::selector::kEngineControl), 0u);
  EXPECT_EQ(writesOf(simaudio::selector::kDefaultOutput), 0u);
  EXPECT_TRUE(driverEnabled());
  EXPECT_EQ(defaultOutput(), id(kDriverUID));
}

TEST_F(PowerTest, QuitHandsBackToTheMacSpeakersAtTheSavedLevel) {
  build(test::desk(0.05f, kDriverUID));
  // The speakers stand at 0.05, far below this saved level, so the 0.6 at the end shows that the
  // hand-back used the saved level and not the current one.
  ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.6f));
  engage();
  ASSERT_NO_FATAL_FAILURE(keepAliveForPlayer());
  hangOneCall();
  const std::int64_t started = now();
  // This call returns after 1 s, within quit's patience.
  afterEachPause([this, started] {
    // 1000 ms is inside the 1500 ms quit is willing to wait, so it goes on as soon as the call
    // returns and logs no line about a hung call.
    if (now() - started >= 1000) releaseHungCall();
  });
  controller->revokeWritesForQuit();
  host.clear();

  controller->quit();
  EXPECT_EQ(now() - started, 1000);
  EXPECT_EQ(texts("app"), std::vector<std::string>{"Quit"});
  // The token is still set after the call has returned, and that does not keep quit from turning
  // the engine off and handing the outputs back.
  EXPECT_NE(state->parts().services().engine()->hazardToken(), 0u);
  EXPECT_FALSE(driverEnabled());
  EXPECT_FALSE(state->parts().off().owed());
  EXPECT_EQ(state->parts().route(), Route::none);
  EXPECT_FALSE(state->parts().services().keepAlive()->running());
  // Write authority was revoked before quit, yet the hand-back completes: both outputs move to the
  // speakers and no debt is left, as there will be no later tick to settle one.
  EXPECT_FALSE(state->parts().outputs().release().owed());
  EXPECT_EQ(defaultOutput(), id(kSpeakersUID));
  EXPECT_EQ(systemOutput(), id(kSpeakersUID));
  EXPECT_NEAR(speakerLevel(), 0.6f, 0.001f);
}

}  // namespace
}  // namespace ostrel::controller
