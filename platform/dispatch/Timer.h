// Timer sources: a handler posted to a queue at a first fire time and then at
// a fixed interval, with leeway for batching wake-ups.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::dispatch {

namespace detail {
struct TimerCore;
}

// A timer on a queue. Created suspended and unscheduled; schedule() and
// resume() start it. Fires are counted from the schedule, not from when a
// handler ran: when the queue is too busy to keep up, missed fires are merged
// into one. Destroying the Timer cancels it.
//
// On the system clock, a repeating timer with leeway on a serial queue rides
// on a faster repeating timer of another serial queue whose period divides
// its own: when none of that timer's fires lies within its leeway, its whole
// schedule moves once, by less than that timer's period, onto its fires. The
// fire then runs on that queue's thread, right after its timer, as this
// queue's work (Queue::carried() tells). Such a handler must not wait for
// another queue; work that may block belongs in a block posted to its own
// queue.
class Timer {
 public:
  // A timer that runs `handler` on `queue`, timed by `clock` (the default
  // clock when null). Empty when `queue` or `handler` is empty or creation
  // fails (including the creation-failure test seam).
  static std::unique_ptr<Timer> create(std::shared_ptr<Queue> queue, Block handler,
                                       std::shared_ptr<Clock> clock = nullptr);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Sets the first fire `firstFire` from now and then every `interval` (zero:
  // fire once), each fire at most `leeway` late. Replaces any earlier schedule
  // and drops its pending fire. Takes effect once resumed.
  void schedule(std::chrono::milliseconds firstFire, std::chrono::milliseconds interval,
                std::chrono::milliseconds leeway = std::chrono::milliseconds(0));

  // Starts firing. A second call does nothing.
  void resume();

  // Stops the timer for good and releases the handler. Idempotent, any thread.
  // Called on the timer's queue (from its handler or any other block there),
  // the handler never runs again once cancel() returns. Called from another
  // thread, no fire starts after cancel() returns, but a handler that was
  // already starting may still be running; post an empty sync() to the queue
  // to wait it out.
  void cancel();

  bool isCancelled() const;

 private:
  explicit Timer(std::shared_ptr<detail::TimerCore> core);
  std::shared_ptr<detail::TimerCore> core_;
};

}  // namespace ostrel::dispatch
