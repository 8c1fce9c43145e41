#include "audio/AudioJobQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/internal/AudioJobQueueTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Testing.h"

namespace ostrel::audio {
namespace {

using namespace std::chrono_literals;

// Long enough never to expire on a loaded machine; short ones are meant to expire.
constexpr auto kNoTimeout = 30s;
constexpr auto kShort = 20ms;

// A gate a job waits at until the test opens it.
class Gate {
 public:
  void open() { sem_.signal(); }
  bool pass() { return sem_.waitFor(30s); }

 private:
  dispatch::Semaphore sem_;
};

// Polls until `condition` holds (bounded, so a fault fails instead of hanging).
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 30000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

TEST(AudioJobQueue, RunsTheJobOffTheCallersThreadAndReturnsCompleted) {
  AudioJobQueue queue("test.jobs");
  std::thread::id jobThread;
  EXPECT_EQ(queue.run([&] { jobThread = std::this_thread::get_id(); }, kNoTimeout),
            Outcome::completed);
  EXPECT_NE(jobThread, std::thread::id());
  EXPECT_NE(jobThread, std::this_thread::get_id());
  EXPECT_FALSE(queue.inFlight());
  EXPECT_EQ(queue.lateCompletions(), 0u);
}

TEST(AudioJobQueue, CallFromInsideAJobIsRefusedAtOnce) {
  AudioJobQueue queue("test.jobs");
  WriteAuthority authority;
  std::optional<Outcome> inner, innerWrite;
  bool innerRan = false;
  EXPECT_EQ(queue.run(
                [&] {
                  inner = queue.run([&] { innerRan = true; }, kNoTimeout);
                  innerWrite = queue.runWrite(
                      authority, authority.generation(), [&] { innerRan = true; }, kNoTimeout);
                },
                kNoTimeout),
            Outcome::completed);
  EXPECT_EQ(inner, Outcome::busy);
  EXPECT_EQ(innerWrite, Outcome::busy);
  EXPECT_FALSE(innerRan);
}

TEST(AudioJobQueue, SecondConcurrentCallerIsRefusedAndNothingIsQueued) {
  AudioJobQueue queue("test.jobs");
  Gate gate;
  std::optional<Outcome> first;
  std::thread caller([&] { first = queue.run([&] { gate.pass(); }, kNoTimeout); });
  ASSERT_TRUE(eventually([&] { return queue.inFlight(); }));

  bool secondRan = false;
  EXPECT_EQ(queue.run([&] { secondRan = true; }, kNoTimeout), Outcome::busy);
  gate.open();
  caller.join();
  EXPECT_EQ(first, Outcome::completed);
  EXPECT_FALSE(queue.inFlight());
  // The refused job was never stacked behind the first one.
  EXPECT_EQ(queue.run([] {}, kNoTimeout), Outcome::completed);
  EXPECT_FALSE(secondRan);
}

TEST(AudioJobQueue, TimedOutJobKeepsTheQueueBusyUntilItReturnsLate) {
  AudioJobQueue queue("test.jobs");
  WriteAuthority authority;
  Gate gate;
  std::atomic<bool> hungFinished{false};
  EXPECT_EQ(queue.run(
                [&] {
                  gate.pass();
                  hungFinished = true;
                },
                kShort),
            Outcome::timedOut);
  EXPECT_TRUE(queue.inFlight());

  bool refusedRan = false;
  EXPECT_EQ(queue.run([&] { refusedRan = true; }, kNoTimeout), Outcome::busy);
  EXPECT_EQ(queue.runWrite(
                authority, authority.generation(), [&] { refusedRan = true; }, kNoTimeout),
            Outcome::busy);
  EXPECT_EQ(queue.lateCompletions(), 0u);

  gate.open();
  ASSERT_TRUE(eventually([&] { return !queue.inFlight(); }));
  EXPECT_TRUE(hungFinished);
  EXPECT_EQ(queue.lateCompletions(), 1u);
  EXPECT_EQ(queue.run([] {}, kNoTimeout), Outcome::completed);
  EXPECT_EQ(queue.lateCompletions(), 1u);
  EXPECT_FALSE(refusedRan);
}

TEST(AudioJobQueue, ManualClockDecidesTimeOutsAndTheIdleWait) {
  auto clock = std::make_shared<dispatch::ManualClock>();
  AudioJobQueue queue("test.jobs", clock);
  Gate gate;
  // Advances the clock once the caller waits (has armed its deadline).
  auto advanceWhenWaiting = [&](std::chrono::milliseconds step) {
    return std::thread([&clock, step] {
      while (clock->pendingAlarms() == 0) std::this_thread::yield();
      clock->advance(step);
    });
  };
  std::thread expire = advanceWhenWaiting(2000ms);
  EXPECT_EQ(queue.run([&] { gate.pass(); }, 2000ms), Outcome::timedOut);
  expire.join();
  EXPECT_EQ(clock->nowMs(), 2000u);

  std::thread giveUp = advanceWhenWaiting(3000ms);
  EXPECT_FALSE(queue.waitIdle(3000ms));  // the job still hangs
  giveUp.join();
  gate.open();
  EXPECT_TRUE(queue.waitIdle(std::chrono::hours(1)));  // no clock move needed: the job ends
  EXPECT_EQ(clock->nowMs(), 5000u);
  EXPECT_EQ(queue.run([] {}, 1ms), Outcome::completed);  // completes without any advance
}

TEST(AudioJobQueue, JobFinishingAsTheWaitExpiresIsCompleted) {
  AudioJobQueue queue("test.jobs");
  Gate gate;
  bool jobDone = false;
  // The wait expires while the job is held; the job then finishes before the
  // caller decides, as when both happen at the same moment.
  testing::QueueProbe::setAfterWaitExpired(queue, [&] {
    gate.open();
    ASSERT_TRUE(eventually([&] { return !queue.inFlight(); }));
  });
  EXPECT_EQ(queue.run(
                [&] {
                  gate.pass();
                  jobDone = true;
                },
                kShort),
            Outcome::completed);
  EXPECT_TRUE(jobDone);
  EXPECT_EQ(queue.lateCompletions(), 0u);
  EXPECT_FALSE(queue.inFlight());
}

TEST(AudioJobQueue, ThrowingJobDoesNotWedgeTheQueue) {
  AudioJobQueue queue("test.jobs");
  EXPECT_EQ(queue.run([] { throw std::runtime_error("boom"); }, kNoTimeout), Outcome::completed);
  EXPECT_FALSE(queue.inFlight());
  EXPECT_EQ(queue.run([] {}, kNoTimeout), Outcome::completed);
}

TEST(AudioJobQueue, QueueThatCouldNotBeCreatedRefusesEverything) {
  std::optional<AudioJobQueue> queue;
  {
    dispatch::testing::ScopedCreationFailure failure(dispatch::testing::Creation::Queue);
    queue.emplace("test.jobs");
  }
  WriteAuthority authority;
  bool ran = false;
  EXPECT_EQ(queue->run([&] { ran = true; }, kNoTimeout), Outcome::busy);
  EXPECT_EQ(queue->runWrite(
                authority, authority.generation(), [&] { ran = true; }, kNoTimeout),
            Outcome::busy);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(queue->inFlight());
  queue.reset();
}

// A visit runs its steps in order on the queue's thread in one hand-off; a
// throwing step or a refused write ends nothing but itself.
TEST(AudioJobQueueVisit, RunsEveryStepInOrderInOneHandOff) {
  AudioJobQueue queue("test.jobs");
  WriteAuthority authority;
  const std::uint64_t stale = authority.generation();
  authority.advanceGeneration();
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  auto step = [&](int id) {
    return [&, id] {
      ran.push_back(id);
      threads.push_back(std::this_thread::get_id());
    };
  };
  std::vector<AudioJobQueue::Step> steps;
  steps.push_back({step(0), kNoTimeout});
  steps.push_back({[&] {
                     step(1)();
                     throw std::runtime_error("boom");
                   },
                   kNoTimeout});
  steps.push_back({step(2), kNoTimeout, &authority, stale});
  steps.push_back({step(3), kNoTimeout, &authority, authority.generation()});
  steps.push_back({step(4), kNoTimeout});

  const std::uint64_t visitsBefore = testing::QueueProbe::visits(queue);
  EXPECT_EQ(queue.runAll(std::move(steps)),
            (std::vector<Outcome>{Outcome::completed, Outcome::completed, Outcome::revoked,
                                  Outcome::completed, Outcome::completed}));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 3, 4}));
  ASSERT_EQ(threads.size(), 4u);
  for (const std::thread::id thread : threads) {
    EXPECT_EQ(thread, threads.front());
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  EXPECT_EQ(testing::QueueProbe::visits(queue), visitsBefore + 1);
  EXPECT_FALSE(queue.inFlight());
  EXPECT_EQ(queue.lateCompletions(), 0u);
}

