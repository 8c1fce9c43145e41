#include "platform/dispatch/Queue.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Testing.h"

namespace ostrel::dispatch {

namespace detail {

bool isMainThread() noexcept {
  return ::gettid() == ::getpid();
}

}  // namespace detail

namespace {

using detail::QueueCore;

// The queue whose blocks the calling thread runs (worker and pool threads
// serve one queue for their whole life).
thread_local const QueueCore* tCurrentCore = nullptr;

// Blocks waiting for one or more worker threads, and the system-clock alarms
// a serial queue's worker waits for itself, under one lock.
class WorkList {
 public:
  bool push(Block&& block) {
    try {
      std::unique_lock lock(mutex_);
      blocks_.push_back(std::move(block));
      if (waiting_ == 0) return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
    cv_.notify_one();
    return true;
  }

  // Keeps `alarm` (moved from only on success); wakes the worker only when
  // it must look sooner than it planned (never from its own thread: it looks
  // again before it waits).
  bool keep(std::uint64_t id, detail::Alarm& alarm) {
    try {
      std::unique_lock lock(mutex_);
      const std::uint64_t deadline = alarm.deadline;
      alarms_.add(id, std::move(alarm));
      if (waiting_ == 0 || deadline >= plannedWake_) return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
    cv_.notify_one();
    return true;
  }

  std::optional<detail::Alarm> drop(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return alarms_.remove(id);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Moves the queued blocks into `batch` (at most `limit`), then the blocks
  // of the alarms due by now, waiting for some: until the next alarm's wake
  // time, or until told when there is none. The due alarms' queues go to
  // `holders`, to be released outside the lock. False when closed and drained.
  bool take(std::deque<Block>& batch, std::size_t limit,
            std::vector<std::shared_ptr<Queue>>& holders) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const std::uint64_t now = alarms_.empty() ? 0 : monotonicMilliseconds();
      bool due = false;
      while (auto alarm = alarms_.popDue(now)) {
        batch.push_back(std::move(alarm->block));
        holders.push_back(std::move(alarm->queue));
        due = true;
      }
      if (due || !blocks_.empty() || closed_) break;
      ++waiting_;
      if (alarms_.empty()) {
        plannedWake_ = UINT64_MAX;
        cv_.wait(lock);
      } else {
        // Alarms with leeway wait for a wake-up that another queue's
        // repeating timer makes anyway, when their leeway reaches it.
        detail::systemGrids(now, grids_);
        plannedWake_ = alarms_.wakeTime(grids_);
        cv_.wait_until(
            lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(plannedWake_)));
      }
      --waiting_;
    }
    if (batch.empty() && blocks_.empty()) return false;
    // Posted blocks first, as they were posted before the alarms came due.
    std::deque<Block> taken;
    if (blocks_.size() <= limit) {
      taken.swap(blocks_);
    } else {
      for (std::size_t i = 0; i < limit; ++i) {
        taken.push_back(std::move(blocks_.front()));
        blocks_.pop_front();
      }
    }
    for (Block& block : batch) taken.push_back(std::move(block));
    batch.swap(taken);
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Block> blocks_;
  detail::AlarmTable alarms_;
  std::vector<detail::Grid> grids_;
  // When a waiting worker looks next (UINT64_MAX: when told).
  std::uint64_t plannedWake_ = UINT64_MAX;
  int waiting_ = 0;
  bool closed_ = false;
};

// Names the calling thread after its queue's label (its last 15 characters,
// the system's limit), so per-thread figures say which queue they are.
void nameThread(const std::string& label) {
  if (label.empty()) return;
  const std::string tail = label.size() > 15 ? label.substr(label.size() - 15) : label;
  ::pthread_setname_np(::pthread_self(), tail.c_str());
}

// Runs blocks from `work` until it is closed and drained. Each block is
// destroyed right after it ran, so its captures go with it.
void serve(const QueueCore* core, WorkList& work, std::size_t batchLimit,
           const std::string& label) {
  nameThread(label);
  tCurrentCore = core;
  std::deque<Block> batch;
  std::vector<std::shared_ptr<Queue>> holders;
  while (work.take(batch, batchLimit, holders)) {
    while (!batch.empty()) {
      Block block = std::move(batch.front());
      batch.pop_front();
      detail::runGuarded(block);
    }
    holders.clear();  // may drop the last handle of this very queue
  }
  tCurrentCore = nullptr;
}

class SerialCore final : public QueueCore, public std::enable_shared_from_this<SerialCore> {
 public:
  // Starts the worker thread; false when the system refused it.
  bool start(std::string label) {
    try {
      std::thread([self = shared_from_this(), label = std::move(label)] {
        serve(self.get(), self->work_, SIZE_MAX, label);
      }).detach();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  bool post(Block&& block) override { return work_.push(std::move(block)); }
  bool isCurrent() const override { return tCurrentCore == this; }
  void close() override { work_.close(); }
  bool keepAlarm(std::uint64_t id, detail::Alarm& alarm) override { return work_.keep(id, alarm); }
  std::optional<detail::Alarm> dropAlarm(std::uint64_t id) override { return work_.drop(id); }

 private:
  WorkList work_;
};

class PoolCore final : public QueueCore, public std::enable_shared_from_this<PoolCore> {
 public:
  // Starts up to `width` threads; false when none could be started.
  bool start(unsigned width, const std::string& label) {
    unsigned started = 0;
    for (unsigned i = 0; i < width; ++i) {
      try {
        // One block at a time per thread, so the others can take the rest.
        std::thread([self = shared_from_this(), label] {
          serve(self.get(), self->work_, 1, label);
        }).detach();
        ++started;
      } catch (const std::exception&) {
        break;
      }
    }
    return started > 0;
  }
  bool post(Block&& block) override { return work_.push(std::move(block)); }
  bool isCurrent() const override { return tCurrentCore == this; }
  bool concurrent() const override { return true; }

 private:
  WorkList work_;
};

class MainCore final : public QueueCore {
 public:
  bool post(Block&& block) override {
    return RunLoop::main().perform(std::move(block), RunLoopMode::Common);
  }
  bool isCurrent() const override { return detail::isMainThread(); }
};

// Shared by a sync caller and its block: set done when the block is gone,
// whether it ran or was dropped, so the caller never waits for nothing.
struct SyncWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
};

struct SyncSignal {
  explicit SyncSignal(std::shared_ptr<SyncWait> w) : wait(std::move(w)) {}
  SyncSignal(const SyncSignal&) = delete;
  SyncSignal& operator=(const SyncSignal&) = delete;
  ~SyncSignal() {
    {
      std::lock_guard lock(wait->mutex);
      wait->done = true;
    }
    wait->cv.notify_all();
  }
  std::shared_ptr<SyncWait> wait;
};

unsigned poolWidth() {
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 2u, 4u);
}

}  // namespace

Queue::Queue(std::shared_ptr<detail::QueueCore> core, std::string label, Priority priority)
    : core_(std::move(core)), label_(std::move(label)), priority_(priority) {}

Queue::~Queue() {
  core_->close();
}

std::shared_ptr<Queue> Queue::create(std::string label, Priority priority) {
  if (testing::creationFails(testing::Creation::Queue)) return nullptr;
  try {
    auto core = std::make_shared<SerialCore>();
    auto queue = std::shared_ptr<Queue>(new Queue(core, label, priority));
    if (!core->start(std::move(label))) return nullptr;
    return queue;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<Queue> Queue::main() {
  // Never destroyed: blocks may reach it during process exit.
  static auto* queue = new std::shared_ptr<Queue>(
      new Queue(std::make_shared<MainCore>(), "main", Priority::UserInitiated));
  return *queue;
}

std::shared_ptr<Queue> Queue::global(Priority priority) {
  static auto make = [](Priority p, const char* label) {
    auto core = std::make_shared<PoolCore>();
    core->start(poolWidth(), label);
    return new std::shared_ptr<Queue>(new Queue(core, label, p));
  };
  switch (priority) {
    case Priority::UserInitiated: {
      static auto* q = make(priority, "global.user-initiated");
      return *q;
    }
    case Priority::Utility: {
      static auto* q = make(priority, "global.utility");
      return *q;
    }
    case Priority::Default:
      break;
  }
  static auto* q = make(Priority::Default, "global.default");
  return *q;
}

bool Queue::async(Block block) {
  if (!block) return false;
  return core_->post(std::move(block));
}

bool Queue::asyncAfter(std::chrono::milliseconds delay, Block block, std::shared_ptr<Clock> clock) {
  if (!block) return false;
  if (!clock) clock = defaultClock();
  const std::uint64_t wait = delay.count() > 0 ? static_cast<std::uint64_t>(delay.count()) : 0;
  try {
    const std::uint64_t due = detail::saturatingAdd(clock->nowMs(), wait);
    return detail::AlarmAccess::arm(*clock, due, 0, shared_from_this(), std::move(block)) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool Queue::sync(Block block) {
  if (!block) return false;
  if (core_->isCurrent()) {
    if (!core_->concurrent()) return false;
    detail::runGuarded(block);
    return true;
  }
  std::shared_ptr<SyncWait> wait;
  try {
    wait = std::make_shared<SyncWait>();
    auto signal = std::make_shared<SyncSignal>(wait);
    Block wrapped = [block = std::move(block), signal = std::move(signal)] {
      detail::runGuarded(block);
      std::lock_guard lock(signal->wait->mutex);
      signal->wait->ran = true;
    };
    if (!core_->post(std::move(wrapped))) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->done; });
  return wait->ran;
}

bool Queue::isCurrent() const {
  return core_->isCurrent();
}

}  // namespace ostrel::dispatch
