// Allocations of a repeating timer's fire at rest, counted by this program's
// operator new on the threads that ask to be counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Timer.h"
#include "platform/dispatch/tests/AllocationCount.h"

namespace ostrel::dispatch {
namespace {

using namespace std::chrono_literals;

// An alarm taken out leaves its nodes for the next one: a timer re-armed on
// every fire, and the wait planned after it, allocate nothing in the table.
TEST(DispatchAllocation, AlarmTableReusesItsNodesAndPlanningRoom) {
  detail::AlarmTable table;
  const std::vector<detail::Grid> grids{{0, 250, true}};
  // One that stays, later than the others.
  table.add(1, detail::Alarm{100000, 0, nullptr, [] {}, 0});
  const auto cycle = [&](std::uint64_t id) {
    // A small block: std::function keeps it in place.
    table.add(id, detail::Alarm{id * 250, 50, nullptr, [] {}, 250});
    EXPECT_EQ(table.wakeTime(grids), id * 250);
    EXPECT_TRUE(table.popDue(id * 250));
  };
  cycle(2);  // the first takes its nodes and room
  counting::countThisThread();
  const std::uint64_t before = counting::counted();
  for (std::uint64_t id = 3; id < 50; ++id) cycle(id);
  const std::uint64_t made = counting::counted() - before;
  counting::stopCountingThisThread();
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(table.size(), 1u);
}

// The fires of a repeating system-clock timer on a serial queue: its own
// thread wakes, takes the due alarm, runs it and re-arms it. The re-armed
// fire's block allocates; the alarm's nodes, its grid's entry, the batch and
// the wait's planning reuse what the fire before left.
TEST(DispatchAllocation, RepeatingTimerFireAllocatesAtMostItsReArm) {
  constexpr int kWarm = 5;
  constexpr int kFires = 40;
  constexpr std::uint64_t kAllowedPerFire = 3;
  auto queue = Queue::create("test.alloc.timer");
  ASSERT_TRUE(queue);
  Semaphore done;
  int fires = 0;  // on the queue
  std::uint64_t start = 0;
  std::uint64_t made = 0;
  auto timer = Timer::create(queue, [&] {
    ++fires;
    if (fires == kWarm) {
      counting::countThisThread();
      start = counting::counted();
    } else if (fires == kWarm + kFires) {
      made = counting::counted() - start;
      counting::stopCountingThisThread();
      done.signal();
    }
  });
  ASSERT_TRUE(timer);
  timer->schedule(1ms, 1ms, 0ms);
  timer->resume();
  ASSERT_TRUE(done.waitFor(30s));
  timer->cancel();
  ASSERT_TRUE(queue->sync([] {}));
  EXPECT_LE(made, kAllowedPerFire * kFires) << "per fire: " << double(made) / kFires;
}

}  // namespace
}  // namespace ostrel::dispatch
