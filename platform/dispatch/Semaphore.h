// Counting semaphores, for a thread that must wait for posted work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ostrel::dispatch {

// A counting semaphore. Waits take real (steady) time, never the injected
// clock: they stand for a thread actually blocking.
class Semaphore {
 public:
  explicit Semaphore(std::uint32_t initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one count and wakes one waiter. Any thread. Once it has woken a
  // waiter it no longer touches the semaphore, so the waiter may destroy it.
  void signal();
  // Takes one count, waiting as long as needed.
  void wait();
  // Takes one count, waiting at most `timeout` (zero or less: only tries).
  // True when a count was taken, false on time-out.
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_;
};

}  // namespace ostrel::dispatch
