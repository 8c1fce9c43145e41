// Per-pair maximum output level and balance.
#include <limits>

#include "controller/tests/ControllerRig.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using test::kStudioUID;

// Pair 1/2 of kStudioUID is the one playing in these tests, so its edits reach the driver at once,
// while pair 3/4 stands for one that isn't playing. The tests compare up to three places that have
// to agree: the saved settings, the control held in the controller's state and the control the
// driver runs.
class Levels : public test::PlayingTest {
 protected:
  // Loads the settings afresh on each call, so the result is what was really stored and not a
  // value the controller still holds in memory.
  std::optional<std::uint8_t> savedCeiling(std::uint32_t left, std::uint32_t right) {
    return settings::outputPairGainCeilingPercent(settings::load(rig.defaults()), kStudioUID, left,
                                                  right);
  }
};

TEST_F(Levels, CeilingOfTheHundredIsTheTopAndAboveIsRefused) {
  EXPECT_TRUE(rig.c().setCeiling(kStudioUID, 1, 2, 40));
  EXPECT_FLOAT_EQ(rig.state->parts().control().ceiling(), 0.4f);
  EXPECT_FLOAT_EQ(rig.driverControl().ceiling, 0.4f);

  EXPECT_TRUE(rig.c().setCeiling(kStudioUID, 1, 2, 100));
  EXPECT_EQ(savedCeiling(1, 2), 100);
  EXPECT_FLOAT_EQ(rig.state->parts().control().ceiling(), 1.0f);
  EXPECT_FLOAT_EQ(rig.driverControl().ceiling, 1.0f);

  // 60 goes in first so that the refused 101 can be told apart from a clamped one: clamping would
  // leave 100 behind, whereas a refusal leaves 60 in the settings and 0.6 in both controls.
  EXPECT_TRUE(rig.c().setCeiling(kStudioUID, 1, 2, 60));
  EXPECT_FALSE(rig.c().setCeiling(kStudioUID, 1, 2, 101));
  EXPECT_EQ(savedCeiling(1, 2), 60);
  EXPECT_FLOAT_EQ(rig.state->parts().control().ceiling(), 0.6f);
  // A percentage in range doesn't help when the device UID is empty.
  EXPECT_FALSE(rig.c().setCeiling("", 1, 2, 50));
  // Neither operation publishes: the control channel hands back a view.
  EXPECT_TRUE(rig.host.views.empty());
}

