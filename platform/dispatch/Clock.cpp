#include "platform/dispatch/Clock.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/Internal.h"

namespace ostrel::dispatch {

std::uint64_t monotonicMilliseconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(ns.count()) / 1'000'000u;
}

namespace {

using detail::Alarm;
using detail::AlarmTable;
using detail::Grid;

// The system clock's repeating alarms by id. A timer arms its next alarm from
// each fire, on its schedule's grid (`base`); that one replaces the alarm
// before it.
struct GridBoard {
  struct Entry {
    Grid grid;
    std::uint64_t base;
  };
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Entry> grids;
};

GridBoard& gridBoard() {
  static auto* board = new GridBoard();  // never destroyed: queues may use it at exit
  return *board;
}

// The steady clock. A serial queue keeps its own alarms and waits for them on
// its thread. For the other queues one thread sleeps until the next wake time
// and posts what is due to them (never waiting for them). A repeating timer arms
// its next alarm from its own queue just after a fire; the thread already
// plans to wake then, so that arming does not wake it a second time.
class SystemClock final : public Clock {
 public:
  std::uint64_t nowMs() const override { return monotonicMilliseconds(); }

 private:
  std::uint64_t armAlarm(std::uint64_t deadlineMs, std::uint64_t leewayMs,
                         std::shared_ptr<Queue> queue, Block block,
                         std::uint64_t repeatMs) override {
    const std::uint64_t id = nextId_.fetch_add(1);
    detail::QueueCore& core = detail::QueueAccess::core(*queue);
    Alarm alarm{deadlineMs, leewayMs, std::move(queue), std::move(block), repeatMs};
    if (core.carries() && detail::isRider(alarm)) {
      // Onto a carrier's times, so that its wake-ups fire this alarm instead
      // of this queue's thread waking on its own.
      std::vector<Grid> grids;
      detail::systemGrids(monotonicMilliseconds(), grids);
      alarm.deadline = detail::carriedTime(alarm, grids);
    }
    if (repeatMs != 0) {
      detail::noteSystemGrid(id, Grid{alarm.deadline, repeatMs, core.carries()}, deadlineMs);
    }
    if (core.keepAlarm(id, alarm)) return id;
    bool earlier = false;
    try {
      std::lock_guard lock(mutex_);
      if (!started_) {
        std::thread([this] { serve(); }).detach();
        started_ = true;
      }
      table_.add(id, std::move(alarm));
      earlier = deadlineMs < plannedWake_;
    } catch (const std::exception&) {
      detail::forgetSystemGrid(id);
      return 0;
    }
    if (earlier) cv_.notify_one();
    return id;
  }

  void disarmAlarm(std::uint64_t id, Queue& queue) override {
    detail::forgetSystemGrid(id);
    std::optional<Alarm> gone = detail::QueueAccess::core(queue).dropAlarm(id);
    if (gone) return;
    std::lock_guard lock(mutex_);
    gone = table_.remove(id);
  }

  void serve() {
    ::pthread_setname_np(::pthread_self(), "dispatch.clock");
    std::vector<Alarm> due;
    std::vector<Grid> grids;
    std::unique_lock lock(mutex_);
    for (;;) {
      const std::uint64_t now = monotonicMilliseconds();
      if (expectedArm_ != 0 && expectedArm_ <= now) expectedArm_ = 0;
      if (!table_.empty()) detail::systemGrids(now, grids);
      std::uint64_t wake = table_.empty() ? UINT64_MAX : table_.wakeTime(grids);
      if (now < wake) {
        if (expectedArm_ != 0) wake = std::min(wake, expectedArm_);
        plannedWake_ = wake;
        if (wake == UINT64_MAX) {
          cv_.wait(lock);
        } else {
          const std::chrono::steady_clock::time_point at{std::chrono::milliseconds(wake)};
          cv_.wait_until(lock, at);
        }
        continue;
      }
      // While the thread posts, an alarm armed meanwhile is seen on its return.
      plannedWake_ = 0;
      while (auto alarm = table_.popDue(now)) {
        if (alarm->repeat != 0) {
          const std::uint64_t next = detail::saturatingAdd(alarm->deadline, alarm->repeat);
          if (next > now && (expectedArm_ == 0 || next < expectedArm_)) expectedArm_ = next;
        }
        due.push_back(std::move(*alarm));
      }
      lock.unlock();
      for (auto& alarm : due) alarm.queue->async(std::move(alarm.block));
      due.clear();
      lock.lock();
    }
  }

  std::atomic<std::uint64_t> nextId_{1};
  std::mutex mutex_;
  std::condition_variable cv_;
  AlarmTable table_;
  bool started_ = false;
  // When the thread will look next (UINT64_MAX: when told; 0: it is posting
  // and looks again right after); an alarm due earlier must wake it.
  std::uint64_t plannedWake_ = 0;
  // The earliest next fire a repeating timer is expected to arm; 0: none.
  std::uint64_t expectedArm_ = 0;
};

std::mutex gDefaultMutex;
std::shared_ptr<Clock> gDefaultClock;

}  // namespace

