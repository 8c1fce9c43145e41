// The actions against the real controller over the simulated audio system,
// reached through a control channel double that behaves as the
// application's: the request later on the main queue, then the fresh view,
// then the completion. Displays run on a manual clock.
#include <gtest/gtest.h>

#include "controller/tests/ControllerRig.h"
#include "menu/StatusMenu.h"
#include "menu/tests/MenuTestSupport.h"
#include "menu/tests/TestShell.h"
#include "platform/ui/Application.h"

namespace ostrel::menu {
namespace {

using controller::test::ControllerRig;
using controller::test::kStudioUID;

// Starts from a playing route with the first view applied, no display up and no events recorded,
// so a test sees just what its own actions cause. shell_ points to the controller in rig_ and
// menu_ works through shell_, hence the declaration order: menu_ is destroyed before both.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application::shared();
    // A fatal failure inside play returns only from play. The macro passes it on, so SetUp does
    // not go on with a route that never started.
    ASSERT_NO_FATAL_FAILURE(rig_.play(kStudioUID));
    // The clock goes in before the menu exists and before the first view, which raises a display
    // at once. That way the start-up display already runs on manual time and hideDisplay can end
    // it.
    shell_.clockForDisplays = clock_;
    shell_.controller = &rig_.c();
    // The last argument comes back in the restart test as the process number in
    // --relaunch-after-parent=4242.
    menu_ = std::make_unique<StatusMenu>(shell_, foundation::UserDefaults::standard(), 4242);
    menu_->configureApplicationMenus(true, false);
    shell_.menu = menu_.get();
    menu_->applyControllerView(rig_.c().view());
    // The start-up announcement of the first snapshot is not what these tests look at.
    hideDisplay();
    // Applying the first view recorded an event as well as showing a display. Hiding the display
    // does not remove the event, so the list is cleared separately.
    shell_.events.clear();
  }
  void TearDown() override {
    // The current event is global. chooseWithChord returns early when its assertion fails and then
    // leaves the chord set, which would turn plain row choices in a later test into shortcuts.
    ui::setCurrentEventForTesting(std::nullopt);
    // shell_ keeps a raw pointer to the menu, so it is cleared before the menu is destroyed.
    shell_.menu = nullptr;
    menu_.reset();
  }

  // The title on screen; empty when no display is up.
  std::string shown() const {
    // The display object may not exist yet, and once it does it can remain after its display has
    // ended. Both are checked, so an old title is not taken for one on screen.
    const auto* osd = menu_->existingModeToggleOSD();
    return osd && osd->isPresenting() ? osd->title() : std::string();
  }
  void hideDisplay() {
    // Moves the clock 50 × 100 ms = 5 s forward without waiting. The main run loop is drained
    // after each step, so work that one step makes due can run and schedule more before the next.
    for (int i = 0; i < 50; ++i) {
      clock_->advance(std::chrono::milliseconds(100));
      dispatch::RunLoop::main().drain(dispatch::RunLoopMode::Common);
    }
  }
  // With a category given, the texts come without the "osd: " prefix that eventTexts() puts before
  // them when called without one.
  std::vector<std::string> osdEvents() const { return shell_.eventTexts("osd"); }
  // Chooses a row while the current event is a ⌃⌥⌘ key press, the way a shortcut reaches a row of
  // an open menu. The action sees no difference in the item, only in the current event. Callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE because the assertion in here ends just this helper.
  void chooseWithChord(ui::MenuItem* item, const std::string& key) {
    ui::CurrentEvent event;
    event.kind = ui::CurrentEvent::Kind::KeyDown;
    event.modifiers = ui::kModifierControl | ui::kModifierOption | ui::kModifierCommand;
    event.charactersIgnoringModifiers = key;
    ui::setCurrentEventForTesting(event);
    ASSERT_TRUE(item->performAction());
    ui::setCurrentEventForTesting(std::nullopt);
  }

  testing::LocalizedBundle bundle_;
  ControllerRig rig_{simaudio::defaultScenario()};
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>(700000);
  testing::TestShell shell_;
  std::unique_ptr<StatusMenu> menu_;
};

