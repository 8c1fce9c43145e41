#include "platform/dispatch/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Timer.h"

namespace ostrel::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

// gtest runs the tests on the process's main thread, which owns the main loop.
TEST(DispatchRunLoop, MainQueueWorkRunsOnTheMainThreadUntilStopped) {
  RunLoop& loop = RunLoop::main();
  ASSERT_TRUE(loop.isCurrent());
  auto main = Queue::main();
  ASSERT_TRUE(main->isCurrent());
  std::vector<int> order;
  std::atomic<bool> everyBlockOnMain{true};
  std::thread poster([&] {
    EXPECT_FALSE(main->isCurrent());
    EXPECT_FALSE(loop.isCurrent());
    for (int i = 0; i < 100; ++i) {
      main->async([&, i] {
        if (!main->isCurrent()) everyBlockOnMain = false;
        order.push_back(i);
      });
    }
    // A sync to the main queue from another thread waits for the loop.
    EXPECT_TRUE(main->sync([&] { order.push_back(100); }));
    loop.stop();
  });
  EXPECT_TRUE(loop.run());
  poster.join();
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(everyBlockOnMain.load());
}

TEST(DispatchRunLoop, StopBeforeRunIsNotLost) {
  RunLoop& loop = RunLoop::main();
  loop.stop();
  EXPECT_TRUE(loop.run());  // returns at once instead of hanging
}

TEST(DispatchRunLoop, SyncToMainFromTheMainThreadIsRefused) {
  bool ran = false;
  EXPECT_FALSE(Queue::main()->sync([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(DispatchRunLoop, OnlyTheMainThreadRunsIt) {
  std::atomic<bool> ran{true};
  std::thread other([&] {
    ran = RunLoop::main().run();
    EXPECT_FALSE(RunLoop::main().runUntil([] { return true; }, 1s));
  });
  other.join();
  EXPECT_FALSE(ran.load());
}

// A menu runs the loop in the tracking mode from inside a block: work in the
// common modes (the main queue, timers on it) goes on, default-mode work waits.
TEST(DispatchRunLoop, CommonModeWorkRunsWhileAMenuTracks) {
  RunLoop& loop = RunLoop::main();
  auto main = Queue::main();
  std::vector<std::string> events;
  int timerFires = 0;
  auto timer = Timer::create(main, [&] { ++timerFires; });
  ASSERT_TRUE(timer);

  loop.perform(
      [&] {
        events.push_back("menu opened");
        loop.perform([&] { events.push_back("default work"); }, RunLoopMode::Default);
        loop.perform([&] { events.push_back("common work"); }, RunLoopMode::Common);
        main->async([&] { events.push_back("main queue"); });
        timer->schedule(1ms, 1ms);
        timer->resume();
        const bool tracked = loop.runUntil([&] { return timerFires >= 3 && events.size() >= 3; },
                                           kPatience, RunLoopMode::EventTracking);
        EXPECT_TRUE(tracked);
        timer->cancel();
        events.push_back("menu closed");
      },
      RunLoopMode::Default);

  EXPECT_TRUE(loop.runUntil([&] { return events.size() >= 5; }, kPatience));
  const std::vector<std::string> expected{"menu opened", "common work", "main queue", "menu closed",
                                          "default work"};
  EXPECT_EQ(events, expected);
  EXPECT_GE(timerFires, 3);
}

TEST(DispatchRunLoop, RunUntilGivesUpAfterItsTimeout) {
  EXPECT_FALSE(RunLoop::main().runUntil([] { return false; }, 20ms));
}

// A manual clock advanced on the main thread runs main-queue fires inline,
// each at its due time, without the loop having to run.
TEST(DispatchRunLoop, ManualClockTimerOnTheMainQueue) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<std::uint64_t> fires;
  auto timer = Timer::create(
      Queue::main(), [&] { fires.push_back(clock->nowMs()); }, clock);
  ASSERT_TRUE(timer);
  timer->schedule(250ms, 250ms, 20ms);
  timer->resume();
  clock->advance(249ms);
  EXPECT_TRUE(fires.empty());
  clock->advance(751ms);
  EXPECT_EQ(fires, (std::vector<std::uint64_t>{250, 500, 750, 1000}));
}

// A host loop stand-in: counts wakes and drains in the mode it is told.
class FakeHost : public RunLoopHost {
 public:
  std::atomic<int> wakes{0};
  RunLoopMode mode = RunLoopMode::Default;
  int waits = 0;
  void wake() override { ++wakes; }
  void processEvents(std::chrono::milliseconds) override {
    ++waits;
    RunLoop::main().drain(mode);
  }
};

TEST(DispatchRunLoop, AHostIsWokenAndDrainsOnlyWhatItsModeAllows) {
  RunLoop& loop = RunLoop::main();
  FakeHost host;
  loop.setHost(&host);
  std::vector<std::string> ran;
  const int before = host.wakes;
  loop.perform([&] { ran.push_back("default"); }, RunLoopMode::Default);
  loop.perform([&] { ran.push_back("tracking"); }, RunLoopMode::EventTracking);
  loop.perform([&] { ran.push_back("modal"); }, RunLoopMode::ModalPanel);
  loop.perform([&] { ran.push_back("common"); }, RunLoopMode::Common);
  EXPECT_EQ(host.wakes - before, 4);

  // A modal alert lets only common work through; the rest waits, in order.
  EXPECT_TRUE(loop.drain(RunLoopMode::ModalPanel));
  EXPECT_EQ(ran, (std::vector<std::string>{"modal", "common"}));
  EXPECT_TRUE(loop.drain(RunLoopMode::EventTracking));
  EXPECT_EQ(ran.back(), "tracking");
  EXPECT_FALSE(loop.drain(RunLoopMode::Default));
  EXPECT_EQ(ran.back(), "default");

  // run() waits in the host and reports its own mode while it runs.
  RunLoopMode seen = RunLoopMode::Common;
  loop.perform([&] {
    seen = loop.runMode();
    loop.stop();
  });
  EXPECT_TRUE(loop.run(RunLoopMode::Default));
  EXPECT_EQ(seen, RunLoopMode::Default);
  EXPECT_GT(host.waits, 0);
  EXPECT_EQ(loop.runMode(), RunLoopMode::Default);
  loop.setHost(nullptr);
}

}  // namespace
}  // namespace ostrel::dispatch
