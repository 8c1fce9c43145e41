// Output pair, mono and bass mode.
#include <limits>

#include "controller/internal/UserRequests.h"
#include "controller/tests/ControllerRig.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using test::kDisplayUID;
using test::kStudioUID;

// Every ordered comparison with NaN is false, so a range check passes or refuses it depending on
// how it is written. The level cases use it both as a reading and as a saved level.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reads the stored settings and not the controller's state, so it shows what would survive a
// restart. A device without a stored pair gives nullopt.
std::optional<settings::OutputPair> savedPair(test::ControllerRig& rig, const std::string& uid) {
  // Held in a local because `found` points into its map; the pair is copied out on return.
  const settings::Snapshot saved = settings::load(rig.defaults());
  const auto found = saved.outputPairs.find(uid);
  if (found == saved.outputPairs.end()) return std::nullopt;
  return found->second;
}

// The two levels of a live switch: lowered first, raised after the driver took
// the new pair.
TEST(PairSwitchLevels, LowerThenRaise) {
  struct Case {
    const char* name;
    float current;
    std::optional<float> saved;
    float low;
    float raise;
  };
  // The raise level is the saved one, or 0.1 when that is missing or out of range. The low level
  // is the smallest of the current level, 0.1 and the raise level: 0.8 with 0.3 saved gives 0.1,
  // with 0.02 saved it gives 0.02. A current reading that cannot be used gives 0.
  const Case cases[] = {
      {"0.8 to a pair saved at 0.3", 0.8f, 0.3f, 0.1f, 0.3f},
      {"0.8 to a pair with no saved level", 0.8f, std::nullopt, 0.1f, 0.1f},
      {"0.05 keeps its lower level", 0.05f, 0.3f, 0.05f, 0.3f},
      {"a pair saved below 0.1", 0.8f, 0.02f, 0.02f, 0.02f},
      {"a reading that is not a number", kNaN, 0.3f, 0.0f, 0.3f},
      {"a reading above full scale", 1.5f, 0.3f, 0.0f, 0.3f},
      {"a saved level that is not a number", 0.8f, kNaN, 0.1f, 0.1f},
      {"a saved level above full scale", 0.8f, 1.2f, 0.1f, 0.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raise level comes first because it also caps the low one; the switch must not pass
    // through a level above the one it ends at.
    const float raise = user::pairRaiseLevel(c.saved);
    EXPECT_FLOAT_EQ(raise, c.raise);
    EXPECT_FLOAT_EQ(user::pairLowLevel(c.current, raise), c.low);
  }
}

using PairSwitch = test::PlayingTest;

TEST_F(PairSwitch, LowersBeforeTheSwitchAndRaisesAfterIt) {
  struct Case {
    const char* name;
    float current;
    std::optional<float> saved;
    std::vector<std::string> writes;
    float final;
  };
  // The expected writes are in order: level down, new pair, level up. A step that would change
  // nothing is left out. With no saved level both targets are 0.1, so the second level write is
  // missing.
  const Case cases[] = {
      {"0.8 to a pair saved at 0.3", 0.8f, 0.3f, {"level 0.10", "control 3-4", "level 0.30"}, 0.3f},
      {"0.8 to a pair with no saved level",
       0.8f,
       std::nullopt,
       {"level 0.10", "control 3-4"},
       0.1f},
      // 0.05 already is low enough: nothing to lower.
      {"0.05 to a pair saved at 0.3", 0.05f, 0.3f, {"control 3-4", "level 0.30"}, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This local rig hides the fixture's, so no saved pair or level carries over from one case to
    // the next.
    test::ControllerRig rig(simaudio::defaultScenario());
    ASSERT_NO_FATAL_FAILURE(rig.play(kStudioUID));
    if (c.saved) {
      ASSERT_TRUE(settings::saveOutputPairScalar(rig.defaults(), kStudioUID, 3, 4, *c.saved));
    }
    rig.setDriver(c.current, false);
    // Cleared after the level was set up, so driverWrites() lists only what selectPair wrote.
    rig.model->clearCalls();
    rig.host.clear();

    EXPECT_TRUE(rig.c().selectPair(kStudioUID, 3, 4));
    EXPECT_EQ(rig.driverWrites(), c.writes);
    EXPECT_NEAR(rig.driverVolume().level, c.final, 1e-4);
    // The controller's own idea of the level has to end at the same value as the driver's, not
    // only the device.
    EXPECT_NEAR(rig.state->parts().userVolume().level(), c.final, 1e-4);
    EXPECT_EQ(rig.state->parts().left(), 3u);
    EXPECT_EQ(rig.state->parts().right(), 4u);
    EXPECT_EQ(rig.driverControl().outputLeft, 3u);
    EXPECT_EQ(savedPair(rig, kStudioUID), (settings::OutputPair{3, 4}));
    EXPECT_TRUE(rig.state->parts().control().written().has_value());
    EXPECT_EQ(rig.texts("user")[0], "Output Pair 3-4");
    EXPECT_FALSE(rig.host.views.empty());
  }
}

// Choosing the playing pair again writes the control once more but skips the level steps. Lowering
// here would pull the user's 0.8 down for no reason.
TEST_F(PairSwitch, TheSamePairOnlyRepublishes) {
  rig.setDriver(0.8f, false);
  rig.model->clearCalls();
  EXPECT_TRUE(rig.c().selectPair(kStudioUID, 1, 2));
  EXPECT_EQ(rig.driverWrites(), (std::vector<std::string>{"control 1-2"}));
  EXPECT_NEAR(rig.driverVolume().level, 0.8f, 1e-4);
}

TEST_F(PairSwitch, AnUnreadableLevelLeavesEverythingAsItWas) {
  rig.model->setFault(rig.driver(), test::global(audio::selector::kVolumeState),
                      test::readsFail());
  rig.model->clearCalls();
  rig.host.clear();
  // Kept for comparison: a refusal changes the text shown but not the status.
  const Status status = rig.state->parts().publishing().status();
  EXPECT_FALSE(rig.c().selectPair(kStudioUID, 3, 4));
  EXPECT_EQ(rig.state->parts().publishing().text(), "Output pair unchanged · level could not be lowered safely");
  EXPECT_EQ(rig.state->parts().publishing().status(), status);
  EXPECT_EQ(rig.state->parts().left(), 1u);
  EXPECT_NE(savedPair(rig, kStudioUID), (settings::OutputPair{3, 4}));
  // The level is read before anything is written, saved or shown. If it cannot be read, the switch
  // stops there, as the new pair could otherwise start at an unknown level.
  EXPECT_TRUE(rig.driverWrites().empty());
  EXPECT_TRUE(rig.host.views.empty());
}

TEST_F(PairSwitch, ALevelTheDriverDoesNotTakeLeavesThePair) {
  rig.setDriver(0.8f, false);
  // Here the level can be read, but the driver refuses the lower one. The control must not be
  // written and the pair not saved, because 3-4 would otherwise play at the old 0.8.
  rig.model->setFault(rig.driver(), test::global(audio::selector::kGuardedScalar),
                      test::writesFail());
  EXPECT_FALSE(rig.c().selectPair(kStudioUID, 3, 4));
  EXPECT_EQ(rig.state->parts().publishing().text(), "Output pair unchanged · level could not be lowered safely");
  EXPECT_EQ(rig.state->parts().left(), 1u);
  EXPECT_EQ(rig.driverControl().outputLeft, 1u);
  EXPECT_NE(savedPair(rig, kStudioUID), (settings::OutputPair{3, 4}));
}

TEST_F(PairSwitch, AControlTheDriverDoesNotTakeStaysLow) {
  // Without the fault the switch would end at 0.5, so the 0.1 found below shows that the raise was
  // held back.
  ASSERT_TRUE(settings::saveOutputPairScalar(rig.defaults(), kStudioUID, 3, 4, 0.5f));
  rig.setDriver(0.8f, false);
  rig.model->setFault(rig.driver(), test::global(audio::selector::kEngineControl),
                      test::writesFail());
  rig.host.clear();
  // The result is false although the pair is saved and is the current one. Lowering to 0.1 worked
  // but the control write failed, so the level is not raised while the driver may still play the
  // old pair. Neither the written control nor the level counts as known afterwards.
  EXPECT_FALSE(rig.c().selectPair(kStudioUID, 3, 4));
  EXPECT_EQ(rig.state->parts().publishing().text(), "Output pair saved · audio engine not updated yet");
  EXPECT_NEAR(rig.driverVolume().level, 0.1f, 1e-4);
  EXPECT_EQ(savedPair(rig, kStudioUID), (settings::OutputPair{3, 4}));
  EXPECT_EQ(rig.state->parts().left(), 3u);
  EXPECT_FALSE(rig.state->parts().control().written().has_value());
  EXPECT_FALSE(rig.state->parts().userVolume().known());
  EXPECT_FALSE(rig.host.views.empty());
}

TEST_F(PairSwitch, APairForADeviceNotPlayingIsOnlySaved) {
  rig.model->clearCalls();
  // The pair is stored in the order given, 2 before 1, and not sorted. The device that is playing
  // keeps its own pair, and the driver gets no write.
  EXPECT_TRUE(rig.c().selectPair(kDisplayUID, 2, 1));
  EXPECT_EQ(savedPair(rig, kDisplayUID), (settings::OutputPair{2, 1}));
  EXPECT_TRUE(rig.driverWrites().empty());
  EXPECT_EQ(rig.state->parts().activeTargetUID(), kStudioUID);
  EXPECT_EQ(rig.state->parts().left(), 1u);
}

TEST(PairSelect, SavedEvenWhileOff) {
  test::ControllerRig rig(simaudio::defaultScenario());
  // With nothing stored as enabled, the choice is saved but starts no route.
  EXPECT_TRUE(rig.c().selectPair(kStudioUID, 5, 6));
  EXPECT_EQ(savedPair(rig, kStudioUID), (settings::OutputPair{5, 6}));
  EXPECT_EQ(rig.state->parts().route(), Route::none);
}

TEST(PairSelect, ThePairOfTheSavedTargetStartsItAtOnce) {
  test::ControllerRig rig(simaudio::defaultScenario());
  ASSERT_NO_FATAL_FAILURE(rig.stored(true, kStudioUID));
  // The stored settings have volume control on and this device as target, so selectPair itself
  // starts the engine, with no tick in between, and the driver gets 5-6 from the start.
  EXPECT_TRUE(rig.c().selectPair(kStudioUID, 5, 6));
  EXPECT_EQ(rig.state->parts().route(), Route::engine);
  EXPECT_EQ(rig.state->parts().left(), 5u);
  EXPECT_EQ(rig.state->parts().right(), 6u);
  EXPECT_EQ(rig.driverControl().outputLeft, 5u);
  EXPECT_EQ(rig.driverControl().outputRight, 6u);
}

TEST(PairSelect, ChannelsMustFitTheDevice) {
  simaudio::Scenario scenario = simaudio::defaultScenario();
  // A copy of an existing device with its own UID, name and 80 output channels. It separates the
  // two upper limits, as the studio device runs out at 8 before 64 matters.
  simaudio::DeviceDescription wide = scenario.devices[1];
  wide.uid = "AppleUSBAudioEngine:Quarrytone:Wide 80:77AA:1";
  wide.name = "Wide 80";
  wide.outputStreams = {simaudio::StreamDescription{80, 0}};
  wide.volume = simaudio::VolumeDescription{};
  scenario.devices.push_back(wide);

  struct Case {
    const char* name;
    std::string uid;
    std::uint32_t left;
    std::uint32_t right;
    bool accepted;
  };
  // Channels count from 1, must differ and may not exceed the device's own count or 64, whichever
  // is lower. So 7-8 fits a device of eight and 8-9 does not, while 64-65 is refused although the
  // wide device has 80.
  const Case cases[] = {
      {"last pair of eight", kStudioUID, 7, 8, true},
      {"above the device's eight", kStudioUID, 8, 9, false},
      {"channel 0", kStudioUID, 0, 1, false},
      {"the same channel twice", kStudioUID, 3, 3, false},
      {"unknown device", "NoSuchDevice", 1, 2, false},
      {"last pair within 64", wide.uid, 63, 64, true},
      {"above 64 on a wider device", wide.uid, 64, 65, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ControllerRig rig(scenario);
    EXPECT_EQ(rig.c().selectPair(c.uid, c.left, c.right), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(savedPair(rig, c.uid), (settings::OutputPair{c.left, c.right}));
    } else {
      // A refusal only sets the text: nothing is saved for the device and no event is logged.
      EXPECT_EQ(rig.state->parts().publishing().text(), "Invalid or ambiguous output pair");
      EXPECT_FALSE(savedPair(rig, c.uid).has_value());
      EXPECT_TRUE(rig.host.events.empty());
    }
  }
}

TEST(Modes, RefusedUnlessTheRoutePlaysFunctionally) {
  struct Case {
    const char* name;
    void (*spoil)(test::ControllerRig&);
  };
  const Case cases[] = {
      {"volume control off", [](test::ControllerRig& r) { ASSERT_TRUE(r.c().setEnabled(false)); }},
      {"route waiting", [](test::ControllerRig& r) { r.unplugPlaying(kStudioUID); }},
      {"route not functional", [](test::ControllerRig& r) { r.voidVerdict(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ControllerRig rig(simaudio::defaultScenario());
    // The route plays first in every case, so the refusal comes from what `spoil` does to it and
    // not from a rig that never started.
    ASSERT_NO_FATAL_FAILURE(rig.play(kStudioUID));
    ASSERT_NO_FATAL_FAILURE(c.spoil(rig));
    rig.host.clear();
    EXPECT_FALSE(rig.c().setMono(true));
    EXPECT_FALSE(rig.c().setBass(BassMode::night));
    // Both the live value and the stored one are checked, because a refused mode that was saved
    // anyway would come into effect at the next start.
    EXPECT_FALSE(rig.state->parts().control().mono());
    EXPECT_EQ(rig.state->parts().control().bassMode(), BassMode::off);
    EXPECT_FALSE(settings::load(rig.defaults()).monoEnabled);
    EXPECT_EQ(settings::load(rig.defaults()).bassMode, BassMode::off);
    EXPECT_TRUE(rig.host.events.empty());
  }
}

TEST_F(PairSwitch, ModesReachTheDriverAtOnce) {
  rig.host.clear();
  EXPECT_TRUE(rig.c().setMono(true));
  EXPECT_EQ(rig.driverControl().mono, 1u);
  EXPECT_TRUE(settings::load(rig.defaults()).monoEnabled);
  EXPECT_TRUE(rig.c().setBass(BassMode::night));
  EXPECT_EQ(rig.driverControl().bassMode, 2u);
  EXPECT_EQ(settings::load(rig.defaults()).bassMode, BassMode::night);
  // The value 3 is refused and leaves no trace in the log, so the list below holds just the two
  // accepted changes.
  EXPECT_FALSE(rig.c().setBass(static_cast<BassMode>(3)));
  EXPECT_EQ(rig.texts("user"),
            (std::vector<std::string>{"Mono on · applied", "Bass Night · applied"}));
}

TEST_F(PairSwitch, AModeTheDriverDoesNotTakeIsOnlyRequested) {
  rig.model->setFault(rig.driver(), test::global(audio::selector::kEngineControl),
                      test::writesFail());
  rig.host.clear();
  // The result is true even though the driver refused the write: the mode is kept as the wanted
  // one, and only the event text says that the engine does not have it yet. A failed pair switch,
  // in contrast, returns false.
  EXPECT_TRUE(rig.c().setBass(BassMode::focus));
  EXPECT_EQ(rig.state->parts().control().bassMode(), BassMode::focus);
  EXPECT_EQ(rig.texts("user"),
            (std::vector<std::string>{"Bass Focus · requested, audio engine not updated yet"}));
}

}  // namespace
}  // namespace ostrel::controller
