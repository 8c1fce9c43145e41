// Allocations of a repeating timer's fire at rest. This program's operator
// new counts the threads that ask to be counted (over malloc, which the
// sanitizers follow as any other).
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

namespace {

thread_local bool tCounted = false;
std::atomic<std::uint64_t> gCount{0};

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  if (tCounted) gCount.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (::posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size, 0, false);
}
void* operator new[](std::size_t size) {
  return allocate(size, 0, false);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0, true);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, std::size_t(a), false);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, std::size_t(a), false);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, std::size_t(a), true);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, std::size_t(a), true);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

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
  tCounted = true;
  const std::uint64_t before = gCount.load();
  for (std::uint64_t id = 3; id < 50; ++id) cycle(id);
  const std::uint64_t made = gCount.load() - before;
  tCounted = false;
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
      tCounted = true;
      start = gCount.load();
    } else if (fires == kWarm + kFires) {
      made = gCount.load() - start;
      tCounted = false;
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
