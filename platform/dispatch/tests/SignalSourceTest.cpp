#include "platform/dispatch/SignalSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Testing.h"

namespace ostrel::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

TEST(DispatchSignalSource, SigtermReachesItsBlockAndTheProcessSurvives) {
  auto queue = Queue::create("test.sigterm");
  ASSERT_TRUE(queue);
  Semaphore delivered;
  std::atomic<bool> onQueue{false};
  auto source = SignalSource::create(SIGTERM, queue, [&] {
    onQueue = queue->isCurrent();
    delivered.signal();
  });
  ASSERT_TRUE(source);
  source->resume();
  // Ignoring SIGTERM as the application does must not cut the source off.
  EXPECT_TRUE(ignoreSignal(SIGTERM));
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_TRUE(delivered.waitFor(kPatience));
  EXPECT_TRUE(onQueue.load());
  ASSERT_EQ(std::raise(SIGTERM), 0);  // and again
  ASSERT_TRUE(delivered.waitFor(kPatience));
}

// A signal that arrives after the source exists but before resume() is kept
// and delivered on resume.
TEST(DispatchSignalSource, EarlySignalIsDeliveredOnResume) {
  auto queue = Queue::create("test.sigterm.early");
  ASSERT_TRUE(queue);
  std::atomic<int> earlyCalls{0};
  Semaphore earlyDelivered;
  auto early = SignalSource::create(SIGTERM, queue, [&] {
    ++earlyCalls;
    earlyDelivered.signal();
  });
  ASSERT_TRUE(early);
  ASSERT_EQ(std::raise(SIGTERM), 0);

  // A second, resumed source proves the arrival has been collected: once it
  // has been called, the first source holds the arrival too.
  Semaphore probeDelivered;
  auto probe = SignalSource::create(SIGTERM, queue, [&] { probeDelivered.signal(); });
  ASSERT_TRUE(probe);
  probe->resume();
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_TRUE(probeDelivered.waitFor(kPatience));
  ASSERT_TRUE(queue->sync([] {}));
  EXPECT_EQ(earlyCalls.load(), 0);

  early->resume();
  ASSERT_TRUE(earlyDelivered.waitFor(kPatience));
  ASSERT_TRUE(queue->sync([] {}));
  EXPECT_EQ(earlyCalls.load(), 1);  // both arrivals merged into one call
}

TEST(DispatchSignalSource, CancelledSourceStaysSilentAndTheSignalIgnored) {
  auto queue = Queue::create("test.sigterm.cancel");
  ASSERT_TRUE(queue);
  std::atomic<int> calls{0};
  auto source = SignalSource::create(SIGTERM, queue, [&] { ++calls; });
  ASSERT_TRUE(source);
  source->resume();
  source->cancel();
  source->cancel();

  Semaphore probeDelivered;
  auto probe = SignalSource::create(SIGTERM, queue, [&] { probeDelivered.signal(); });
  ASSERT_TRUE(probe);
  probe->resume();
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_TRUE(probeDelivered.waitFor(kPatience));
  ASSERT_TRUE(queue->sync([] {}));
  EXPECT_EQ(calls.load(), 0);

  probe.reset();  // no source left: the signal is still not fatal
  ASSERT_EQ(std::raise(SIGTERM), 0);
}

TEST(DispatchSignalSource, RefusedCreationLeavesTheDispositionAlone) {
  auto queue = Queue::create("test.signal.refused");
  ASSERT_TRUE(queue);
  EXPECT_FALSE(SignalSource::create(SIGKILL, queue, [] {}));
  EXPECT_FALSE(SignalSource::create(SIGSTOP, queue, [] {}));
  EXPECT_FALSE(SignalSource::create(0, queue, [] {}));
  EXPECT_FALSE(SignalSource::create(NSIG, queue, [] {}));
  EXPECT_FALSE(SignalSource::create(SIGUSR2, nullptr, [] {}));
  EXPECT_FALSE(SignalSource::create(SIGUSR2, queue, nullptr));
  {
    testing::ScopedCreationFailure fail(testing::Creation::SignalSource);
    EXPECT_FALSE(SignalSource::create(SIGUSR2, queue, [] {}));
  }
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  EXPECT_FALSE(ignoreSignal(SIGKILL));
}

}  // namespace
}  // namespace ostrel::dispatch
