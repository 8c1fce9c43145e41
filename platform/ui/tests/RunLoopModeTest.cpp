// Which run-loop timers fire while a menu tracks or an alert is modal.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;
using dispatch::RunLoopMode;

enum class Situation { Idle, MenuOpen, ModalAlert };

// One row of the table: a timer created for `mode` comes due under `situation`. The count behind
// firesAfter includes the fires seen during the situation, so it is true wherever firesDuring is.
struct Case {
  RunLoopMode mode;
  Situation situation;
  bool firesDuring;  // while the situation lasts
  bool firesAfter;   // once it is over (a waiting fire is kept, not lost)
};

const char* name(Situation s) {
  switch (s) {
    case Situation::Idle: return "idle";
    case Situation::MenuOpen: return "menu open";
    case Situation::ModalAlert: return "modal alert";
  }
  return "";
}

class RunLoopModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::shared();
    // Timers and delayed posts given this clock come due only when a test advances it. The event
    // processing in settle() takes real time and so adds no fires of its own.
    clock = std::make_shared<dispatch::ManualClock>(1000);
  }

  // Lets the main loop drain what the clock made due, in the current mode.
  static void settle() { testing::processEvents(30ms); }

  // Runs `during` inside the situation, then ends it.
  void within(Situation situation, const std::function<void()>& during) {
    // `during` has run and the situation is over when this returns, so callers may let it capture
    // their locals by reference.
    switch (situation) {
      case Situation::Idle:
        during();
        return;
      case Situation::MenuOpen: {
        Menu menu;
        menu.addItem(std::make_shared<MenuItem>("Row"));
        menu.popUp({50, 50});
        testing::processEvents(10ms);
        // A failure here leaves only within(), without calling `during`; the test that called it
        // goes on.
        ASSERT_TRUE(Application::shared().isMenuTracking());
        EXPECT_EQ(Application::shared().currentMode(), RunLoopMode::EventTracking);
        during();
        menu.cancelTracking();
        return;
      }
      case Situation::ModalAlert: {
        Alert alert;
        alert.setMessageText("Modal");
        alert.addButton("OK");
        bool ran = false;
        // runModal() blocks, so this block is queued first and runs inside the modal loop. There
        // it checks the mode, calls `during` and then stops the loop, without which runModal()
        // would go on waiting.
        dispatch::Queue::main()->async([&] {
          EXPECT_TRUE(Application::shared().isModalWindowUp());
          EXPECT_EQ(Application::shared().currentMode(), RunLoopMode::ModalPanel);
          during();
          ran = true;
          // The alert has a single button, so getting this code back shows that runModal() returns
          // what stopModal() was given.
          alert.stopModal(kAlertSecondButton);
        });
        EXPECT_EQ(alert.runModal(), kAlertSecondButton);
        EXPECT_TRUE(ran);
        EXPECT_FALSE(Application::shared().isModalWindowUp());
        return;
      }
    }
  }

  std::shared_ptr<dispatch::ManualClock> clock;
};

TEST_F(RunLoopModeTest, TimersFireOnlyInTheirModes) {
  // Default timers are held back by a menu or an alert and fire afterwards, and Common timers fire
  // in all three situations. EventTracking timers fire only under an open menu: the end of an
  // alert leads back to the idle mode, not to tracking, so they stay silent there even afterwards.
  const Case cases[] = {
      {RunLoopMode::Default, Situation::Idle, true, true},
      {RunLoopMode::Default, Situation::MenuOpen, false, true},
      {RunLoopMode::Default, Situation::ModalAlert, false, true},
      {RunLoopMode::Common, Situation::Idle, true, true},
      {RunLoopMode::Common, Situation::MenuOpen, true, true},
      {RunLoopMode::Common, Situation::ModalAlert, true, true},
      {RunLoopMode::EventTracking, Situation::Idle, false, false},
      {RunLoopMode::EventTracking, Situation::MenuOpen, true, true},
      {RunLoopMode::EventTracking, Situation::ModalAlert, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(static_cast<int>(c.mode)) + ", " +
                 name(c.situation));
    int fires = 0;
    // Due 100 ms after creation and every 100 ms from then on. Advancing the clock by 250 ms
    // passes 100 and 200 but not 300, so two fires are the most that can be seen, and a single
    // merged one is accepted too.
    auto timer = RunLoopTimer::create(c.mode, 100ms, 100ms, [&] { ++fires; }, clock);
    ASSERT_TRUE(timer);
    // Stays -1 if within() never got to run the block, which the failure message then tells apart
    // from a timer that did not fire (0).
    int during = -1;
    within(c.situation, [&] {
      clock->advance(250ms);  // two fires due; a waiting fire merges them
      settle();
      during = fires;
    });
    // The situation is over, so a fire that was held back is delivered here: a Default timer under
    // a menu goes from 0 fires to at least 1.
    settle();
    EXPECT_EQ(during > 0, c.firesDuring) << "fires during: " << during;
    EXPECT_EQ(fires > 0, c.firesAfter) << "fires after: " << fires;
    EXPECT_LE(fires, 2);
  }
}

