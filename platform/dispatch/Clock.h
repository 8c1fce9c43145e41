// Monotonic milliseconds and the clocks that timers and delayed posts run on.
// The system clock follows the steady clock; a manual clock moves only when a
// test advances it, so timing logic is tested without sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace ostrel::dispatch {

class Queue;

namespace detail {
struct AlarmAccess;
}

// The steady clock's current value in whole milliseconds (nanoseconds / 1e6,
// truncated). Never goes back; unrelated to wall-clock time.
std::uint64_t monotonicMilliseconds();

// A monotonic millisecond time line on which timers and delayed posts fire.
// Implemented by the system clock and by ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Current time on this clock, in milliseconds.
  virtual std::uint64_t nowMs() const = 0;

 private:
  friend struct detail::AlarmAccess;
  // Posts `block` to `queue` once the clock reaches `deadlineMs`, at most
  // `leewayMs` later (beyond scheduling latency). `repeatMs` > 0 tells that the
  // block will likely arm the next alarm that much later (a repeating timer),
  // so the clock can plan for it. Returns an id for disarmAlarm, or 0 when the
  // alarm could not be set.
  virtual std::uint64_t armAlarm(std::uint64_t deadlineMs, std::uint64_t leewayMs,
                                 std::shared_ptr<Queue> queue, std::function<void()> block,
                                 std::uint64_t repeatMs) = 0;
  // Forgets an alarm set for `queue` that has not been delivered yet (and its block).
  virtual void disarmAlarm(std::uint64_t id, Queue& queue) = 0;
};

// The process-wide steady clock. A serial queue waits for its own alarms on
// its own thread (with a deadline), running every alarm due when it wakes, so
// a timer's fire costs that one wake-up. The alarms of the main and global
// queues are delivered by one background thread, started when first needed.
// Either batches fires whose leeways overlap. A repeating alarm with leeway
// also waits, within that leeway, for a time when a faster repeating timer
// elsewhere fires anyway (one whose period divides its own), so both run in
// one wake-up of the processor. On a serial queue, when no such time lies
// within its leeway but a faster timer of a serial queue exists, its timer's
// schedule moves once onto that timer's times (the next one at or after its
// due time), so that timer's thread fires it from then on.
std::shared_ptr<Clock> systemClock();

// The clock that timers and delayed posts use when none is given: the system
// clock unless a test replaced it. Objects keep the clock they were made with.
std::shared_ptr<Clock> defaultClock();
// Test seam: replaces the default clock (null restores the system clock) and
// returns the previous one.
std::shared_ptr<Clock> setDefaultClock(std::shared_ptr<Clock> clock);

// A clock that moves only through advance(). Fires happen at their exact due
// time, except that a repeating alarm rides on a faster timer's fire as the
// system clock lets it (then right after that fire), within its leeway. It
// never moves a schedule beyond that leeway.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t startMs = 0);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  std::uint64_t nowMs() const override;

  // Moves time forward by `step`, delivering every alarm that falls due on
  // the way in the order of their fire times (a tie: alarms due then before
  // those riding, then in the order they were set); time stands at each fire
  // time while its block runs. Each block runs on its queue and is
  // waited for, so a repeating timer fires once per interval passed. A block
  // due on the calling queue (the main queue, when called on the main thread)
  // runs inline, nested in the caller, since that queue cannot wait for
  // itself. Do not advance from a thread that a due block is waiting for.
  void advance(std::chrono::milliseconds step);

  // Alarms (timer fires, delayed posts) not yet delivered.
  std::size_t pendingAlarms() const;

 private:
  struct State;
  std::uint64_t armAlarm(std::uint64_t deadlineMs, std::uint64_t leewayMs,
                         std::shared_ptr<Queue> queue, std::function<void()> block,
                         std::uint64_t repeatMs) override;
  void disarmAlarm(std::uint64_t id, Queue& queue) override;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::dispatch
