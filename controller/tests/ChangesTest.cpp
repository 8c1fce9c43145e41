#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/tests/ControllerRig.h"

namespace ostrel::controller {
namespace {

using namespace test;
using namespace std::chrono_literals;

class ChangesTest : public ControllerTest {
 protected:
  // The engine plays on Alpha; the driver holds both default outputs.
  void engaged() {
    start(machine({speakersDescription(), alphaDescription(), phonesDescription()}, kDriverUID));
    ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
    host.clear();
  }
  // The user picks an output in the system's sound settings.
  void pick(const std::string& uid, bool alsoSystem = true) {
    pickDefault(uid);
    if (alsoSystem) pickSystem(uid);
  }
  // The route waits for `savedTarget` (empty: none saved), as after a pass that
  // did not find it: resolve while Beta is away, then Beta comes back.
  void waitingFor(const std::string& savedTarget) {
    ASSERT_NO_FATAL_FAILURE(stored(true, savedTarget));
    ASSERT_TRUE(model->unplug(kBetaUID));
    drive->resolve(false);
    ASSERT_EQ(state->parts().route(), Route::waiting);
    ASSERT_NE(model->plug(kBetaUID), 0u);
    ASSERT_TRUE(drive->refresh());
  }
  // Default-output handling on two ticks 300 ms apart, as a stable change needs.
  void defaultsSettle() {
    drive->onDefaults();
    advance(300);
    drive->onDefaults();
  }
};

// ---- default outputs ----

TEST_F(ChangesTest, DefaultFlippingAwayAndBackWithin300MsIsIgnored) {
  engaged();
  const audio::Pair before = state->parts().outputs().accepted();
  pick(kPhonesUID);
  drive->onDefaults();
  EXPECT_TRUE(state->parts().outputs().pendingSince().has_value());
  advance(250);
  drive->onDefaults();  // same pair, not yet 300 ms
  pick(kDriverUID);
  advance(250);
  drive->onDefaults();
  EXPECT_FALSE(state->parts().outputs().pendingSince().has_value());
  advance(250);
  drive->onDefaults();
  EXPECT_TRUE(state->parts().enabled());
  EXPECT_EQ(state->parts().route(), Route::engine);
  EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, before.defaultOutput);
  EXPECT_TRUE(host.eventsOf("user").empty());
}

TEST_F(ChangesTest, APendingChangeIsTakenUpByALaterTickWithoutANewNotification) {
  build(machine({speakersDescription(), alphaDescription(), phonesDescription()}, kDriverUID));
  ASSERT_NO_FATAL_FAILURE(stored(true));
  ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
  ASSERT_TRUE(model->waitForNotifications(5s));
  controller->tick();
  ASSERT_EQ(state->parts().route(), Route::engine);

  pick(kPhonesUID);
  ASSERT_TRUE(model->waitForNotifications(5s));
  controller->tick();  // takes the notification: a new pair, not yet stable
  EXPECT_TRUE(state->parts().enabled());
  EXPECT_TRUE(state->parts().listening().changes()->raised(audio::Change::defaults));  // looked at again next tick
  advance(300);
  controller->tick();  // no new notification; the pair stood for 300 ms
  EXPECT_FALSE(state->parts().enabled());
  EXPECT_EQ(texts("user"), std::vector<std::string>{"Another output selected in macOS: " +
                                                     classOf(kPhonesUID)});
}

TEST_F(ChangesTest, AChangeActsOnlyOnceStableFor300Ms) {
  engaged();
  pick(kPhonesUID);
  drive->onDefaults();
  advance(299);
  drive->onDefaults();
  EXPECT_TRUE(state->parts().enabled());
  advance(1);
  drive->onDefaults();
  EXPECT_FALSE(state->parts().enabled());
}

TEST_F(ChangesTest, HeadphonesPickedWhileTheEngineRunsSwitchVolumeControlOff) {
  engaged();
  pick(kPhonesUID);
  defaultsSettle();
  const std::vector<Event> user = host.eventsOf("user");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].text, "Another output selected in macOS: " + classOf(kPhonesUID));
  EXPECT_TRUE(user[0].withStats);
  EXPECT_FALSE(state->parts().enabled());
  EXPECT_EQ(state->parts().route(), Route::none);
  EXPECT_FALSE(saved().volumeEnabled);
  EXPECT_FALSE(driverEnabled());
  if (state->parts().off().owed()) {
    EXPECT_EQ(state->parts().publishing().status(), Status::stopping);
  } else {
    EXPECT_EQ(state->parts().publishing().status(), Status::off);
    EXPECT_EQ(state->parts().publishing().text(), "Volume control off · " + classOf(kPhonesUID));
  }
  EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, id(kPhonesUID));
}