// Follows a press all the way: the row sends a request, settle lets the controller run it and
// apply the fresh view, and only then do the driver value, the row's state and the display change.
// The second half calls toggleMono directly and gets the same result as through the row.
TEST_F(ActionsTest, MonoReachesTheDriverAndIsConfirmed) {
  ASSERT_TRUE(menu_->dspActionsAllowed());
  ASSERT_TRUE(menu_->monoItem()->performAction());
  EXPECT_EQ(shown(), "") << "nothing before the controller answers";
  ASSERT_TRUE(shell_.settle());
  EXPECT_EQ(rig_.driverControl().mono, 1u);
  EXPECT_EQ(shown(), "Mono on");
  EXPECT_EQ(osdEvents(), std::vector<std::string>{"Mono on (user)"});
  EXPECT_EQ(menu_->monoItem()->state(), ui::ItemState::On);
  const auto& e = shell_.events.back();
  // A display event carries no statistics, and -1 stands in the age field in that case.
  EXPECT_FALSE(e.withStats);
  EXPECT_EQ(e.statsAgeMs, -1);

  menu_->toggleMono();
  ASSERT_TRUE(shell_.settle());
  EXPECT_EQ(rig_.driverControl().mono, 0u);
  EXPECT_EQ(shown(), "Mono off");
}

// Only the menu's snapshot is altered; the controller still has its route. A count of 0 thus shows
// that the four actions stop in the menu itself, before a request is made.
TEST_F(ActionsTest, MonoWithoutAFunctionalRouteSendsNothing) {
  controller::View view = rig_.c().view();
  view.functional = false;
  menu_->applyControllerView(view);
  menu_->toggleMono();
  menu_->toggleBass();
  menu_->toggleBassNight();
  menu_->selectBassMode(*menu_->bassFocusItem());
  EXPECT_EQ(shell_.controlRequests, 0);
  EXPECT_EQ(shown(), "");
}

TEST_F(ActionsTest, AStaleSnapshotGetsTheRefusalAsANotice) {
  // The menu still shows the route while the controller has let it go.
  rig_.c().setEnabled(false);
  // The controller was switched off directly, without a view reaching the menu, so the snapshot
  // still allows the action. The request goes out and is refused by the controller, which is the
  // path this test needs.
  ASSERT_TRUE(menu_->dspActionsAllowed());
  menu_->toggleMono();
  ASSERT_TRUE(shell_.settle());
  EXPECT_EQ(rig_.driverControl().mono, 0u);
  EXPECT_EQ(shell_.notice, "Mono could not be applied to the live audio path");
  EXPECT_EQ(menu_->statusCardView()->detailsLabel().text(), "Mono could not be applied to the live audio path")
      << "the latest snapshot was applied again with the notice";
  // A display confirms a change that took effect. A refused request leaves none and no event
  // either, just the notice on the card.
  EXPECT_EQ(shown(), "");
  EXPECT_TRUE(osdEvents().empty());
  EXPECT_EQ(menu_->monoItem()->state(), ui::ItemState::Off);
}

TEST_F(ActionsTest, BassShortcutOnTheOpenMenusRowsToggles) {
  // No key event is set, so this is a plain choice of the row.
  menu_->selectBassMode(*menu_->bassFocusItem());
  ASSERT_TRUE(shell_.settle());
  EXPECT_EQ(menu_->lastSnapshot()->bassMode, BassMode::focus);
  EXPECT_EQ(shown(), "Bass Focus on");

  // The chord makes the row toggle its mode. From Focus it switches straight to Night, which the
  // driver gets as 2, and the same chord again switches Night off. Without the chord the second
  // choice would send nothing, because Night is already the current mode.
  ASSERT_NO_FATAL_FAILURE(chooseWithChord(menu_->bassNightItem(), "n"));
  ASSERT_TRUE(shell_.settle());
  EXPECT_EQ(menu_->lastSnapshot()->bassMode, BassMode::night);
  EXPECT_EQ(rig_.driverControl().bassMode, 2u);
  EXPECT_EQ(shown(), "Bass Night on");

  ASSERT_NO_FATAL_FAILURE(chooseWithChord(menu_->bassNightItem(), "n"));
  ASSERT_TRUE(shell_.settle());
  EXPECT_EQ(menu_->lastSnapshot()->bassMode, BassMode::off);
  EXPECT_EQ(shown(), "Bass Night off");

  // ⌃⌥⌘B on the Focus row while Focus is on turns it off instead of selecting it again.
  menu_->toggleBass();
  ASSERT_TRUE(shell_.settle());
  ASSERT_NO_FATAL_FAILURE(chooseWithChord(menu_->bassFocusItem(), "b"));
  ASSERT_TRUE(shell_.settle());
  EXPECT_EQ(menu_->lastSnapshot()->bassMode, BassMode::off);
  EXPECT_EQ(shown(), "Bass Focus off");
  // Title and event differ for the plain choice: the screen says "Bass Focus on" while the event
  // reads "Bass mode". The toggles record the mode's own name.
  EXPECT_EQ(osdEvents(), (std::vector<std::string>{"Bass mode (user)", "Bass Night on (user)",
                                                   "Bass Night off (user)", "Bass Focus on (user)",
                                                   "Bass Focus off (user)"}));
}

