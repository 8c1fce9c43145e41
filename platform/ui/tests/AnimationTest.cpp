/*
 * Checks the timing curves, then how animations step, end, cancel and stop their timer. Most
 * animation tests run on a manual clock, where time passes only through advance(), so exact
 * milliseconds can be checked; the last one runs the main loop on the system clock. Callbacks
 * write into locals of the test, which are then compared with the state of the handle and the
 * clock's timer.
 */
#include "platform/ui/Animation.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;

TEST(TimingCurveTest, EndsExactlyAndFollowsItsControlPoints) {
  for (const TimingCurve& c : {TimingCurve::linear(), TimingCurve::easeInOut(), TimingCurve::easeOut(),
                               TimingCurve{0.2, 0.9, 0.3, 1.0}}) {
    // The ends are compared exactly, not within a tolerance, and times outside 0 to 1 are held to
    // the nearer end.
    EXPECT_EQ(c.valueAt(0), 0);
    EXPECT_EQ(c.valueAt(1), 1);
    EXPECT_EQ(c.valueAt(-1), 0);
    EXPECT_EQ(c.valueAt(2), 1);
  }
  EXPECT_NEAR(TimingCurve::linear().valueAt(0.3), 0.3, 1e-6);
  // This curve is symmetric, so half the time gives half the way; ease-in lags behind linear early
  // on and ease-out runs ahead.
  EXPECT_NEAR(TimingCurve::easeInOut().valueAt(0.5), 0.5, 1e-6);
  EXPECT_LT(TimingCurve::easeIn().valueAt(0.25), 0.25);
  EXPECT_GT(TimingCurve::easeOut().valueAt(0.25), 0.25);
}

class AnimationTest : public ::testing::Test {
 protected:
  void SetUp() override { Application::shared(); }
  // Each test gets its own fixture and so its own clock, which keeps the per-clock counts free of
  // other tests' animations.
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(5000);
};

TEST_F(AnimationTest, ManualClockReachesTheExactEndAtTheDurationAndCompletesOnce) {
  std::vector<double> steps;
  int completions = 0;
  auto a = Animation::run(250ms, TimingCurve::easeInOut(), [&](double p) { steps.push_back(p); },
                          [&] { ++completions; }, clock);
  EXPECT_TRUE(animationTimerRunning(clock));
  clock->advance(100ms);
  ASSERT_FALSE(steps.empty());
  EXPECT_GT(steps.back(), 0);
  EXPECT_LT(steps.back(), 1);
  EXPECT_EQ(completions, 0);
  // 100 + 149 = 249 of 250 ms: one millisecond short must neither reach 1 nor complete.
  clock->advance(149ms);
  EXPECT_LT(steps.back(), 1);
  EXPECT_EQ(completions, 0);
  clock->advance(1ms);  // exactly at the duration
  EXPECT_EQ(steps.back(), 1.0);
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(a->finishedNormally());
  // Progress may repeat a value but never goes back.
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i], steps[i - 1]);
  const auto count = steps.size();
  // Time after the end brings no further step or completion, and neither the timer nor an alarm
  // stays behind.
  clock->advance(1000ms);
  EXPECT_EQ(steps.size(), count);
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(animationTimerRunning(clock));
  EXPECT_EQ(clock->pendingAlarms(), 0u);
}

TEST_F(AnimationTest, CancelAndZeroDurationCompleteOnce) {
  int cancelledDone = 0, instantDone = 0;
  double instantLast = -1;
  auto cancelled = Animation::run(500ms, TimingCurve::linear(), [](double) {}, [&] { ++cancelledDone; }, clock);
  auto instant = Animation::run(0ms, TimingCurve::linear(), [&](double p) { instantLast = p; },
                                [&] { ++instantDone; }, clock);
  // The zero-length animation still counts as running here: it does not finish inside run(), but
  // on the next advance, even one of 0 ms.
  EXPECT_EQ(runningAnimations(clock), 2u);
  cancelled->cancel();
  // A second cancel is harmless and must not report again.
  cancelled->cancel();
  EXPECT_EQ(cancelledDone, 1);
  EXPECT_FALSE(cancelled->finishedNormally());
  clock->advance(0ms);
  EXPECT_EQ(instantLast, 1.0);
  EXPECT_EQ(instantDone, 1);
  clock->advance(1000ms);
  EXPECT_EQ(cancelledDone, 1);
  EXPECT_EQ(runningAnimations(clock), 0u);
  EXPECT_FALSE(animationTimerRunning(clock));
}

// Withholding suppresses only the completion callback of a natural end: the last step is still 1
// and the handle still says it finished normally.
TEST_F(AnimationTest, WithheldEndsStepToTheEndSilentlyWhileCancelsStillReport) {
  double last = -1;
  int ended = 0, cancelledDone = 0;
  testing::withholdAnimationEnds(true);
  auto a = Animation::run(100ms, TimingCurve::linear(), [&](double p) { last = p; }, [&] { ++ended; }, clock);
  auto cancelled = Animation::run(100ms, TimingCurve::linear(), [](double) {}, [&] { ++cancelledDone; }, clock);
  cancelled->cancel();
  clock->advance(200ms);
  // The switch names no clock or animation, so it is turned off before anything else runs.
  testing::withholdAnimationEnds(false);
  EXPECT_EQ(last, 1.0);
  EXPECT_TRUE(a->finishedNormally());
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(cancelledDone, 1);
  EXPECT_EQ(runningAnimations(clock), 0u);
  // Not withheld any more: the next end reports again.
  Animation::run(100ms, TimingCurve::linear(), [](double) {}, [&] { ++ended; }, clock);
  // The handle of this run was not kept, yet the animation still reports its end.
  clock->advance(200ms);
  EXPECT_EQ(ended, 1);
}

TEST_F(AnimationTest, RealClockTimerStopsWhenNothingAnimates) {
  int frames = 0;
  double last = 0.0;
  bool done = false;
  Animation::run(120ms, TimingCurve::easeOut(), [&](double p) {
    ++frames;
    last = p;
  }, [&] { done = true; }, dispatch::systemClock());
  EXPECT_TRUE(animationTimerRunning(dispatch::systemClock()));
  // The loop has to run for frames to arrive; after 5 s without completion the test stops here.
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return done; }, 5s));
  // A loaded machine may reach the end in the first frame.
  EXPECT_GE(frames, 1);
  EXPECT_EQ(last, 1.0);
  // The timer has already stopped once the completion has been seen, with no extra turn of the
  // loop.
  EXPECT_FALSE(animationTimerRunning(dispatch::systemClock()));
  EXPECT_EQ(runningAnimations(dispatch::systemClock()), 0u);
}

}  // namespace
}  // namespace ostrel::ui