TEST_F(ChangesTest, DriverPickedWhileOffSwitchesOnOnce) {
  start(machine({speakersDescription(), alphaDescription()}, kSpeakersUID));
  ASSERT_NO_FATAL_FAILURE(stored(false));
  ASSERT_TRUE(drive->refresh());  // accepts the speakers
  pick(kDriverUID);
  defaultsSettle();
  EXPECT_TRUE(state->parts().enabled());
  EXPECT_EQ(texts("user"), std::vector<std::string>{"Corvale selected in macOS"});

  // Off again while the driver stays the default: another change of the alert
  // output is no new pick of the driver.
  ASSERT_NO_FATAL_FAILURE(stored(false));
  host.clear();
  pickSystem(kSpeakersUID);
  defaultsSettle();
  EXPECT_FALSE(state->parts().enabled());
  EXPECT_TRUE(host.eventsOf("user").empty());
}

TEST_F(ChangesTest, WhileWaitingOnlyAnUnrelatedOutputSwitchesOff) {
  struct Case {
    const char* name;
    const char* before;  // the default output while waiting (not ours: nothing is handed over)
    const char* picked;
    const char* savedTarget;
    bool stillOn;
  };
  const Case cases[] = {
      {"Mac speakers as fallback", kPhonesUID, kSpeakersUID, kAlphaUID, true},
      {"the saved target itself", kPhonesUID, kBetaUID, kBetaUID, true},
      {"no saved target", kSpeakersUID, kPhonesUID, "", true},
      {"an unrelated output", kSpeakersUID, kPhonesUID, kAlphaUID, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(machine({speakersDescription(), betaDescription(), phonesDescription()}, c.before));
    ASSERT_NO_FATAL_FAILURE(waitingFor(c.savedTarget));
    ASSERT_GT(state->parts().resolution().nextPassAt(), now());
    host.clear();
    pick(c.picked);
    defaultsSettle();
    EXPECT_EQ(state->parts().enabled(), c.stillOn);
    if (c.stillOn) {
      EXPECT_EQ(state->parts().resolution().nextPassAt(), now());
      EXPECT_TRUE(host.eventsOf("user").empty());
    } else {
      EXPECT_EQ(state->parts().route(), Route::none);
      EXPECT_EQ(host.eventsOf("user").size(), 1u);
    }
  }
}

TEST_F(ChangesTest, MacSpeakersBecomingDefaultWhileWaitingEndThePendingHandOverFlags) {
  start(machine({speakersDescription(), betaDescription(), phonesDescription()}, kDriverUID));
  // The saved target is away: both default outputs go to the Mac speakers.
  ASSERT_NO_FATAL_FAILURE(waitingFor(kAlphaUID));
  ASSERT_EQ(defaultOutput(), id(kSpeakersUID));
  ASSERT_EQ(systemOutput(), id(kSpeakersUID));
  ASSERT_TRUE(state->parts().handOver().mac().movedDefault() && state->parts().handOver().mac().movedSystem() &&
              state->parts().handOver().mac().speakersOn());
  // The user moves the alert output elsewhere; the default output stays on the speakers.
  pickSystem(kPhonesUID);
  defaultsSettle();
  EXPECT_TRUE(state->parts().enabled());
  EXPECT_EQ(state->parts().route(), Route::waiting);
  // The default output is the speakers: its flags stay; the alert output is not.
  EXPECT_TRUE(state->parts().handOver().mac().movedDefault());
  EXPECT_TRUE(state->parts().handOver().mac().speakersOn());
  EXPECT_FALSE(state->parts().handOver().mac().movedSystem());
}

// ---- device list ----

TEST_F(ChangesTest, UnplugWhileTheEngineRunsHandsTheSoundToTheMacSpeakers) {
  engaged();
  ASSERT_TRUE(model->unplug(kAlphaUID));
  drive->onDevices();
  EXPECT_EQ(state->parts().route(), Route::waiting);
  EXPECT_EQ(state->parts().publishing().status(), Status::interfaceDisconnected);
  EXPECT_EQ(state->parts().publishing().text(),
            "Interface disconnected · Mac speakers active · reconnecting automatically");
  EXPECT_EQ(state->parts().resolution().nextPassAt(), now() + 250);
  EXPECT_EQ(texts("device"), std::vector<std::string>{"Target disconnected: target"});
  EXPECT_TRUE(host.eventsOf("device")[0].withStats);
  EXPECT_FALSE(driverEnabled());
  ASSERT_TRUE(drive->refresh());
  EXPECT_EQ(state->parts().outputs().snapshot().defaultOutput, id(kSpeakersUID));
  EXPECT_EQ(state->parts().resolution().targetSettle().count(), 0);
}

TEST_F(ChangesTest, UnplugBeforeAnyHandOverWaitsForReconnect) {
  start(machine({speakersDescription(), alphaDescription()}, kSpeakersUID));
  // A first start on Alpha fails: the route waits for Alpha, nothing was handed over.
  model->setFault(id(kDriverUID), global(simaudio::selector::kDriverEngineControl), writesFail());
  ASSERT_FALSE(drive->startEngine(targetOf(kAlphaUID), true, false));
  model->clearFaults();
  ASSERT_EQ(state->parts().route(), Route::waiting);
  ASSERT_FALSE(state->parts().handOver().mac().speakersOn());
  advance(1000);
  const std::uint64_t generation = state->parts().services().authority()->generation();
  drive->unplug();
  EXPECT_EQ(state->parts().publishing().text(), "Interface disconnected · waiting for reconnect");
  EXPECT_EQ(state->parts().services().authority()->generation(), generation + 1);
  EXPECT_EQ(state->parts().resolution().windowAt(), now());
}

TEST_F(ChangesTest, DeviceChangeWhileWaitingResolvesAtOnce) {
  start(machine({speakersDescription(), alphaDescription(), betaDescription()}, kSpeakersUID));
  ASSERT_NO_FATAL_FAILURE(waitingFor(kStudioUID));
  ASSERT_GT(state->parts().resolution().nextPassAt(), now());
  drive->onDevices();
  EXPECT_EQ(state->parts().resolution().nextPassAt(), now());
}

TEST_F(ChangesTest, AnUnsettledInventoryIsRetriedFor10Seconds) {
  build(machine({speakersDescription(), alphaDescription()}, kSpeakersUID));
  model->setFault(id(kAlphaUID), global(simaudio::selector::kName), readsFail());
  ASSERT_TRUE(model->waitForNotifications(5s));
  // Each tick takes the device-list change and, while the list does not read,
  // leaves it for the next tick.
  const std::int64_t begin = now();
  while (now() - begin < 10000) {
    controller->tick();
    ASSERT_TRUE(state->parts().listening().changes()->raised(audio::Change::deviceList)) << now() - begin;
    advance(250);
  }
  controller->tick();
  EXPECT_FALSE(state->parts().listening().changes()->raised(audio::Change::deviceList));
}

// ---- service restart ----

TEST_F(ChangesTest, RestartWhileTheEngineRunsProbesUntilTheDriverSettles) {
  engaged();
  const std::uint64_t generation = state->parts().services().authority()->generation();
  model->restartService();
  drive->onRestart();
  EXPECT_EQ(texts("service"), std::vector<std::string>{"CoreAudio service restarted"});
  EXPECT_TRUE(state->parts().off().owed());
  EXPECT_EQ(state->parts().route(), Route::none);
  EXPECT_FALSE(state->parts().control().written().has_value());
  EXPECT_EQ(state->parts().routeHealth().statsAt(), 0);
  EXPECT_FALSE(state->parts().resolution().contractConfirmed());
  EXPECT_EQ(state->parts().services().authority()->generation(), generation + 1);
  EXPECT_EQ(state->parts().publishing().status(), Status::starting);
  EXPECT_EQ(state->parts().publishing().text(), "CoreAudio service restarted · reconnecting …");
  EXPECT_TRUE(state->parts().outputs().probe().waiting());

  ASSERT_NO_FATAL_FAILURE(parkAfterFailedStarts());
  drive->restartProbe();  // first sighting of the driver
  EXPECT_TRUE(state->parts().outputs().probe().waiting());
  advance(300);
  drive->restartProbe();
  EXPECT_FALSE(state->parts().outputs().probe().waiting());
  EXPECT_EQ(state->parts().resolution().nextPassAt(), now());
  EXPECT_EQ(state->parts().resolution().windowAt(), now());
  EXPECT_EQ(state->parts().resolution().retries().attempts(), 0u);
  EXPECT_FALSE(state->parts().resolution().retries().parked());
  EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, state->parts().outputs().snapshot().defaultOutput);

  // The next start inspects the driver again and engages.
  EXPECT_TRUE(drive->resolveOnce(true));
  EXPECT_TRUE(state->parts().resolution().contractConfirmed());
}

TEST_F(ChangesTest, DriverThatDoesNotReturnAfterARestartParks) {
  engaged();
  model->restartService({kDriverUID});
  drive->onRestart();
  for (int n = 0; n < 20; ++n) {
    drive->restartProbe();
    ASSERT_TRUE(state->parts().outputs().probe().waiting());
    advance(250);
  }
  drive->restartProbe();  // 5000 ms after the restart
  EXPECT_FALSE(state->parts().outputs().probe().waiting());
  EXPECT_TRUE(state->parts().resolution().retries().parked());
  EXPECT_EQ(state->parts().publishing().status(), Status::reconnectNeeded);
  EXPECT_EQ(state->parts().publishing().text(),
            "CRITICAL · The silent Corvale output did not return in time; use Reconnect");
}

}  // namespace
}  // namespace ostrel::controller
