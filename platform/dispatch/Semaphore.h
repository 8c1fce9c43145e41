// Counting semaphores, for a thread that must wait for posted work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ostrel::dispatch {

class Clock;

// A counting semaphore. A timed wait runs on a clock: the system clock blocks
// for real (steady) time; any other clock (a test's manual clock) ends the wait
// when it reaches the deadline, however long that takes in real time.
class Semaphore {
 public:
  explicit Semaphore(std::uint32_t initial = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one count and wakes one waiter. Any thread. Once it has woken a
  // waiter it no longer touches the semaphore, so the waiter may destroy it.
  void signal();
  // Takes one count, waiting as long as needed.
  void wait();
  // Takes one count, waiting at most `timeout` (zero or less: only tries) on
  // the system clock. True when a count was taken, false on time-out.
  bool waitFor(std::chrono::milliseconds timeout);
  // waitFor, on `clock`.
  bool waitFor(std::chrono::milliseconds timeout, Clock& clock);
  // Takes one count, waiting until `clock` reads `deadlineMs` at the latest.
  bool waitUntil(std::uint64_t deadlineMs, Clock& clock);

 private:
  struct Core;
  // Shared with an alarm that ends a wait, which may fire after the semaphore is gone.
  std::shared_ptr<Core> core_;
};

// Blocks the calling thread for `pause` on `clock`: real time on the system
// clock, until a test moves a manual clock that far.
void sleepFor(std::chrono::milliseconds pause, Clock& clock);

}  // namespace ostrel::dispatch