// After the change the view says only that bass is off, so the title has to come from the mode
// that was on before the request. The first case ends with bass off, which is where the second one
// starts.
TEST_F(ActionsTest, BassRowsToOffNameTheModeThatEnded) {
  struct Case {
    // A pointer to the row's getter, since the rows belong to a menu that exists only inside the
    // test; the loop calls it on *menu_.
    ui::MenuItem* (StatusMenu::*from)() const;
    const char* shownOff;
  };
  const Case cases[] = {{&StatusMenu::bassNightItem, "Bass Night off"},
                        {&StatusMenu::bassFocusItem, "Bass Focus off"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(((*menu_).*c.from)()->performAction());
    ASSERT_TRUE(shell_.settle());
    ASSERT_TRUE(menu_->bassOffItem()->performAction());
    ASSERT_TRUE(shell_.settle());
    EXPECT_EQ(menu_->lastSnapshot()->bassMode, BassMode::off);
    EXPECT_EQ(shown(), c.shownOff);
  }
  // Keeps the count so far, because the loop above has already sent requests.
  const int sent = shell_.controlRequests;
  ASSERT_TRUE(menu_->bassOffItem()->performAction());
  EXPECT_EQ(shell_.controlRequests, sent) << "the current mode's row sends nothing";
  auto odd = std::make_shared<ui::MenuItem>("odd");
  // The represented object carries the row's mode as a number. Night is 2, so 3 is the first
  // number past the known modes.
  odd->setRepresentedObject(3);
  menu_->selectBassMode(*odd);
  EXPECT_EQ(shell_.controlRequests, sent) << "a mode of 3 or more is ignored";
}

TEST_F(ActionsTest, OneReconnectAtATime) {
  // The first press marks the operation as outstanding before the controller answers. The second
  // finds the mark and returns, which leaves one request.
  menu_->reconnect();
  menu_->reconnect();
  EXPECT_EQ(shell_.controlRequests, 1);
  EXPECT_EQ(menu_->reconnectItem()->title(), "Reconnecting …");
  EXPECT_FALSE(menu_->reconnectItem()->isEnabled());
  // A view in between keeps the row busy.
  menu_->applyControllerView(rig_.c().view());
  // Applying a view sets the row's title and enabled state anew. The outstanding mark must take
  // precedence there, or the row would offer a second reconnect while the first is running.
  EXPECT_EQ(menu_->reconnectItem()->title(), "Reconnecting …");
  EXPECT_FALSE(menu_->reconnectItem()->isEnabled());
  ASSERT_TRUE(shell_.settle());
  // The completion clears the mark, and only then do the title and the enabled state come back.
  EXPECT_FALSE(menu_->reconnectOperationOutstanding());
  EXPECT_EQ(menu_->reconnectItem()->title(), "Reconnect");
  EXPECT_TRUE(menu_->reconnectItem()->isEnabled());
  EXPECT_EQ(shown(), "Reconnect");
  EXPECT_EQ(osdEvents(), std::vector<std::string>{"Reconnect (reconnect)"});
}

// With this status the reconnect row restarts the whole process and sends the controller nothing.
// A new process is started with this one's number, the relaunch mark is set, and then the
// application is asked to terminate.
TEST_F(ActionsTest, RestartWhenTheAudioProcessMustRestart) {
  controller::View view = rig_.c().view();
  view.status = controller::Status::restartCorvale;
  menu_->applyControllerView(view);
  ASSERT_TRUE(menu_->reconnectItem()->performAction());
  EXPECT_EQ(shell_.controlRequests, 0);
  ASSERT_EQ(shell_.opener->spawned.size(), 1u);
  EXPECT_EQ(shell_.opener->spawned[0],
            (std::vector<std::string>{shell_.executable, "--relaunch-after-parent=4242"}));
  EXPECT_TRUE(shell_.relaunch);
  EXPECT_FALSE(menu_->reconnectItem()->isEnabled());
  EXPECT_EQ(shell_.eventTexts(),
            std::vector<std::string>{"user: Explicit process restart scheduled after terminal audio state"});
  EXPECT_EQ(shell_.terminations, 1);
  // Scheduled once: a second press does nothing, and displays are refused now.
  menu_->reconnect();
  EXPECT_EQ(shell_.opener->spawned.size(), 1u);
  // The relaunch mark counts as leaving, so even a display for a user action is refused from here
  // on.
  EXPECT_FALSE(menu_->mayPresentOSD("Mono on", "user"));
  EXPECT_EQ(shell_.events.size(), 1u) << "a refused display leaves no event";
}

// Controls that are not available lead to the restart as well, without the restart status. When
// the new process can't be started, the application must neither terminate nor keep the relaunch
// mark, as nothing would replace it.
TEST_F(ActionsTest, AFailedRestartKeepsRunningWithTheNotice) {
  controller::View view = rig_.c().view();
  view.controlsAvailable = false;
  menu_->applyControllerView(view);
  shell_.opener->answer = desktop::OpenResult{desktop::OpenResult::Failed, 0, "no such file"};
  menu_->reconnect();
  EXPECT_FALSE(shell_.relaunch);
  EXPECT_EQ(shell_.terminations, 0);
  EXPECT_EQ(shell_.notice, "Corvale could not schedule its restart. Quit and reopen it.");
  // The stored detail joins the state, the shortcuts and the notice with " · ". Finding the notice
  // in it shows that the snapshot was applied once more after the failure.
  EXPECT_EQ(foundation::UserDefaults::standard()->stringFor(kRuntimeDetailKey),
            "Restart Corvale · Shortcuts ⌃⌥⌘V/M/B/N · Corvale could not schedule its restart. Quit and "
            "reopen it.")
      << "the latest snapshot was applied again with the notice";
  shell_.shutting = true;
  // Starting a process would succeed now, so the shutdown mark alone stops the restart. The count
  // of 1 is the failed attempt from before.
  shell_.opener->answer = desktop::OpenResult{desktop::OpenResult::Opened, 1, {}};
  menu_->restartCorvale();
  EXPECT_EQ(shell_.opener->spawned.size(), 1u) << "no restart while shutting down";
}

// The volume toggle by the row's state and the snapshot.
TEST_F(ActionsTest, VolumeToggle) {
  // Off, then on again, each confirmed.
  ASSERT_TRUE(menu_->volumeToggleItem()->performAction());
  EXPECT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::Off) << "the guess shows at once";
  // The menu bar image is dimmed to 0.48 together with the row, ahead of the controller's answer;
  // a menu that is on has 1.0.
  EXPECT_EQ(menu_->statusImage().strength, 0.48);
  ASSERT_TRUE(shell_.settle());
  EXPECT_FALSE(rig_.c().view().enabled);
  EXPECT_EQ(shown(), "Corvale off");
  ASSERT_TRUE(menu_->performVolumeControlToggleShowingOSD(true));
  EXPECT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::On);
  ASSERT_TRUE(shell_.settle());
  EXPECT_TRUE(rig_.c().view().enabled);
  EXPECT_EQ(shown(), "Corvale on");
  EXPECT_EQ(osdEvents(), (std::vector<std::string>{"Corvale off (user)", "Corvale on (user)"}));
  hideDisplay();

  // Mixed (route held), no driver update: the on display and a reconnect; volume control stays on.
  controller::View held = rig_.c().view();
  held.status = controller::Status::reconnectNeeded;
  menu_->applyControllerView(held);
  ASSERT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::Mixed);
  const int before = shell_.controlRequests;
  ASSERT_TRUE(menu_->performVolumeControlToggleShowingOSD(true));
  // Volume control is already on here, so the display appears before settle, unlike the confirmed
  // switches above.
  EXPECT_EQ(shown(), "Corvale on");
  EXPECT_TRUE(menu_->reconnectOperationOutstanding());
  ASSERT_TRUE(shell_.settle());
  // Exactly one request, the reconnect. The toggle adds no request to switch volume control on or
  // off.
  EXPECT_EQ(shell_.controlRequests, before + 1);
  EXPECT_TRUE(rig_.c().view().enabled);
  hideDisplay();

  // The same with a driver update pending: volume control goes off.
  controller::View update = rig_.c().view();
  update.status = controller::Status::driverUpdateNeeded;
  menu_->applyControllerView(update);
  ASSERT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::Mixed);
  // This flag in the snapshot makes the difference from the case before: the row is mixed in both,
  // but now the press switches volume control off.
  ASSERT_TRUE(menu_->lastSnapshot()->driverUpdateNeeded);
  ASSERT_TRUE(menu_->performVolumeControlToggleShowingOSD(true));
  ASSERT_TRUE(shell_.settle());
  EXPECT_FALSE(rig_.c().view().enabled);
  EXPECT_EQ(shown(), "Corvale off");
}

