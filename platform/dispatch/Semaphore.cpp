#include "platform/dispatch/Semaphore.h"

namespace ostrel::dispatch {

void Semaphore::signal() {
  // Notify under the lock: a waiter that returns may destroy the semaphore at
  // once, and must not find a signaller still inside it.
  std::lock_guard lock(mutex_);
  ++count_;
  cv_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitFor(std::chrono::milliseconds timeout) {
  // Past about a century the deadline could overflow; that is a plain wait.
  if (timeout > std::chrono::hours(24 * 365 * 100)) {
    wait();
    return true;
  }
  std::unique_lock lock(mutex_);
  if (timeout.count() > 0 && !cv_.wait_for(lock, timeout, [this] { return count_ > 0; })) {
    return false;
  }
  if (count_ == 0) return false;
  --count_;
  return true;
}

}  // namespace ostrel::dispatch
