// The announcements the application makes on its own, on a manual clock.
#include <gtest/gtest.h>

#include "menu/StatusMenu.h"
#include "menu/tests/MenuTestSupport.h"
#include "menu/tests/TestShell.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Application.h"

namespace ostrel::menu {
namespace {

// Takes just the device part of a target, with 8 output channels and the default rate.
audio::Device device(const std::string& uid, const std::string& name) {
  return testing::target(uid, name, 8).device;
}

// Volume control on and settled on Studio 8.
MenuSnapshot on() {
  // engineOn lists no devices and leaves the inventory incomplete, so both are filled in here.
  MenuSnapshot s = testing::engineOn("studio", "Studio 8");
  s.view.inventoryComplete = true;
  s.devices = {device("studio", "Studio 8")};
  return s;
}

// Volume control off, settled.
MenuSnapshot off() {
  // The view and the snapshot each carry their own enabled, functional and audible state, so both
  // sets are cleared together. The device list and the saved target stay as they were.
  MenuSnapshot s = on();
  s.view.status = controller::Status::off;
  s.view.enabled = false;
  s.view.functional = false;
  s.view.audible = false;
  s.view.route = controller::kRouteNone;
  s.routeIsEngine = false;
  s.volumeEnabled = false;
  s.engineActive = false;
  s.functional = false;
  s.audible = false;
  s.statusText = "Off";
  return s;
}

// On, but the engine still starting: not settled.
MenuSnapshot starting() {
  // The enabled flags and the engine route stay set from on(), so this reads as switched on but
  // not yet working, the state that keeps an announcement waiting.
  MenuSnapshot s = on();
  s.view.status = controller::Status::starting;
  s.view.functional = false;
  s.functional = false;
  s.engineActive = false;
  return s;
}

// A shell whose control requests wait (a target switch stays waiting).
class HoldingShell : public testing::TestShell {
 public:
  // Both callbacks are dropped without being called, so no request ever reports a result; only the
  // count shows that one was made.
  void performControl(std::function<bool(controller::Controller&)>, std::function<void(bool)>) override {
    ++controlRequests;
  }
  bool presentationDialogOpen() const override { return dialog; }
  bool noticePanelsPresenting() const override { return notices; }
  bool dialog = false, notices = false;
};

class OSDPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application::shared();
    // Set before the menu is built, so that the displays it makes run on the manual clock.
    shell_.clockForDisplays = clock_;
    menu_ = std::make_unique<StatusMenu>(shell_, foundation::UserDefaults::standard(), 4242);
    menu_->configureApplicationMenus(true, false);
    // A refresher that does nothing keeps the device menus out of these tests.
    menu_->setDeviceMenusRefresher([](const MenuSnapshot&) {});
  }
  // Takes a duration and moves in steps of 10 ms, so a value between steps is rounded up: 15 moves
  // the clock by 20. Timers fire while the run loop is drained after each step.
  void advance(int ms) {
    for (int i = 0; i < ms; i += 10) {
      clock_->advance(std::chrono::milliseconds(10));
      dispatch::RunLoop::main().drain(dispatch::RunLoopMode::Common);
    }
  }
  std::vector<std::string> osdEvents() const { return shell_.eventTexts("osd"); }
  std::string shownTitle() const {
    // The menu has no display object until something is first shown; an empty string stands for
    // that.
    return menu_->existingModeToggleOSD() ? menu_->existingModeToggleOSD()->title() : std::string();
  }

  testing::LocalizedBundle bundle_;
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>(100000);
  HoldingShell shell_;
  // Declared last and so destroyed first, while the shell and the clock it was built with are
  // still there.
  std::unique_ptr<StatusMenu> menu_;
};

// A snapshot that is on but still starting neither announces nor arms the session. The first
// settled one does both, and from then on only changes count.
TEST_F(OSDPolicyTest, FirstRouteReadySnapshotAnnouncesStartupOnce) {
  menu_->applySnapshot(starting());
  EXPECT_TRUE(osdEvents().empty()) << "not route-ready yet";
  EXPECT_FALSE(menu_->volumeControlOSDSessionArmed());
  menu_->applySnapshot(on());
  EXPECT_EQ(osdEvents(), std::vector<std::string>{"Corvale on (startup)"});
  EXPECT_EQ(shownTitle(), "Corvale on");
  menu_->applySnapshot(on());
  menu_->applySnapshot(on());
  advance(1000);
  EXPECT_EQ(osdEvents().size(), 1u) << "the same state is not announced again";
}

// Visible onboarding uses up the start-up announcement instead of delaying it, so closing
// onboarding doesn't bring it back.
TEST_F(OSDPolicyTest, OnboardingVisibleAtStartupCountsAsAnnounced) {
  shell_.onboardingVisible = true;
  menu_->applySnapshot(on());
  EXPECT_TRUE(osdEvents().empty());
  EXPECT_EQ(menu_->existingModeToggleOSD(), nullptr) << "nothing shown";
  shell_.onboardingVisible = false;
  menu_->applySnapshot(on());
  advance(1000);
  EXPECT_TRUE(osdEvents().empty()) << "no later display repeats it";
}