// Starting from on, three presses go off, on, off, each from the state the one before it guessed.
// None is merged or dropped, and the controller runs them in order, so its last view agrees with
// the last guess.
TEST_F(ActionsTest, FastTogglesSendOneRequestEachAndTheLastViewWins) {
  const int before = shell_.controlRequests;
  menu_->toggleVolumeControl();
  EXPECT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::Off);
  menu_->toggleVolumeControl();
  EXPECT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::On) << "the second press acts on the guess";
  menu_->toggleVolumeControl();
  EXPECT_EQ(shell_.controlRequests, before + 3);
  ASSERT_TRUE(shell_.settle());
  EXPECT_FALSE(rig_.c().view().enabled);
  EXPECT_FALSE(menu_->lastSnapshot()->volumeEnabled);
  EXPECT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::Off);
  EXPECT_EQ(shown(), "Corvale off");
}

TEST_F(ActionsTest, SwitchingOnDoesNotNameTheMacSpeakersBeforeTheView) {
  controller::View off = rig_.c().view();
  off.enabled = false;
  off.status = controller::Status::macSpeakersActive;
  off.route = controller::kRouteNone;
  off.activeTargetUID = "BuiltInSpeakerDevice";
  off.targetName = "MacBook Pro Speakers";
  // The saved target differs from the active one, so switching on is expected to leave the
  // built-in speakers. Keeping their name in the guess would show a target that is about to
  // change, so the guess empties both fields.
  off.savedTargetUID = kStudioUID;
  menu_->applyControllerView(off);
  shell_.controller = nullptr;  // the request is refused: the guess is all there is to see
  menu_->presentVolumeControlEnabled(true);
  EXPECT_TRUE(menu_->lastSnapshot()->activeTargetUID.empty());
  EXPECT_TRUE(menu_->lastSnapshot()->activeTargetName.empty());
  EXPECT_EQ(menu_->lastSnapshot()->statusText, "Enabling volume control …");

  off.savedTargetUID = "BuiltInSpeakerDevice";
  // Applying the view again restores the active target that the first guess emptied; without that
  // the check below would have nothing to find.
  menu_->applyControllerView(off);
  menu_->presentVolumeControlEnabled(true);
  EXPECT_EQ(menu_->lastSnapshot()->activeTargetUID, "BuiltInSpeakerDevice") << "both built in: nothing emptied";
}

