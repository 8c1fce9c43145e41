#include "platform/dispatch/Timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Testing.h"

namespace ostrel::dispatch {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr auto kPatience = 10s;

struct Fire {
  std::string name;
  std::uint64_t atMs;
  bool operator==(const Fire&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Fire& f) {
  return os << f.name << "@" << f.atMs;
}

// The fires of timers on a manual clock, each checked to run on its queue.
struct FireLog {
  explicit FireLog(std::shared_ptr<ManualClock> c) : clock(std::move(c)) {}

  Block recorder(std::string name, std::shared_ptr<Queue> queue) {
    return [this, name = std::move(name), queue = std::move(queue)] {
      if (!queue->isCurrent()) ++wrongQueue;
      std::lock_guard lock(mutex);
      fires.push_back({name, clock->nowMs()});
    };
  }

  std::shared_ptr<ManualClock> clock;
  std::mutex mutex;
  std::vector<Fire> fires;
  std::atomic<int> wrongQueue{0};
};

// Several timers on two queues, driven by one manual clock. However the time
// is stepped, every fire happens at its exact due time, in due order.
class DispatchTimerManualClock : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(DispatchTimerManualClock, FiresEveryTimerInDueOrder) {
  struct Plan {
    const char* name;
    int first, interval, leeway;
    bool otherQueue;
  };
  const Plan plans[] = {
      {"A", 100, 250, 0, false},  // 100 350 600 850
      {"B", 275, 0, 0, false},    // once
      {"C", 60, 170, 20, true},   // 60 230 400 570 740 910
      {"D", 320, 310, 50, true},  // 320 630 940
  };
  const std::vector<Fire> expected{{"C", 60},  {"A", 100}, {"C", 230}, {"B", 275}, {"D", 320},
                                   {"A", 350}, {"C", 400}, {"C", 570}, {"A", 600}, {"D", 630},
                                   {"C", 740}, {"A", 850}, {"C", 910}, {"D", 940}};

