/*
 * Tracks one quit with flags and a single timer slot: begin() admits the first request, the work
 * deadline replaces the start deadline, and markReplied() clears whichever is pending.
 */
#include "app/QuitState.h"

#include "platform/ui/Application.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuitStartDeadline = 3000ms;
constexpr auto kQuitWorkDeadline = 5000ms;

}  // namespace

QuitState::QuitState(std::shared_ptr<dispatch::Clock> clock) : clock_(std::move(clock)) {}

// Invalidates a pending timer so that its callback does not outlive this object's bookkeeping.
QuitState::~QuitState() { cancelDeadline(); }

bool QuitState::begin() {
  if (started_) return false;
  started_ = true;
  shuttingDown_ = true;
  return true;
}

void QuitState::armStartDeadline(std::function<void()> expired) {
  cancelDeadline();
  deadline_ = ui::RunLoopTimer::create(dispatch::RunLoopMode::Common, kQuitStartDeadline, 0ms,
                                       std::move(expired), clock_);
}

void QuitState::armWorkDeadline(std::function<void()> expired) {
  // Once answered, a quit gets no new timer; the second flag keeps a repeated call from extending
  // the 5000 ms already running.
  if (replied_ || workDeadlineArmed_) return;
  workDeadlineArmed_ = true;
  cancelDeadline();
  deadline_ = ui::RunLoopTimer::create(dispatch::RunLoopMode::Common, kQuitWorkDeadline, 0ms,
                                       std::move(expired), clock_);
}

bool QuitState::markReplied() {
  if (replied_) return false;
  replied_ = true;
  cancelDeadline();
  return true;
}

void QuitState::cancelDeadline() {
  if (deadline_) deadline_->invalidate();
  deadline_.reset();
}

}  // namespace ostrel::app