TEST_F(ActionsTest, ShowTooltips) {
  EXPECT_TRUE(menu_->showTooltips());
  // Goes through the shared utility action, which tells the rows apart by the item passed in; the
  // quit row uses the same entry.
  menu_->performUtilityMenuAction(*menu_->showTooltipsItem());
  EXPECT_FALSE(menu_->showTooltips());
  EXPECT_FALSE(foundation::UserDefaults::standard()->boolFor("showTooltips"));
  EXPECT_EQ(menu_->showTooltipsItem()->state(), ui::ItemState::Off);
  EXPECT_EQ(shown(), "Show Tooltips Off");
  EXPECT_EQ(osdEvents(), std::vector<std::string>{"Tooltips off (user)"});
  // The shell hears of the change once, so that tooltips outside the menu can follow.
  EXPECT_EQ(shell_.aboutTooltips, 1);

  // Replaces the saver with one that fails. The toggle would go from off to on, but value and row
  // stay off and no display event is added, so the new value counts only once it is saved.
  menu_->setShowTooltipsSaverForTesting([](bool) { return false; });
  menu_->toggleTooltips();
  EXPECT_FALSE(menu_->showTooltips()) << "a failed save keeps the old value";
  EXPECT_EQ(menu_->showTooltipsItem()->state(), ui::ItemState::Off);
  EXPECT_EQ(shell_.notice, "The tooltip preference could not be saved.");
  EXPECT_EQ(osdEvents().size(), 1u);
}

