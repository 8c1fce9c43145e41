#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace ostrel::dispatch
