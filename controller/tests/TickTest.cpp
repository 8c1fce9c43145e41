// Launch and the tick over the simulated audio system: the stall watch, the
// coalesced log lines, publishing, the quit fence, and what launch does with
// the saved settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/DriverRecords.h"
#include "audio/HalList.h"
#include "audio/internal/AudioJobQueueTesting.h"
#include "controller/tests/ControllerRig.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using test::kDriverUID;
using test::kSpeakersUID;
using test::kStudioUID;

constexpr const char* kNoReturn = "Audio system call did not return within 10 s";
constexpr const char* kCoalesced = ", compacted to one line per 10 s)";

class TickTest : public test::ControllerTest {
 protected:
  // A quiet world: volume control off, both defaults on the Mac speakers, the
  // first tick's change handling done.
  void quietWorld() {
    build(test::desk(0.5f, kSpeakersUID));
    controller->tick();
    host.clear();
  }
  // Engaged, then settling ticks take every change the engagement made, heard late or not.
  void engageAndSettle() {
    ASSERT_NO_FATAL_FAILURE(engage());
    ASSERT_TRUE(model->waitForNotifications(5s));
    for (int settle = 0; settle < 8; ++settle) {
      controller->tick();
      advance(250);
    }
  }
};

// ---- the engaged route's tick ----

// With the volume read due, the health check and the volume read go to the
// job queue in one visit, also while a bounce is owed that has nothing to do
// in this tick; either way the tick takes another application's level.
TEST_F(TickTest, DueVolumeReadRidesTheHealthCheckWhileNoBounceRunsBetween) {
  struct Case {
    const char* what;
    bool bounceOwed;
    std::uint64_t visits;  // the look for other applications playing rides along too
  };
  for (const Case& c : {Case{"at rest", false, 1}, Case{"bounce owed, no signal yet", true, 1}}) {
    SCOPED_TRACE(c.what);
    // Launched with new builds, the output bounce is owed.
    test::RigOptions options;
    if (c.bounceOwed) options.versions = "2.0 (200)/2.0 (200)";
    build(simaudio::defaultScenario(), options);
    if (c.bounceOwed) {
      controller->launch();
      ASSERT_TRUE(state->parts().handOver().bounce().owed());
    }
    ASSERT_NO_FATAL_FAILURE(engageAndSettle());
    ASSERT_EQ(state->parts().handOver().bounce().owed(), c.bounceOwed);
    ASSERT_NO_FATAL_FAILURE(setDriverLevel(0.3f));
    advance(1000);
    ASSERT_TRUE(state->parts().userVolume().readDue(now()));
    const std::uint64_t before = audio::testing::QueueProbe::visits(*state->parts().services().queue());
    controller->tick();
    EXPECT_EQ(audio::testing::QueueProbe::visits(*state->parts().services().queue()) - before, c.visits);
    EXPECT_EQ(state->parts().route(), Route::engine);
    EXPECT_FALSE(state->parts().userVolume().readDue(now()));
    EXPECT_FLOAT_EQ(state->parts().userVolume().level(), 0.3f);
  }
}

