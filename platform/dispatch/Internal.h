// Shared internals of the dispatch layer; not part of its interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::dispatch::detail {

// What a Queue handle drives: a serial worker, a pool, or the main run loop.
class QueueCore {
 public:
  virtual ~QueueCore() = default;
  // Takes ownership of the block; false when it could not be queued.
  virtual bool post(Block&& block) = 0;
  virtual bool isCurrent() const = 0;
  // True when several blocks may run at once (a sync from inside runs inline).
  virtual bool concurrent() const { return false; }
  // The last Queue handle is gone: finish what is queued, then stop.
  virtual void close() {}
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

// True on the process's main thread.
bool isMainThread() noexcept;

// Lets the timer and queue code reach the clocks' private alarm interface.
struct AlarmAccess {
  static std::uint64_t arm(Clock& clock, std::uint64_t deadlineMs, std::uint64_t leewayMs,
                           std::shared_ptr<Queue> queue, Block block, std::uint64_t repeatMs = 0) {
    return clock.armAlarm(deadlineMs, leewayMs, std::move(queue), std::move(block), repeatMs);
  }
  static void disarm(Clock& clock, std::uint64_t id) { clock.disarmAlarm(id); }
};

// a + b, capped at the largest value instead of wrapping.
inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace ostrel::dispatch::detail
