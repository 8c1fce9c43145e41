#include "onboarding/ScriptedClick.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ostrel::onboarding {

void ScriptedClick::arm(bool armed) {
  armed_ = armed;
  if (!armed) timer_.reset();
}

void ScriptedClick::runFrom(double elapsed) {
  timer_.reset();
  if (!armed_) return;
  const auto ms = std::chrono::milliseconds(std::lround(std::max(0.0, at_ - elapsed) * 1000));
  // The timer dies with this object, so it may call back into it.
  timer_ = ui::RunLoopTimer::create(dispatch::RunLoopMode::Default, ms, std::chrono::milliseconds(0), [this] {
    timer_.reset();
    if (reached_) reached_();
  });
}

bool ScriptedClick::take() {
  timer_.reset();
  if (!armed_) return false;
  armed_ = false;
  return true;
}

}  // namespace ostrel::onboarding