TEST_F(RunLoopModeTest, MainQueueBlocksAndDelayedPostsRunWhileAMenuIsOpen) {
  Menu menu;
  menu.addItem(std::make_shared<MenuItem>("Row"));
  menu.popUp({50, 50});
  testing::processEvents(10ms);
  ASSERT_TRUE(menu.isOpen());
  bool posted = false, delayed = false;
  dispatch::Queue::main()->async([&] { posted = true; });
  // Only this post hangs on the manual clock. The first settle() spends 30 ms of real time without
  // bringing it closer; advancing by 50 ms reaches its due time exactly.
  dispatch::Queue::main()->asyncAfter(50ms, [&] { delayed = true; }, clock);
  settle();
  EXPECT_TRUE(posted);
  EXPECT_FALSE(delayed);
  clock->advance(50ms);
  settle();
  EXPECT_TRUE(delayed);
  EXPECT_TRUE(menu.isOpen());
  menu.cancelTracking();
}

// Work that may not run in the current mode waits for the mode to change
// (the menu or panel closing) instead of being looked at over and over.
TEST_F(RunLoopModeTest, WorkOfAnotherModeWaitsWithoutPollingAndRunsOnceTheModeEnds) {
  for (Situation situation : {Situation::MenuOpen, Situation::ModalAlert}) {
    SCOPED_TRACE(name(situation));
    bool ran = false;
    std::uint64_t looks = 0;
    within(situation, [&] {
      ASSERT_TRUE(dispatch::RunLoop::main().perform([&] { ran = true; }, RunLoopMode::Default));
      // Counts the loop's drains over 150 ms of real time. A loop that kept polling for the
      // waiting work would go far beyond the two that are tolerated below.
      const std::uint64_t before = testing::mainLoopDrains();
      testing::processEvents(150ms);
      looks = testing::mainLoopDrains() - before;
      EXPECT_FALSE(ran);
    });
    EXPECT_LE(looks, 2u) << "looked again while nothing changed";
    settle();
    EXPECT_TRUE(ran);
  }
}

TEST_F(RunLoopModeTest, WorkLeftByANestedRunRunsWhenItEnds) {
  bool ran = false, nestedDone = false, ranInNested = false;
  dispatch::Queue::main()->async([&] {
    ASSERT_TRUE(dispatch::RunLoop::main().perform([&] { ran = true; }, RunLoopMode::Default));
    // The condition is never true, so the nested run ends by its 60 ms limit alone. It runs in
    // EventTracking mode, where the Default work queued just before has to wait.
    dispatch::RunLoop::main().runUntil([] { return false; }, 60ms, RunLoopMode::EventTracking);
    ranInNested = ran;
    nestedDone = true;
  });
  // Asks for 30 ms but cannot return in the middle of the block, which holds the thread for the 60
  // ms of the nested run; nestedDone is therefore set once the block was started.
  settle();
  ASSERT_TRUE(nestedDone);
  EXPECT_FALSE(ranInNested);
  settle();
  EXPECT_TRUE(ran);
}

TEST_F(RunLoopModeTest, WorkFromAnotherThreadWakesTheEventLoop) {
  auto worker = dispatch::Queue::create("test.worker");
  bool ran = false;
  // `ran` can be a plain bool because it is written and read on the main thread only. The 5 s is a
  // limit for the failing case; runUntil() ends as soon as the flag is set.
  worker->async([&] { dispatch::Queue::main()->async([&] { ran = true; }); });
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return ran; }, 5s));
  // A waiting main-queue sync from a worker is answered by the Qt loop too.
  std::atomic<bool> synced{false};
  // The worker blocks in sync() until the main loop has run the empty block. It writes the result
  // on its own thread, hence the atomic.
  worker->async([&] { synced = dispatch::Queue::main()->sync([] {}); });
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return synced.load(); }, 5s));
}

TEST_F(RunLoopModeTest, TerminationAsksTheDelegateAndCanBeAnsweredLater) {
  struct Delegate : ApplicationDelegate {
    TerminateReply reply = TerminateReply::Cancel;
    int asked = 0, willTerminate = 0, reopened = 0;
    TerminateReply applicationShouldTerminate() override {
      ++asked;
      return reply;
    }
    void applicationWillTerminate() override { ++willTerminate; }
    bool applicationShouldHandleReopen() override { return ++reopened > 0; }
  } delegate;
  auto& app = Application::shared();
  app.setDelegate(&delegate);
  EXPECT_TRUE(app.reopen());
  EXPECT_EQ(delegate.reopened, 1);

  // The delegate still replies Cancel, so it is asked once and not told that the application will
  // terminate.
  app.terminate();
  EXPECT_EQ(delegate.asked, 1);
  EXPECT_EQ(delegate.willTerminate, 0);

  delegate.reply = TerminateReply::Later;
  app.terminate();
  EXPECT_TRUE(app.isTerminationPending());
  app.terminate();  // already waiting for the answer: not asked again
  EXPECT_EQ(delegate.asked, 2);
  app.replyToTerminate(false);
  EXPECT_FALSE(app.isTerminationPending());
  EXPECT_EQ(delegate.willTerminate, 0);

  // A real termination ends the loop: run it from a block that terminates.
  delegate.reply = TerminateReply::Later;
  // Queued ahead of run(), which blocks. The answer goes into a second block so that terminate()
  // has already returned, with the reply still owed, when the yes arrives and lets run() end.
  dispatch::Queue::main()->async([&] {
    app.terminate();
    dispatch::Queue::main()->async([&] { app.replyToTerminate(true); });
  });
  app.run();
  EXPECT_EQ(delegate.willTerminate, 1);
  // The delegate is a local of this test while the shared application lives on, so its pointer
  // must not stay behind.
  app.setDelegate(nullptr);
}

}  // namespace
}  // namespace ostrel::ui