namespace detail {

void noteSystemGrid(std::uint64_t id, Grid grid, std::uint64_t base) noexcept {
  bool added;
  {
    GridBoard& board = gridBoard();
    std::lock_guard lock(board.mutex);
    // The alarm before it on the same schedule has fired: this one takes its
    // place, in its node (a timer notes its grid on every fire).
    decltype(board.grids)::node_type reused;
    for (auto it = board.grids.begin(); it != board.grids.end();) {
      const GridBoard::Entry& old = it->second;
      if (old.grid.period != grid.period || old.base >= base ||
          (base - old.base) % grid.period != 0) {
        ++it;
      } else if (reused.empty()) {
        reused = board.grids.extract(it++);
      } else {
        it = board.grids.erase(it);
      }
    }
    added = reused.empty();
    try {
      if (added) {
        board.grids.emplace(id, GridBoard::Entry{grid, base});
      } else {
        reused.key() = id;
        reused.mapped() = GridBoard::Entry{grid, base};
        board.grids.insert(std::move(reused));
      }
    } catch (const std::bad_alloc&) {
      // Without its grid, alarms elsewhere fire at their own deadlines.
      std::fprintf(stderr, "no memory to note a timer grid\n");
      return;
    }
  }
  if (added && grid.carries) carrierAdded(grid);
}

void moveSystemGrid(std::uint64_t id, std::uint64_t next) noexcept {
  GridBoard& board = gridBoard();
  std::lock_guard lock(board.mutex);
  const auto found = board.grids.find(id);
  if (found != board.grids.end()) found->second.grid.next = next;
}

void forgetSystemGrid(std::uint64_t id) noexcept {
  bool carried = false;
  {
    GridBoard& board = gridBoard();
    std::lock_guard lock(board.mutex);
    const auto found = board.grids.find(id);
    if (found == board.grids.end()) return;
    carried = found->second.grid.carries;
    board.grids.erase(found);
  }
  if (carried) carriersChanged();
}

void systemGrids(std::uint64_t now, std::vector<Grid>& grids) noexcept {
  grids.clear();
  GridBoard& board = gridBoard();
  std::lock_guard lock(board.mutex);
  // A grid whose alarm fired a whole period ago without a successor has
  // stopped (its timer was cancelled from its fire).
  std::erase_if(board.grids, [&](const auto& entry) {
    return saturatingAdd(entry.second.grid.next, entry.second.grid.period) < now;
  });
  try {
    for (const auto& [id, entry] : board.grids) grids.push_back(entry.grid);
  } catch (const std::bad_alloc&) {
    grids.clear();
  }
}

}  // namespace detail

std::shared_ptr<Clock> systemClock() {
  // Never destroyed: its thread may still run while the process exits.
  static auto* clock = new std::shared_ptr<Clock>(new SystemClock());
  return *clock;
}

std::shared_ptr<Clock> defaultClock() {
  {
    std::lock_guard lock(gDefaultMutex);
    if (gDefaultClock) return gDefaultClock;
  }
  return systemClock();
}

std::shared_ptr<Clock> setDefaultClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(gDefaultMutex);
  auto previous = std::exchange(gDefaultClock, std::move(clock));
  return previous ? previous : systemClock();
}

struct ManualClock::State {
  mutable std::mutex mutex;
  std::uint64_t now;
  AlarmTable table;
  std::uint64_t nextId = 1;
};

ManualClock::ManualClock(std::uint64_t startMs) : state_(std::make_unique<State>()) {
  state_->now = startMs;
}

ManualClock::~ManualClock() = default;

std::uint64_t ManualClock::nowMs() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::size_t ManualClock::pendingAlarms() const {
  std::lock_guard lock(state_->mutex);
  return state_->table.size();
}

void ManualClock::advance(std::chrono::milliseconds step) {
  const std::uint64_t add = step.count() > 0 ? static_cast<std::uint64_t>(step.count()) : 0;
  std::uint64_t target;
  {
    std::lock_guard lock(state_->mutex);
    target = detail::saturatingAdd(state_->now, add);
  }
  std::vector<Grid> grids;
  for (;;) {
    std::optional<Alarm> alarm;
    {
      std::lock_guard lock(state_->mutex);
      grids.clear();
      state_->table.appendGrids(grids);
      std::uint64_t at = 0;
      alarm = state_->table.popNext(target, grids, at);
      if (!alarm) {
        state_->now = std::max(state_->now, target);
        return;
      }
      state_->now = std::max(state_->now, at);
    }
    if (alarm->queue->isCurrent()) {
      detail::runGuarded(alarm->block);
    } else if (!alarm->queue->sync(alarm->block)) {
      alarm->queue->async(std::move(alarm->block));
    }
  }
}

std::uint64_t ManualClock::armAlarm(std::uint64_t deadlineMs, std::uint64_t leewayMs,
                                    std::shared_ptr<Queue> queue, Block block,
                                    std::uint64_t repeatMs) {
  try {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->nextId++;
    state_->table.add(id,
                      Alarm{deadlineMs, leewayMs, std::move(queue), std::move(block), repeatMs});
    return id;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void ManualClock::disarmAlarm(std::uint64_t id, Queue&) {
  std::optional<Alarm> gone;
  std::lock_guard lock(state_->mutex);
  gone = state_->table.remove(id);
}

}  // namespace ostrel::dispatch
