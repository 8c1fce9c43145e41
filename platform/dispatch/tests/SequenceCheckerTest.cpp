/*
 * Pins down how a checker binds to whichever queue or bare thread asks first, refuses others until
 * detached, and aborts the process when check() is called elsewhere.
 */
#include "platform/dispatch/SequenceChecker.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatch/Queue.h"

namespace ostrel::dispatch {
namespace {

TEST(SequenceCheckerTest, BindsToTheFirstCallersQueueAndRefusesOthers) {
  if (!kSequenceChecks) GTEST_SKIP() << "checks compiled away";
  SequenceChecker checker;
  auto owner = Queue::create("test.owner");
  auto other = Queue::create("test.other");
  ASSERT_TRUE(owner && other);
  // Each flag starts at the opposite of its expected value, so a block that never ran fails the
  // test.
  bool first = false, again = false, elsewhere = true, here = true;
  ASSERT_TRUE(owner->sync([&] { first = checker.onSequence(); }));
  ASSERT_TRUE(owner->sync([&] { again = checker.onSequence(); }));
  ASSERT_TRUE(other->sync([&] { elsewhere = checker.onSequence(); }));
  here = checker.onSequence();
  EXPECT_TRUE(first);
  EXPECT_TRUE(again);
  EXPECT_FALSE(elsewhere);
  EXPECT_FALSE(here);
}

TEST(SequenceCheckerTest, DetachLetsTheNextQueueTakeOver) {
  if (!kSequenceChecks) GTEST_SKIP() << "checks compiled away";
  SequenceChecker checker;
  EXPECT_TRUE(checker.onSequence());
  checker.detach();
  bool taken = false;
  // No queue is involved here: the new thread itself becomes the owner, which shuts out the main
  // thread that held the checker before detach().
  std::thread([&] { taken = checker.onSequence(); }).join();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(checker.onSequence());
}

TEST(SequenceCheckerDeathTest, CheckOffTheOwningQueueAborts) {
  if (!kSequenceChecks) GTEST_SKIP() << "checks compiled away";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SequenceChecker checker;
  // The threadsafe child reruns the test from its start, so this call binds the checker there too
  // before the second thread trips it.
  checker.check("owner");
  EXPECT_DEATH(std::thread([&] { checker.check("Thing::call"); }).join(),
               "Thing::call called off its owning queue");
}

}  // namespace
}  // namespace ostrel::dispatch