TEST_F(Levels, BalanceIsStoredClampedAndApplied) {
  struct Case {
    const char* name;
    float asked;
    float stored;
    const char* line;
  };
  // Out-of-range input is accepted and corrected, unlike a ceiling above 100. NaN needs its own
  // case because every ordered comparison with it is false, so a plain range clamp could let it
  // through.
  const Case cases[] = {
      {"1.5 becomes full right", 1.5f, 1.0f, "Balance +1.00 · applied"},
      {"not a number becomes centre", std::numeric_limits<float>::quiet_NaN(), 0.0f,
       "Balance +0.00 · applied"},
      {"a little left", -0.25f, -0.25f, "Balance -0.25 · applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.host.clear();
    EXPECT_TRUE(rig.c().setBalance(kStudioUID, 1, 2, c.asked));
    EXPECT_EQ(settings::outputPairBalance(settings::load(rig.defaults()), kStudioUID, 1, 2),
              c.stored);
    EXPECT_FLOAT_EQ(rig.state->parts().control().balance(), c.stored);
    EXPECT_FLOAT_EQ(rig.driverControl().balance, c.stored);
    // The line is read while still pending, since the log holds it back to merge further edits.
    EXPECT_EQ(rig.state->parts().log().pending(EventLog::Slot::balance).text, c.line);
  }
  // A left channel of 0 is refused, although the balance itself is in range.
  EXPECT_FALSE(rig.c().setBalance(kStudioUID, 0, 1, 0.5f));
}

TEST_F(Levels, EditsOfAPairNotPlayingAreSavedForItsStart) {
  EXPECT_TRUE(rig.c().setCeiling(kStudioUID, 3, 4, 70));
  EXPECT_TRUE(rig.c().setBalance(kStudioUID, 3, 4, 0.5f));
  EXPECT_EQ(savedCeiling(3, 4), 70);
  // The playing pair 1/2 keeps full level and centre; an edit of 3/4 must not leak into the
  // running control.
  EXPECT_FLOAT_EQ(rig.state->parts().control().ceiling(), 1.0f);
  EXPECT_FLOAT_EQ(rig.state->parts().control().balance(), 0.0f);
  EXPECT_EQ(rig.state->parts().log().pending(EventLog::Slot::ceiling).text,
            "Maximum Output Level 70 % saved for an output pair that is not playing");
  EXPECT_EQ(rig.state->parts().log().pending(EventLog::Slot::balance).text,
            "Balance +0.50 saved for an output pair that is not playing");

  // The pair takes them when it starts playing.
  ASSERT_TRUE(rig.c().selectPair(kStudioUID, 3, 4));
  EXPECT_FLOAT_EQ(rig.state->parts().control().ceiling(), 0.7f);
  EXPECT_FLOAT_EQ(rig.state->parts().control().balance(), 0.5f);
  EXPECT_FLOAT_EQ(rig.driverControl().ceiling, 0.7f);
  EXPECT_FLOAT_EQ(rig.driverControl().balance, 0.5f);
}

TEST_F(Levels, TenQuickEditsMakeOneLine) {
  rig.host.clear();
  // Ten edits from 50 to 59, each followed by 500 ms, so the loop ends 5 s after the first edit.
  for (std::uint8_t percent = 50; percent < 60; ++percent) {
    ASSERT_TRUE(rig.c().setCeiling(kStudioUID, 1, 2, percent));
    rig.time.advance(500ms);
  }
  // Only half of the 10 s window has passed, so nothing may be written yet.
  rig.drive->flushDue();
  EXPECT_TRUE(rig.texts("user").empty());
  // This completes 10 s since the first edit; the one line carries the last value, 59, and the
  // count of all ten.
  rig.time.advance(5s);
  rig.drive->flushDue();
  EXPECT_EQ(rig.texts("user"),
            (std::vector<std::string>{"Maximum Output Level 59 % · applied (10 changes, compacted "
                                      "to one line per 10 s)"}));
}

TEST_F(Levels, AnEditOfAnotherPairWritesThePendingLineAtOnce) {
  rig.host.clear();
  ASSERT_TRUE(rig.c().setBalance(kStudioUID, 1, 2, 0.1f));
  ASSERT_TRUE(rig.c().setBalance(kStudioUID, 1, 2, 0.2f));
  ASSERT_TRUE(rig.c().setBalance(kStudioUID, 3, 4, -0.2f));
  EXPECT_EQ(rig.texts("user"),
            (std::vector<std::string>{
                "Balance +0.20 · applied (2 changes, compacted to one line per 10 s)"}));
  // The edit of 3/4 opened a pending line of its own, counted from 1 and not added to the two
  // edits of 1/2.
  EXPECT_EQ(rig.state->parts().log().pending(EventLog::Slot::balance).count, 1);
}

TEST_F(Levels, ACeilingTheDriverDoesNotTakeIsOnlyRequested) {
  rig.model->setFault(rig.driver(), test::global(audio::selector::kEngineControl),
                      test::writesFail());
  // The request still succeeds when the driver write fails: the percentage is saved and the
  // state's control holds the wanted 0.3, and only the log text shows that the driver lags behind.
  EXPECT_TRUE(rig.c().setCeiling(kStudioUID, 1, 2, 30));
  EXPECT_EQ(savedCeiling(1, 2), 30);
  EXPECT_FLOAT_EQ(rig.state->parts().control().ceiling(), 0.3f);
  EXPECT_EQ(rig.state->parts().log().pending(EventLog::Slot::ceiling).text,
            "Maximum Output Level 30 % · requested, audio engine not updated yet");
}

}  // namespace
}  // namespace ostrel::controller
