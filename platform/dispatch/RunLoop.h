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
// ModalPanel is the mode a modal alert runs the loop in. The main queue and
// timers on it always use Common.
enum class RunLoopMode { Default, EventTracking, Common, ModalPanel };

// An event loop that carries the main loop's work instead of the loop's own
// wait (the window layer's). While one is set, the main loop waits in it, and
// it runs the performed work through RunLoop::drain().
class RunLoopHost {
 public:
  virtual ~RunLoopHost() = default;
  // Any thread: work was performed or a stop was asked for; the host calls
  // drain() on the main thread soon and ends a processEvents() wait.
  virtual void wake() = 0;
  // Main thread: waits at most `timeout` for host events and handles them.
  virtual void processEvents(std::chrono::milliseconds timeout) = 0;
};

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

  // Main thread: hands the waiting to `host` (null: the loop waits by itself
  // again). The host outlives its use here.
  void setHost(RunLoopHost* host);

  // Main thread: runs the work performed so far that runs in `mode`, in order.
  // Returns true when work of another mode stays queued.
  bool drain(RunLoopMode mode);

  // The mode of the innermost run() or runUntil(); Default when none runs.
  RunLoopMode runMode() const;

 private:
  struct State;
  RunLoop();
  ~RunLoop();
  State* state_;
};

}  // namespace ostrel::dispatch
