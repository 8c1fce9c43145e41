#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/Clock.h"

namespace ostrel::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(DispatchSemaphore, TimedWaitTimesOutWithoutACount) {
  Semaphore sem;
  EXPECT_FALSE(sem.waitFor(0ms));
  EXPECT_FALSE(sem.waitFor(-5ms));
  EXPECT_FALSE(sem.waitFor(20ms));
}

TEST(DispatchSemaphore, TimedWaitTakesCountsAlreadyThere) {
  Semaphore sem(2);
  EXPECT_TRUE(sem.waitFor(0ms));
  EXPECT_TRUE(sem.waitFor(10ms));
  EXPECT_FALSE(sem.waitFor(0ms));
  sem.signal();
  EXPECT_TRUE(sem.waitFor(0ms));
}

TEST(DispatchSemaphore, TimedWaitSucceedsWhenSignalledDuringTheWait) {
  Semaphore sem;
  Semaphore waiting;
  std::thread signaller([&] {
    waiting.wait();
    sem.signal();
  });
  waiting.signal();
  EXPECT_TRUE(sem.waitFor(10s));
  signaller.join();
  EXPECT_FALSE(sem.waitFor(0ms));  // one signal, one count
}

TEST(DispatchSemaphore, PlainWaitAndHugeTimeout) {
  Semaphore sem;
  std::thread signaller([&] {
    sem.signal();
    sem.signal();
  });
  sem.wait();
  EXPECT_TRUE(sem.waitFor(std::chrono::milliseconds::max()));
  signaller.join();
}

// Advances `clock` by `step` once a wait has armed its deadline on it.
std::thread advanceOnceWaiting(ManualClock& clock, std::chrono::milliseconds step) {
  return std::thread([&clock, step] {
    while (clock.pendingAlarms() == 0) std::this_thread::yield();
    clock.advance(step);
  });
}

TEST(DispatchSemaphore, ManualClockDecidesTheTimeOut) {
  ManualClock clock(1000);
  Semaphore sem;
  EXPECT_FALSE(sem.waitFor(0ms, clock));  // only tries
  std::thread advancer = advanceOnceWaiting(clock, 499ms);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_FALSE(sem.waitFor(500ms, clock));
    returned = true;
  });
  advancer.join();
  EXPECT_FALSE(returned);  // 499 ms on the clock: still waiting, whatever the real time
  clock.advance(1ms);
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(clock.pendingAlarms(), 0u);
}

TEST(DispatchSemaphore, ManualClockWaitTakesASignalAndLeavesNoAlarm) {
  ManualClock clock;
  Semaphore sem;
  std::thread signaller([&] {
    while (clock.pendingAlarms() == 0) std::this_thread::yield();
    sem.signal();
  });
  EXPECT_TRUE(sem.waitFor(std::chrono::hours(1), clock));
  signaller.join();
  EXPECT_EQ(clock.pendingAlarms(), 0u);
  sem.signal();
  EXPECT_TRUE(sem.waitUntil(0, clock));  // a past deadline still takes a count at hand
  EXPECT_FALSE(sem.waitUntil(0, clock));
}

// A pause on a manual clock lasts exactly as long as that clock takes to pass it.
TEST(DispatchSemaphore, SleepForEndsWhenTheClockHasPassedThePause) {
  ManualClock clock(1000);
  sleepFor(0ms, clock);  // nothing to wait for: returns at once, arms nothing
  EXPECT_EQ(clock.pendingAlarms(), 0u);
  std::thread advancer = advanceOnceWaiting(clock, 299ms);
  std::atomic<bool> returned{false};
  std::thread sleeper([&] {
    sleepFor(300ms, clock);
    returned = true;
  });
  advancer.join();
  EXPECT_FALSE(returned);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(clock.nowMs(), 1300u);
  EXPECT_EQ(clock.pendingAlarms(), 0u);
}

}  // namespace
}  // namespace ostrel::dispatch