TEST(AudioJobQueueVisit, IsRefusedWholeWhenTheQueueIsBusyOrCalledFromAJob) {
  AudioJobQueue queue("test.jobs");
  bool ran = false;
  auto twoSteps = [&] {
    std::vector<AudioJobQueue::Step> steps;
    steps.push_back({[&] { ran = true; }, kNoTimeout});
    steps.push_back({[&] { ran = true; }, kNoTimeout});
    return steps;
  };
  const std::vector<Outcome> refused{Outcome::busy, Outcome::busy};
  std::vector<Outcome> inner;
  EXPECT_EQ(queue.run([&] { inner = queue.runAll(twoSteps()); }, kNoTimeout), Outcome::completed);
  EXPECT_EQ(inner, refused);

  Gate gate;
  EXPECT_EQ(queue.run([&] { gate.pass(); }, kShort), Outcome::timedOut);
  EXPECT_EQ(queue.runAll(twoSteps()), refused);
  gate.open();
  ASSERT_TRUE(eventually([&] { return !queue.inFlight(); }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(queue.runAll({}).empty());
}

// Each step's budget counts from the moment it starts, as a run of its own
// would count from when its caller asked.
TEST(AudioJobQueueVisit, EachStepHasItsOwnBudgetOnTheManualClock) {
  auto clock = std::make_shared<dispatch::ManualClock>();
  AudioJobQueue queue("test.jobs", clock);
  Gate firstGo, secondGo;
  dispatch::Semaphore firstStarted, secondStarted;
  std::vector<AudioJobQueue::Step> steps;
  steps.push_back({[&] {
                     firstStarted.signal();
                     firstGo.pass();
                   },
                   2000ms});
  steps.push_back({[&] {
                     secondStarted.signal();
                     secondGo.pass();
                   },
                   2000ms});
  std::vector<Outcome> outcomes;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    outcomes = queue.runAll(std::move(steps));
    returned = true;
  });

  ASSERT_TRUE(firstStarted.waitFor(30s));
  clock->advance(1500ms);  // within the first budget
  firstGo.open();
  ASSERT_TRUE(secondStarted.waitFor(30s));
  // 3499 ms: past the first step's deadline, yet within the second step's
  // own budget (from 1500 ms). The caller either gives up or waits on.
  clock->advance(1999ms);
  ASSERT_TRUE(eventually([&] { return returned || clock->pendingAlarms() > 0; }));
  secondGo.open();
  caller.join();
  EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::completed, Outcome::completed}));
  EXPECT_EQ(queue.lateCompletions(), 0u);
}

