/*
 * Exercises Queue through its public calls: order, identity, refused re-entry, lifetime, throwing
 * blocks, delayed posts and the global queues. An empty sync() serves as a barrier: it returns
 * after the blocks posted before it, so plain variables written on the queue can then be read on
 * the test thread. Semaphores hold a worker at a chosen point or report that a block ran, and the
 * test thread's waits on them are bounded, so a hang shows as a failure. Delays run on a
 * ManualClock, not in real time.
 */
#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Testing.h"

namespace ostrel::dispatch {
namespace {

using namespace std::chrono_literals;

// Generous: the suite must pass on a loaded two-core machine.
constexpr auto kPatience = 10s;

// Four producers post 2000 blocks each. Order is checked within each producer only, since their
// posts may interleave freely.
TEST(DispatchQueue, SerialRunsInPostingOrderOneAtATime) {
  auto queue = Queue::create("test.order");
  ASSERT_TRUE(queue);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::vector<std::vector<int>> seen(kProducers);  // touched only on the queue
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        queue->async([&, p, i] {
          // A non-zero previous value means another block had entered and not yet left.
          if (inside.fetch_add(1) != 0) ++overlaps;
          seen[p].push_back(i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  // The producers have been joined, so every block was posted before this one and has run when it
  // returns.
  ASSERT_TRUE(queue->sync([] {}));
  EXPECT_EQ(overlaps.load(), 0);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

// Per-thread figures (the idle benchmark's busiest threads) name the queue:
// its label, or the label's last 15 characters, the system's limit.
TEST(DispatchQueue, ItsThreadIsNamedAfterTheLabelsTail) {
  // The second label has 30 characters, so its first 15 are dropped. The third has exactly 15 and
  // stays whole; the buffer that reads the name back adds one for the terminator.
  const struct {
    const char* label;
    const char* name;
  } cases[] = {
      {"test.short", "test.short"},
      {"com.quarrytone.corvale.control", "corvale.control"},
      {"exactly-15-char", "exactly-15-char"},
  };
  for (const auto& c : cases) {
    auto queue = Queue::create(c.label);
    ASSERT_TRUE(queue);
    std::string name;
    ASSERT_TRUE(queue->sync([&] {
      char buffer[16] = {};
      if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) == 0) name = buffer;
    }));
    EXPECT_EQ(name, c.name) << c.label;
  }
}

TEST(DispatchQueue, KnowsWhetherItIsCurrent) {
  auto a = Queue::create("test.a");
  auto b = Queue::create("test.b");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->isCurrent());
  // Each starts as the opposite of what is expected, so a block that never ran fails the checks.
  bool aInA = false, bInA = true, aInB = true, bInB = false;
  ASSERT_TRUE(a->sync([&] {
    aInA = a->isCurrent();
    bInA = b->isCurrent();
    // A sync hop to another queue: the block runs on b, not on a.
    EXPECT_TRUE(b->sync([&] {
      aInB = a->isCurrent();
      bInB = b->isCurrent();
    }));
  }));
  EXPECT_TRUE(aInA);
  EXPECT_FALSE(bInA);
  EXPECT_FALSE(aInB);
  EXPECT_TRUE(bInB);
  EXPECT_EQ(a->label(), "test.a");
}

TEST(DispatchQueue, SyncFromItsOwnQueueIsRefusedInsteadOfDeadlocking) {
  auto queue = Queue::create("test.reentry");
  ASSERT_TRUE(queue);
  std::atomic<bool> innerRan{false};
  // Starts true, so only a refusal reported by the inner sync() can make it false.
  bool innerResult = true;
  Semaphore done;
  queue->async([&] {
    innerResult = queue->sync([&] { innerRan = true; });
    done.signal();
  });
  // Were the inner sync() to deadlock, done would never be signalled and this would time out.
  ASSERT_TRUE(done.waitFor(kPatience));
  EXPECT_FALSE(innerResult);
  EXPECT_FALSE(innerRan.load());
  // The queue still works afterwards, and sync from outside waits for the block.
  int value = 0;
  EXPECT_TRUE(queue->sync([&] { value = 7; }));
  EXPECT_EQ(value, 7);
}

TEST(DispatchQueue, CreationCanBeMadeToFail) {
  {
    testing::ScopedCreationFailure fail(testing::Creation::Queue);
    EXPECT_FALSE(Queue::create("test.refused"));
  }
  EXPECT_TRUE(Queue::create("test.accepted"));
}

// Work that outlives its queue: posted blocks still run after the last handle
// is gone and nothing they touch is freed under them (checked by ASan).
TEST(DispatchQueue, DestroyedWithWorkStillPostedDrainsSafely) {
  constexpr int kBlocks = 500;
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<Semaphore>();
  Semaphore allRan;
  std::weak_ptr<Queue> weak;
  std::atomic<int> sawQueueAlive{0};
  {
    auto queue = Queue::create("test.dying");
    ASSERT_TRUE(queue);
    weak = queue;
    // Holds the worker so that all 500 blocks are still waiting when the last handle goes.
    queue->async([gate] { gate->wait(); });
    for (int i = 0; i < kBlocks; ++i) {
      // Captures the queue weakly, as a strong handle in the blocks would keep it alive and defeat
      // the test.
      queue->async([counter, weak, &sawQueueAlive, &allRan] {
        if (weak.lock()) ++sawQueueAlive;
        // The block that raises the count from 499 to 500 signals. sawQueueAlive is bumped before
        // the count, so its last use comes before the test thread goes on.
        if (counter->fetch_add(1) + 1 == kBlocks) allRan.signal();
      });
    }
  }  // last handle dropped while the worker is held at the gate
  // Expired although its blocks have not run: posted work does not hold a handle to its queue.
  EXPECT_TRUE(weak.expired());
  gate->signal();
  ASSERT_TRUE(allRan.waitFor(kPatience));
  EXPECT_EQ(counter->load(), kBlocks);
  EXPECT_EQ(sawQueueAlive.load(), 0);
}

TEST(DispatchQueue, LastHandleReleasedByItsOwnBlock) {
  Semaphore done;
  std::atomic<bool> laterRan{false};
  {
    auto queue = Queue::create("test.self-release");
    ASSERT_TRUE(queue);
    auto gate = std::make_shared<Semaphore>();
    // Keeps the releasing block from running until the test's own handle is gone; otherwise the
    // last release could happen on the test thread.
    queue->async([gate] { gate->wait(); });
    // This block holds the only other handle; running it drops the queue.
    queue->async([held = queue]() mutable { held.reset(); });
    queue->async([&] {
      laterRan = true;
      done.signal();
    });
    // From here the handle inside the waiting block is the last one, so the queue is destroyed on
    // its own worker, with one more block still posted.
    queue.reset();
    gate->signal();
  }
  ASSERT_TRUE(done.waitFor(kPatience));
  EXPECT_TRUE(laterRan.load());
}

TEST(DispatchQueue, ThrowingBlockDoesNotStopTheQueue) {
  auto queue = Queue::create("test.throw");
  ASSERT_TRUE(queue);
  queue->async([] { throw std::runtime_error("boom"); });
  // An int is not a std::exception, so a catch for that type alone would miss it. The result is
  // still true: it tells that the block ran, not that it succeeded.
  EXPECT_TRUE(queue->sync([] { throw 42; }));
  bool after = false;
  EXPECT_TRUE(queue->sync([&] { after = true; }));
  EXPECT_TRUE(after);
}

TEST(DispatchQueue, DelayedPostsFollowTheClockInOrder) {
  auto clock = std::make_shared<ManualClock>(1000);
  auto queue = Queue::create("test.after");
  ASSERT_TRUE(queue);
  std::vector<std::pair<int, std::uint64_t>> ran;  // id, time; on the queue
  // Pairs of id and delay. Blocks 2 and 4 share a due time, to check that ties run in posting
  // order.
  const std::pair<int, int> posts[] = {{1, 30}, {2, 10}, {3, 20}, {4, 10}, {5, 0}};
  for (auto [id, delay] : posts) {
    ASSERT_TRUE(queue->asyncAfter(
        std::chrono::milliseconds(delay), [&, id = id] { ran.emplace_back(id, clock->nowMs()); },
        clock));
  }
  clock->advance(15ms);
  ASSERT_TRUE(queue->sync([] {}));
  // The clock now reads 1015, but each block must see its own due time: 5 at 1000, then 2 and 4 at
  // 1010. Blocks 3 (1020) and 1 (1030) are the two alarms left.
  const std::vector<std::pair<int, std::uint64_t>> early{{5, 1000}, {2, 1010}, {4, 1010}};
  EXPECT_EQ(ran, early);
  EXPECT_EQ(clock->pendingAlarms(), 2u);
  clock->advance(100ms);
  ASSERT_TRUE(queue->sync([] {}));
  const std::vector<std::pair<int, std::uint64_t>> all{
      {5, 1000}, {2, 1010}, {4, 1010}, {3, 1020}, {1, 1030}};
  EXPECT_EQ(ran, all);
  EXPECT_EQ(clock->nowMs(), 1115u);
}

TEST(DispatchQueue, DefaultClockCanBeReplacedForTests) {
  auto manual = std::make_shared<ManualClock>();
  auto previous = setDefaultClock(manual);
  auto queue = Queue::create("test.default-clock");
  ASSERT_TRUE(queue);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(queue->asyncAfter(50ms, [&] { ran = true; }));
  // asyncAfter() was given no clock, so an alarm here shows that it picked up the replaced
  // default.
  EXPECT_EQ(manual->pendingAlarms(), 1u);
  manual->advance(49ms);
  EXPECT_FALSE(ran.load());
  manual->advance(1ms);
  // There is no sync() before this check: advance() is expected to return only after the due block
  // has run.
  EXPECT_TRUE(ran.load());
  // Null brings the system clock back, so that later tests in this process do not get the manual
  // one.
  setDefaultClock(nullptr);
  EXPECT_EQ(defaultClock(), systemClock());
  (void)previous;
}

TEST(DispatchQueue, GlobalQueueRunsBlocksConcurrently) {
  for (Priority p : {Priority::UserInitiated, Priority::Utility}) {
    auto global = Queue::global(p);
    ASSERT_TRUE(global);
    EXPECT_EQ(global, Queue::global(p));
    // Each block waits for the other: only possible when both run at once.
    Semaphore first, second, done;
    std::atomic<bool> current{false};
    global->async([&] {
      second.signal();
      if (first.waitFor(kPatience)) done.signal();
    });
    global->async([&] {
      current = global->isCurrent();
      first.signal();
      if (second.waitFor(kPatience)) done.signal();
    });
    // One wait for each block. If the queue ran them one at a time, the first would time out
    // without signalling and only one count would arrive.
    ASSERT_TRUE(done.waitFor(kPatience));
    ASSERT_TRUE(done.waitFor(kPatience));
    EXPECT_TRUE(current.load());
    // A sync from inside a concurrent queue runs inline.
    bool inner = false;
    // Unlike on a serial queue, where the nested call is refused, both calls must return true.
    EXPECT_TRUE(global->sync([&] { EXPECT_TRUE(global->sync([&] { inner = true; })); }));
    EXPECT_TRUE(inner);
  }
}

}  // namespace
}  // namespace ostrel::dispatch
