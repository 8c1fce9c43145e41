#include "platform/dispatch/Timer.h"

#include <exception>
#include <mutex>
#include <utility>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Testing.h"

namespace ostrel::dispatch {

namespace detail {

// The timer's state, shared by the Timer handle and its pending fires. Each
// fire carries the generation it was armed under; a new schedule or a cancel
// moves the generation on, so a stale fire does nothing.
struct TimerCore : std::enable_shared_from_this<TimerCore> {
  TimerCore(std::shared_ptr<Queue> q, Block h, std::shared_ptr<Clock> c)
      : queue(std::move(q)),
        clock(std::move(c)),
        handler(std::make_shared<const Block>(std::move(h))) {}

  // Arms the next fire at `due`; mutex held.
  void armLocked(std::uint64_t due) {
    std::weak_ptr<TimerCore> weak = weak_from_this();
    const std::uint64_t armedGeneration = generation;
    alarm = AlarmAccess::arm(
        *clock, due, leeway, queue,
        [weak, armedGeneration, due] {
          if (auto self = weak.lock()) self->fire(armedGeneration, due);
        },
        interval);
  }

  // Drops the pending fire, if any; mutex held. Returns its id to disarm
  // outside the lock (disarming releases the fire's block).
  std::uint64_t takeAlarmLocked() {
    ++generation;
    return std::exchange(alarm, 0);
  }

  // On the queue: runs the handler unless cancelled or rescheduled since.
  void fire(std::uint64_t armedGeneration, std::uint64_t due) {
    std::shared_ptr<const Block> run;
    {
      std::lock_guard lock(mutex);
      if (cancelled || armedGeneration != generation) return;
      alarm = 0;
      if (interval > 0) {
        // The next fire stays on the schedule's grid; fires missed while the
        // queue was busy are merged into this one.
        const std::uint64_t now = clock->nowMs();
        std::uint64_t next = saturatingAdd(due, interval);
        if (next <= now) next = saturatingAdd(next, ((now - next) / interval + 1) * interval);
        armLocked(next);
      }
      run = handler;
    }
    if (run) runGuarded(*run);
  }

  std::mutex mutex;
  const std::shared_ptr<Queue> queue;
  const std::shared_ptr<Clock> clock;
  std::shared_ptr<const Block> handler;
  bool resumed = false;
  bool scheduled = false;
  bool cancelled = false;
  std::uint64_t start = 0;
  std::uint64_t interval = 0;
  std::uint64_t leeway = 0;
  std::uint64_t generation = 0;
  std::uint64_t alarm = 0;
};

}  // namespace detail

namespace {

std::uint64_t toMs(std::chrono::milliseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
}

}  // namespace

Timer::Timer(std::shared_ptr<detail::TimerCore> core) : core_(std::move(core)) {}

Timer::~Timer() {
  cancel();
}

std::unique_ptr<Timer> Timer::create(std::shared_ptr<Queue> queue, Block handler,
                                     std::shared_ptr<Clock> clock) {
  if (!queue || !handler || testing::creationFails(testing::Creation::Timer)) return nullptr;
  try {
    if (!clock) clock = defaultClock();
    auto core =
        std::make_shared<detail::TimerCore>(std::move(queue), std::move(handler), std::move(clock));
    return std::unique_ptr<Timer>(new Timer(std::move(core)));
  } catch (const std::exception&) {
    return nullptr;
  }
}

void Timer::schedule(std::chrono::milliseconds firstFire, std::chrono::milliseconds interval,
                     std::chrono::milliseconds leeway) {
  std::uint64_t stale;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->cancelled) return;
    stale = core_->takeAlarmLocked();
    core_->start = detail::saturatingAdd(core_->clock->nowMs(), toMs(firstFire));
    core_->interval = toMs(interval);
    core_->leeway = toMs(leeway);
    core_->scheduled = true;
    if (core_->resumed) core_->armLocked(core_->start);
  }
  if (stale) detail::AlarmAccess::disarm(*core_->clock, stale, *core_->queue);
}

void Timer::resume() {
  std::lock_guard lock(core_->mutex);
  if (core_->resumed || core_->cancelled) return;
  core_->resumed = true;
  if (core_->scheduled) core_->armLocked(core_->start);
}

void Timer::cancel() {
  std::uint64_t stale;
  std::shared_ptr<const Block> released;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->cancelled) return;
    core_->cancelled = true;
    stale = core_->takeAlarmLocked();
    released = std::move(core_->handler);
  }
  if (stale) detail::AlarmAccess::disarm(*core_->clock, stale, *core_->queue);
}

bool Timer::isCancelled() const {
  std::lock_guard lock(core_->mutex);
  return core_->cancelled;
}

}  // namespace ostrel::dispatch