// A step that hangs in the middle times out on its own budget; the steps
// after it are refused and never run, even once it returns.
TEST(AudioJobQueueVisit, HungStepInTheMiddleTimesOutAndRefusesTheRest) {
  auto clock = std::make_shared<dispatch::ManualClock>();
  AudioJobQueue queue("test.jobs", clock);
  Gate release;
  dispatch::Semaphore hungStarted;
  bool firstRan = false;
  std::atomic<bool> lastRan{false};
  std::vector<AudioJobQueue::Step> steps;
  steps.push_back({[&] { firstRan = true; }, 500ms});
  steps.push_back({[&] {
                     hungStarted.signal();
                     release.pass();
                   },
                   1000ms});
  steps.push_back({[&] { lastRan = true; }, 500ms});
  std::vector<Outcome> outcomes;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    outcomes = queue.runAll(std::move(steps));
    returned = true;
  });

  ASSERT_TRUE(hungStarted.waitFor(30s));
  clock->advance(999ms);  // past the first step's budget, within the hung one's
  EXPECT_FALSE(returned);
  clock->advance(1ms);
  caller.join();
  EXPECT_EQ(outcomes,
            (std::vector<Outcome>{Outcome::completed, Outcome::timedOut, Outcome::busy}));
  EXPECT_TRUE(firstRan);
  EXPECT_TRUE(queue.inFlight());
  EXPECT_EQ(queue.run([] {}, 1ms), Outcome::busy);

  release.open();
  ASSERT_TRUE(eventually([&] { return !queue.inFlight(); }));
  EXPECT_EQ(queue.lateCompletions(), 1u);
  EXPECT_FALSE(lastRan);
  EXPECT_EQ(queue.run([] {}, 1ms), Outcome::completed);
}

