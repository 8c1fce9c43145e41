// The pair demo of the level slide: until the user touches the pair panel,
// the selected pair row's level display follows the fader picture, 30 times a
// second. It only shows levels: nothing is ever written to the settings.
// Main thread only; the timer dies with the demo.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "onboarding/Types.h"
#include "platform/dispatch/Clock.h"

namespace ostrel::menu {
class CorvaleOutputPairMenuRow;
}

namespace ostrel::ui {
class RunLoopTimer;
}

namespace ostrel::onboarding {

// The row the demo drives: the last whose item is on, else the first; null
// for none.
std::shared_ptr<menu::CorvaleOutputPairMenuRow> pairDemoRow(
    const std::vector<std::pair<std::shared_ptr<menu::CorvaleOutputPairMenuRow>, bool>>& rowsAndOn);

class PairDemo {
 public:
  // What the demo asks its owner on each tick.
  struct Hooks {
    std::function<std::optional<double>()> capY;   // the fader cap's y on screen; nothing without a cap
    std::function<bool()> ended;                    // the onboarding has ended
    std::function<bool()> stageBlocked;             // skip this tick
    std::function<bool()> pointerOverPanel;         // window visible and the pointer over the panel
    std::function<bool()> voiceOver;                // a screen reader is on
  };
  explicit PairDemo(Hooks hooks, std::shared_ptr<dispatch::Clock> clock = nullptr);
  ~PairDemo();
  PairDemo(const PairDemo&) = delete;
  PairDemo& operator=(const PairDemo&) = delete;

  // Stops any demo, then drives `row` unless motion is reduced, a screen
  // reader is on, the user interrupted it on this slide, the onboarding
  // ended or there is no row.
  void start(const std::shared_ptr<menu::CorvaleOutputPairMenuRow>& row, Motion motion);
  // Ends the timer and gives the row back its real percent and no block.
  void stop();
  // As stop, and the demo stays off on this slide.
  void stopForUser();
  void tick();
  // Shows `level` (0..1) in the row when its percent differs.
  void showLevel(double level);

  bool running() const { return static_cast<bool>(timer_); }
  bool interrupted() const { return interrupted_; }
  // A new slide: the demo may run again.
  void clearInterrupted() { interrupted_ = false; }
  std::shared_ptr<menu::CorvaleOutputPairMenuRow> row() const { return row_.lock(); }
  std::int64_t realPercent() const { return realPercent_; }

 private:
  Hooks hooks_;
  std::shared_ptr<dispatch::Clock> clock_;
  std::unique_ptr<ui::RunLoopTimer> timer_;
  std::weak_ptr<menu::CorvaleOutputPairMenuRow> row_;
  std::int64_t realPercent_ = 0;
  bool interrupted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ostrel::onboarding
