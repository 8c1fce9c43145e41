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
#include "platform/dispatch/SequenceChecker.h"
#include "platform/dispatch/Testing.h"

namespace ostrel::dispatch {

namespace {

using detail::QueueCore;

// The queue whose blocks the calling thread runs (worker and pool threads
// serve one queue for their whole life, but for the riders they carry).
thread_local const QueueCore* tCurrentCore = nullptr;
// Set while the thread runs riders it carries for another serial queue.
thread_local bool tCarrying = false;

// Blocks waiting for one or more worker threads, and the system-clock alarms
// a serial queue's worker waits for itself, under one lock.
class WorkList {
 public:
  bool push(Block&& block) {
    try {
      std::unique_lock lock(mutex_);
      blocks_.push_back(std::move(block));
      // While another thread runs riders for it, that thread wakes the worker.
      if (waiting_ == 0 || borrowed_) return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
    cv_.notify_one();
    return true;
  }

  // Keeps `alarm` (moved from only on success); wakes the worker only when
  // it must look sooner than it planned (never from its own thread: it looks
  // again before it waits). A rider another queue carries counts from its
  // fallback.
  bool keep(std::uint64_t id, detail::Alarm& alarm) {
    try {
      std::vector<detail::Grid> grids;
      if (detail::isRider(alarm)) detail::systemGrids(monotonicMilliseconds(), grids);
      std::unique_lock lock(mutex_);
      const std::uint64_t wake =
          detail::isCarried(alarm, grids) ? detail::carriedFallback(alarm) : alarm.deadline;
      alarms_.add(id, std::move(alarm));
      if (waiting_ == 0 || wake >= plannedWake_) return true;
      if (borrowed_) {
        replan_ = true;  // woken when the riders are done
        return true;
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    cv_.notify_one();
    return true;
  }

  // Runs on the calling thread, as `owner`'s work, the riders of this queue
  // due by `now` that one of `carriers` meets, when its worker sleeps with
  // nothing queued; the worker is woken only when there is work for it then.
  // That takes in a rider past the leeway of the carrier it was left to:
  // that carrier may have gone without notice (a grid a period late is
  // dropped) while this worker sleeps until its fallback.
  void lend(const QueueCore* owner, std::uint64_t now, const std::vector<detail::Grid>& carriers) {
    std::vector<detail::Alarm> due;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || borrowed_ || waiting_ == 0 || !blocks_.empty()) return;
      try {
        while (auto alarm = alarms_.popDue(now, &carriers)) due.push_back(std::move(*alarm));
      } catch (const std::bad_alloc&) {
        // What was taken runs; the rest its own worker fires.
      }
      if (due.empty()) return;
      borrowed_ = true;
    }
    const QueueCore* const carrier = tCurrentCore;
    tCurrentCore = owner;
    tCarrying = true;
    for (const detail::Alarm& alarm : due) detail::runGuarded(alarm.block);
    tCarrying = false;
    tCurrentCore = carrier;
    bool wake;
    {
      std::lock_guard lock(mutex_);
      borrowed_ = false;
      wake = !blocks_.empty() || closed_ || held_ || replan_;
      held_ = replan_ = false;
    }
    if (wake) cv_.notify_one();
    // The riders' blocks and queue handles go here, outside the lock.
  }

  // The carrying grids changed: a worker that left riders to them plans again.
  void replan() {
    {
      std::lock_guard lock(mutex_);
      if (waiting_ == 0 || !leftToCarriers_) return;
    }
    cv_.notify_one();
  }

  // A carrying grid came: the riders it could carry move onto its times
  // now, and a worker waiting with one plans again, leaving it to that grid.
  // Not for a rider due already: the carrier that noted the grid lends it
  // right after.
  void offer(const detail::Grid& grid) {
    const std::uint64_t now = monotonicMilliseconds();
    {
      std::lock_guard lock(mutex_);
      if (waiting_ == 0 || !alarms_.meetsAfter(now, grid)) return;
      detail::systemGrids(now, grids_);
      alarms_.moveOntoCarriers(grids_, now, detail::moveSystemGrid);
      if (borrowed_) {
        replan_ = true;  // woken when the riders are done
        return;
      }
    }
    cv_.notify_one();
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
  // `repeated` is set when a due alarm of a repeating timer was taken: the
  // worker woke for its grid, and carries the riders due elsewhere.
  bool take(std::deque<Block>& batch, std::size_t limit,
            std::vector<std::shared_ptr<Queue>>& holders, bool& repeated) {
    std::unique_lock lock(mutex_);
    repeated = false;
    for (;;) {
      if (borrowed_) {
        held_ = true;  // another thread runs riders for this queue
        cv_.wait(lock);
        continue;
      }
      const std::uint64_t now = alarms_.empty() ? 0 : monotonicMilliseconds();
      bool due = false;
      while (auto alarm = alarms_.popDue(now)) {
        repeated = repeated || alarm->repeat != 0;
        batch.push_back(std::move(alarm->block));
        holders.push_back(std::move(alarm->queue));
        due = true;
      }
      if (due || !blocks_.empty() || closed_) break;
      ++waiting_;
      if (alarms_.empty()) {
        plannedWake_ = UINT64_MAX;
        leftToCarriers_ = false;
        cv_.wait(lock);
      } else {
        // Alarms with leeway wait for a wake-up that another queue's
        // repeating timer makes anyway, when their leeway reaches it; when
        // that queue carries them, its thread fires them. Riders it would not
        // carry move onto its times (a carrier that came since they were set).
        detail::systemGrids(now, grids_);
        alarms_.moveOntoCarriers(grids_, now, detail::moveSystemGrid);
        plannedWake_ = alarms_.wakeTime(grids_, &leftToCarriers_);
        cv_.wait_until(
            lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(plannedWake_)));
      }
      --waiting_;
    }
    if (batch.empty() && blocks_.empty()) return false;
    // Only due alarms, as at rest: the batch is in order already, and a fresh
    // deque would cost two allocations a fire.
    if (blocks_.empty()) return true;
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
  // Another thread runs this queue's riders; the worker runs nothing meanwhile.
  bool borrowed_ = false;
  // The worker waits for those riders to be done; or must plan again then.
  bool held_ = false;
  bool replan_ = false;
  // The worker's plan leaves riders to another queue's thread.
  bool leftToCarriers_ = false;
};

// Names the calling thread after its queue's label (its last 15 characters,
// the system's limit), so per-thread figures say which queue they are.
void nameThread(const std::string& label) {
  if (label.empty()) return;
  const std::string tail = label.size() > 15 ? label.substr(label.size() - 15) : label;
  ::pthread_setname_np(::pthread_self(), tail.c_str());
}

// Runs blocks from `work` until it is closed and drained. Each block is
// destroyed right after it ran, so its captures go with it. After a batch
// with a repeating timer's fire, `carry` runs the riders due elsewhere.
void serve(const QueueCore* core, WorkList& work, std::size_t batchLimit,
           const std::string& label, void (*carry)(const QueueCore*) = nullptr) {
  nameThread(label);
  tCurrentCore = core;
  std::deque<Block> batch;
  std::vector<std::shared_ptr<Queue>> holders;
  bool repeated = false;
  while (work.take(batch, batchLimit, holders, repeated)) {
    while (!batch.empty()) {
      Block block = std::move(batch.front());
      batch.pop_front();
      detail::runGuarded(block);
    }
    if (repeated && carry) carry(core);
    holders.clear();  // may drop the last handle of this very queue
  }
  tCurrentCore = nullptr;
}

class SerialCore;

// The serial queues alive, so that a worker waking for its repeating timer
// can run the riders due on the others.
struct SerialRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<SerialCore>> cores;
};

SerialRegistry& serialRegistry() {
  static auto* registry = new SerialRegistry();  // never destroyed: workers may outlive exit
  return *registry;
}

// The serial queues alive but `except`, into `alive`.
void serialCores(const QueueCore* except, std::vector<std::shared_ptr<SerialCore>>& alive);
std::vector<std::shared_ptr<SerialCore>> serialCores(const QueueCore* except);

class SerialCore final : public QueueCore, public std::enable_shared_from_this<SerialCore> {
 public:
  // Starts the worker thread; false when the system refused it.
  bool start(std::string label) {
    try {
      {
        SerialRegistry& registry = serialRegistry();
        std::lock_guard lock(registry.mutex);
        registry.cores.push_back(weak_from_this());
      }
      std::thread([self = shared_from_this(), label = std::move(label)] {
        serve(self.get(), self->work_, SIZE_MAX, label, &carryRiders);
      }).detach();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  bool post(Block&& block) override { return work_.push(std::move(block)); }
  bool isCurrent() const override { return tCurrentCore == this; }
  bool carries() const override { return true; }
  void close() override { work_.close(); }
  bool keepAlarm(std::uint64_t id, detail::Alarm& alarm) override { return work_.keep(id, alarm); }
  std::optional<detail::Alarm> dropAlarm(std::uint64_t id) override { return work_.drop(id); }
  void replan() { work_.replan(); }
  void offer(const detail::Grid& grid) { work_.offer(grid); }

 private:
  // On `carrier`'s worker, which woke for its repeating timer: the riders due
  // on the other serial queues run now, on this wake-up, instead of waking
  // their own threads.
  static void carryRiders(const QueueCore* carrier) {
    // Kept by the thread: it comes here on every wake-up of its timer.
    thread_local std::vector<std::shared_ptr<SerialCore>> cores;
    thread_local std::vector<detail::Grid> grids;
    try {
      serialCores(carrier, cores);
      if (!cores.empty()) {
        const std::uint64_t now = monotonicMilliseconds();
        detail::systemGrids(now, grids);
        std::erase_if(grids, [](const detail::Grid& grid) { return !grid.carries; });
        if (!grids.empty()) {
          for (const auto& core : cores) core->work_.lend(core.get(), now, grids);
        }
      }
    } catch (const std::bad_alloc&) {
      // Nothing carried: each queue fires its riders itself.
    }
    cores.clear();  // the other queues' handles go now, as before
  }

  WorkList work_;
};

void serialCores(const QueueCore* except, std::vector<std::shared_ptr<SerialCore>>& alive) {
  alive.clear();
  SerialRegistry& registry = serialRegistry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.cores, [](const auto& core) { return core.expired(); });
  alive.reserve(registry.cores.size());
  for (const auto& weak : registry.cores) {
    auto core = weak.lock();
    if (core && static_cast<const QueueCore*>(core.get()) != except) alive.push_back(std::move(core));
  }
}

std::vector<std::shared_ptr<SerialCore>> serialCores(const QueueCore* except) {
  std::vector<std::shared_ptr<SerialCore>> alive;
  serialCores(except, alive);
  return alive;
}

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

namespace detail {

bool isMainThread() noexcept {
  return ::gettid() == ::getpid();
}

std::uintptr_t currentSequence() noexcept {
  if (tCurrentCore && !tCurrentCore->concurrent()) {
    return reinterpret_cast<std::uintptr_t>(tCurrentCore);
  }
  static thread_local const char thread = 0;
  return reinterpret_cast<std::uintptr_t>(&thread);
}

void carriersChanged() noexcept {
  try {
    for (const auto& core : serialCores(nullptr)) core->replan();
  } catch (const std::bad_alloc&) {
    // Their plans' fallbacks still wake them.
  }
}

void carrierAdded(const detail::Grid& grid) noexcept {
  try {
    for (const auto& core : serialCores(nullptr)) core->offer(grid);
  } catch (const std::bad_alloc&) {
    // Their riders move onto it when they plan next.
  }
}

}  // namespace detail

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

bool Queue::carried() {
  return tCarrying;
}

}  // namespace ostrel::dispatch
