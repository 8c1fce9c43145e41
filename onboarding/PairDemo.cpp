/*
 * Drives one menu row's level slider from the pictured fader's cap, about 30 times a second, and
 * puts the row's real level back at the end. start() takes the row and remembers its level, tick()
 * asks the hooks whether to wait, end or show the cap's level, and stop() restores the row. A
 * touch, the pointer or the screen reader sets interrupted_ on the way out, which makes later
 * start() calls return early.
 */
#include "onboarding/internal/PairDemo.h"

#include <chrono>

#include "menu/OutputPairRow.h"
#include "onboarding/internal/LiveSlides.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {

using namespace std::chrono_literals;

namespace {
bool ask(const std::function<bool()>& f) { return f && f(); }
}  // namespace

std::shared_ptr<menu::CorvaleOutputPairMenuRow> pairDemoRow(
    const std::vector<std::pair<std::shared_ptr<menu::CorvaleOutputPairMenuRow>, bool>>& rowsAndOn) {
  // The last row that is on wins, with the first non-null row as fallback: A off, B on, C on gives
  // C, all off gives A, an empty list gives null.
  std::shared_ptr<menu::CorvaleOutputPairMenuRow> first, lastOn;
  for (const auto& [row, on] : rowsAndOn) {
    if (!row) continue;
    if (!first) first = row;
    if (on) lastOn = row;
  }
  return lastOn ? lastOn : first;
}

PairDemo::PairDemo(Hooks hooks, std::shared_ptr<dispatch::Clock> clock)
    : hooks_(std::move(hooks)), clock_(std::move(clock)) {}

// The shared flag is cleared first, so a callback that still fires after this point does nothing.
PairDemo::~PairDemo() {
  *alive_ = false;
  stop();
}

void PairDemo::start(const std::shared_ptr<menu::CorvaleOutputPairMenuRow>& row, Motion motion) {
  if (timer_) timer_->invalidate();
  timer_.reset();
  row_.reset();
  if (motion == Motion::Reduced || ask(hooks_.voiceOver) || interrupted_ || ask(hooks_.ended) || !row) return;
  row_ = row;
  // Read before the first tick changes the row, because stop() writes this value back.
  realPercent_ = row->presentedCeilingPercent();
  // Any touch of the row's level slider ends the demo.
  row->setCeilingInteractionBlock([this, alive = std::weak_ptr<bool>(alive_)] {
    if (const auto a = alive.lock(); a && *a) stopForUser();
  });
  timer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, 33ms, 33ms,
      [this, alive = std::weak_ptr<bool>(alive_)] {
        if (const auto a = alive.lock(); a && *a) tick();
      },
      clock_);
}

void PairDemo::stop() {
  if (timer_) timer_->invalidate();
  timer_.reset();
  const auto row = row_.lock();
  row_.reset();
  if (!row) return;
  row->setCeilingInteractionBlock(nullptr);
  row->updateCeilingPresentation(realPercent_, false);
}

void PairDemo::stopForUser() {
  interrupted_ = true;
  stop();
}

void PairDemo::tick() {
  if (row_.expired() || ask(hooks_.ended)) return;
  if (ask(hooks_.voiceOver)) {
    stopForUser();
    return;
  }
  // A blocked stage only skips the tick. It is asked before the pointer, so hovering while blocked
  // does not end the demonstration.
  if (ask(hooks_.stageBlocked)) return;
  if (ask(hooks_.pointerOverPanel)) {
    stopForUser();
    return;
  }
  const std::optional<double> y = hooks_.capY ? hooks_.capY() : std::nullopt;
  if (y) showLevel(pairFaderLevel(*y));
}

void PairDemo::showLevel(double level) {
  const auto row = row_.lock();
  if (!row) return;
  const std::int64_t percent = pairDemoPercent(level);
  if (percent != row->presentedCeilingPercent()) row->updateCeilingPresentation(percent, false);
}

}  // namespace ostrel::onboarding
