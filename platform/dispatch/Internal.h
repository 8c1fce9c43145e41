// Shared internals of the dispatch layer; not part of its interface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::dispatch::detail {

// a + b, capped at the largest value instead of wrapping.
inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A block due on a queue at a time on a clock.
struct Alarm {
  std::uint64_t deadline;
  std::uint64_t leeway;
  std::shared_ptr<Queue> queue;  // kept alive until delivered or disarmed
  Block block;
  std::uint64_t repeat = 0;

  // The latest time it may fire: its deadline and its leeway.
  std::uint64_t limit() const noexcept { return saturatingAdd(deadline, leeway); }
};

// A repeating alarm's times: `next`, and every `period` before and after it.
// Its queue wakes then anyway, so alarms with leeway elsewhere can ride along.
// `carries`: a serial queue's own thread wakes for it and runs the riders due
// then on other serial queues itself, so their threads need not wake.
struct Grid {
  std::uint64_t next;
  std::uint64_t period;
  bool carries = false;
};

// An alarm that may ride on another queue's wake-up: repeating, with leeway.
inline bool isRider(const Alarm& alarm) {
  return alarm.repeat != 0 && alarm.leeway != 0;
}

// How long past its limit a carried rider's own queue waits before it fires
// the rider itself: only when the queue that carries it is stuck or gone
// without notice. Long, so that the stale plan seldom wakes the queue.
inline constexpr std::uint64_t kCarriedFallbackMs = 10000;

// True when `alarm` can ride on `grid`: a repeating alarm with leeway beside
// a grid whose period is shorter than its own and divides it, so that a time
// on that grid comes back at every fire.
inline bool meets(const Alarm& alarm, const Grid& grid) {
  return isRider(alarm) && grid.period != 0 && grid.period < alarm.repeat &&
         alarm.repeat % grid.period == 0;
}

// The earliest time on `grid` at or after `time`.
inline std::uint64_t nextOnGrid(std::uint64_t time, const Grid& grid) {
  if (grid.next >= time) return grid.next - (grid.next - time) / grid.period * grid.period;
  const std::uint64_t behind = time - grid.next;
  return saturatingAdd(grid.next, (behind + grid.period - 1) / grid.period * grid.period);
}

// When `alarm` fires on `grid`: the earliest grid time from its deadline that
// lies within its leeway, when it meets the grid; UINT64_MAX when there is none.
inline std::uint64_t rideOn(const Alarm& alarm, const Grid& grid) {
  if (!meets(alarm, grid)) return UINT64_MAX;
  const std::uint64_t at = nextOnGrid(alarm.deadline, grid);
  return at <= alarm.limit() ? at : UINT64_MAX;
}

// When `alarm` fires so that it shares a wake-up with `grids`: its earliest
// time on one of them, else its deadline.
inline std::uint64_t rideTime(const Alarm& alarm, const std::vector<Grid>& grids) {
  std::uint64_t best = UINT64_MAX;
  for (const Grid& grid : grids) best = std::min(best, rideOn(alarm, grid));
  return best == UINT64_MAX ? alarm.deadline : best;
}

// When a carried rider's own queue fires it itself: kCarriedFallbackMs past
// its limit.
inline std::uint64_t carriedFallback(const Alarm& alarm) {
  return saturatingAdd(alarm.limit(), kCarriedFallbackMs);
}

// True when `alarm` rides on one of `grids` that carries riders.
inline bool isCarried(const Alarm& alarm, const std::vector<Grid>& grids) {
  for (const Grid& grid : grids) {
    if (grid.carries && rideOn(alarm, grid) != UINT64_MAX) return true;
  }
  return false;
}

// True when `alarm` meets one of `grids` that carries riders.
inline bool meetsCarrier(const Alarm& alarm, const std::vector<Grid>& grids) {
  for (const Grid& grid : grids) {
    if (grid.carries && meets(alarm, grid)) return true;
  }
  return false;
}

// Where a rider that no grid of `grids` carries moves its deadline so that
// one does: the earliest time at or after it on a carrying grid it meets.
// Its repeating timer counts each next fire from its own schedule, which the
// same move puts on that grid again, so every later fire stays on it. The
// deadline itself when it is carried already or meets no carrying grid.
inline std::uint64_t carriedTime(const Alarm& alarm, const std::vector<Grid>& grids) {
  if (!isRider(alarm) || isCarried(alarm, grids)) return alarm.deadline;
  std::uint64_t best = UINT64_MAX;
  for (const Grid& grid : grids) {
    if (grid.carries && meets(alarm, grid)) best = std::min(best, nextOnGrid(alarm.deadline, grid));
  }
  return best == UINT64_MAX ? alarm.deadline : best;
}

// Alarms ordered by due time, then by the order they were set (the id).
class AlarmTable {
 public:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // deadline, id

