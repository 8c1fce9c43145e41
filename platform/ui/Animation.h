// Animations timed by the dispatch clock: a manual clock moves them in tests;
// on the real clock one 60 Hz main-queue timer runs while anything animates.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/Clock.h"

namespace ostrel::ui {

// A cubic Bézier timing curve from (0,0) to (1,1) through two control points.
struct TimingCurve {
  double x1 = 0.25, y1 = 0.1, x2 = 0.25, y2 = 1.0;
  static TimingCurve linear() { return {0, 0, 1, 1}; }
  static TimingCurve easeInOut() { return {0.42, 0, 0.58, 1}; }
  static TimingCurve easeOut() { return {0, 0, 0.58, 1}; }
  static TimingCurve easeIn() { return {0.42, 0, 1, 1}; }
  // The eased progress at time fraction `t` (0..1); exact at 0 and 1.
  double valueAt(double t) const;
};

// One running animation group: `step` gets the eased progress 0..1 on each
// frame, ending with exactly 1 at the duration, then `completion` runs once.
class Animation {
 public:
  // Starts at once. A zero duration steps to 1 and completes on the next frame.
  static std::shared_ptr<Animation> run(std::chrono::milliseconds duration, TimingCurve curve,
                                        std::function<void(double progress)> step,
                                        std::function<void()> completion = nullptr,
                                        std::shared_ptr<dispatch::Clock> clock = nullptr);
  // Stops without further steps; the completion runs once (finished = false).
  void cancel();
  bool isFinished() const;
  // True when it reached its end rather than being cancelled.
  bool finishedNormally() const;

  struct State;
  explicit Animation(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// Animations running on `clock` (the default clock when null).
std::size_t runningAnimations(std::shared_ptr<dispatch::Clock> clock = nullptr);
// True while the frame timer of `clock` runs.
bool animationTimerRunning(std::shared_ptr<dispatch::Clock> clock = nullptr);

}  // namespace ostrel::ui