TEST_F(ActionsTest, QuitAsksTheApplicationToTerminate) {
  menu_->performUtilityMenuAction(*menu_->quitItem());
  // The menu asks the shell to terminate and does not exit by itself, which lets the test process
  // go on and count the request.
  EXPECT_EQ(shell_.terminations, 1);
}

// The status picks the operation: enabled unregisters, approval pending opens the system settings,
// and the other two register. Registering also needs the installed copy, while unregistering works
// from a development copy too.
TEST_F(ActionsTest, LaunchAtLogin) {
  struct Case {
    const char* name;
    RunningBundle bundleClass;
    int status;
    // No value means that registering succeeds. An empty string is still a failure, one without a
    // text, and gives "unknown error".
    std::optional<std::string> error;
    int registers, unregisters, settings;
    const char* notice;
    const char* display;
  };
  const Case cases[] = {
      {"installed, not registered", RunningBundle::installed, desktop::kLoginItemNotRegistered, std::nullopt, 1, 0, 0, "",
       "Launch at Login On"},
      {"installed, enabled", RunningBundle::installed, desktop::kLoginItemEnabled, std::nullopt, 0, 1, 0, "", "Launch at Login Off"},
      {"installed, approval", RunningBundle::installed, desktop::kLoginItemRequiresApproval, std::nullopt, 0, 0, 1,
       "Approve Corvale in macOS Login Items", ""},
      {"development, not registered", RunningBundle::development, desktop::kLoginItemNotRegistered, std::nullopt, 0, 0, 0,
       "Open Corvale from Applications to manage Launch at Login", ""},
      {"installed, not found", RunningBundle::installed, desktop::kLoginItemNotFound, std::nullopt, 1, 0, 0, "",
       "Launch at Login On"},
      {"development, enabled", RunningBundle::development, desktop::kLoginItemEnabled, std::nullopt, 0, 1, 0, "", "Launch at Login Off"},
      {"registration fails without text", RunningBundle::installed, desktop::kLoginItemNotRegistered, std::string(), 1, 0, 0,
       "Launch at Login: unknown error", ""},
      {"registration fails with text", RunningBundle::installed, desktop::kLoginItemNotRegistered, std::string("%@ %n\xff denied"), 1,
       0, 0, "Launch at Login: %@ %n\xff denied", ""},
  };
  for (const Case& c : cases) {
    // The same menu serves all cases, so a display left from the case before would be taken for
    // this one's.
    hideDisplay();
    // A leftover notice lets the cases that expect an empty one prove that the action clears it.
    shell_.notice = "old";
    shell_.bundleClass = c.bundleClass;
    auto login = std::make_shared<desktop::FakeLoginItem>();
    login->statusValue = c.status;
    login->registerError = c.error;
    shell_.login = login;
    // The shell's count runs on across the cases, so the difference is compared.
    const int settingsBefore = shell_.loginSettingsOpened;
    menu_->toggleLaunchAtLogin();
    EXPECT_EQ(login->registerCalls, c.registers) << c.name;
    EXPECT_EQ(login->unregisterCalls, c.unregisters) << c.name;
    EXPECT_EQ(shell_.loginSettingsOpened - settingsBefore, c.settings) << c.name;
    EXPECT_EQ(shell_.notice, c.notice) << c.name;
    EXPECT_EQ(shown(), c.display) << c.name;
    EXPECT_TRUE(menu_->launchAtLoginStatusKnown());
  }
  // Registered, but the status reads back as something else: no display.
  struct Stuck : desktop::LoginItem {
    // Stays at not found even after registerItem reports success. The display depends on the
    // status read back afterwards, not on the missing error, so none may appear.
    int status() override { return desktop::kLoginItemNotFound; }
    std::optional<std::string> registerItem() override { return std::nullopt; }
    std::optional<std::string> unregisterItem() override { return std::nullopt; }
  };
  hideDisplay();
  shell_.login = std::make_shared<Stuck>();
  shell_.notice = "old";
  menu_->toggleLaunchAtLogin();
  EXPECT_EQ(shell_.notice, "");
  EXPECT_EQ(shown(), "");

  // A long error text stays the notice's argument.
  shell_.bundleClass = RunningBundle::installed;
  auto login = std::make_shared<desktop::FakeLoginItem>();
  // 5000 percent signs would be misread if the error text were used as a format, and their number
  // shows that the notice is not cut short.
  login->registerError = std::string(5000, '%');
  shell_.login = login;
  menu_->toggleLaunchAtLogin();
  EXPECT_EQ(shell_.notice, "Launch at Login: " + std::string(5000, '%'));
}

