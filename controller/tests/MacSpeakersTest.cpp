// The Mac speakers over the simulated audio system: the unity pin and its end,
// the hand-over, the output bounce after an update, and the keep-alive.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "controller/tests/LifecycleRig.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using test::kCorvaleUID;
using test::kHeadphonesUID;
using test::kMacUID;

constexpr const char* kVersions = "2.0/7";
constexpr const char* kMoved =
    "macOS output moved to the Mac speakers and back once so apps restart their streams";

class MacSpeakersTest : public test::LifecycleTest {
 protected:
  // Index in the call log of the first write of `selector` to `object`; -1 when none.
  long firstWrite(hal::ObjectID object, std::uint32_t selector) const {
    const std::vector<simaudio::Call> calls = model->calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].op == simaudio::Call::Op::Set && calls[i].object == object &&
          calls[i].address.selector == selector) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  // An engaged route that plays digital silence after an update, speakers at `level`.
  void readyToBounce(float level) {
    build(test::desk(level, kCorvaleUID), kVersions);
    engage();
    s().bounceOwed = true;
    s().noSignal = true;
    s().verdict.audible = true;
    s().verdict.functional = true;
    host.clear();
  }
};

// ---- unity pin ----

TEST_F(MacSpeakersTest, UnpinMutesThenSetsTheListeningLevel) {
  build(test::desk(1.0f, kMacUID));
  ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults(), true));
  ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.6f));
  ASSERT_TRUE(settings::saveBuiltInMutedScalar(defaults(), 0.25f));
  ASSERT_TRUE(s().refresh());
  model->clearCalls();

  s().unpinMac();
  const long mute = firstWrite(id(kMacUID), simaudio::selector::kMute);
  const long level = firstWrite(id(kMacUID), simaudio::selector::kVolumeScalar);
  ASSERT_GE(mute, 0);
  ASSERT_GE(level, 0);
  EXPECT_LT(mute, level);
  EXPECT_TRUE(speakerMuted());
  EXPECT_NEAR(speakerLevel(), 0.25f, 0.001f);
  EXPECT_FALSE(settings::builtInUnityPinActive(defaults()));
  EXPECT_FALSE(settings::builtInMutedScalar(defaults()).has_value());
}

TEST_F(MacSpeakersTest, UnpinWritesNoLevelWhenTheSpeakersAreAlreadyLower) {
  build(test::desk(0.2f, kMacUID));
  ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults(), true));
  ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.6f));
  ASSERT_TRUE(s().refresh());
  model->clearCalls();

  s().unpinMac();
  EXPECT_EQ(writesOf(simaudio::selector::kVolumeScalar), 0u);
  EXPECT_EQ(writesOf(simaudio::selector::kMute), 0u);
  EXPECT_FALSE(settings::builtInUnityPinActive(defaults()));
  EXPECT_NEAR(speakerLevel(), 0.2f, 0.001f);
}

TEST_F(MacSpeakersTest, PinStaysWhenUnpinningFailsOrThereIsNoPin) {
  // Not pinned: nothing is touched.
  build(test::desk(1.0f, kMacUID));
  ASSERT_TRUE(s().refresh());
  model->clearCalls();
  s().unpinMac();
  EXPECT_TRUE(model->calls().empty());

  // The level write fails: the pin stays for a later try.
  build(test::desk(1.0f, kMacUID));
  ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults(), true));
  ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.6f));
  ASSERT_TRUE(s().refresh());
  model->setFault(id(kMacUID),
                  hal::PropertyAddress{simaudio::selector::kVolumeScalar, simaudio::scope::kOutput,
                                       simaudio::kMainElement},
                  test::writesFail());
  s().unpinMac();
  EXPECT_TRUE(settings::builtInUnityPinActive(defaults()));
}

TEST_F(MacSpeakersTest, PinRaisesMutedSpeakersToUnityAndRemembersTheirLevel) {
  simaudio::Scenario scenario = test::desk(0.3f, kCorvaleUID);
  scenario.devices[0].muted = true;
  build(scenario);
  ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(defaults(), 0.6f));
  ASSERT_TRUE(s().refresh());

  s().pinMacSpeakers(*s().builtIn());
  EXPECT_NEAR(speakerLevel(), 1.0f, 0.001f);
  EXPECT_FALSE(speakerMuted());
  EXPECT_TRUE(settings::builtInUnityPinActive(defaults()));
  const std::optional<float> muted = settings::builtInMutedScalar(defaults());
  ASSERT_TRUE(muted.has_value());
  EXPECT_NEAR(*muted, 0.3f, 0.0001f);

  // Unpinning gives them back muted, at the lower of that level and the listening level.
  s().unpinMac();
  EXPECT_TRUE(speakerMuted());
  EXPECT_NEAR(speakerLevel(), 0.3f, 0.001f);
}

// ---- hand-over ----

