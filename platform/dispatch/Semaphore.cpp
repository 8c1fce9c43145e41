#include "platform/dispatch/Semaphore.h"

#include <atomic>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::dispatch {

struct Semaphore::Core {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t count = 0;
};

namespace {

// Past about a century a deadline could overflow; such a wait has none.
constexpr std::chrono::hours kNoDeadline{24 * 365 * 100};

// The queue on which deadline alarms of non-system clocks are delivered; the
// blocks only set a flag, so one queue serves every semaphore.
std::shared_ptr<Queue> deadlineQueue() {
  static const std::shared_ptr<Queue> queue = Queue::create("com.quarrytone.corvale.dispatch.deadlines");
  return queue;
}

}  // namespace

Semaphore::Semaphore(std::uint32_t initial) : core_(std::make_shared<Core>()) {
  core_->count = initial;
}

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  // A waiter that returns may destroy the semaphore at once: the state is held
  // here for the notify, which comes after the lock so that the waiter does
  // not wake only to wait for the lock.
  const std::shared_ptr<Core> core = core_;
  {
    std::lock_guard lock(core->mutex);
    ++core->count;
  }
  core->cv.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(core_->mutex);
  core_->cv.wait(lock, [this] { return core_->count > 0; });
  --core_->count;
}

bool Semaphore::waitFor(std::chrono::milliseconds timeout) {
  if (timeout > kNoDeadline) {
    wait();
    return true;
  }
  std::unique_lock lock(core_->mutex);
  if (timeout.count() > 0 &&
      !core_->cv.wait_for(lock, timeout, [this] { return core_->count > 0; })) {
    return false;
  }
  if (core_->count == 0) return false;
  --core_->count;
  return true;
}

bool Semaphore::waitFor(std::chrono::milliseconds timeout, Clock& clock) {
  if (timeout > kNoDeadline) {
    wait();
    return true;
  }
  const std::uint64_t add = timeout.count() > 0 ? static_cast<std::uint64_t>(timeout.count()) : 0;
  return waitUntil(detail::saturatingAdd(clock.nowMs(), add), clock);
}

bool Semaphore::waitUntil(std::uint64_t deadlineMs, Clock& clock) {
  const std::uint64_t now = clock.nowMs();
  if (deadlineMs <= now || &clock == systemClock().get()) {
    return waitFor(std::chrono::milliseconds(deadlineMs > now ? deadlineMs - now : 0));
  }
  bool expired = false;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<Queue> queue = deadlineQueue();
  const std::uint64_t alarm =
      queue ? detail::AlarmAccess::arm(clock, deadlineMs, 0, queue,
                                       [core = core_, flag] {
                                         std::lock_guard lock(core->mutex);
                                         flag->store(true);
                                         core->cv.notify_all();
                                       })
            : 0;
  {
    std::unique_lock lock(core_->mutex);
    // Without an alarm nothing could end the wait: only try.
    core_->cv.wait(lock, [&] {
      return core_->count > 0 || alarm == 0 || flag->load() || clock.nowMs() >= deadlineMs;
    });
    if (core_->count > 0) {
      --core_->count;
    } else {
      expired = true;
    }
  }
  if (alarm != 0) detail::AlarmAccess::disarm(clock, alarm, *queue);
  return !expired;
}

void sleepFor(std::chrono::milliseconds pause, Clock& clock) {
  if (pause.count() <= 0) return;
  Semaphore never(0);
  (void)never.waitFor(pause, clock);
}

}  // namespace ostrel::dispatch