// A request that never runs brings back what the menu showed before the press.
TEST_F(ActionsTest, AToggleThatNeverRunsIsTakenBack) {
  // Without a controller the shell refuses the request and completes it at once, inside the call.
  // The guess is therefore made and taken back before the toggle returns, and its result is true
  // all the same.
  shell_.controller = nullptr;
  const auto before = menu_->lastSnapshot();
  ASSERT_TRUE(menu_->dspActionsAllowed());
  ASSERT_TRUE(menu_->performVolumeControlToggleShowingOSD(true));
  EXPECT_EQ(shell_.refusedRequests, 1) << "completed NO at once";
  EXPECT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::On);
  EXPECT_EQ(menu_->statusImage().strength, 1.0);
  EXPECT_TRUE(menu_->dspActionsAllowed());
  EXPECT_TRUE(menu_->lastSnapshot()->volumeEnabled);
  EXPECT_EQ(shown(), "");
  EXPECT_TRUE(osdEvents().empty());
}

// Before the first view there is no snapshot to go back to, so the row and the image must be
// restored from what they showed. The guess must not leave a snapshot behind either, or actions
// would be allowed without a controller.
TEST(ActionsWithoutSnapshot, AToggleBeforeTheControllerStartsIsTakenBack) {
  ui::Application::shared();
  testing::LocalizedBundle bundle;
  testing::TestShell shell;
  // Saved before the menu is built, because until a view arrives the image's strength follows the
  // stored setting: on gives 1.0.
  ASSERT_TRUE(settings::saveVolumeEnabled(foundation::UserDefaults::standard().get(), true));
  StatusMenu menu(shell, foundation::UserDefaults::standard(), 1);
  menu.configureApplicationMenus(true, false);
  shell.menu = &menu;
  const ui::ItemState row = menu.volumeToggleItem()->state();
  const double strength = menu.statusImage().strength;
  ASSERT_EQ(strength, 1.0);
  ASSERT_TRUE(menu.performVolumeControlToggleShowingOSD(true));
  EXPECT_EQ(shell.refusedRequests, 1);
  EXPECT_EQ(menu.volumeToggleItem()->state(), row);
  EXPECT_EQ(menu.statusImage().strength, strength);
  EXPECT_FALSE(menu.dspActionsAllowed());
  EXPECT_FALSE(menu.lastSnapshot());
}