TEST_F(MacSpeakersTest, HandOverWithLevelGivesTheSpeakersTheUserLevelBack) {
  build(test::desk(0.35f, kCorvaleUID));
  engage();
  s().handToMac(true);
  EXPECT_EQ(defaultOutput(), id(kMacUID));
  EXPECT_EQ(systemOutput(), id(kMacUID));
  EXPECT_TRUE(s().macSpeakersOn);
  EXPECT_TRUE(s().macHandOverDefault);
  EXPECT_TRUE(s().macHandOverSystem);
  EXPECT_FALSE(s().macListeningLevel);
  EXPECT_EQ(s().accepted.defaultOutput, id(kMacUID));
  EXPECT_NEAR(speakerLevel(), 0.35f, 0.001f);
  EXPECT_NEAR(settings::builtInNativeListeningScalar(defaults()).value_or(0), 0.35f, 0.0001f);

  // Once on the speakers, a second hand-over does nothing.
  model->clearCalls();
  s().handToMac(true);
  EXPECT_TRUE(model->calls().empty());
}

TEST_F(MacSpeakersTest, HandOverWithoutLevelLeavesTheSpeakersAtTheSafeLevel) {
  build(test::desk(0.8f, kCorvaleUID));
  engage();
  s().handToMac(false);
  EXPECT_EQ(defaultOutput(), id(kMacUID));
  EXPECT_TRUE(s().macSpeakersOn);
  EXPECT_LE(speakerLevel(), 0.1f + 0.001f);
  EXPECT_FALSE(settings::builtInNativeListeningScalar(defaults()).has_value());
}

// ---- output bounce ----

TEST_F(MacSpeakersTest, BounceWaitsForSilenceMovesTheOutputAndBringsItBack) {
  readyToBounce(0.45f);
  s().noSignal = false;  // a signal plays
  s().bounceTick();
  EXPECT_EQ(defaultOutput(), id(kCorvaleUID));
  EXPECT_TRUE(texts("update").empty());

  s().noSignal = true;
  s().bounceTick();
  EXPECT_EQ(texts("update"), std::vector<std::string>{kMoved});
  EXPECT_EQ(defaultOutput(), id(kMacUID));
  EXPECT_EQ(s().bounceBackAt, now() + 400);
  EXPECT_EQ(s().accepted.defaultOutput, id(kMacUID));

  advance(250);
  s().bounceTick();
  EXPECT_EQ(defaultOutput(), id(kMacUID));

  advance(150);
  s().bounceTick();
  EXPECT_EQ(defaultOutput(), id(kCorvaleUID));
  EXPECT_EQ(systemOutput(), id(kCorvaleUID));
  EXPECT_EQ(s().accepted.defaultOutput, id(kCorvaleUID));
  EXPECT_NEAR(speakerLevel(), 0.45f, 0.001f);
  EXPECT_EQ(settings::updateBounceBuilds(defaults()), kVersions);
  EXPECT_FALSE(s().bounceOwed);
  EXPECT_EQ(s().bounceBackAt, 0);

  // Done once: later ticks leave the output alone.
  advance(1000);
  s().bounceTick();
  EXPECT_EQ(defaultOutput(), id(kCorvaleUID));
  EXPECT_EQ(texts("update").size(), 1u);
}

TEST_F(MacSpeakersTest, UserPickDuringTheBounceEndsItAndItIsNotSaved) {
  readyToBounce(0.45f);
  s().bounceTick();
  ASSERT_EQ(defaultOutput(), id(kMacUID));
  userPicks(kHeadphonesUID);
  s().changes->defaultOutputs = false;

  advance(400);
  s().bounceTick();
  EXPECT_EQ(defaultOutput(), id(kHeadphonesUID));
  EXPECT_FALSE(s().bounceOwed);
  EXPECT_EQ(s().bounceBackAt, 0);
  EXPECT_TRUE(s().changes->defaultOutputs.load());
  EXPECT_NEAR(speakerLevel(), 0.45f, 0.001f);
  EXPECT_TRUE(settings::updateBounceBuilds(defaults()).empty());
}

TEST_F(MacSpeakersTest, EighthFailedClaimGivesUpAndParks) {
  readyToBounce(0.45f);
  s().bounceTick();
  ASSERT_EQ(defaultOutput(), id(kMacUID));
  model->setFault(simaudio::kSystemObject, test::systemProperty(simaudio::selector::kDefaultOutput),
                  test::writesFail());
  advance(400);
  for (int i = 0; i < 7; ++i) {
    s().bounceTick();
    advance(250);
  }
  EXPECT_EQ(s().bounceFailedClaims, 7u);
  EXPECT_EQ(s().route, kRouteEngine);
  EXPECT_EQ(texts("update").size(), 1u);

  s().bounceTick();
  EXPECT_EQ(texts("update").back(),
            "Corvale did not get the macOS output back after the output bounce");
  EXPECT_EQ(s().route, kRouteWaiting);
  EXPECT_FALSE(driverEnabled());
  EXPECT_FALSE(s().bounceOwed);
  EXPECT_EQ(s().bounceBackAt, 0);
  EXPECT_EQ(s().bounceFailedClaims, 0u);
  EXPECT_TRUE(s().reconnectRequired);
  EXPECT_EQ(s().status, Status::reconnectNeeded);
  EXPECT_EQ(s().statusText, "Selecting Corvale as macOS output failed · Reconnect required");
  EXPECT_TRUE(settings::updateBounceBuilds(defaults()).empty());
}