// The look for another application playing on the driver follows the health
// check (and the volume read) in their visit when it is due; what it sees is
// what the keep-alive acts on, and it looks only every 500 ms.
TEST_F(TickTest, DueLookForOtherPlayersRidesTheHealthCheckAndItsAnswerCounts) {
  struct Case {
    const char* what;
    bool volumeDue;
    bool playerOnDriver;
    std::uint64_t visits;  // the player's sighting starts the keep-alive: one more
  };
  const Case cases[] = {
      {"nobody else plays", false, false, 1},
      {"nobody else plays, volume read due", true, false, 1},
      {"a player on the driver", false, true, 2},
      {"a player on the driver, volume read due", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(simaudio::defaultScenario());
    ASSERT_NO_FATAL_FAILURE(engageAndSettle());
    ASSERT_FALSE(state->parts().services().keepAlive()->running());
    // Land on a tick where the look is due, with or without the volume read.
    for (int tick = 0; tick < 8 && (!state->parts().handOver().keepAlive().lookDueAt(now()) ||
                                    state->parts().userVolume().readDue(now()) != c.volumeDue);
         ++tick) {
      controller->tick();
      advance(250);
    }
    ASSERT_TRUE(state->parts().handOver().keepAlive().lookDueAt(now()));
    ASSERT_EQ(state->parts().userVolume().readDue(now()), c.volumeDue);
    if (c.playerOnDriver) {
      simaudio::ProcessDescription player;
      player.pid = test::kPlayerPid;
      player.bundleId = "com.example.player";
      player.outputDevices = {kDriverUID};
      ASSERT_NE(model->declareProcess(player), 0u);
    }
    ASSERT_TRUE(model->waitForNotifications(5s));
    const audio::AudioJobQueue& queue = *state->parts().services().queue();
    const std::uint64_t before = audio::testing::QueueProbe::visits(queue);
    controller->tick();
    EXPECT_EQ(audio::testing::QueueProbe::visits(queue) - before, c.visits);
    EXPECT_EQ(state->parts().handOver().keepAlive().seenAt() != 0, c.playerOnDriver);
    EXPECT_EQ(state->parts().services().keepAlive()->running(), c.playerOnDriver);
    // The next tick, 250 ms on, does not look again: only the health check.
    advance(250);
    ASSERT_FALSE(state->parts().handOver().keepAlive().lookDueAt(now()));
    const std::uint64_t next = audio::testing::QueueProbe::visits(queue);
    controller->tick();
    EXPECT_EQ(audio::testing::QueueProbe::visits(queue) - next, 1u);
    if (state->parts().services().keepAlive()->running())
      state->parts().services().keepAlive()->stop(250ms);
  }
}

// A look that falls due while the tick runs (after the health check asked, at
// the tick's start) waits for the next tick's health check: the tick makes no
// visit of its own for it.
TEST_F(TickTest, ALookDueOnlyDuringTheTickWaitsForTheNextHealthCheck) {
  build(simaudio::defaultScenario());
  ASSERT_NO_FATAL_FAILURE(engageAndSettle());
  for (int tick = 0; tick < 4 && !state->parts().handOver().keepAlive().lookDueAt(now()); ++tick) {
    controller->tick();
    advance(250);
  }
  ASSERT_TRUE(state->parts().handOver().keepAlive().lookDueAt(now()));
  controller->tick();  // looks
  // The tick after next starts a millisecond before the next look is due.
  advance(251);
  controller->tick();
  advance(248);
  ASSERT_FALSE(state->parts().handOver().keepAlive().lookDueAt(now()));
  ASSERT_TRUE(state->parts().handOver().keepAlive().lookDueAt(now() + 1));
  // Its statistics read takes two milliseconds.
  model->afterRead(driver(), test::global(audio::selector::kEngineStats), 1,
                   [clock = time.clock()] { clock->advance(2ms); });
  const audio::AudioJobQueue& queue = *state->parts().services().queue();
  std::uint64_t before = audio::testing::QueueProbe::visits(queue);
  controller->tick();
  EXPECT_EQ(audio::testing::QueueProbe::visits(queue) - before, 1u);
  // The next tick's health check carries it.
  advance(248);
  ASSERT_TRUE(state->parts().handOver().keepAlive().lookDueAt(now()));
  before = audio::testing::QueueProbe::visits(queue);
  controller->tick();
  EXPECT_EQ(audio::testing::QueueProbe::visits(queue) - before, 1u);
  EXPECT_FALSE(state->parts().handOver().keepAlive().lookDueAt(now()));
}

// A due look names what the last look read (the process list first) with the
// health check's own reads, so one request brings them all; a tick without a
// look names only the health check's.
TEST_F(TickTest, ALookNamesTheLastLooksReadsWithTheHealthCheck) {
  build(simaudio::defaultScenario());
  ASSERT_NO_FATAL_FAILURE(engageAndSettle());
  const simaudio::PropertyRead processList{simaudio::kSystemObject,
                                           audio::lists::kSystemProcesses.address};
  auto namesTheList = [&] {
    const std::vector<simaudio::PropertyRead> named = model->lastNamed();
    return std::find(named.begin(), named.end(), processList) != named.end();
  };
  auto toTheNextLook = [&] {
    for (int tick = 0; tick < 4 && !state->parts().handOver().keepAlive().lookDueAt(now()); ++tick) {
      controller->tick();
      advance(250);
    }
    ASSERT_TRUE(state->parts().handOver().keepAlive().lookDueAt(now()));
  };
  // A look runs to its end.
  ASSERT_NO_FATAL_FAILURE(toTheNextLook());
  controller->tick();
  advance(250);
  // The tick after it does not look.
  ASSERT_FALSE(state->parts().handOver().keepAlive().lookDueAt(now()));
  controller->tick();
  EXPECT_FALSE(namesTheList());
  advance(250);
  // The next look names the last one's reads.
  ASSERT_NO_FATAL_FAILURE(toTheNextLook());
  controller->tick();
  EXPECT_TRUE(namesTheList());
  advance(250);
  // A look cut short (the statistics before it come too late) leaves nothing
  // for the next look to name.
  ASSERT_NO_FATAL_FAILURE(toTheNextLook());
  slowNextRead(audio::selector::kEngineStats, 400ms);
  controller->tick();
  ASSERT_NO_FATAL_FAILURE(waitIdle());
  advance(250);
  ASSERT_NO_FATAL_FAILURE(toTheNextLook());
  controller->tick();
  EXPECT_FALSE(namesTheList());
}

// ---- stall watch ----

TEST_F(TickTest, HungCallIsFlaggedAfterTenSecondsOnceAndItsLateReturnRestoresAStatus) {
  struct Case {
    const char* name;
    bool enabled;
    bool reconnectRequired;
    Status restored;
    const char* text;
  };
  const Case cases[] = {
      {"off", false, false, Status::off, "Volume control off"},
      {"parked", true, true, Status::reconnectNeeded,
       "Audio route paused safely · Reconnect required"},
      {"on", true, false, Status::starting, "Starting Corvale audio engine …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quietWorld();
    ASSERT_NO_FATAL_FAILURE(stored(c.enabled));
    if (c.reconnectRequired) {
      ASSERT_NO_FATAL_FAILURE(parkAfterFailedStarts());
    }
    hangOneCall();

    controller->tick();  // the first tick that sees the call
    advance(9900);
    controller->tick();
    EXPECT_TRUE(texts("hal").empty());
    EXPECT_NE(state->parts().publishing().status(), Status::restartCorvale);
    EXPECT_TRUE(controller->view().controlsAvailable);

    advance(100);
    const std::size_t viewsBefore = host.views.size();
    controller->tick();
    EXPECT_EQ(texts("hal"), std::vector<std::string>{kNoReturn});
    EXPECT_EQ(state->parts().publishing().status(), Status::restartCorvale);
    EXPECT_EQ(state->parts().publishing().text(), "Audio system did not respond · restart Corvale");
    // The status change is published even though the queue is held.
    ASSERT_EQ(host.views.size(), viewsBefore + 1);
    EXPECT_FALSE(host.views.back().controlsAvailable);
    EXPECT_EQ(host.views.back().status, Status::restartCorvale);

    for (int i = 0; i < 10; ++i) {
      advance(270);
      controller->tick();
    }
    EXPECT_EQ(texts("hal").size(), 1u);  // 12.7 s in, still one event

    releaseHungCall();
    const std::size_t before = host.events.size();
    controller->tick();
    ASSERT_GT(host.events.size(), before);
    EXPECT_EQ(host.events[before].category, "hal");
    EXPECT_EQ(host.events[before].text,
              "Late audio system call returned after 12 s; controls available again");
    // The first status written after the late line is the restored one.
    std::string restored;
    for (std::size_t i = before + 1; i < host.events.size() && restored.empty(); ++i) {
      if (host.events[i].category == "status") restored = host.events[i].text;
    }
    EXPECT_EQ(restored, c.text);
    EXPECT_TRUE(controller->view().controlsAvailable);
    EXPECT_FALSE(state->parts().publishing().stall().stalled());
    EXPECT_EQ(state->parts().publishing().stall().since(), 0);
    if (c.restored == Status::off || c.restored == Status::reconnectNeeded) {
      EXPECT_EQ(state->parts().publishing().status(), c.restored);
    }
  }
}

TEST_F(TickTest, ControllerDestroyedDuringAHungCallLeavesTheJobLiveMemory) {
  build(test::desk(0.5f, kSpeakersUID));
  const std::shared_ptr<dispatch::ManualClock>& clock = time.clock();
  ASSERT_TRUE(drive->refresh());
  const audio::ObjectID driver = state->parts().outputs().snapshot().virtualDevice;
  const std::shared_ptr<audio::CoreAudioPort> port = state->parts().deps().port;
  model->hang();
  // A keep-alive start writes into the keep-alive's record when it returns.
  std::thread timeOut([&] { test::advanceWhenWaiting(*clock, 1ms); });
  EXPECT_NE(state->parts().services().keepAlive()->start(driver, 1ms), 0);
  timeOut.join();
  ASSERT_TRUE(model->waitForBlockedCalls(1, 5s));
  std::thread giveUp([&] { test::advanceWhenWaiting(*clock, 3000ms); });
  controller.reset();  // gives up on the hung call after 3 s on the wait clock
  giveUp.join();
  state = nullptr;
  EXPECT_GT(port.use_count(), 1);  // the job still holds the port

  // The job ends after its owner; under the sanitizers a touch of freed memory
  // fails here. Its copy of the port goes once it has returned.
  model->release();
  for (int i = 0; i < 2500 && port.use_count() > 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(port.use_count(), 1);
}

TEST_F(TickTest, FailedListenerRegistrationIsRetriedEveryFiveSeconds) {
  controller = std::make_unique<Controller>(test::makeDependencies(&host, time));
  state = &testing::ControllerProbe::state(*controller);
  drive.emplace(testing::ControllerProbe::driver(*controller));
  ASSERT_FALSE(state->parts().listening().registered());
  const std::int64_t first = state->parts().listening().attemptedAt();
  advance(4999);
  controller->tick();
  EXPECT_EQ(state->parts().listening().attemptedAt(), first);
  advance(1);
  controller->tick();
  EXPECT_EQ(state->parts().listening().attemptedAt(), first + 5000);
  EXPECT_FALSE(state->parts().listening().registered());
}

// ---- coalesced log lines ----

TEST_F(TickTest, VolumeLinesCoalesceForTenSecondsAndCarryTheLatestTextAndCount) {
  quietWorld();
  const std::int64_t opened = now();
  drive->compact(EventLog::Slot::volume, "uid/1/2", "Output Pair 1-2: Volume 40 %");
  advance(1000);
  drive->compact(EventLog::Slot::volume, "uid/1/2", "Output Pair 1-2: Volume 45 %");
  advance(1000);
  drive->compact(EventLog::Slot::volume, "uid/1/2", "Output Pair 1-2: Volume 50 %");

  time.set(static_cast<std::uint64_t>(opened + 9999));
  controller->tick();
  EXPECT_TRUE(texts("user").empty());

  advance(1);
  controller->tick();
  EXPECT_EQ(texts("user"),
            std::vector<std::string>{std::string("Output Pair 1-2: Volume 50 % (3 changes") +
                                     kCoalesced});
  advance(10000);
  controller->tick();
  EXPECT_EQ(texts("user").size(), 1u);
}

TEST_F(TickTest, AnotherPairFlushesAtOnceAndASingleChangeSaysChange) {
  quietWorld();
  drive->compact(EventLog::Slot::volume, "uid/1/2", "Output Pair 1-2: Volume 40 %");
  drive->compact(EventLog::Slot::volume, "uid/3/4", "Output Pair 3-4: Volume 20 %");
  EXPECT_EQ(texts("user"), std::vector<std::string>{
                               std::string("Output Pair 1-2: Volume 40 % (1 change") + kCoalesced});

  advance(10000);
  controller->tick();
  EXPECT_EQ(texts("user").back(),
            std::string("Output Pair 3-4: Volume 20 % (1 change") + kCoalesced);

  // Any other line forces the open window out first.
  drive->compact(EventLog::Slot::ceiling, "uid/1/2", "Output Pair 1-2: Maximum 80 %");
  drive->record("app", "later");
  ASSERT_GE(host.events.size(), 2u);
  EXPECT_EQ(host.events[host.events.size() - 2].text,
            std::string("Output Pair 1-2: Maximum 80 % (1 change") + kCoalesced);
  EXPECT_EQ(host.events.back().text, "later");
}

// ---- publishing and the quit fence ----

TEST_F(TickTest, TwoStatusChangesWithinOneSecondAreBothPublished) {
  // Volume control on with a saved interface: the engine starts once the tick
  // saw it twice, 300 ms apart, and the next health check finds it playing.
  build(test::desk(0.5f, kDriverUID));
  ASSERT_NO_FATAL_FAILURE(stored(true, test::kStudioUID));
  controller->tick();
  const std::size_t base = host.views.size();
  ASSERT_GT(base, 0u);

  advance(250);
  controller->tick();
  advance(250);
  controller->tick();
  ASSERT_EQ(state->parts().route(), Route::engine);
  advance(250);
  controller->tick();
  ASSERT_EQ(host.views.size(), base + 2);
  EXPECT_EQ(host.views[base].status, Status::starting);
  EXPECT_EQ(host.views[base + 1].status, Status::active);

  // Without a change, once a second.
  advance(250);
  controller->tick();
  EXPECT_EQ(host.views.size(), base + 2);
  advance(750);
  controller->tick();
  EXPECT_EQ(host.views.size(), base + 3);
}

TEST_F(TickTest, AfterRevocationTicksNeitherLogNorPublishNorCallTheAudioSystem) {
  quietWorld();
  // Volume control on (supervision and views are due every tick), a coalesced
  // line waiting and changes flagged.
  controller->setEnabled(true);
  ASSERT_TRUE(controller->setCeiling(test::kAlphaUID, 1, 2, 80));
  ASSERT_FALSE(state->parts().log().pending(EventLog::Slot::ceiling).text.empty());
  ASSERT_NO_FATAL_FAILURE(notifyChanges());
  host.clear();
  model->clearCalls();

  controller->revokeWritesForQuit();
  for (int i = 0; i < 8; ++i) {
    advance(5000);
    controller->tick();
  }
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(host.views.empty());
  EXPECT_TRUE(model->calls().empty());
  EXPECT_TRUE(state->parts().listening().changes()->raised(audio::Change::deviceList));
}

TEST_F(TickTest, GuardShotIsLoggedByTheNextTick) {
  build(test::desk(0.4f, kDriverUID));
  controller->tick();
  ASSERT_TRUE(drive->refresh());
  drive->pinMacSpeakers(*state->builtIn());
  host.clear();

  pickDefault(kSpeakersUID);
  ASSERT_TRUE(model->waitForNotifications(5s));
  controller->tick();
  const std::vector<std::string> lines = texts("output");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Mac speakers at the user's level ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" ms after becoming the macOS output"), std::string::npos);
  controller->tick();
  EXPECT_EQ(texts("output").size(), 1u);
}

// ---- launch ----

TEST_F(TickTest, LaunchWithVolumeControlOffStopsTheEngineAndHandsTheOutputsBack) {
  build(test::desk(0.05f, kDriverUID));
  ASSERT_TRUE(settings::saveVolumeEnabled(defaults(), false));
  ASSERT_TRUE(settings::saveMonoEnabled(defaults(), true));
  ASSERT_TRUE(settings::saveBassMode(defaults(), BassMode::night));
  defaults()->setString(controller::kConnectionCueDeviceUIDKey, kStudioUID);
  defaults()->setString(controller::kConnectionCueDeviceNameKey, "Studio 8");

  controller->launch();
  EXPECT_EQ(texts("app"), std::vector<std::string>{"Launch, Corvale off"});
  EXPECT_FALSE(state->parts().enabled());
  EXPECT_TRUE(state->parts().control().mono());
  EXPECT_EQ(state->parts().control().bassMode(), BassMode::night);
  EXPECT_EQ(state->parts().cue().cachedKey(), kStudioUID);
  EXPECT_EQ(state->parts().cue().cachedName(), "Studio 8");

  EXPECT_TRUE(driverTookAControl());
  EXPECT_FALSE(driverEnabled());
  EXPECT_FALSE(state->parts().off().owed());
  EXPECT_EQ(state->parts().publishing().status(), Status::off);
  EXPECT_EQ(state->parts().publishing().text(), "Volume control off");
  EXPECT_FALSE(state->parts().outputs().release().owed());
  EXPECT_EQ(defaultOutput(), id(kSpeakersUID));
  EXPECT_EQ(systemOutput(), id(kSpeakersUID));
  EXPECT_NEAR(speakerLevel(), 0.1f, 0.001f);
  ASSERT_FALSE(host.views.empty());
  EXPECT_EQ(host.views.back().statusText, "Volume control off");
}

TEST_F(TickTest, LaunchWithVolumeControlOnStartsResolvingAndKeepsTheOutputs) {
  build(test::desk(0.5f, kDriverUID));
  ASSERT_TRUE(settings::saveVolumeEnabled(defaults(), true));
  ASSERT_TRUE(settings::saveTargetUID(defaults(), kStudioUID));

  controller->launch();
  EXPECT_EQ(texts("app"), std::vector<std::string>{"Launch, Corvale on"});
  EXPECT_TRUE(state->parts().enabled());
  EXPECT_EQ(state->parts().savedTargetUID(), kStudioUID);
  EXPECT_EQ(state->parts().resolution().windowAt(), now());
  const std::vector<std::string> statuses = texts("status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0], "Starting Corvale audio engine …");
  // No disable and no hand-back: the driver keeps the outputs.
  EXPECT_FALSE(state->parts().off().owed());
  EXPECT_EQ(defaultOutput(), id(kDriverUID));
  EXPECT_FALSE(host.views.empty());
}

TEST_F(TickTest, LaunchUnpinsTheMacSpeakersUnlessTheyAreTheTargetAndVolumeControlIsOn) {
  struct Case {
    bool on;
    const char* target;
    bool pinKept;
  };
  const Case cases[] = {
      {true, kSpeakersUID, true},
      {true, kStudioUID, false},
      {false, kSpeakersUID, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.on ? "on, " : "off, ") + c.target);
    host.clear();
    build(test::desk(1.0f, kSpeakersUID));
    ASSERT_TRUE(settings::saveVolumeEnabled(defaults(), c.on));
    ASSERT_TRUE(settings::saveTargetUID(defaults(), c.target));
    ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults(), true));
    ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.6f));

    controller->launch();
    EXPECT_EQ(settings::builtInUnityPinActive(defaults()), c.pinKept);
    EXPECT_NEAR(speakerLevel(), c.pinKept ? 1.0f : 0.6f, 0.001f);
  }
}

TEST_F(TickTest, LaunchOwesTheOutputBounceOncePerNewPairOfBuilds) {
  struct Case {
    const char* versions;
    const char* saved;
    bool owed;
  };
  const Case cases[] = {
      {"2.0/7", "", true}, {"2.0/7", "1.9/6", true}, {"2.0/7", "2.0/7", false},
      {"", "", false},     {"", "2.0/7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.versions) + " saved " + c.saved);
    build(test::desk(0.5f, kSpeakersUID), {.versions = c.versions});
    ASSERT_TRUE(settings::saveVolumeEnabled(defaults(), false));
    if (*c.saved != '\0') {
      ASSERT_TRUE(settings::saveUpdateBounceBuilds(defaults(), c.saved));
    }
    controller->launch();
    EXPECT_EQ(state->parts().handOver().bounce().owed(), c.owed);
  }
}

}  // namespace
}  // namespace ostrel::controller