// Destroying the queue while an abandoned job still runs must leave the job
// everything it touches after it returns.
TEST(AudioJobQueue, QueueMayBeDestroyedWhileAnAbandonedJobRuns) {
  auto queue = std::make_unique<AudioJobQueue>("test.jobs");
  Gate gate;
  dispatch::Semaphore blockGone;
  // Signals once the job, and with it the finished block, has been released.
  std::shared_ptr<void> blockAlive(nullptr, [&](void*) { blockGone.signal(); });
  EXPECT_EQ(queue->run([&gate, blockAlive] { gate.pass(); }, kShort), Outcome::timedOut);
  blockAlive.reset();
  queue.reset();
  gate.open();
  EXPECT_TRUE(blockGone.waitFor(30s));
}

class WriteFence : public ::testing::Test {
 protected:
  AudioJobQueue queue_{"test.writes"};
  WriteAuthority authority_;
  bool ran_ = false;
  Outcome write(std::uint64_t generation) {
    ran_ = false;
    return queue_.runWrite(
        authority_, generation, [this] { ran_ = true; }, kNoTimeout);
  }
};

TEST_F(WriteFence, StartsAtGenerationOneAndRunsCurrentWrites) {
  EXPECT_EQ(authority_.generation(), 1u);
  EXPECT_FALSE(authority_.revoked());
  EXPECT_EQ(write(1), Outcome::completed);
  EXPECT_TRUE(ran_);
}

TEST_F(WriteFence, StaleGenerationIsSkippedWithoutRunning) {
  const std::uint64_t decidedUnder = authority_.generation();
  EXPECT_EQ(authority_.advanceGeneration(), decidedUnder + 1);
  EXPECT_EQ(write(decidedUnder), Outcome::revoked);
  EXPECT_FALSE(ran_);
  EXPECT_EQ(write(decidedUnder + 1), Outcome::completed);
  EXPECT_TRUE(ran_);
}

TEST_F(WriteFence, RevokedFenceSkipsEveryWriteUntilCleared) {
  authority_.setRevoked(true);
  EXPECT_EQ(write(authority_.generation()), Outcome::revoked);
  EXPECT_FALSE(ran_);
  authority_.setRevoked(false);
  EXPECT_EQ(write(authority_.generation()), Outcome::completed);
  EXPECT_TRUE(ran_);
}

}  // namespace
}  // namespace ostrel::audio
