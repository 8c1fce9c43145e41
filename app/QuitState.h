// The quit's progress for the delegate: whether it started, the two bounded
// deadlines and whether the deferred termination was answered. Main thread,
// except that the control queue notes when its quit block began.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/dispatch/Clock.h"

namespace ostrel::ui {
class RunLoopTimer;
}

namespace ostrel::app {

class QuitState {
 public:
  explicit QuitState(std::shared_ptr<dispatch::Clock> clock);
  ~QuitState();
  QuitState(const QuitState&) = delete;
  QuitState& operator=(const QuitState&) = delete;

  // The first request starts the quit and the shutdown; false for later ones.
  bool begin();
  bool started() const { return started_; }
  bool replied() const { return replied_; }
  bool shuttingDown() const { return shuttingDown_; }
  void noteShuttingDown() { shuttingDown_ = true; }
  bool relaunchScheduled() const { return relaunchScheduled_; }
  void scheduleRelaunch() { relaunchScheduled_ = true; }
  // Quitting, shutting down or about to relaunch.
  bool leaving() const { return shuttingDown_ || started_ || relaunchScheduled_; }

  // Control queue: the quit block began.
  void noteBlockStarted() { blockStarted_.store(true); }
  bool blockStarted() const { return blockStarted_.load(); }

  // From the request: the quit block has this long to begin.
  void armStartDeadline(std::function<void()> expired);
  // From the quit block's start: its own time to finish; once, and never
  // after the reply.
  void armWorkDeadline(std::function<void()> expired);
  bool workDeadlineArmed() const { return workDeadlineArmed_; }
  // True the first time only; the pending deadline goes.
  bool markReplied();
  void cancelDeadline();

 private:
  std::shared_ptr<dispatch::Clock> clock_;
  std::unique_ptr<ui::RunLoopTimer> deadline_;
  bool started_ = false;
  bool replied_ = false;
  bool shuttingDown_ = false;
  bool relaunchScheduled_ = false;
  bool workDeadlineArmed_ = false;
  std::atomic<bool> blockStarted_{false};
};

}  // namespace ostrel::app