TEST_F(MacSpeakersTest, StaleHandOverIsSkippedAndNeverCountsAsDone) {
  readyToBounce(0.45f);
  // The write fence refuses the hand-over: nothing can have moved.
  s().authority->setRevoked(true);
  s().bounceTick();
  s().authority->setRevoked(false);
  EXPECT_EQ(texts("update"),
            std::vector<std::string>{"Output bounce skipped: the macOS output did not move"});
  EXPECT_FALSE(s().bounceOwed);
  EXPECT_EQ(s().bounceBackAt, 0);
  EXPECT_EQ(s().accepted.defaultOutput, id(kCorvaleUID));

  for (int i = 0; i < 4; ++i) {
    advance(400);
    s().bounceTick();
  }
  EXPECT_EQ(defaultOutput(), id(kCorvaleUID));
  EXPECT_TRUE(settings::updateBounceBuilds(defaults()).empty());
}

TEST_F(MacSpeakersTest, UnreadableSpeakerLevelSkipsTheBounce) {
  readyToBounce(0.45f);
  model->setFault(id(kMacUID),
                  hal::PropertyAddress{simaudio::selector::kVolumeScalar, simaudio::scope::kOutput,
                                       simaudio::kMainElement},
                  test::readsFail());
  s().bounceTick();
  EXPECT_EQ(texts("update"),
            std::vector<std::string>{"Output bounce skipped: the Mac speaker level is unreadable"});
  EXPECT_FALSE(s().bounceOwed);
  EXPECT_EQ(defaultOutput(), id(kCorvaleUID));
}

// ---- keep-alive ----

TEST_F(MacSpeakersTest, KeepAliveRunsWhileAnotherPlayerIsSeenAndStopsThreeSecondsAfter) {
  build(test::desk(0.5f, kCorvaleUID));
  engage();
  s().verdict.functional = true;
  s().stats.state = 3;

  s().keepAliveTick();
  EXPECT_FALSE(s().keepAlive->running());

  simaudio::ProcessSpec player;
  player.pid = test::kPlayerPid;
  player.bundleId = "com.example.player";
  player.outputDevices = {kCorvaleUID};
  ASSERT_NE(model->declareProcess(player), 0u);
  advance(500);
  s().keepAliveTick();  // the first tick that sees the player starts the stream
  EXPECT_TRUE(s().keepAlive->running());
  EXPECT_EQ(s().keepAlive->device(), id(kCorvaleUID));

  advance(250);
  s().keepAliveTick();
  advance(250);
  s().keepAliveTick();  // seen again here
  const std::int64_t lastSeen = now();
  ASSERT_TRUE(model->removeProcess(test::kPlayerPid));

  while (now() - lastSeen < 2750) {
    advance(250);
    s().keepAliveTick();
    ASSERT_TRUE(s().keepAlive->running()) << now() - lastSeen;
  }
  advance(250);
  s().keepAliveTick();
  EXPECT_FALSE(s().keepAlive->running());
  EXPECT_EQ(s().foreignSeenAt, 0);
}

TEST_F(MacSpeakersTest, KeepAliveIsNotWantedUnlessTheEngineRunsFunctional) {
  build(test::desk(0.5f, kCorvaleUID));
  engage();
  simaudio::ProcessSpec player;
  player.pid = test::kPlayerPid;
  player.bundleId = "com.example.player";
  player.outputDevices = {kCorvaleUID};
  ASSERT_NE(model->declareProcess(player), 0u);

  struct Case {
    const char* name;
    bool sleeping;
    bool probe;
    bool functional;
    std::uint32_t engineState;
  };
  const Case cases[] = {
      {"sleeping", true, false, true, 3},
      {"restart probe", false, true, true, 3},
      {"not functional", false, false, false, 3},
      {"other engine state", false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s().sleeping = c.sleeping;
    s().probePending = c.probe;
    s().verdict.functional = c.functional;
    s().stats.state = c.engineState;
    s().foreignSeenAt = now();
    advance(500);
    s().keepAliveTick();
    EXPECT_FALSE(s().keepAlive->running());
    EXPECT_EQ(s().foreignSeenAt, 0);
  }
}

}  // namespace
}  // namespace ostrel::controller