  auto clock = std::make_shared<ManualClock>();
  auto q1 = Queue::create("test.timers.1");
  auto q2 = Queue::create("test.timers.2");
  ASSERT_TRUE(q1 && q2);
  FireLog log(clock);
  std::vector<std::unique_ptr<Timer>> timers;
  for (const Plan& s : plans) {
    auto queue = s.otherQueue ? q2 : q1;
    auto timer = Timer::create(queue, log.recorder(s.name, queue), clock);
    ASSERT_TRUE(timer);
    timer->schedule(milliseconds(s.first), milliseconds(s.interval), milliseconds(s.leeway));
    timer->resume();
    timers.push_back(std::move(timer));
  }
  int total = 0;
  for (int step : GetParam()) {
    clock->advance(milliseconds(step));
    total += step;
  }
  ASSERT_EQ(total, 1000);
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.fires, expected);
  EXPECT_EQ(log.wrongQueue.load(), 0);
}

std::vector<int> repeated(int step, int count) {
  return std::vector<int>(count, step);
}

// "ms333x2_334": the steps in milliseconds, a run of equal steps as its count.
std::string stepsName(const std::vector<int>& steps) {
  std::string name = "ms";
  for (std::size_t i = 0; i < steps.size();) {
    std::size_t run = 1;
    while (i + run < steps.size() && steps[i + run] == steps[i]) ++run;
    if (name.size() > 2) name += "_";
    name += std::to_string(steps[i]) + (run > 1 ? "x" + std::to_string(run) : "");
    i += run;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Steps, DispatchTimerManualClock,
                         ::testing::Values(std::vector<int>{1000}, std::vector<int>{333, 333, 334},
                                           repeated(10, 100), repeated(1, 1000),
                                           std::vector<int>{0, 60, 0, 939, 1}),
                         [](const auto& info) { return stepsName(info.param); });

// A one-second timer with leeway on one queue beside a faster repeating timer
// on another: it fires with the faster timer's wake-up (right after it) when
// its leeway reaches one and the faster period divides its own, at its own
// deadline otherwise, and again at its deadlines once the faster timer stops.
struct RideCase {
  const char* name;
  int tickFirst, tickInterval;
  int slowInterval, slowLeeway;
  int tickStopsAt;  // 0: never
  std::vector<std::uint64_t> slowFires;
};

void PrintTo(const RideCase& c, std::ostream* os) {
  *os << c.name;
}

class DispatchTimerRide : public ::testing::TestWithParam<std::tuple<RideCase, int>> {};

TEST_P(DispatchTimerRide, SlowTimerSharesTheFastTimersWakeUps) {
  const auto& [c, step] = GetParam();
  auto clock = std::make_shared<ManualClock>();
  auto fastQueue = Queue::create("test.timer.ride.fast");
  auto slowQueue = Queue::create("test.timer.ride.slow");
  ASSERT_TRUE(fastQueue && slowQueue);
  FireLog log(clock);
  auto tick = Timer::create(fastQueue, log.recorder("tick", fastQueue), clock);
  auto slow = Timer::create(slowQueue, log.recorder("slow", slowQueue), clock);
  ASSERT_TRUE(tick && slow);
  tick->schedule(milliseconds(c.tickFirst), milliseconds(c.tickInterval), 20ms);
  slow->schedule(1000ms, milliseconds(c.slowInterval), milliseconds(c.slowLeeway));
  tick->resume();
  slow->resume();
  for (int at = 0; at < 3100;) {
    int next = std::min(at + step, 3100);
    if (c.tickStopsAt > at && c.tickStopsAt < next) next = c.tickStopsAt;
    clock->advance(milliseconds(next - at));
    at = next;
    if (at == c.tickStopsAt) tick->cancel();
  }
  std::lock_guard lock(log.mutex);
  const std::vector<Fire>& fires = log.fires;
  std::vector<std::uint64_t> slowFires;
  for (std::size_t i = 0; i < fires.size(); ++i) {
    if (fires[i].name != "slow") continue;
    slowFires.push_back(fires[i].atMs);
    // A ride comes after the wake-up it rides on.
    const bool tickThen = std::any_of(fires.begin(), fires.end(), [&](const Fire& f) {
      return f.name == "tick" && f.atMs == fires[i].atMs;
    });
    if (tickThen) {
      EXPECT_TRUE(i > 0 && fires[i - 1] == (Fire{"tick", fires[i].atMs})) << fires[i];
    }
  }
  EXPECT_EQ(slowFires, c.slowFires);
  EXPECT_EQ(log.wrongQueue.load(), 0);
}

const RideCase kRideCases[] = {
    {"Rides", 280, 250, 1000, 100, 0, {1030, 2030, 3030}},
    {"LeewayTooShort", 280, 250, 1000, 20, 0, {1000, 2000, 3000}},
    {"PeriodDoesNotDivide", 430, 300, 1000, 100, 0, {1000, 2000, 3000}},
    {"OneShotKeepsItsDeadline", 280, 250, 0, 100, 0, {1000}},
    {"BackOnItsDeadlinesOnceTheTickStops", 280, 250, 1000, 100, 1500, {1030, 2000, 3000}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DispatchTimerRide,
                         ::testing::Combine(::testing::ValuesIn(kRideCases),
                                            ::testing::Values(3100, 10)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_step" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(DispatchTimer, StartsOnlyWhenScheduledAndResumed) {
  auto clock = std::make_shared<ManualClock>();
  auto queue = Queue::create("test.timer.start");
  ASSERT_TRUE(queue);
  int fires = 0;
  auto timer = Timer::create(
      queue, [&] { ++fires; }, clock);
  ASSERT_TRUE(timer);
  timer->resume();  // resumed but never scheduled: silent
  clock->advance(1000ms);
  EXPECT_EQ(fires, 0);

  timer->schedule(100ms, 0ms);  // once, 100 ms from now
  timer->resume();              // second resume changes nothing
  clock->advance(99ms);
  EXPECT_EQ(fires, 0);
  clock->advance(1ms);
  EXPECT_EQ(fires, 1);
  clock->advance(10'000ms);
  EXPECT_EQ(fires, 1);

  // A new schedule replaces the old one and its pending fire.
  timer->schedule(50ms, 50ms);
  timer->schedule(200ms, 0ms);
  EXPECT_EQ(clock->pendingAlarms(), 1u);
  clock->advance(199ms);
  EXPECT_EQ(fires, 1);
  clock->advance(1ms);
  EXPECT_EQ(fires, 2);
}

TEST(DispatchTimer, SuspendedTimerFiresOnceWhenResumedLate) {
  auto clock = std::make_shared<ManualClock>();
  auto queue = Queue::create("test.timer.late");
  ASSERT_TRUE(queue);
  std::vector<std::uint64_t> fires;
  auto timer = Timer::create(
      queue, [&] { fires.push_back(clock->nowMs()); }, clock);
  ASSERT_TRUE(timer);
  timer->schedule(100ms, 100ms);
  clock->advance(450ms);
  EXPECT_TRUE(fires.empty());
  timer->resume();
  clock->advance(0ms);
  // The missed fires merge into one now; the next stays on the 100 ms grid.
  clock->advance(100ms);
  EXPECT_EQ(fires, (std::vector<std::uint64_t>{450, 500}));
}

TEST(DispatchTimer, CancelIsFinalIdempotentAndReleasesEverything) {
  auto clock = std::make_shared<ManualClock>();
  auto queue = Queue::create("test.timer.cancel");
  ASSERT_TRUE(queue);
  auto token = std::make_shared<int>(0);
  int fires = 0;
  std::unique_ptr<Timer> timer;
  timer = Timer::create(
      queue,
      [&, token] {
        if (++fires == 3) timer->cancel();  // from its own handler
      },
      clock);
  ASSERT_TRUE(timer);
  timer->schedule(10ms, 10ms);
  timer->resume();
  EXPECT_EQ(token.use_count(), 2);
  clock->advance(100ms);
  EXPECT_EQ(fires, 3);
  EXPECT_TRUE(timer->isCancelled());
  EXPECT_EQ(clock->pendingAlarms(), 0u);
  EXPECT_EQ(token.use_count(), 1);  // the handler is gone with the cancel
  timer->cancel();
  timer->schedule(1ms, 1ms);
  timer->resume();
  clock->advance(100ms);
  EXPECT_EQ(fires, 3);
  EXPECT_EQ(clock->pendingAlarms(), 0u);

  // Destroying a running timer cancels it and drops its pending fire.
  auto other = Timer::create(
      queue, [&] { ++fires; }, clock);
  ASSERT_TRUE(other);
  other->schedule(5ms, 5ms);
  other->resume();
  EXPECT_EQ(clock->pendingAlarms(), 1u);
  other.reset();
  EXPECT_EQ(clock->pendingAlarms(), 0u);
  clock->advance(100ms);
  EXPECT_EQ(fires, 3);
}

TEST(DispatchTimer, CreationFailures) {
  auto queue = Queue::create("test.timer.create");
  ASSERT_TRUE(queue);
  EXPECT_FALSE(Timer::create(nullptr, [] {}));
  EXPECT_FALSE(Timer::create(queue, nullptr));
  {
    testing::ScopedCreationFailure fail(testing::Creation::Timer);
    EXPECT_FALSE(Timer::create(queue, [] {}));
  }
  EXPECT_TRUE(Timer::create(queue, [] {}));
}

// Cancel on the timer's own queue races a fire that is already posted or
// about to be: once cancel() has returned there, the handler never runs.
TEST(DispatchTimer, CancelOnItsQueueRacingAFire) {
  constexpr int kRounds = 200;
  auto queue = Queue::create("test.timer.race");
  ASSERT_TRUE(queue);
  std::atomic<int> lateFires{0};
  std::atomic<int> totalFires{0};
  for (int round = 0; round < kRounds; ++round) {
    auto cancelled = std::make_shared<bool>(false);  // written and read on the queue
    auto timer = Timer::create(queue, [&, cancelled] {
      if (*cancelled) ++lateFires;
      ++totalFires;
    });
    ASSERT_TRUE(timer);
    timer->schedule(0ms, 1ms);
    timer->resume();
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
    Timer* raw = timer.get();
    ASSERT_TRUE(queue->sync([raw, cancelled] {
      raw->cancel();
      *cancelled = true;
    }));
    // Give any fire that was already on its way a chance to show up.
    ASSERT_TRUE(queue->sync([] {}));
    timer.reset();
  }
  ASSERT_TRUE(queue->sync([] {}));
  EXPECT_EQ(lateFires.load(), 0);
  EXPECT_GT(totalFires.load(), 0);
}

// Cancel from another thread while a third thread drives the clock: no crash,
// and once cancel() returned and the queue was flushed, no fire follows.
TEST(DispatchTimer, CancelFromAnotherThreadRacingTheClock) {
  constexpr int kRounds = 100;
  auto queue = Queue::create("test.timer.cross");
  ASSERT_TRUE(queue);
  for (int round = 0; round < kRounds; ++round) {
    auto clock = std::make_shared<ManualClock>();
    std::atomic<int> fires{0};
    auto timer = Timer::create(
        queue, [&] { ++fires; }, clock);
    ASSERT_TRUE(timer);
    timer->schedule(1ms, 1ms);
    timer->resume();
    std::atomic<bool> stop{false};
    std::thread driver([&] {
      while (!stop) clock->advance(1ms);
    });
    std::thread canceller([&] {
      for (int i = 0; i < round % 7; ++i) std::this_thread::yield();
      timer->cancel();
    });
    canceller.join();
    ASSERT_TRUE(queue->sync([] {}));
    const int settled = fires.load();
    clock->advance(5ms);
    stop = true;
    driver.join();
    ASSERT_TRUE(queue->sync([] {}));
    EXPECT_EQ(fires.load(), settled) << "round " << round;
  }
}

// On the system clock a timer really fires, never before it is due.
TEST(DispatchTimer, SystemClockFiresNoEarlierThanDue) {
  auto queue = Queue::create("test.timer.system");
  ASSERT_TRUE(queue);
  Semaphore thirdFire;
  std::vector<std::uint64_t> fires;  // on the queue
  auto timer = Timer::create(queue, [&] {
    fires.push_back(monotonicMilliseconds());
    if (fires.size() == 3) thirdFire.signal();
  });
  ASSERT_TRUE(timer);
  const std::uint64_t start = monotonicMilliseconds();
  timer->schedule(20ms, 10ms, 5ms);
  timer->resume();
  ASSERT_TRUE(thirdFire.waitFor(kPatience));
  timer->cancel();
  ASSERT_TRUE(queue->sync([] {}));
  ASSERT_GE(fires.size(), 3u);
  EXPECT_GE(fires[0], start + 20);
  EXPECT_GE(fires[2], start + 40);
}

// On the system clock too, a repeating timer with leeway waits for a faster
// timer's fire on another queue: it runs on that fire's wake-up, or on its
// own queue never before the fire's time. A tick that a loaded machine holds
// up past the slow timer's deadline carries it on that late wake-up.
TEST(DispatchTimer, SystemClockSlowTimerWaitsForTheFasterTimersFire) {
  auto fastQueue = Queue::create("test.timer.ride.fast");
  auto slowQueue = Queue::create("test.timer.ride.slow");
  ASSERT_TRUE(fastQueue && slowQueue);
  pid_t fastThread = 0;
  ASSERT_TRUE(fastQueue->sync([&] { fastThread = ::gettid(); }));
  Semaphore slowFired;
  std::atomic<std::uint64_t> slowAt{0};
  std::atomic<pid_t> slowThread{0};
  auto tick = Timer::create(fastQueue, [] {});
  auto slow = Timer::create(slowQueue, [&] {
    if (slowAt.load() == 0) {
      slowThread = ::gettid();
      slowAt = monotonicMilliseconds();
      slowFired.signal();
    }
  });
  ASSERT_TRUE(tick && slow);
  const std::uint64_t start = monotonicMilliseconds();
  // The tick fires at start+160, +260...; the slow timer is due at start+200
  // (or later) with 80 ms of leeway, and its 400 ms period is four ticks.
  tick->schedule(160ms, 100ms);
  tick->resume();
  slow->schedule(200ms, 400ms, 80ms);
  slow->resume();
  ASSERT_TRUE(slowFired.waitFor(kPatience));
  slow->cancel();
  tick->cancel();
  ASSERT_TRUE(slowQueue->sync([] {}));
  if (slowThread.load() != fastThread) {
    EXPECT_GE(slowAt.load(), start + 260);
  }
}

// A slow timer with leeway riding on a faster timer of another serial queue
// runs on that queue's thread, on the wake-up it makes anyway, yet as its own
// queue's work: that queue is current, its sequence's objects accept the
// call, and its own blocks never run beside the ride.
TEST(DispatchTimer, SystemClockRiderRunsOnTheCarryingQueuesWakeUp) {
  auto fastQueue = Queue::create("test.timer.carry.fast");
  auto slowQueue = Queue::create("test.timer.carry.slow");
  ASSERT_TRUE(fastQueue && slowQueue);
  SequenceChecker slowSequence;
  pid_t fastThread = 0, slowThread = 0;
  ASSERT_TRUE(fastQueue->sync([&] { fastThread = ::gettid(); }));
  ASSERT_TRUE(slowQueue->sync([&] {
    slowThread = ::gettid();
    (void)slowSequence.onSequence();  // binds it to the slow queue
  }));

  struct Ride {
    pid_t thread;
    bool slowCurrent, fastCurrent, onSequence, overlapped;
  };
  std::mutex mutex;
  std::vector<Ride> rides;
  Semaphore rode, posted;
  std::atomic<bool> postedRan{false};
  auto tick = Timer::create(fastQueue, [] {});
  auto slow = Timer::create(slowQueue, [&] {
    Ride ride{::gettid(), slowQueue->isCurrent(), fastQueue->isCurrent(),
              slowSequence.onSequence(), false};
    std::size_t count;
    {
      std::lock_guard lock(mutex);
      count = rides.size();
    }
    if (count == 3) {
      // A block posted now runs after the ride, never beside it: given the
      // chance to run, it must not. (The last ride looked at: the slow
      // queue's thread, awake for that block, may fire the next one itself.)
      (void)slowQueue->async([&] {
        postedRan = true;
        posted.signal();
      });
      (void)posted.waitFor(100ms);
      ride.overlapped = postedRan.load();
    }
    std::lock_guard lock(mutex);
    rides.push_back(ride);
    rode.signal();
  });
  ASSERT_TRUE(tick && slow);
  // A leeway longer than the tick's period meets a tick whatever the phase.
  tick->schedule(50ms, 50ms);
  tick->resume();
  slow->schedule(100ms, 200ms, 60ms);
  slow->resume();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rode.waitFor(kPatience));
  slow->cancel();
  tick->cancel();
  ASSERT_TRUE(posted.waitFor(kPatience));
  ASSERT_TRUE(slowQueue->sync([] {}));
  std::lock_guard lock(mutex);
  // The first fire may still find the slow queue's thread awake from arming.
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rides[i].thread, fastThread);
    EXPECT_NE(rides[i].thread, slowThread);
    EXPECT_TRUE(rides[i].slowCurrent);
    EXPECT_FALSE(rides[i].fastCurrent);
    EXPECT_TRUE(rides[i].onSequence);
    EXPECT_FALSE(rides[i].overlapped);
  }
}

// Once the faster timer stops, the slow timer's own queue fires it again.
TEST(DispatchTimer, SystemClockRiderFiresOnItsOwnQueueOnceTheCarrierStops) {
  auto fastQueue = Queue::create("test.timer.carry.fast");
  auto slowQueue = Queue::create("test.timer.carry.slow");
  ASSERT_TRUE(fastQueue && slowQueue);
  pid_t fastThread = 0, slowThread = 0;
  ASSERT_TRUE(fastQueue->sync([&] { fastThread = ::gettid(); }));
  ASSERT_TRUE(slowQueue->sync([&] { slowThread = ::gettid(); }));
  Semaphore carried, ownFire;
  std::atomic<bool> tickStopped{false};
  auto tick = Timer::create(fastQueue, [] {});
  auto slow = Timer::create(slowQueue, [&] {
    if (!tickStopped) {
      if (::gettid() == fastThread) carried.signal();
    } else if (::gettid() == slowThread) {
      ownFire.signal();
    }
  });
  ASSERT_TRUE(tick && slow);
  // A leeway longer than the tick's period meets a tick whatever the phase.
  tick->schedule(50ms, 50ms);
  tick->resume();
  slow->schedule(100ms, 200ms, 60ms);
  slow->resume();
  ASSERT_TRUE(carried.waitFor(kPatience));
  ASSERT_TRUE(fastQueue->sync([&] {
    tick->cancel();
    tickStopped = true;
  }));
  EXPECT_TRUE(ownFire.waitFor(kPatience));
  slow->cancel();
}

// A repeating timer with leeway on one serial queue beside a faster timer on
// another whose period divides its own: whatever their phases, from its next
// fire on it is carried on the faster queue's wake-ups, never firing on its
// own queue's thread, once per period. With no such timer it fires itself.
struct CarryCase {
  const char* name;
  int tickPeriod;  // 0: no faster timer
  int lag;         // how long after the slow timer's due time a tick comes; -1: no tick yet
  int laterLag;    // the tick's lag once (re)started after the slow timer's first fire; -1: none
  bool carried;
};

void PrintTo(const CarryCase& c, std::ostream* os) {
  *os << c.name;
}

class DispatchTimerCarry : public ::testing::TestWithParam<CarryCase> {};

TEST_P(DispatchTimerCarry, RiderMovesOntoTheCarriersWakeUps) {
  const CarryCase& c = GetParam();
  constexpr int kSlowPeriod = 200;
  constexpr int kSlowLeeway = 20;
  constexpr std::size_t kFires = 5;
  auto fastQueue = Queue::create("test.timer.phase.fast");
  auto slowQueue = Queue::create("test.timer.phase.slow");
  ASSERT_TRUE(fastQueue && slowQueue);
  pid_t fastThread = 0, slowThread = 0;
  ASSERT_TRUE(fastQueue->sync([&] { fastThread = ::gettid(); }));
  ASSERT_TRUE(slowQueue->sync([&] { slowThread = ::gettid(); }));

  struct SlowFire {
    pid_t thread;
    bool carried, slowCurrent;
    int ticks;  // tick fires since the start
    std::uint64_t atMs;
  };
  std::mutex mutex;
  std::vector<SlowFire> fires;
  Semaphore fired;
  std::atomic<int> ticks{0};
  auto tick = Timer::create(fastQueue, [&] { ++ticks; });
  auto slow = Timer::create(slowQueue, [&] {
    const SlowFire fire{::gettid(), Queue::carried(), slowQueue->isCurrent(), ticks.load(),
                        monotonicMilliseconds()};
    std::lock_guard lock(mutex);
    fires.push_back(fire);
    fired.signal();
  });
  ASSERT_TRUE(tick && slow);
  // Ticks at `tickAt` and every period before and after it, from the first
  // such time after now.
  const auto startTick = [&](std::uint64_t tickAt) {
    const std::uint64_t now = monotonicMilliseconds();
    const std::uint64_t period = c.tickPeriod;
    const std::uint64_t first = tickAt > now ? tickAt - (tickAt - now - 1) / period * period
                                             : tickAt + ((now - tickAt) / period + 1) * period;
    tick->schedule(milliseconds(first - now), milliseconds(c.tickPeriod), 5ms);
    tick->resume();
  };
  if (c.tickPeriod != 0 && c.lag >= 0) {
    // The slow timer's first due time `lag` before the third tick.
    const std::uint64_t tickZero = monotonicMilliseconds() + c.tickPeriod;
    startTick(tickZero);
    const std::uint64_t slowDue = tickZero + 2 * c.tickPeriod - c.lag;
    const std::uint64_t now = monotonicMilliseconds();
    slow->schedule(milliseconds(slowDue > now ? slowDue - now : 0), milliseconds(kSlowPeriod),
                   milliseconds(kSlowLeeway));
  } else {
    slow->schedule(milliseconds(kSlowPeriod), milliseconds(kSlowPeriod),
                   milliseconds(kSlowLeeway));
  }
  slow->resume();
  ASSERT_TRUE(fired.waitFor(kPatience));
  if (c.tickPeriod != 0 && c.laterLag >= 0) {
    std::uint64_t firstAt;
    {
      std::lock_guard lock(mutex);
      firstAt = fires.front().atMs;
    }
    startTick(firstAt + kSlowPeriod + c.laterLag);
  }
  for (std::size_t i = 1; i < kFires; ++i) ASSERT_TRUE(fired.waitFor(kPatience));
  slow->cancel();
  tick->cancel();
  ASSERT_TRUE(slowQueue->sync([] {}));
  ASSERT_TRUE(fastQueue->sync([] {}));

  std::lock_guard lock(mutex);
  // The first fire may find the slow queue's thread still awake from arming.
  for (std::size_t i = c.carried ? 1 : 0; i < kFires; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(fires[i].slowCurrent);
    EXPECT_EQ(fires[i].carried, c.carried);
    EXPECT_EQ(fires[i].thread, c.carried ? fastThread : slowThread);
    if (c.carried && i >= 2) {
      // Right after a tick, and at most one period of ticks late: neither
      // twice on one wake-up nor a period skipped.
      const int gap = fires[i].ticks - fires[i - 1].ticks;
      EXPECT_GE(gap, 1);
      EXPECT_LT(gap, 2 * kSlowPeriod / c.tickPeriod);
    }
  }
}

const CarryCase kCarryCases[] = {
    {"InsideTheLeeway", 100, 10, -1, true},
    {"JustPastTheLeeway", 100, 30, -1, true},
    {"HalfAPeriodOff", 100, 50, -1, true},
    {"CarrierStartsLater", 100, -1, 50, true},
    {"CarrierChangesItsPhase", 100, 10, 50, true},
    {"PeriodDoesNotDivide", 120, 50, -1, false},
    {"NoCarrier", 0, -1, -1, false},
};

INSTANTIATE_TEST_SUITE_P(Phases, DispatchTimerCarry, ::testing::ValuesIn(kCarryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A rider left to a carrier whose queue then stalls past a period, so that
// the clock drops its grid without notice, is carried by the next wake-up of
// another carrier it meets, not left to its own thread's fallback.
TEST(DispatchTimer, SystemClockRiderOfAStalledCarrierRidesAnotherCarrier) {
  auto stalledQueue = Queue::create("test.timer.stall.a");
  auto otherQueue = Queue::create("test.timer.stall.b");
  auto slowQueue = Queue::create("test.timer.stall.slow");
  ASSERT_TRUE(stalledQueue && otherQueue && slowQueue);
  pid_t otherThread = 0;
  ASSERT_TRUE(otherQueue->sync([&] { otherThread = ::gettid(); }));
  struct SlowFire {
    pid_t thread;
    bool carried;
  };
  std::mutex mutex;
  std::vector<SlowFire> fires;
  Semaphore fired, release;
  auto tickA = Timer::create(stalledQueue, [] {});
  auto tickB = Timer::create(otherQueue, [] {});
  auto slow = Timer::create(slowQueue, [&] {
    std::lock_guard lock(mutex);
    fires.push_back({::gettid(), Queue::carried()});
    fired.signal();
  });
  ASSERT_TRUE(tickA && tickB && slow);
  // The slow timer rides on A's times (10 ms into its leeway); B's come
  // half a period off, beyond that leeway.
  tickA->schedule(100ms, 100ms);
  tickB->schedule(150ms, 100ms, 5ms);
  slow->schedule(290ms, 200ms, 20ms);
  tickA->resume();
  tickB->resume();
  slow->resume();
  ASSERT_TRUE(fired.waitFor(kPatience));
  ASSERT_TRUE(stalledQueue->async([&] { (void)release.waitFor(kPatience); }));
  const bool next = fired.waitFor(kPatience);
  release.signal();
  slow->cancel();
  tickB->cancel();
  tickA->cancel();
  ASSERT_TRUE(stalledQueue->sync([] {}));
  ASSERT_TRUE(slowQueue->sync([] {}));
  ASSERT_TRUE(next);
  std::lock_guard lock(mutex);
  ASSERT_GE(fires.size(), 2u);
  EXPECT_EQ(fires[1].thread, otherThread);
  EXPECT_TRUE(fires[1].carried);
}

// Where the system clock moves a repeating timer's deadlines beside carrying
// grids: every fire of its schedule by the same shift onto one grid, so its
// period stays; not at all when it rides already or meets no carrier.
TEST(DispatchTimer, RiderScheduleMovesOntoACarriersGridByOneShift) {
  using detail::Grid;
  const Grid tick{1030, 250, true};
  const struct {
    const char* name;
    std::uint64_t deadline, leeway, repeat;
    std::vector<Grid> grids;
    std::uint64_t moved;
  } cases[] = {
      {"rides already", 1000, 100, 1000, {tick}, 1000},
      {"just past its leeway", 1000, 20, 1000, {tick}, 1030},
      {"just past a tick", 1040, 100, 1000, {tick}, 1280},
      {"the nearest of two carriers", 1040, 10, 1000, {tick, Grid{1100, 500, true}}, 1100},
      {"a grid that does not carry", 1040, 10, 1000, {Grid{1030, 250, false}}, 1040},
      {"a period that does not divide", 1040, 10, 1000, {Grid{1030, 300, true}}, 1040},
      {"the same period", 1040, 10, 250, {tick}, 1040},
      {"no leeway", 1040, 0, 1000, {tick}, 1040},
      {"once only", 1040, 10, 0, {tick}, 1040},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t fire = 0; fire < 4; ++fire) {
      const std::uint64_t step = fire * c.repeat;
      const detail::Alarm alarm{c.deadline + step, c.leeway, nullptr, {}, c.repeat};
      EXPECT_EQ(detail::carriedTime(alarm, c.grids), c.moved + step) << "fire " << fire;
    }
  }
}

// Names of the process's threads now.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// In a process of its own (no earlier test has started anything): timers and
// delayed posts on serial queues fire from the queues' own threads, and no
// clock thread is started to hand the fires over.
void fireOnSerialQueuesThenExit() {
  auto first = Queue::create("test.timer.own-a");
  auto second = Queue::create("test.timer.own-b");
  if (!first || !second) std::_Exit(2);
  Semaphore fired;
  std::atomic<int> fires{0};
  auto timer = Timer::create(first, [&] {
    if (++fires == 3) fired.signal();
  });
  if (!timer) std::_Exit(2);
  timer->schedule(1ms, 2ms, 1ms);
  timer->resume();
  if (!second->asyncAfter(3ms, [&] { fired.signal(); })) std::_Exit(2);
  if (!fired.waitFor(kPatience) || !fired.waitFor(kPatience)) std::_Exit(3);
  timer->cancel();
  const auto names = threadNames();
  std::_Exit(std::find(names.begin(), names.end(), "dispatch.clock") == names.end() ? 0 : 1);
}

TEST(DispatchTimerDeathTest, SerialQueuesWaitForTheirOwnTimers) {
  // Threadsafe style runs the child as a fresh process, free of earlier tests' threads.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fireOnSerialQueuesThenExit(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// A queue's thread that wakes for posted work also runs its timers that have
// come due, in due order, before it sleeps again.
TEST(DispatchTimer, SystemClockTimersOnOneQueueFireInDueOrder) {
  auto queue = Queue::create("test.timer.order");
  ASSERT_TRUE(queue);
  Semaphore done;
  std::vector<std::string> order;  // on the queue
  std::vector<std::unique_ptr<Timer>> timers;
  const struct {
    const char* name;
    milliseconds due;
    milliseconds leeway;
  } cases[] = {{"late", 30ms, 0ms}, {"early", 10ms, 25ms}, {"middle", 20ms, 5ms}};
  for (const auto& c : cases) {
    timers.push_back(Timer::create(queue, [&order, &done, name = std::string(c.name)] {
      order.push_back(name);
      if (order.size() == 3) done.signal();
    }));
    ASSERT_TRUE(timers.back());
  }
  // Each deadline counts from its own scheduling: scheduled earliest first, a
  // slow machine's pause between two calls only moves the later ones later.
  for (const std::size_t i : {1u, 2u, 0u}) timers[i]->schedule(cases[i].due, 0ms, cases[i].leeway);
  // Armed together, so the leeways cannot reorder them.
  ASSERT_TRUE(queue->sync([&] {
    for (auto& timer : timers) timer->resume();
  }));
  ASSERT_TRUE(done.waitFor(kPatience));
  ASSERT_TRUE(queue->sync([] {}));
  EXPECT_EQ(order, (std::vector<std::string>{"early", "middle", "late"}));
}

}  // namespace
}  // namespace ostrel::dispatch