// Off is a settled state as well: it arms the session without a display, and a later on is then a
// change, not a start-up.
TEST_F(OSDPolicyTest, OffAtLaunchArmsSilently) {
  menu_->applySnapshot(off());
  EXPECT_TRUE(menu_->volumeControlOSDSessionArmed());
  advance(1000);
  EXPECT_TRUE(osdEvents().empty());
}

// The off snapshot arms the session first; otherwise the on would be announced at once as the
// start-up. With no user toggle in between, the change waits for the 0.45 s timer, so 400 ms is
// too early and 500 ms is enough.
TEST_F(OSDPolicyTest, OnWithoutToggleShowsOnceSettledAfterTheSettlingTime) {
  menu_->applySnapshot(off());
  menu_->applySnapshot(on());
  EXPECT_TRUE(menu_->soundDrivenOSDPending());
  EXPECT_TRUE(menu_->soundDrivenOSDTimerArmed());
  advance(400);
  EXPECT_TRUE(osdEvents().empty()) << "not before 0.45 s";
  advance(100);
  EXPECT_EQ(osdEvents(), std::vector<std::string>{"Corvale on (macOS output)"});
  EXPECT_FALSE(menu_->soundDrivenOSDPending());
}

TEST_F(OSDPolicyTest, PendingAnnouncementIsEvaluatedAgainPerSnapshot) {
  menu_->applySnapshot(off());
  menu_->applySnapshot(starting());
  // The settling timer has run out by now, but the engine is not ready, so the announcement stays
  // pending and each further snapshot checks it again. The settled one below shows it without any
  // more time passing.
  advance(500);
  EXPECT_TRUE(osdEvents().empty()) << "on but not settled";
  EXPECT_TRUE(menu_->soundDrivenOSDPending());
  menu_->applySnapshot(starting());
  EXPECT_TRUE(menu_->soundDrivenOSDPending());
  menu_->applySnapshot(on());
  EXPECT_EQ(osdEvents(), std::vector<std::string>{"Corvale on (macOS output)"});
}

// The age is looked at when a snapshot is evaluated, not by a timer of its own. After 5.1 s the
// announcement is therefore still pending, and the settled snapshot that could have shown it
// discards it instead.
TEST_F(OSDPolicyTest, FirstEvaluationAfterFiveSecondsDrops) {
  menu_->applySnapshot(off());
  menu_->applySnapshot(starting());
  advance(5100);
  EXPECT_TRUE(menu_->soundDrivenOSDPending());
  menu_->applySnapshot(on());
  EXPECT_TRUE(osdEvents().empty());
  EXPECT_FALSE(menu_->soundDrivenOSDPending());
}

TEST_F(OSDPolicyTest, OnThenOffWithinTheSettlingTimeLeavesOnlyOff) {
  menu_->applySnapshot(off());  // armed silently
  menu_->applySnapshot(on());
  advance(200);
  // Arriving 200 ms into the wait, this replaces the pending on. The off still gets its display,
  // because the first off was silent and so nothing has been announced yet.
  menu_->applySnapshot(off());
  advance(500);
  EXPECT_EQ(osdEvents(), std::vector<std::string>{"Corvale off (macOS output)"});

  // Announced on, then off and on again at once: on was the last announcement.
  menu_->applySnapshot(on());
  advance(500);
  ASSERT_EQ(osdEvents().back(), "Corvale on (macOS output)");
  menu_->applySnapshot(off());
  advance(200);
  // Here the state returns within 200 ms to the last one announced, so there is nothing to tell
  // and the pending off is dropped.
  menu_->applySnapshot(on());
  advance(500);
  EXPECT_EQ(osdEvents().size(), 2u);
  EXPECT_FALSE(menu_->soundDrivenOSDPending());
}

TEST_F(OSDPolicyTest, UserToggleShowsAtOnceAndCancelsThePendingOne) {
  menu_->applySnapshot(on());
  menu_->applySnapshot(off());  // a sound-driven off pending
  ASSERT_TRUE(menu_->soundDrivenOSDPending());
  // Stands for the user's own switch: it shows without the settling time and clears both the
  // pending announcement and its timer. The off snapshot that follows matches what was just
  // announced and adds no event.
  menu_->showVolumeControlOSDEnabled(false);
  EXPECT_EQ(shownTitle(), "Corvale off");
  EXPECT_FALSE(menu_->soundDrivenOSDPending());
  EXPECT_FALSE(menu_->soundDrivenOSDTimerArmed());
  menu_->applySnapshot(off());
  advance(1000);
  EXPECT_EQ(osdEvents(), (std::vector<std::string>{"Corvale on (startup)", "Corvale off (user)"}));
}

TEST_F(OSDPolicyTest, StartupWithMutedUserVolume) {
  MenuSnapshot s = on();
  s.view.volumeValid = true;
  s.view.muted = true;
  menu_->applySnapshot(s);
  EXPECT_EQ(shownTitle(), "Corvale on · muted");
}