  // Reuses the nodes of an alarm taken out before: a repeating timer's
  // re-arm then allocates nothing here.
  void add(std::uint64_t id, Alarm alarm) {
    const std::uint64_t deadline = alarm.deadline;
    if (spareTime_.empty()) {
      byTime_.emplace(Key{deadline, id}, std::move(alarm));
    } else {
      spareTime_.key() = Key{deadline, id};
      spareTime_.mapped() = std::move(alarm);
      byTime_.insert(std::move(spareTime_));
    }
    try {
      if (spareDeadline_.empty()) {
        deadlines_.emplace(id, deadline);
      } else {
        spareDeadline_.key() = id;
        spareDeadline_.mapped() = deadline;
        deadlines_.insert(std::move(spareDeadline_));
      }
    } catch (const std::bad_alloc&) {
      byTime_.erase(Key{deadline, id});
      throw;
    }
  }

  // Removes an alarm; it is handed back so that its block and queue are
  // released outside any lock.
  std::optional<Alarm> remove(std::uint64_t id) {
    auto found = deadlines_.find(id);
    if (found == deadlines_.end()) return std::nullopt;
    auto node = byTime_.extract(Key{found->second, id});
    deadlines_.erase(found);
    return std::move(node.mapped());
  }

  bool empty() const { return byTime_.empty(); }
  std::size_t size() const { return byTime_.size(); }

  // The earliest alarm when it is due at or before `now` (and, with
  // `carriers`, a rider one of them meets).
  std::optional<Alarm> popDue(std::uint64_t now, const std::vector<Grid>* carriers = nullptr) {
    if (byTime_.empty() || byTime_.begin()->first.first > now) return std::nullopt;
    if (carriers && !meetsCarrier(byTime_.begin()->second, *carriers)) return std::nullopt;
    return takeOut(byTime_.begin());
  }

  // The alarm that fires next when each fires at its ride time on `grids`,
  // if that time is not after `until`; also gives that time. Among equal
  // times, alarms due then come before those riding, then in the order set.
  std::optional<Alarm> popNext(std::uint64_t until, const std::vector<Grid>& grids,
                               std::uint64_t& at) {
    if (byTime_.empty()) return std::nullopt;
    auto best = byTime_.end();
    std::tuple<std::uint64_t, bool, Key> bestOrder{};
    for (auto it = byTime_.begin(); it != byTime_.end(); ++it) {
      if (it->first.first > until) break;
      const std::uint64_t ride = rideTime(it->second, grids);
      const std::tuple<std::uint64_t, bool, Key> order{ride, ride != it->first.first, it->first};
      if (best == byTime_.end() || order < bestOrder) {
        best = it;
        bestOrder = order;
      }
    }
    if (best == byTime_.end() || std::get<0>(bestOrder) > until) return std::nullopt;
    at = std::get<0>(bestOrder);
    return takeOut(best);
  }

  // Moves each rider due after `now` that no grid of `grids` carries to its
  // carriedTime, telling `moved` its id and new deadline.
  template <typename Moved>
  void moveOntoCarriers(const std::vector<Grid>& grids, std::uint64_t now, Moved&& moved) {
    for (auto it = byTime_.upper_bound(Key{now, UINT64_MAX}); it != byTime_.end();) {
      const std::uint64_t to = carriedTime(it->second, grids);
      if (to == it->first.first) {
        ++it;
        continue;
      }
      // Later in the order, so seen once more, then carried and left alone.
      auto node = byTime_.extract(it++);
      node.key().first = to;
      node.mapped().deadline = to;
      deadlines_.find(node.key().second)->second = to;
      moved(node.key().second, to);
      byTime_.insert(std::move(node));
    }
  }

  // True when a rider held due after `now` meets `grid`.
  bool meetsAfter(std::uint64_t now, const Grid& grid) const {
    for (auto it = byTime_.upper_bound(Key{now, UINT64_MAX}); it != byTime_.end(); ++it) {
      if (meets(it->second, grid)) return true;
    }
    return false;
  }

  // The grids of the repeating alarms held.
  void appendGrids(std::vector<Grid>& grids) const {
    for (const auto& [key, alarm] : byTime_) {
      if (alarm.repeat != 0) grids.push_back({alarm.deadline, alarm.repeat});
    }
  }