TEST(ActionsWithoutSnapshot, CompletionsAfterTheMenuIsGoneDoNothing) {
  ui::Application::shared();
  testing::LocalizedBundle bundle;
  ControllerRig rig{simaudio::defaultScenario()};
  ASSERT_NO_FATAL_FAILURE(rig.play(kStudioUID));
  testing::TestShell shell;
  shell.controller = &rig.c();
  auto menu = std::make_unique<StatusMenu>(shell, foundation::UserDefaults::standard(), 1);
  menu->configureApplicationMenus(true, false);
  shell.menu = menu.get();
  menu->applyControllerView(rig.c().view());
  // Leaves two requests waiting on the main queue, with completions that refer to the menu.
  menu->toggleMono();
  menu->reconnect();
  shell.menu = nullptr;
  menu.reset();
  // The requests still run; their completions find no menu.
  shell.controller = &rig.c();
  // Both requests run here after the menu is destroyed. A completion that used the menu without
  // first checking that it still exists would touch freed memory.
  EXPECT_TRUE(shell.settle());
  EXPECT_EQ(shell.eventTexts(), std::vector<std::string>{"osd: Corvale on (startup)"})
      << "only the first snapshot's announcement";
}

// The gate also keeps the record: asking whether a display may appear adds the event when the
// answer is yes. It should be asked once per display, since a second call would record a second
// event.
TEST(DisplayGate, RecordsOneEventPerAllowedDisplay) {
  ui::Application::shared();
  testing::LocalizedBundle bundle;
  testing::TestShell shell;
  StatusMenu menu(shell, foundation::UserDefaults::standard(), 1);
  menu.configureApplicationMenus(true, false);
  EXPECT_TRUE(menu.mayPresentOSD("Corvale on", "user"));
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].category, "osd");
  EXPECT_EQ(shell.events[0].text, "Corvale on (user)");
  EXPECT_FALSE(shell.events[0].withStats);
  EXPECT_EQ(shell.events[0].statsAgeMs, -1);

  // Visible onboarding holds back background displays but not those for something the user did.
  shell.onboardingVisible = true;
  EXPECT_FALSE(menu.mayPresentBackgroundOSD("Corvale on", "startup"));
  EXPECT_TRUE(menu.mayPresentOSD("Bass mode", "user"));
  shell.onboardingVisible = false;
  EXPECT_TRUE(menu.mayPresentBackgroundOSD("connection cue connected", "device"));
  EXPECT_EQ(shell.eventTexts(), (std::vector<std::string>{"osd: Corvale on (user)", "osd: Bass mode (user)",
                                                          "osd: connection cue connected (device)"}));
  for (auto leave : std::vector<std::function<void()>>{[&] { shell.shutting = true; },
                                                        [&] { shell.terminationStarted_ = true; },
                                                        [&] { shell.relaunch = true; }}) {
    // Clears all three marks first, so each round tests one mark by itself and not one left from
    // the round before.
    shell.shutting = shell.terminationStarted_ = shell.relaunch = false;
    leave();
    EXPECT_TRUE(menu.appIsLeaving());
    EXPECT_FALSE(menu.mayPresentOSD("Corvale on", "user"));
    EXPECT_FALSE(menu.mayPresentBackgroundOSD("Corvale on", "startup"));
  }
  EXPECT_EQ(shell.events.size(), 3u) << "displays while leaving leave no event";
}

// A muted flag counts only together with a valid volume. The first view has muted set but the
// volume not valid and reads as not muted, as does a menu without a view.
TEST(DisplayGate, MutedOnlyWithAValidVolume) {
  ui::Application::shared();
  testing::LocalizedBundle bundle;
  testing::TestShell shell;
  StatusMenu menu(shell, foundation::UserDefaults::standard(), 1);
  menu.configureApplicationMenus(true, false);
  EXPECT_FALSE(menu.corvaleDeviceMuted());
  controller::View v;
  v.muted = true;
  menu.applyControllerView(v);
  EXPECT_FALSE(menu.corvaleDeviceMuted());
  v.volumeValid = true;
  menu.applyControllerView(v);
  EXPECT_TRUE(menu.corvaleDeviceMuted());
  menu.showVolumeControlOSDEnabled(true);
  ASSERT_TRUE(menu.existingModeToggleOSD());
  // The muted addition belongs to the title alone; the recorded event keeps the plain text. The
  // single event also shows that neither view applied above raised a display.
  EXPECT_EQ(menu.existingModeToggleOSD()->title(), "Corvale on · muted");
  EXPECT_EQ(shell.eventTexts(), std::vector<std::string>{"osd: Corvale on (user)"});
}

}  // namespace
}  // namespace ostrel::menu
