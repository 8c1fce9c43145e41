/*
 * Checks that a PairDemo moves a real output-pair row's shown percent with a fader position and
 * gives the row its own percent back at the end. The fixture's fields stand in for the stage: the
 * demo reads them through its hooks, so a test changes a field, runs a frame and then looks at the
 * row. Time comes from a manual clock, so no tick depends on real waiting. The last two tests need
 * no demo and cover the choice of row and the screen reader double.
 */
#include "onboarding/internal/PairDemo.h"

#include <gtest/gtest.h>

#include "menu/OutputPairRow.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"

namespace ostrel::onboarding {
namespace {

using namespace std::chrono_literals;

// Runs during static initialization, ahead of the first ui::Application::shared() call, because Qt
// reads the platform name when the application is made. The final 1 replaces a value already in
// the environment.
const bool kOffscreen = [] {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();

class PairDemoTest : public ::testing::Test {
 public:
  void SetUp() override {
    ui::Application::shared();
    menu::CorvaleOutputPairMenuRowSpec spec;
    spec.title = "Desk speakers";
    spec.ceilingPercent = 80;
    row = menu::CorvaleOutputPairMenuRow::create(&spec);
    // The hooks capture the fixture and return its fields as they are at the time of the call, so
    // later changes reach a demo that is already running.
    demo = std::make_unique<PairDemo>(
        PairDemo::Hooks{[this] { return capY; }, [this] { return ended; }, [this] { return blocked; },
                        [this] { return pointerOver; }, [this] { return voiceOver; }},
        clock);
  }
  // Lets the demo's timer fire once on the manual clock.
  void frame() {
    clock->advance(34ms);
    // Moving the clock only makes the timer due; its callback runs while events are processed.
    ui::testing::processEvents(5ms);
  }
  std::int64_t shown() const { return row->presentedCeilingPercent(); }

  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(5000);
  std::shared_ptr<menu::CorvaleOutputPairMenuRow> row;
  std::unique_ptr<PairDemo> demo;
  std::optional<double> capY = 124;
  bool ended = false, blocked = false, pointerOver = false, voiceOver = false;
};

TEST_F(PairDemoTest, RowFollowsTheFaderAndGetsItsRealPercentBack) {
  demo->start(row, Motion::Full);
  ASSERT_TRUE(demo->running());
  EXPECT_EQ(demo->realPercent(), 80);
  EXPECT_TRUE(row->ceilingInteractionBlock());
  frame();
  EXPECT_EQ(shown(), 100);
  EXPECT_EQ(row->percentLabel().text(), "100%");
  capY = 238.4;
  frame();
  EXPECT_EQ(shown(), 35);
  // Blocked stage: the tick is skipped.
  blocked = true;
  // A tick taken here would show 100, as 124 did in the first frame, so a steady 35 proves the
  // skip.
  capY = 124;
  frame();
  EXPECT_EQ(shown(), 35);
  blocked = false;
  demo->stop();
  EXPECT_FALSE(demo->running());
  EXPECT_EQ(shown(), 80);
  EXPECT_FALSE(row->ceilingInteractionBlock());
  // Stopped, not interrupted: a rebuild starts it again.
  EXPECT_FALSE(demo->interrupted());
  demo->start(row, Motion::Full);
  EXPECT_TRUE(demo->running());
}

TEST_F(PairDemoTest, HoverTouchAndScreenReaderInterruptForTheSlide) {
  struct Case {
    const char* name;
    std::function<void(PairDemoTest&)> interrupt;
  } cases[] = {
      {"hover", [](PairDemoTest& t) { t.pointerOver = true; }},
      {"slider touch", [](PairDemoTest& t) { t.row->ceilingSlider().noteInteraction(); }},
      {"screen reader", [](PairDemoTest& t) { t.voiceOver = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh row at 80 and a new demo without an interruption mark; the clock and
    // the flags carry over, which is why the flags are cleared by hand below.
    SetUp();
    demo->start(row, Motion::Full);
    capY = 200;
    frame();
    // The row must have left 80 first, or the later check for 80 would pass without any restoring.
    EXPECT_NE(shown(), 80);
    c.interrupt(*this);
    frame();
    EXPECT_TRUE(demo->interrupted());
    EXPECT_FALSE(demo->running());
    EXPECT_EQ(shown(), 80);
    EXPECT_FALSE(row->ceilingInteractionBlock());
    // Not again on this slide, even after a rebuild.
    pointerOver = voiceOver = false;
    demo->start(row, Motion::Full);
    EXPECT_FALSE(demo->running());
    // A new slide clears the mark.
    demo->clearInterrupted();
    demo->start(row, Motion::Full);
    EXPECT_TRUE(demo->running());
  }
}

TEST_F(PairDemoTest, NeverStartsWhenItMayNot) {
  demo->start(row, Motion::Reduced);
  EXPECT_FALSE(demo->running());
  voiceOver = true;
  demo->start(row, Motion::Full);
  EXPECT_FALSE(demo->running());
  // Each condition is lifted before the next is set, so every refusal has a single cause.
  voiceOver = false;
  ended = true;
  demo->start(row, Motion::Full);
  EXPECT_FALSE(demo->running());
  ended = false;
  demo->start(nullptr, Motion::Full);
  EXPECT_FALSE(demo->running());
  EXPECT_EQ(shown(), 80);
  EXPECT_FALSE(row->ceilingInteractionBlock());
}

TEST_F(PairDemoTest, ARowThatGoesAwayEndsTheEffectSilently) {
  demo->start(row, Motion::Full);
  // Drops the fixture's reference, so shown() must not be called after this; the calls below run
  // with the row gone.
  row.reset();
  capY = 300;
  frame();
  EXPECT_TRUE(demo->running());  // ticks on until the panel goes
  demo->showLevel(0.5);
  demo->stop();
  EXPECT_FALSE(demo->running());
}

TEST_F(PairDemoTest, DestroyedDemoStopsItsTimer) {
  demo->start(row, Motion::Full);
  demo.reset();
  // A timer that outlived the demo would move the row on this frame.
  capY = 300;
  frame();
  EXPECT_EQ(shown(), 80);
  EXPECT_FALSE(row->ceilingInteractionBlock());
}

TEST(PairDemoRowTest, LastOnElseFirst) {
  ui::Application::shared();
  menu::CorvaleOutputPairMenuRowSpec spec;
  spec.title = "Pair";
  auto a = menu::CorvaleOutputPairMenuRow::create(&spec);
  auto b = menu::CorvaleOutputPairMenuRow::create(&spec);
  auto c = menu::CorvaleOutputPairMenuRow::create(&spec);
  EXPECT_EQ(pairDemoRow({{a, false}, {b, true}, {c, true}}), c);
  EXPECT_EQ(pairDemoRow({{a, false}, {b, true}, {c, false}}), b);
  // The null entry is passed over although it is marked on; with no other row on, the first real
  // one is chosen.
  EXPECT_EQ(pairDemoRow({{nullptr, true}, {a, false}, {b, false}}), a);
  EXPECT_EQ(pairDemoRow({}), nullptr);
}

TEST(ScreenReaderTest, TheDoubleAnswersUntilReset) {
  ui::Application::shared();
  ui::testing::setScreenReaderActive(true);
  EXPECT_TRUE(ui::screenReaderActive());
  ui::testing::setScreenReaderActive(false);
  EXPECT_FALSE(ui::screenReaderActive());
  // An empty optional removes the override, so the answer comes from the platform again.
  ui::testing::setScreenReaderActive(std::nullopt);
  EXPECT_FALSE(ui::screenReaderActive());  // nothing listens to the offscreen test application
}

}  // namespace
}  // namespace ostrel::onboarding
