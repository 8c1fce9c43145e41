// The main run loop: the application's main thread runs it; it carries all
// interface work, the main queue, and work performed from other threads.
#pragma once

#include <chrono>
#include <functional>

#include "platform/dispatch/Queue.h"

namespace ostrel::dispatch {

// The mode a run loop runs in. Work performed in Common runs in every mode;
// EventTracking is the mode a menu or panel runs the loop in while it is open,
// so work meant to happen then (timers, deadlines) is performed in Common.
// The main queue and timers on it always use Common.
enum class RunLoopMode { Default, EventTracking, Common };

class RunLoop {
 public:
  // The loop of the process's main thread.
  static RunLoop& main();

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Schedules `block` to run on the loop the next time it runs in a matching
  // mode, and wakes the loop. Any thread. Blocks run in the order performed.
  // False (block dropped) only when memory ran out.
  bool perform(Block block, RunLoopMode mode = RunLoopMode::Common);

  // Runs the loop in `mode` until stop(). Nested runs are allowed (a menu runs
  // the loop in EventTracking from inside a block). Only the main thread may
  // run it: elsewhere returns false at once.
  bool run(RunLoopMode mode = RunLoopMode::Default);

  // Runs the loop until `done()` is true, stop() is called, or `timeout` of
  // real time has passed. Returns done(). Main thread only (else false).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                RunLoopMode mode = RunLoopMode::Default);

  // Ends the innermost run() or runUntil(). Any thread. When the loop is not
  // running, the next run() or runUntil() returns at once, so a stop is never
  // lost to a race with start-up.
  void stop();

  // True on the main thread.
  bool isCurrent() const;

 private:
  struct State;
  RunLoop();
  ~RunLoop();
  State* state_;
};

}  // namespace ostrel::dispatch
