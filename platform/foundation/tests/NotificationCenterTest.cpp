/*
 * Exercises notification delivery: matching by name and object, registration order, changes made
 * while a post is running, and removal while other threads post. Most tests use a
 * NotificationCenter of their own; the power event test uses the shared centres and so must
 * unregister what it added. The central guarantee is that once removeObserver returns, the
 * observer is not running on another thread and will not run again, which is what lets a callback
 * refer to its owner's data.
 */
#include "platform/foundation/NotificationCenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/foundation/PowerEvents.h"

namespace ostrel::foundation {
namespace {

// Whether a thread of this process sleeps in the kernel, as one waiting on a
// lock or a condition does.
bool blockedInTheKernel(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  // Read by line: that fails quietly once the thread has ended. The state
  // follows the name, which is in parentheses.
  std::string text;
  std::getline(stat, text);
  // Searches from the end because a thread name may itself contain a parenthesis. In "71 (a) b) S
  // 1" the last one is followed by a space and then the state, hence the offset of 2. An empty
  // line, from a thread that has ended, counts as not blocked.
  const std::size_t nameEnd = text.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < text.size() &&
         (text[nameEnd + 2] == 'S' || text[nameEnd + 2] == 'D');
}

TEST(NotificationCenterTest, DeliversByNameInRegistrationOrderOnThePostingThread) {
  NotificationCenter center;
  std::vector<std::string> calls;
  auto poster = std::this_thread::get_id();
  center.addObserver("Changed", [&](const Notification& n) {
    EXPECT_EQ(std::this_thread::get_id(), poster);
    calls.push_back("first:" + n.name + ":" + n.userInfo.at("code").asString());
  });
  center.addObserver("Other", [&](const Notification&) { calls.push_back("other"); });
  // An empty name hears posts of all names, yet keeps its place in the registration order between
  // the two "Changed" observers.
  center.addObserver("", [&](const Notification& n) { calls.push_back("all:" + n.name); });
  center.addObserver("Changed", [&](const Notification&) { calls.push_back("second"); });

  center.post("Changed", {{"code", cf::Value::string("de")}});
  EXPECT_EQ(calls, (std::vector<std::string>{"first:Changed:de", "all:Changed", "second"}));
  calls.clear();
  center.post("Unobserved");
  EXPECT_EQ(calls, (std::vector<std::string>{"all:Unobserved"}));
}

TEST(NotificationCenterTest, AnObjectFilterHearsOnlyPostsAboutThatObject) {
  NotificationCenter center;
  int a = 0, b = 0;
  std::vector<const void*> any;
  // The addresses of the counters serve merely as identities to filter on. The third observer has
  // no filter, so it also hears the post without an object, as a null pointer.
  center.addObserver("Rebuilt", [&](const Notification&) { ++a; }, &a);
  center.addObserver("Rebuilt", [&](const Notification&) { ++b; }, &b);
  center.addObserver("Rebuilt", [&](const Notification& n) { any.push_back(n.object); });
  center.post("Rebuilt", {}, &a);
  center.post("Rebuilt", {}, &b);
  center.post("Rebuilt");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(any, (std::vector<const void*>{&a, &b, nullptr}));
}

TEST(NotificationCenterTest, RemovedObserversAreNotCalled) {
  NotificationCenter center;
  int calls = 0;
  auto token = center.addObserver("N", [&](const Notification&) { ++calls; });
  // Token 0 stands for no registration: adding a null callback returns it, and removing it does
  // nothing.
  EXPECT_NE(token, 0u);
  center.post("N");
  center.removeObserver(token);
  center.removeObserver(token);  // twice is harmless
  center.removeObserver(0);
  center.post("N");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(center.addObserver("N", nullptr), 0u);
}

TEST(NotificationCenterTest, ObserversMayChangeTheRegistrationsDuringAPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  NotificationCenter::Token self = 0, later = 0;
  // In the first post "self" unregisters while it runs, then "remover" takes out "later" before
  // its turn and adds an observer that has to wait for the next post. The second post therefore
  // reaches "remover" and the one "added" from the first round; the one added during it stays
  // silent.
  self = center.addObserver("N", [&](const Notification&) {
    calls.push_back("self");
    center.removeObserver(self);  // destroys nothing it still runs on
  });
  center.addObserver("N", [&](const Notification&) {
    calls.push_back("remover");
    center.removeObserver(later);
    center.addObserver("N", [&](const Notification&) { calls.push_back("added"); });
  });
  later = center.addObserver("N", [&](const Notification&) { calls.push_back("later"); });

  center.post("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "remover"}));
  calls.clear();
  center.post("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"remover", "added"}));
}

TEST(NotificationCenterTest, AThrowingObserverDoesNotSilenceTheOthers) {
  NotificationCenter center;
  int calls = 0;
  center.addObserver("N", [](const Notification&) { throw std::runtime_error("observer"); });
  center.addObserver("N", [&](const Notification&) { ++calls; });
  // The exception must not leave post() either, or the test would fail here.
  center.post("N");
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, RemovalWaitsForAnObserverRunningOnAnotherThread) {
  NotificationCenter center;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, proceed = false;
  std::atomic<bool> finished{false};
  // The callback parks inside the post until the test sets proceed, which holds the observer in
  // mid-run while another thread removes it.
  const auto token = center.addObserver("N", [&](const Notification&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return proceed; });
    finished = true;
  });
  std::thread poster([&] { center.post("N"); });
  {
    // Removal must start after the observer has been entered; otherwise it could succeed at once
    // and prove nothing.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> finishedAtRemoval{false}, removed{false};
  std::atomic<pid_t> removerThread{0};
  std::thread remover([&] {
    // Published before the removal, so the main thread can watch this thread go to sleep inside
    // removeObserver.
    removerThread = ::gettid();
    center.removeObserver(token);
    // Sampled right after the removal returns: true means that it waited for the callback to
    // finish.
    finishedAtRemoval = finished.load();
    removed = true;
  });
  // The observer goes on once the removal has returned (too early) or waits for it.
  while (!removed && !(removerThread != 0 && blockedInTheKernel(removerThread)))
    std::this_thread::yield();
  {
    // Set under the mutex so the change cannot slip between the observer's check of proceed and
    // its wait.
    std::lock_guard lock(mutex);
    proceed = true;
  }
  changed.notify_all();
  remover.join();
  poster.join();
  EXPECT_TRUE(finishedAtRemoval);
}

TEST(NotificationCenterTest, PostsAndRemovalsOnSeveralThreadsAreSafe) {
  NotificationCenter center;
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::atomic<int> afterRemoval{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 2; ++i)
    posters.emplace_back([&] {
      while (!stop) center.post("N");
    });
  for (int round = 0; round < 2000; ++round) {
    // Both posters may run the observer at once: what it touches is atomic.
    auto removed = std::make_shared<std::atomic<bool>>(false);
    // The flag is captured as a shared pointer by value, so it lives as long as the callback does,
    // whatever the loop has moved on to.
    auto token = center.addObserver("N", [removed, &delivered, &afterRemoval](const Notification&) {
      ++delivered;
      if (removed->load()) ++afterRemoval;
    });
    center.removeObserver(token);
    // Raised after removeObserver has returned, so an observer that sees it set ran too late and
    // is counted.
    removed->store(true);
  }
  stop = true;
  // The posters use the centre and the counters by reference, so they must end before the totals
  // are read and those locals go away.
  for (auto& thread : posters) thread.join();
  EXPECT_EQ(afterRemoval.load(), 0) << "an observer ran after its removal returned";
  SUCCEED() << delivered.load() << " deliveries";
}

TEST(PowerEventsTest, SleepAndWakeArriveOnTheirCentre) {
  std::vector<std::string> calls;
  auto sleep =
      PowerEvents::center().addObserver(std::string(PowerEvents::kWillSleepNotification),
                                        [&](const Notification&) { calls.push_back("sleep"); });
  auto wake =
      PowerEvents::center().addObserver(std::string(PowerEvents::kDidWakeNotification),
                                        [&](const Notification&) { calls.push_back("wake"); });
  int onDefault = 0;
  // Listens to all names on the default centre, to show that power events are not posted there.
  auto stray = NotificationCenter::defaultCenter().addObserver(
      "", [&](const Notification&) { ++onDefault; });

  PowerEvents::postWillSleep();
  PowerEvents::postDidWake();
  EXPECT_EQ(calls, (std::vector<std::string>{"sleep", "wake"}));
  EXPECT_EQ(onDefault, 0);

  // These centres outlive the test while the callbacks refer to its locals, so all three
  // registrations must go. The post that follows confirms it: the count stays at 2.
  PowerEvents::center().removeObserver(sleep);
  PowerEvents::center().removeObserver(wake);
  NotificationCenter::defaultCenter().removeObserver(stray);
  PowerEvents::postWillSleep();
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace ostrel::foundation