  // When to wake so that the most alarms fire together while none fires past
  // its leeway: the latest fire time that is not after any alarm's limit.
  // Each alarm's fire time is its deadline, or where it rides on `grids`.
  // With `carried`, a rider on a grid that carries it is another thread's to
  // fire: planned only as a fallback, kCarriedFallbackMs past its limit; set
  // when there is such a rider.
  std::uint64_t wakeTime(const std::vector<Grid>& grids = {}, bool* carried = nullptr) const {
    if (carried) *carried = false;
    if (grids.empty()) {
      std::uint64_t limit = UINT64_MAX;
      for (const auto& [key, alarm] : byTime_) {
        if (key.first > limit) break;
        limit = std::min(limit, alarm.limit());
      }
      std::uint64_t wake = byTime_.begin()->first.first;
      for (const auto& [key, alarm] : byTime_) {
        if (key.first > limit) break;
        wake = key.first;
      }
      return wake;
    }
    // Kept between calls: a wait planned on every wake-up allocates nothing.
    auto& fires = fires_;
    fires.clear();
    try {
      for (const auto& [key, alarm] : byTime_) {
        if (carried && isCarried(alarm, grids)) {
          *carried = true;
          const std::uint64_t fallback = carriedFallback(alarm);
          fires.emplace_back(fallback, fallback);
        } else {
          fires.emplace_back(rideTime(alarm, grids), alarm.limit());
        }
      }
    } catch (const std::bad_alloc&) {
      return byTime_.begin()->first.first;  // no memory to plan with: wake when due
    }
    std::sort(fires.begin(), fires.end());
    std::uint64_t limit = UINT64_MAX;
    std::uint64_t wake = fires.front().first;
    for (const auto& [fire, alarmLimit] : fires) {
      if (fire > limit) break;
      limit = std::min(limit, alarmLimit);
      wake = fire;
    }
    return wake;
  }

 private:
  // Hands the alarm back and keeps its emptied nodes for the next add.
  Alarm takeOut(std::map<Key, Alarm>::iterator it) {
    auto node = byTime_.extract(it);
    auto deadline = deadlines_.extract(node.key().second);
    Alarm alarm = std::move(node.mapped());
    node.mapped() = Alarm{};
    spareTime_ = std::move(node);
    if (!deadline.empty()) spareDeadline_ = std::move(deadline);
    return alarm;
  }

  std::map<Key, Alarm> byTime_;
  std::unordered_map<std::uint64_t, std::uint64_t> deadlines_;
  std::map<Key, Alarm>::node_type spareTime_;
  std::unordered_map<std::uint64_t, std::uint64_t>::node_type spareDeadline_;
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> fires_;  // fire time, limit
};

// What a Queue handle drives: a serial worker, a pool, or the main run loop.
class QueueCore {
 public:
  virtual ~QueueCore() = default;
  // Takes ownership of the block; false when it could not be queued.
  virtual bool post(Block&& block) = 0;
  virtual bool isCurrent() const = 0;
  // True when several blocks may run at once (a sync from inside runs inline).
  virtual bool concurrent() const { return false; }
  // True when this queue's own thread waits for its alarms and, after its
  // repeating ones, runs the riders due on other such queues.
  virtual bool carries() const { return false; }
  // The last Queue handle is gone: finish what is queued, then stop.
  virtual void close() {}
  // Keeps a system-clock alarm that this queue's own thread waits for and
  // runs once due. False when the queue cannot (the main and global queues:
  // the clock's thread delivers theirs) or memory ran out.
  virtual bool keepAlarm(std::uint64_t /*id*/, Alarm& /*alarm*/) { return false; }
  // Takes back a kept alarm that has not run; empty when there is none.
  virtual std::optional<Alarm> dropAlarm(std::uint64_t /*id*/) { return std::nullopt; }
};

// Reaches the core behind a Queue handle.
struct QueueAccess {
  static QueueCore& core(Queue& queue) { return *queue.core_; }
};

// Runs a block; what it throws is logged and goes no further: no exception
// leaves a queue.
inline void runGuarded(const Block& block) noexcept {
  try {
    block();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "queue block threw: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "queue block threw: unknown exception\n");
  }
}

// The grids of the system clock's repeating alarms, on every queue. `base`
// is the alarm's deadline on its timer's own schedule, before any move onto
// a carrier: the alarm armed next on that schedule replaces this one.
void noteSystemGrid(std::uint64_t id, Grid grid, std::uint64_t base) noexcept;
// A kept alarm moved onto a carrier: its grid's next time is `next`.
void moveSystemGrid(std::uint64_t id, std::uint64_t next) noexcept;
// Also lets queues whose riders that grid carried plan their own wake-ups.
void forgetSystemGrid(std::uint64_t id) noexcept;
// A carrying grid went: serial queues that left riders to it plan again.
void carriersChanged() noexcept;
// A carrying grid came: serial queues with riders it could carry plan again.
void carrierAdded(const Grid& grid) noexcept;
// Fills `grids` with those still current at `now` (empty when out of memory).
void systemGrids(std::uint64_t now, std::vector<Grid>& grids) noexcept;

// True on the process's main thread.
bool isMainThread() noexcept;

// Lets the timer and queue code reach the clocks' private alarm interface.
struct AlarmAccess {
  static std::uint64_t arm(Clock& clock, std::uint64_t deadlineMs, std::uint64_t leewayMs,
                           std::shared_ptr<Queue> queue, Block block, std::uint64_t repeatMs = 0) {
    return clock.armAlarm(deadlineMs, leewayMs, std::move(queue), std::move(block), repeatMs);
  }
  static void disarm(Clock& clock, std::uint64_t id, Queue& queue) { clock.disarmAlarm(id, queue); }
};

}  // namespace ostrel::dispatch::detail
