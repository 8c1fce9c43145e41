// The user's volume: observed key changes, and the onboarding's steps and levels.
#include <cmath>
#include <limits>

#include "controller/tests/ControllerRig.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using controller::VolumeStep;
using test::kStudioUID;

using UserVolume = test::PlayingTest;

// Each case puts the driver at a level and mute state, takes one step and checks the result. The n
// in the names is the level in whole sixteenths, rounded down: 0.95 * 16 = 15.2 gives n 15, so up
// lands on 16/16 = 1.0. From 0.5 (n 8) down gives 7/16 = 0.4375 and up gives 9/16 = 0.5625. Up and
// down also clear a mute, while toggleMute leaves the level alone.
TEST_F(UserVolume, StepsMoveBySixteenthsAndUnmute) {
  struct Case {
    const char* name;
    float level;
    bool muted;
    VolumeStep step;
    float wantLevel;
    bool wantMuted;
    bool written;
  };
  const Case cases[] = {
      {"up from 0.95 (n 15) writes full scale", 0.95f, false, VolumeStep::up, 1.0f, false, true},
      {"up at full scale needs no write", 1.0f, false, VolumeStep::up, 1.0f, false, false},
      {"down from 0.03 (n 0) writes 0 and unmutes", 0.03f, true, VolumeStep::down, 0.0f, false,
       true},
      {"down from 0.5 takes one sixteenth", 0.5f, false, VolumeStep::down, 0.4375f, false, true},
      {"up unmutes", 0.5f, true, VolumeStep::up, 0.5625f, false, true},
      {"toggle mutes and keeps the level", 0.5f, false, VolumeStep::toggleMute, 0.5f, true, true},
      {"toggle unmutes", 0.25f, true, VolumeStep::toggleMute, 0.25f, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.setDriver(c.level, c.muted);
    // Clearing after setDriver makes the count of published views below cover the step alone.
    rig.host.clear();
    // The step reports success even when nothing had to be written, as with up at full scale.
    EXPECT_TRUE(rig.c().stepVolume(c.step));
    const audio::Volume after = rig.driverVolume();
    ASSERT_TRUE(after.valid);
    EXPECT_NEAR(after.level, c.wantLevel, 1e-4);
    EXPECT_EQ(after.muted, c.wantMuted);
    // A write publishes exactly one view. A step that changes nothing publishes none, which is how
    // the test sees that no write took place.
    EXPECT_EQ(rig.host.views.size(), c.written ? 1u : 0u);
    // The controller's own copy of the volume is compared only after a write, which has to bring
    // it in line with the driver without a separate refresh.
    if (c.written) {
      EXPECT_NEAR(rig.state->parts().userVolume().level(), c.wantLevel, 1e-4);
      EXPECT_EQ(rig.state->parts().userVolume().muted(), c.wantMuted);
      EXPECT_TRUE(rig.state->parts().userVolume().valid());
    }
  }
}

// Asking for 0 leaves the mute as it was, in both directions, while a level above 0 clears it.
// Levels outside 0 to 1 are clamped first: -0.3 becomes 0 and 1.5 becomes 1.
TEST_F(UserVolume, SetVolumeKeepsMuteOnlyForSilence) {
  struct Case {
    const char* name;
    float before;
    bool mutedBefore;
    float asked;
    float wantLevel;
    bool wantMuted;
  };
  const Case cases[] = {
      {"0 on a muted device stays muted", 0.4f, true, 0.0f, 0.0f, true},
      {"0.2 on a muted device unmutes", 0.4f, true, 0.2f, 0.2f, false},
      {"below 0 is 0 and does not mute", 0.4f, false, -0.3f, 0.0f, false},
      {"above 1 is 1", 0.4f, false, 1.5f, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.setDriver(c.before, c.mutedBefore);
    EXPECT_TRUE(rig.c().setVolume(c.asked));
    const audio::Volume after = rig.driverVolume();
    EXPECT_NEAR(after.level, c.wantLevel, 1e-4);
    EXPECT_EQ(after.muted, c.wantMuted);
  }
}

// A level set through the controller is stored for the playing device together with its channel
// pair, here 1-2, and logged with the onboarding mark.
TEST_F(UserVolume, OnboardingWritesAreLoggedAndSavedForThePair) {
  rig.setDriver(0.5f, false);
  rig.host.clear();
  ASSERT_TRUE(rig.c().setVolume(0.25f));
  const auto saved = settings::outputPairScalar(settings::load(rig.defaults()), kStudioUID, 1, 2);
  ASSERT_TRUE(saved.has_value());
  EXPECT_NEAR(*saved, 0.25f, 1e-4);
  // The volume line is held back for compaction, so it is flushed here instead of letting the 10 s
  // pass.
  rig.drive->flushAll();
  ASSERT_EQ(rig.texts("user").size(), 1u);
  EXPECT_EQ(rig.texts("user")[0],
            "Output Pair 1-2: Volume 25 % (onboarding) (1 change, compacted to one line per 10 s)");
}

TEST_F(UserVolume, RefusedWithoutAFunctionalRoute) {
  struct Case {
    const char* name;
    void (*spoil)(test::ControllerRig&);
    bool readRefused;  // reading needs no functional route
    bool writeChecked;  // a write is refused before it is tried
  };
  const Case cases[] = {
      {"volume control off", [](test::ControllerRig& r) { ASSERT_TRUE(r.c().setEnabled(false)); },
       true, true},
      {"route waiting", [](test::ControllerRig& r) { r.unplugPlaying(kStudioUID); }, true, true},
      {"route not functional", [](test::ControllerRig& r) { r.voidVerdict(); }, false, true},
      {"no driver device",
       [](test::ControllerRig& r) {
         ASSERT_TRUE(r.model->unplug(test::kDriverUID));
         ASSERT_TRUE(r.drive->refresh());
       },
       true, true},
      {"sleeping", [](test::ControllerRig& r) { r.c().willSleep(); }, true, false},
      {"stalled",
       [](test::ControllerRig& r) {
         // A call that does not return for 10 s stalls the controller.
         ASSERT_NO_FATAL_FAILURE(r.hangOneCall());
         r.c().tick();
         r.advance(10000);
         r.c().tick();
         ASSERT_FALSE(r.c().view().controlsAvailable);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own playing rig, because the spoiled state would carry over into the
    // next case. It hides the fixture's rig inside the loop.
    test::ControllerRig rig(simaudio::defaultScenario());
    ASSERT_NO_FATAL_FAILURE(rig.play(kStudioUID));
    ASSERT_NO_FATAL_FAILURE(c.spoil(rig));
    // Spoiling the route makes calls of its own. They are dropped so that the check below sees
    // just those of the refused reading.
    rig.model->clearCalls();
    if (c.readRefused) {
      EXPECT_FALSE(rig.c().refreshVolume());
      // False alone would not prove a refusal, since refreshVolume also returns false for an
      // unchanged volume. The empty call list shows that the audio system was not asked at all.
      EXPECT_TRUE(rig.model->calls().empty());
    }
    if (c.writeChecked) {
      EXPECT_FALSE(rig.c().stepVolume(VolumeStep::up));
      EXPECT_FALSE(rig.c().setVolume(0.3f));
      // The refusal has to come before the driver is reached, so not even a failed guarded write
      // may show up.
      EXPECT_TRUE(rig.guardedWrites().empty());
    }
    // The stalled case still has its call in flight here. It is released before the rig goes out
    // of scope.
    if (rig.state->parts().services().queue()->inFlight()) {
      ASSERT_NO_FATAL_FAILURE(rig.releaseHungCall());
    }
  }
  // Outside the loop this is the fixture's unspoiled rig, so these two refusals come from the
  // arguments: a level that is not a number and a step cast from a raw value.
  EXPECT_FALSE(rig.c().setVolume(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(rig.c().stepVolume(static_cast<VolumeStep>(3)));
}

TEST_F(UserVolume, AWriteTheDriverDoesNotTakeChangesNothing) {
  rig.setDriver(0.5f, false);
  // Gives the controller a valid reading of 0.5 before the guarded write is made to fail.
  rig.c().refreshVolume();
  rig.drive->flushAll();
  rig.model->setFault(rig.driver(), test::global(audio::selector::kGuardedScalar),
                      test::writesFail());
  rig.host.clear();
  EXPECT_FALSE(rig.c().stepVolume(VolumeStep::up));
  // A mute that waits on a failed level write is not tried either.
  rig.setDriver(0.5f, true);
  // The reading counts as a move because the mute changed, although the level is still 0.5. Its
  // pending line is flushed before the failing write, so that the log check at the end is about
  // that write.
  ASSERT_TRUE(rig.c().refreshVolume());
  rig.drive->flushAll();
  rig.host.clear();
  EXPECT_FALSE(rig.c().setVolume(0.75f));
  EXPECT_TRUE(rig.driverVolume().muted);
  // The controller keeps the level it last read and does not take over the 0.75 it asked for.
  EXPECT_NEAR(rig.state->parts().userVolume().level(), 0.5f, 1e-6);
  EXPECT_TRUE(rig.host.views.empty());
  rig.drive->flushAll();
  EXPECT_TRUE(rig.texts("user").empty());
}

// A guarded write names the generation it was based on. The hook runs once after the state is read
// and moves the driver to 0.3 under a newer generation, so the write of 0.9 arrives with an
// outdated one. It is refused and not repeated, and the other party's 0.3 stays.
TEST_F(UserVolume, AStaleGenerationIsNotWritten) {
  // Someone else moves the level right after the controller read it.
  rig.model->afterRead(rig.driver(), test::global(simaudio::selector::kDriverVolumeState), 1,
                       [&rig = rig] { rig.setDriver(0.3f, false); });
  rig.host.clear();
  EXPECT_FALSE(rig.c().setVolume(0.9f));
  EXPECT_TRUE(rig.host.views.empty()) << "nothing was written, so nothing is published";
  EXPECT_NEAR(rig.driverVolume().level, 0.3f, 1e-4);
}

// The driver's volume as the controller reads it while the engine plays on
// the Studio interface's pair 3-4; the start's own reading is the baseline.
class ObservedVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pair has to be saved before the engine starts, because the start picks it up; the check
    // of left() confirms that 3-4 is playing.
    ASSERT_TRUE(settings::saveOutputPair(rig.defaults(), kStudioUID, 3, 4));
    ASSERT_NO_FATAL_FAILURE(rig.engage());
    ASSERT_EQ(s.parts().left(), 3u);
    ASSERT_TRUE(s.parts().userVolume().known());
    // Tests compare later readings with this generation. No level may be saved yet, or they could
    // not tell whether a change was stored.
    base = s.parts().userVolume().generation();
    ASSERT_FALSE(savedLevel().has_value());
  }

  // Another application's guarded write: the level moves, the generation stays.
  void otherWritesInPlace(float level) {
    // The record repeats the driver's current generation, which lets the write through and leaves
    // the generation as it is. The asserts end only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    const audio::Volume before = rig.driverVolume();
    ASSERT_TRUE(before.valid);
    const audio::OstrelGuardedOutputScalar record{before.generation, level, 1};
    // A session under another process ID makes this a foreign write and not one of the
    // controller's.
    const auto mixer = rig.model->openSession(kMixerPid, "com.example.mixer");
    ASSERT_NE(mixer, nullptr);
    ASSERT_EQ(mixer->writeValue(rig.driver(), test::global(audio::selector::kGuardedScalar),
                                cf::Value::data(&record, sizeof record)),
              simaudio::status::kNoError);
    ASSERT_TRUE(rig.model->waitForNotifications(5s));
    const audio::Volume after = rig.driverVolume();
    ASSERT_EQ(after.generation, before.generation);
    ASSERT_NEAR(after.level, level, 1e-6);
  }
  // The controller reads the driver's volume.
  void read() { rig.c().refreshVolume(); }

  // Empty until a volume change has been saved for pair 3-4.
  std::optional<float> savedLevel() {
    return settings::outputPairScalar(settings::load(rig.defaults()), kStudioUID, 3, 4);
  }

  static constexpr std::int32_t kMixerPid = 5151;
  test::ControllerRig rig{simaudio::defaultScenario()};
  // Refers into rig, so it has to be declared after it: members are initialised in order of
  // declaration.
  testing::StateDriver& s = *rig.drive;
  std::uint64_t base = 0;
};

// The generation decides what counts as a change. The new level 0.4 is taken over, but with the
// baseline's generation it is neither logged nor saved.
TEST_F(ObservedVolume, AReadingOfTheBaselinesGenerationIsNoChange) {
  ASSERT_NO_FATAL_FAILURE(otherWritesInPlace(0.4f));
  read();
  EXPECT_TRUE(s.parts().userVolume().known());
  EXPECT_TRUE(s.parts().userVolume().valid());
  EXPECT_EQ(s.parts().userVolume().generation(), base);
  EXPECT_FLOAT_EQ(s.parts().userVolume().level(), 0.4f);
  EXPECT_EQ(s.parts().log().pending(EventLog::Slot::volume).count, 0);
  EXPECT_FALSE(savedLevel().has_value());
}

// The second reading differs from the first in level, 0.7 against 0.4, and still counts as no
// change because both carry one generation.
TEST_F(ObservedVolume, SameGenerationIsNeverAChange) {
  ASSERT_NO_FATAL_FAILURE(otherWritesInPlace(0.4f));
  read();
  ASSERT_NO_FATAL_FAILURE(otherWritesInPlace(0.7f));
  read();
  EXPECT_EQ(s.parts().log().pending(EventLog::Slot::volume).count, 0);
  EXPECT_FALSE(savedLevel().has_value());
}

// The tick's reading fails while another application moves the volume.
TEST_F(ObservedVolume, InvalidReadsAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(otherWritesInPlace(0.4f));
  read();
  // The fault is set only after a good reading of 0.4, so there is a known state that the failed
  // reading must leave alone.
  rig.model->setFault(rig.driver(), test::global(simaudio::selector::kDriverVolumeState),
                      test::readsFail());
  ASSERT_TRUE(rig.model->setDriverVolumeByOther(0.9f));
  ASSERT_TRUE(rig.model->setDriverMuteByOther(true));
  ASSERT_TRUE(rig.model->waitForNotifications(5s));
  rig.advance(VolumeModel::kReadIntervalMs);
  ASSERT_TRUE(s.parts().userVolume().readDue(rig.now()));
  rig.c().tick();
  // The failed attempt also restarts the read interval, so the controller does not try again on
  // the next tick.
  ASSERT_FALSE(s.parts().userVolume().readDue(rig.now()));
  EXPECT_EQ(s.parts().userVolume().generation(), base);
  EXPECT_FLOAT_EQ(s.parts().userVolume().level(), 0.4f);
  EXPECT_FALSE(s.parts().userVolume().muted());
}

// setDriverLevel brings a newer generation, so this reading is a change. It is saved and logged
// under a key made of the device UID and both channels.
TEST_F(ObservedVolume, KeyChangesAreLoggedAndSavedForThePlayingPair) {
  ASSERT_NO_FATAL_FAILURE(otherWritesInPlace(0.4f));
  read();
  ASSERT_NO_FATAL_FAILURE(rig.setDriverLevel(0.55f));
  read();
  ASSERT_TRUE(savedLevel().has_value());
  EXPECT_NEAR(*savedLevel(), 0.55f, 1e-6);
  EXPECT_EQ(s.parts().log().pending(EventLog::Slot::volume).key, std::string(kStudioUID) + "/3/4");
  EXPECT_EQ(s.parts().log().pending(EventLog::Slot::volume).text, "Output Pair 3-4: Volume 55 %");
}

TEST_F(ObservedVolume, AMuteToggleIsLoggedButSavesNoLevel) {
  ASSERT_NO_FATAL_FAILURE(otherWritesInPlace(0.4f));
  read();
  ASSERT_NO_FATAL_FAILURE(rig.setDriver(0.4f, true));  // a newer generation, the same level
  read();
  EXPECT_EQ(s.parts().log().pending(EventLog::Slot::volume).text, "Output Pair 3-4: Volume 40 %, muted");
  EXPECT_FALSE(savedLevel().has_value());
}

// The first reading has the baseline's generation and does not count, which leaves five changes
// from 0.45 to 0.65. The line shows the last level, 65 %.
TEST_F(ObservedVolume, FiveChangesWithinTenSecondsMakeOneLine) {
  ASSERT_NO_FATAL_FAILURE(otherWritesInPlace(0.4f));
  read();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_NO_FATAL_FAILURE(rig.setDriverLevel(0.4f + 0.05f * static_cast<float>(i)));
    read();
    rig.time.advance(1s);
  }
  // Five seconds after the first change the line is still held back. Another five complete its 10
  // s window, and the next flush writes it.
  s.flushDue();
  EXPECT_TRUE(rig.texts("user").empty());
  rig.time.advance(5s);
  s.flushDue();
  ASSERT_EQ(rig.texts("user").size(), 1u);
  EXPECT_EQ(rig.texts("user")[0],
            "Output Pair 3-4: Volume 65 % (5 changes, compacted to one line per 10 s)");
}

// The view carries the user's volume as last read, and the statistics of
// the last read with their age.
TEST_F(UserVolume, ViewCarriesTheVolumeAndTheStatisticsWithTheirAge) {
  ASSERT_NO_FATAL_FAILURE(rig.setDriver(0.25f, true));
  ASSERT_TRUE(rig.c().refreshVolume());
  ASSERT_NO_FATAL_FAILURE(rig.playerStarts());
  rig.advance(250);
  rig.drive->health();  // the player's writer is known from here
  ASSERT_TRUE(rig.model->injectWriterGap(test::kPlayerPid, 64));
  rig.advance(250);
  // The gap shows up only as growth against the earlier reading, so the statistics are read once
  // before it is injected and once after. The age counts from this second reading.
  rig.drive->health();
  rig.advance(3000);
  const View view = rig.c().view();
  EXPECT_TRUE(view.volumeValid);
  // Exact comparison works because 0.25 has an exact float form.
  EXPECT_EQ(view.volume, 0.25f);
  EXPECT_TRUE(view.muted);
  EXPECT_EQ(view.stats.writerGaps, 1u);
  EXPECT_EQ(view.statsAgeMs, 3000);
  rig.advance(500);
  // The age is worked out when the view is taken: 3000 + 500 ms without another reading.
  EXPECT_EQ(rig.c().view().statsAgeMs, 3500);
}

// True means that the volume moved since the last reading; a change of mute alone is enough. A
// reading refused during sleep returns false, even though the driver has meanwhile gone to 0.9.
TEST_F(UserVolume, RefreshTellsWhetherTheVolumeMoved) {
  rig.setDriver(0.5f, false);
  EXPECT_TRUE(rig.c().refreshVolume());
  EXPECT_FALSE(rig.c().refreshVolume());
  rig.setDriver(0.5f, true);
  EXPECT_TRUE(rig.c().refreshVolume());
  EXPECT_TRUE(rig.state->parts().userVolume().muted());
  rig.c().willSleep();
  rig.setDriver(0.9f, true);
  EXPECT_FALSE(rig.c().refreshVolume());
}

}  // namespace
}  // namespace ostrel::controller