TEST_F(OSDPolicyTest, ConnectionCues) {
  menu_->applySnapshot(off());
  // A target switch waits for its display.
  MenuSnapshot s = off();
  s.devices.push_back(device("alpha", "Alpha 4"));
  menu_->applySnapshot(s);
  // The shell never answers control requests, so this switch keeps waiting until a cue ends it.
  menu_->selectTargetUID("alpha", true);
  ASSERT_TRUE(menu_->targetSwitchFeedback().waiting);

  controller::ConnectionCueNotice none;
  menu_->presentConnectionCue(none);
  EXPECT_TRUE(osdEvents().empty()) << "kind 0 shows and records nothing";
  // An empty cue must not use up the waiting switch, since the real one is still to come.
  EXPECT_TRUE(menu_->targetSwitchFeedback().waiting);

  controller::ConnectionCueNotice gone;
  gone.kind = controller::CueKind::disconnected;
  gone.name = "Studio 8";
  gone.detail = "Disconnected.";
  // This cue names Studio 8 while the switch waits for Alpha 4; it ends the waiting all the same.
  menu_->presentConnectionCue(gone);
  EXPECT_EQ(osdEvents(), std::vector<std::string>{"connection cue not connected (device)"});
  ASSERT_NE(menu_->existingModeToggleOSD(), nullptr);
  EXPECT_EQ(menu_->existingModeToggleOSD()->markStyle().outlineMask, 7) << "the not-connected mark";
  EXPECT_FALSE(menu_->targetSwitchFeedback().waiting);

  controller::ConnectionCueNotice odd;
  odd.kind = controller::CueKind::connected;
  // A very long detail must not disturb the fallback title or the recorded event.
  odd.detail = std::string(10000, 'x');
  menu_->presentConnectionCue(odd);
  EXPECT_EQ(shownTitle(), "Audio interface") << "an empty name";
  EXPECT_EQ(osdEvents().back(), "connection cue connected (device)");
}

// Covers the three ways to a display: a snapshot, a user toggle and a connection cue. The null
// check is stronger than the empty event list, as it shows that no display was even created.
TEST_F(OSDPolicyTest, NothingAfterTerminationStarted) {
  shell_.terminationStarted_ = true;
  menu_->applySnapshot(on());
  menu_->showVolumeControlOSDEnabled(false);
  controller::ConnectionCueNotice cue;
  cue.kind = controller::CueKind::connected;
  cue.name = "Studio 8";
  menu_->presentConnectionCue(cue);
  EXPECT_TRUE(osdEvents().empty());
  EXPECT_EQ(menu_->existingModeToggleOSD(), nullptr);
}

TEST_F(OSDPolicyTest, PresentationSlotFacts) {
  menu::DeviceOnboardingFacts facts;
  menu_->fillPresentationSlotFacts(facts);
  EXPECT_FALSE(facts.cardSettled) << "no snapshot yet";
  EXPECT_FALSE(facts.statusButtonReady) << "built without a status item";
  EXPECT_FALSE(facts.slotBusy);
  EXPECT_FALSE(facts.leaving);

  menu_->applySnapshot(off());
  // The facts are reset before each fill, so a value left from the previous one can't satisfy a
  // check. The fill itself doesn't clear fields that belong to the caller.
  facts = {};
  menu_->fillPresentationSlotFacts(facts);
  EXPECT_TRUE(facts.cardSettled);

  MenuSnapshot incomplete = off();
  incomplete.view.inventoryComplete = false;
  menu_->applySnapshot(incomplete);
  facts = {};
  menu_->fillPresentationSlotFacts(facts);
  EXPECT_FALSE(facts.cardSettled) << "the device inventory is not complete";

  menu_->applySnapshot(on());  // the start-up display shows
  facts = {};
  menu_->fillPresentationSlotFacts(facts);
  EXPECT_TRUE(facts.slotBusy) << "a display shows";
  // Six seconds outlast the 0.45 s settling time and the 3.861 s of a display, about 4.3 s
  // together, so the slot is free again.
  advance(6000);
  facts = {};
  menu_->fillPresentationSlotFacts(facts);
  EXPECT_FALSE(facts.slotBusy);
  // No time passes after this change, so the slot is busy through the waiting announcement alone,
  // before its display is up.
  menu_->applySnapshot(off());
  facts = {};
  menu_->fillPresentationSlotFacts(facts);
  EXPECT_TRUE(facts.slotBusy) << "one is pending";

  shell_.dialog = true;
  shell_.notices = true;
  shell_.shutting = true;
  facts = {};
  menu_->fillPresentationSlotFacts(facts);
  EXPECT_TRUE(facts.dialogOpen);
  EXPECT_TRUE(facts.leaving);
  EXPECT_FALSE(facts.due) << "the caller's fields stay";
}

}  // namespace
}  // namespace ostrel::menu
