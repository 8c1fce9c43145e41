// A process's end as an event, on processes of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "platform/dispatch/Semaphore.h"
#include "platform/system/ProcessWatch.h"

namespace ostrel::system {
namespace {

using namespace std::chrono_literals;

// A child that waits until it is killed.
pid_t startChild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // pause returns once a signal handler has run, so it is called in a loop. The child must not
    // leave this function, or it would go on as a second copy of the test program.
    for (;;) ::pause();
  }
  return pid;
}

class ProcessWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::create("process-watch-test");
  std::shared_ptr<dispatch::Semaphore> ended_ = std::make_shared<dispatch::Semaphore>();
  std::function<void()> onEnd() {
    // The handler holds its own reference to the semaphore, so it does not depend on the fixture
    // being alive.
    return [ended = ended_] { ended->signal(); };
  }
};

TEST_F(ProcessWatchTest, ReportsTheEndOfAProcessWhetherReapedOrNot) {
  for (const bool reap : {false, true}) {
    SCOPED_TRACE(reap ? "reaped" : "not reaped");
    const pid_t child = startChild();
    ASSERT_GT(child, 0);
    auto watch = ProcessExitWatch::create(child, queue_, onEnd());
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(ended_->waitFor(0ms)) << "reported while the process runs";
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    if (reap) {
      ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    }
    // In the first round the child has ended but is still unreaped here, and the report must come
    // all the same.
    EXPECT_TRUE(ended_->waitFor(60s));
    if (!reap) ::waitpid(child, nullptr, 0);
    // The watch ends first, so that it posts nothing more. The empty task then goes through the
    // queue behind earlier posts, which lets a second report show in the check below.
    watch.reset();
    (void)queue_->sync([] {});
    EXPECT_FALSE(ended_->waitFor(0ms)) << "reported twice";
  }
}

TEST_F(ProcessWatchTest, AProcessGoneAlreadyIsReportedAtOnce) {
  const pid_t child = startChild();
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto watch = ProcessExitWatch::create(child, queue_, onEnd());
  // A process that has ended and been reaped still gives a watch and not null; its end arrives
  // through the handler as usual.
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(ended_->waitFor(60s));
}

TEST_F(ProcessWatchTest, NoReportAfterTheWatchEnds) {
  const pid_t child = startChild();
  ASSERT_GT(child, 0);
  auto watch = ProcessExitWatch::create(child, queue_, onEnd());
  ASSERT_NE(watch, nullptr);
  // The watch ends while the child still runs, so the kill that follows must go unreported.
  watch.reset();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  (void)queue_->sync([] {});
  EXPECT_FALSE(ended_->waitFor(0ms));
}

}  // namespace
}  // namespace ostrel::system
