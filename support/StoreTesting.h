// Test seams of the support history store: injected clocks, the owner that
// folder and files must belong to, replacement background work, and a few
// hooks into the running store.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "support/BackgroundWork.h"
#include "support/Store.h"

namespace ostrel::support {

struct StoreEnvironment {
  // Wall-clock time in seconds since 1970; the system clock when empty.
  std::function<double()> wallClock;
  // Monotonic time of the timer and of retry and maintenance pacing; the
  // default dispatch clock when null.
  std::shared_ptr<dispatch::Clock> clock;
  // The user that folder and files must belong to; the effective user when unset.
  std::optional<uid_t> owner;
  // Replaces the store's background work when background diagnostics are on.
  BackgroundWorkFactory backgroundWork;
};

struct StoreTestAccess {
  // Posts `block` to the store queue (to hold the queue, or to wait for it).
  static bool post(Store& store, dispatch::Block block);
  // The store's shared state; expires once the last queued job has run.
  static std::weak_ptr<void> state(Store& store);
  // Writes of pending rejections to the metadata row so far.
  static std::uint64_t rejectionWrites(Store& store);
  // Runs `job` with the store's state on the store queue and waits for it;
  // the code of a DatabaseError that left it, or 0.
  static int run(Store& store, std::function<void(Store::Impl&)> job);
};

}  // namespace ostrel::support
