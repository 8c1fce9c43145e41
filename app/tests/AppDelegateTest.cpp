// The delegate's start-up and its bounded quit, with a manual clock for the
// deadlines, a real controller on the control queue and the in-process audio model.
#include <csignal>
#include <fstream>

#include "app/UpdateHost.h"
#include "app/tests/AppTestRig.h"
#include "controller/Controller.h"
#include "diagnostics/DiagnosticsTesting.h"
#include "platform/desktop/LoginItem.h"
#include "platform/foundation/PowerEvents.h"
#include "menu/StatusMenu.h"
#include "panels/AboutPanel.h"
#include "platform/ui/Menu.h"
#include "platform/cf/Json.h"
#include "platform/cf/PropertyList.h"
#include "platform/foundation/Bundle.h"
#include "settings/Settings.h"
#include "updates/UpdateOffer.h"

namespace ostrel::app::test {
namespace {

// A quit is answered in two parts: applicationShouldTerminate returns Later, and the real answer
// arrives afterwards in replies. The trace tells whether finished work or an expired deadline gave
// that answer. Tests hold the control queue with a gate to delay the work and advance the manual
// clock to reach a deadline.
class QuitTest : public AppRig {
 protected:
  void SetUp() override {
    AppRig::SetUp();
    // The tick keeps its own clock, so moving the deadlines never waits for a
    // held control queue.
    ports.control.tickClock = std::make_shared<dispatch::ManualClock>(0);
  }
  // The reply that answered the deferred termination: "quitCompleted" or "quitDeadline".
  std::string how() const {
    // The first of the two entries decides. The empty string returned before any reply matches
    // neither name, so a check made too early fails.
    for (const auto& s : trace)
      if (s == "quitCompleted" || s == "quitDeadline") return s;
    return {};
  }
};

TEST_F(QuitTest, RepeatedRequestsMakeOneQuit) {
  launched();
  // Holding the queue keeps the first quit unfinished, so the second request meets one that is
  // still pending. It must neither spawn a second copy nor start new work.
  auto gate = holdControlQueue();
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  EXPECT_EQ(spawns(), 1u);
  gate->open();
  ASSERT_TRUE(pump([&] { return !replies.empty(); }));
  // Once the reply has been given, a further request is answered directly with Now and adds
  // nothing to replies.
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Now);
  EXPECT_EQ(replies, std::vector<bool>{true});
  EXPECT_EQ(spawns(), 1u);
  EXPECT_EQ(how(), "quitCompleted");
}

// The spawned copy waits for this process to exit and then hands the output back, even if the quit
// itself hangs. A scheduled relaunch has its own waiting process that does the same hand-back, so
// a second one is not started.
TEST_F(QuitTest, RestoringCopyUnlessARelaunchIsScheduled) {
  struct Case {
    bool relaunch;
    std::size_t spawns;
  } cases[] = {{false, 1}, {true, 0}};
  for (const Case& c : cases) {
    // The opener and replies outlive each pass. Without clearing them, the second case would count
    // the first one's spawn and its wait for a reply would end at once.
    opener->spawned.clear();
    replies.clear();
    auto made = make();
    // As the menu's relaunch leaves it.
    if (c.relaunch) made->setRelaunchScheduled();
    EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
    EXPECT_EQ(spawns(), c.spawns) << c.relaunch;
    if (c.spawns == 1) {
      EXPECT_EQ(opener->spawned[0], (std::vector<std::string>{
                                        "/opt/Corvale.app/Contents/MacOS/Corvale",
                                        "--restore-built-in-after-parent=4321"}));
    }
    ASSERT_TRUE(pump([&] { return !replies.empty(); }));
  }
}

TEST_F(QuitTest, NoControlQueueRepliesYesFromTheRunLoop) {
  // The delegate is made but not launched, so there is no control queue to run the quit work. The
  // answer is still Later, because a reply sent inside the call would reach the caller before it
  // knew that one was coming.
  make();
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  EXPECT_TRUE(replies.empty()) << "answered from the run loop, not inline";
  ASSERT_TRUE(pump([&] { return !replies.empty(); }));
  EXPECT_EQ(how(), "quitCompleted");
  EXPECT_EQ(replies, std::vector<bool>{true});
}

// Two limits apply in turn: three seconds for the quit block to start, then five seconds counted
// from its start. A block that begins at 2.9 s therefore has until 7.9 s, and the first limit no
// longer counts.
TEST_F(QuitTest, QuitBlockStartingLateGetsItsOwnFiveSeconds) {
  auto quitGate = std::make_shared<Gate>();
  gates.push_back(quitGate);
  auto quitEntered = std::make_shared<Gate>();
  // The replacement reports that it has begun, then parks until the test lets it go on, and still
  // calls the real quit at the end.
  ports.control.quitController = [quitGate, quitEntered](controller::Controller& c) {
    quitEntered->open();
    quitGate->wait();
    c.quit();
  };
  launched();
  auto gate = holdControlQueue();
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  advance(2900ms);
  EXPECT_TRUE(replies.empty());
  gate->open();  // the quit block begins at 2.9 s
  quitEntered->wait();
  // The clock may move only after the second deadline is armed. If it were advanced earlier, the
  // five seconds would be counted from 6.9 s and the test would no longer check the intended
  // limit.
  ASSERT_TRUE(pump([&] { return delegate->quitWorkDeadlineArmed(); }));
  advance(4000ms);  // 6.9 s: past the first deadline, inside the second
  EXPECT_TRUE(replies.empty());
  quitGate->open();
  ASSERT_TRUE(pump([&] { return !replies.empty(); }));
  EXPECT_EQ(how(), "quitCompleted");
  // This reaches 8.9 s, past the second limit at 7.9 s, so a deadline that had not been cancelled
  // would now add a second reply.
  advance(2000ms);
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(traced("quitDeadline"), 0u);
}

TEST_F(QuitTest, QuitBlockThatNeverStartsEndsAtThreeSeconds) {
  launched();
  auto gate = holdControlQueue();
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  // One millisecond short of the limit there is no reply. The next step lands exactly on 3000 ms,
  // which already counts as expired.
  advance(2999ms);
  EXPECT_TRUE(replies.empty());
  advance(1ms);
  ASSERT_TRUE(pump([&] { return !replies.empty(); }, 2s));
  EXPECT_EQ(how(), "quitDeadline");
  gate->open();  // the late quit block's reply is ignored
  // The empty block runs behind the late quit block, so when sync returns that block has finished
  // and its reply, if it made one, has been posted.
  ASSERT_TRUE(delegate->controlQueue()->sync([] {}));
  // A condition that stays false makes pump run for its full 100 ms, which gives a stray second
  // reply time to show up.
  pump([] { return false; }, 100ms);
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(traced("quitCompleted"), 0u);
}

// No system sampling competes with the session's last writes.
class NoBackgroundWork : public support::BackgroundWork {
 public:
  void sampleSystem(double, bool, bool) override {}
  void collectCrashes(double, bool) override {}
  // Both calls above do nothing, so no observation can be outstanding.
  std::uint64_t pendingSystemObservations() const override { return 0; }
};

// The text about the missed deadline has to be stored while the session is still open. The history
// must therefore start with the session start and finish with the deadline text followed by the
// session end.
TEST_F(QuitTest, MissedDeadlineIsRecordedBeforeTheSessionEnds) {
  // The trailing slash matters, because the database name is appended to this string directly
  // below.
  const std::string folder = root + "/Diagnostics/";
  ports.startup.historyFolder = [folder] { return std::optional<std::string>(folder); };
  // These are real diagnostics writing a real database. Only the background work is replaced, so
  // that its entries cannot land between the last two events.
  ports.startup.makeDiagnostics = [](const std::string& f, const std::string& bundleClass) {
    diagnostics::DiagnosticsEnvironment environment;
    environment.store.backgroundWork = [](support::HistoryAccess&,
                                          const support::BackgroundDiagnostics&) {
      return std::make_unique<NoBackgroundWork>();
    };
    return std::make_unique<diagnostics::Diagnostics>(f, bundleClass, environment);
  };
  launched();
  // The session is open in the history before the quit begins.
  ASSERT_TRUE(pump([&] { return !historyEvents(folder + "history.sqlite3").empty(); }));
  auto gate = holdControlQueue();
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  advance(3000ms);
  ASSERT_TRUE(pump([&] { return !replies.empty(); }, 2s));
  // The queue is let go before tear-down, so the delegate is not taken apart while its queue is
  // still held.
  gate->open();
  delegate->tearDownForTesting();
  delegate.reset();  // the diagnostics store what was posted
  const auto events = historyEvents(folder + "history.sqlite3");
  // The check stops the test here when there are too few events, since the lines below index from
  // the end and would otherwise read outside the vector.
  ASSERT_GE(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(events.front().rfind("session-start: ", 0), 0u) << events.front();
  EXPECT_EQ(events[events.size() - 2], "route: app: " + std::string(kQuitDeadlineText));
  EXPECT_EQ(events.back(), "session-end: Corvale session ended");
}

TEST_F(QuitTest, QuitWorkRunningOverFiveSecondsEndsAtTheDeadline) {
  auto quitGate = std::make_shared<Gate>();
  gates.push_back(quitGate);
  // This replacement does not call quit on the controller; it stays in the block until the gate
  // opens. The queue is free this time, so the block starts at once and the five-second limit is
  // the one that ends the wait.
  ports.control.quitController = [quitGate](controller::Controller&) { quitGate->wait(); };
  launched();
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  // The block starts on another queue. Waiting until its deadline is armed makes the limit count
  // from clock 0, so 4999 ms is just inside it and 5000 ms reaches it.
  ASSERT_TRUE(pump([&] { return delegate->quitWorkDeadlineArmed(); }));
  advance(4999ms);
  EXPECT_TRUE(replies.empty());
  advance(1ms);
  ASSERT_TRUE(pump([&] { return !replies.empty(); }, 2s));
  EXPECT_EQ(how(), "quitDeadline");
  // The quit block is still parked at this point. Opening the gate lets the control queue finish
  // before the fixture goes away.
  quitGate->open();
}

TEST_F(QuitTest, ThrowingControllerQuitStillRepliesYes) {
  // The exception must stay inside the quit block and count as the end of the work. The clock is
  // not moved in this test, so a deadline cannot be what produces the reply.
  ports.control.quitController = [](controller::Controller&) { throw std::runtime_error("hung"); };
  launched();
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  ASSERT_TRUE(pump([&] { return !replies.empty(); }));
  EXPECT_EQ(how(), "quitCompleted");
}

TEST_F(QuitTest, QuitHandsTheOutputBack) {
  launched();
  // An empty optional means the change has not finished, while false means it finished and failed.
  // The wait below ends in either case, so the quit starts after the control action is done.
  std::optional<bool> on;
  delegate->performControl([](controller::Controller& c) { return c.setEnabled(true); },
                           [&](bool ok) { on = ok; });
  ASSERT_TRUE(pump([&] { return on.has_value(); }));
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  ASSERT_TRUE(pump([&] { return !replies.empty(); }));
  EXPECT_EQ(how(), "quitCompleted");
}

// ---- sleep and wake ----

TEST_F(QuitTest, SleepPausesTheControllerButNotWhileQuitting) {
  launched();
  foundation::PowerEvents::postWillSleep();  // waits for the control queue
  std::optional<controller::Status> status;
  // The action itself changes nothing. It goes through the control queue after the sleep, so its
  // completion can read a view that already shows the sleeping state.
  delegate->performControl([](controller::Controller&) { return true; },
                           [&](bool) { status = delegate->latestView()->status; });
  ASSERT_TRUE(pump([&] { return status.has_value(); }));
  EXPECT_EQ(*status, controller::Status::sleeping);
  foundation::PowerEvents::postDidWake();
  settle();

  auto gate = holdControlQueue();
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  const auto start = std::chrono::steady_clock::now();
  delegate->workspaceWillSleep();  // would wait up to 3 s if it posted anything
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  gate->open();
  ASSERT_TRUE(pump([&] { return !replies.empty(); }));
}

TEST_F(QuitTest, SleepWaitsAtMostThreeSecondsForABusyQueue) {
  launched();
  auto gate = holdControlQueue();
  // This wait is measured in real time, as the manual clock does not drive it. The lower bound
  // leaves 100 ms of slack below three seconds and the upper one leaves room for a slow machine.
  // The gate is still closed, so returning at all shows that the wait is bounded.
  const auto start = std::chrono::steady_clock::now();
  delegate->workspaceWillSleep();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 6s);
  gate->open();
}

// ---- start-up ----

using LaunchTest = AppRig;

TEST_F(LaunchTest, StepsRunInOrder) {
  // The class matters for the expected list: a development copy leaves out the installerImpulse
  // step.
  ports.startup.bundleClass = app::BundleClass::canonicalInstalled;
  launched();
  const std::vector<std::string> expected = {
      "activationPolicy", "editMenu", "defaults", "installerImpulse", "installerFreshInstall",
      "settings", "authorized", "notice", "diagnostics", "sleepObservers", "terminationSignal",
      "menus", "updateCheck", "hotKeys", "startController"};
  EXPECT_EQ(trace, expected);
  EXPECT_NE(delegate->controlQueue(), nullptr);
}

// Just one notice is shown, in the order login repair, failed signature, unsaved setting. The
// second case meets all three conditions and still expects the repair text. In an installed copy a
// stored installer key also marks the user as present, whether or not the setting could be saved.
TEST_F(LaunchTest, StartupNotices) {
  const std::string repair = "Launch at Login is off. Turn it on again in Corvale";
  const std::string unavailable =
      "Volume control is unavailable here. Open Corvale from Applications.";
  const std::string unsaved = "Corvale could not save its On setting";
  struct Case {
    const char* name;
    app::BundleClass bundleClass;
    bool repairNotice;
    bool authorized;
    int impulse;  // 0 none, 1 saved, 2 not saved
    std::string notice;
    bool userContext;
  } cases[] = {
      {"quiet", app::BundleClass::canonicalInstalled, false, true, 0, "", false},
      {"repair first", app::BundleClass::canonicalInstalled, true, false, 2, repair, true},
      {"failed signature", app::BundleClass::canonicalInstalled, false, false, 2,
       unavailable, true},
      {"impulse not saved", app::BundleClass::canonicalInstalled, false, true, 2, unsaved,
       true},
      {"impulse saved", app::BundleClass::canonicalInstalled, false, true, 1, "", true},
      {"development copy keeps the keys", app::BundleClass::noncanonicalDevelopment, true,
       true, 1, "", false},
  };
  for (const Case& c : cases) {
    trace.clear();
    auto defaults = std::make_shared<foundation::UserDefaults>("");
    if (c.impulse != 0) defaults->setBool("installerEnableImpulse", true);
    bool repairConsumed = false;
    ports.defaults = defaults;
    ports.startup.bundleClass = c.bundleClass;
    ports.startup.runningAppAuthorized = [&] { return c.authorized; };
    // The assignment records the call and returns its value in one step. The development case
    // offers a notice, so repairConsumed would become true if that copy asked for it.
    ports.startup.consumeLoginRegistrationRepairNotice = [&] { return repairConsumed = c.repairNotice; };
    // A home that is a file: the volume intent journal cannot be written.
    const std::string blocked = root + "/home-is-a-file";
    std::ofstream(blocked) << "x";
    // The environment belongs to the whole process, so HOME goes back to the root straight after
    // the launch. Otherwise the following cases would be unable to write the journal too.
    if (c.impulse == 2) ::setenv("HOME", blocked.c_str(), 1);
    make()->applicationDidFinishLaunching();
    ::setenv("HOME", root.c_str(), 1);
    EXPECT_EQ(delegate->uiNotice(), c.notice) << c.name;
    EXPECT_EQ(delegate->onboardingUserContext(), c.userContext) << c.name;
    // A development copy must not use up what is meant for the installed one: the repair notice
    // stays unread and the installer key stays stored.
    if (c.bundleClass != app::BundleClass::canonicalInstalled) {
      EXPECT_FALSE(repairConsumed) << c.name;
      EXPECT_EQ(traced("installerImpulse"), 0u) << c.name;
      EXPECT_TRUE(defaults->has("installerEnableImpulse")) << c.name;
    }
    // The port lambdas refer to c and repairConsumed, which end with this pass, so the delegate
    // has to be gone before then.
    delegate->tearDownForTesting();
    delegate.reset();
  }
}

TEST_F(LaunchTest, DiagnosticsThatFailRunWithout) {
  // An exception from the factory must not stop the launch. The delegate goes on with no
  // diagnostics object, and the quit path has to cope with the null pointer.
  ports.startup.makeDiagnostics = [](const std::string&, const std::string&)
      -> std::unique_ptr<diagnostics::Diagnostics> { throw std::runtime_error("no store"); };
  launched();
  EXPECT_EQ(delegate->diagnostics(), nullptr);
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  ASSERT_TRUE(pump([&] { return !replies.empty(); }));
}

TEST_F(LaunchTest, StartsWithoutAHistoryFolderOrAWritableOne) {
  ports.startup.makeDiagnostics = [](const std::string& f, const std::string& bundleClass) {
    return std::make_unique<diagnostics::Diagnostics>(f, bundleClass);
  };
  // A path below a regular file cannot be created, so this gives a history folder that fails for
  // any user, whatever their permissions.
  const std::string file = root + "/not-a-folder";
  std::ofstream(file) << "x";
  // The first case has no folder at all and the second has one that cannot be made. Both must
  // still reach a working control queue and a quit that gets its reply.
  for (const std::optional<std::string>& folder :
       {std::optional<std::string>(), std::optional<std::string>(file + "/Diagnostics/")}) {
    replies.clear();
    ports.startup.historyFolder = [folder] { return folder; };
    launched();
    EXPECT_NE(delegate->controlQueue(), nullptr);
    EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
    ASSERT_TRUE(pump([&] { return !replies.empty(); }));
    delegate->tearDownForTesting();
    delegate.reset();
  }
}

TEST_F(LaunchTest, TerminationSignalBecomesAQuitRequest) {
  std::atomic<int> requests{0};
  ports.process.requestTerminate = [&] { ++requests; };
  launched();
  ASSERT_EQ(::raise(SIGTERM), 0);  // the process survives
  // Up to 500 rounds of 10 ms give the signal about five seconds to arrive, and the loop ends as
  // soon as a request is counted.
  for (int i = 0; i < 500 && requests.load() == 0; ++i) pump([] { return false; }, 10ms);
  EXPECT_GE(requests.load(), 1);
  // The callback refers to the local counter, so the event sources are retired while that counter
  // still exists.
  delegate->retireAppEventSources();
}

// A reopen marks the user present; the About panel never opens while the
// introduction is due (a fresh start).
TEST_F(LaunchTest, ReopenMarksTheUserPresentAndWaitsForTheIntroduction) {
  launched();
  EXPECT_TRUE(delegate->deviceOnboardingPending());
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  EXPECT_TRUE(delegate->onboardingUserContext());
}

// Once the introduction was shown, a reopen shows the About panel.
TEST_F(LaunchTest, ReopenShowsTheAboutPanel) {
  ui::Application::shared();
  ports.desktop.userInterface = true;
  // This is stored before the launch so that the delegate starts with the introduction already
  // done. In the test above the key is absent and the same reopen returns false.
  ports.defaults->setBool("deviceOnboardingShown", true);
  launched();
  EXPECT_FALSE(delegate->deviceOnboardingPending());
  EXPECT_TRUE(delegate->applicationShouldHandleReopen());
  ASSERT_NE(delegate->aboutPanel(), nullptr);
  ASSERT_NE(delegate->aboutPanel()->panel(), nullptr);
  EXPECT_TRUE(delegate->aboutPanel()->panel()->isVisible());
  EXPECT_FALSE(delegate->uninstallWindowActive());
}

}  // namespace
}  // namespace ostrel::app::test

namespace ostrel::app::test {
namespace {

// With the window layer: the delegate owns the status menu, forwards each view
// to it and answers its requests as the shell.
TEST_F(AppRig, StatusMenuShowsTheViewAndQuitsThroughTheDelegate) {
  ui::Application::shared();
  ports.desktop.userInterface = true;
  int terminations = 0;
  // The port replaces the real termination, so choosing Quit raises a counter and the test process
  // keeps running.
  ports.process.requestTerminate = [&] { ++terminations; };
  launched();
  ASSERT_NE(delegate->statusItem(), nullptr);
  menu::StatusMenu* status = delegate->statusMenu();
  ASSERT_NE(status->mainMenu(), nullptr);
  ui::MenuItem* quit = status->mainMenu()->itemWithTag(menu::kQuitAction);
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->title(), "Quit");
  EXPECT_EQ(status->mainMenu()->items().back().get(), status->statusMenuItem()) << "the card last";

  const controller::View view = studioEngineView();
  // The view is handed in directly, without a controller producing it. One call must reach three
  // places: the delegate's latest view, the card in the menu and the runtime status in the
  // settings.
  delegate->applyControllerView(view);
  EXPECT_EQ(delegate->latestView()->targetName, "Studio 8");
  EXPECT_EQ(status->statusCardView()->statusLabel().text(), "Status: Active");
  EXPECT_EQ(ports.defaults->stringFor("runtimeStatus"), "Active · Studio 8");
  EXPECT_EQ(ports.defaults->integerFor("runtimePID"), 4321);

  // The rendered picture is saved for people to look at; the test checks that it could be written,
  // not what it shows. The scale of 2 matches the @2x in the name.
  const std::string pictures = CORVALE_APP_TEST_PICTURES;
  std::filesystem::create_directories(pictures);
  EXPECT_TRUE(status->mainMenu()->render(2).savePng(pictures + "/status-menu@2x.png"));

  status->performUtilityMenuAction(*quit);
  EXPECT_EQ(terminations, 1);
}

// A restart from the status menu starts our executable in its relaunch mode,
// records why, marks the relaunch and asks to terminate.
TEST_F(AppRig, RestartFromTheStatusMenuRelaunchesAfterThisProcess) {
  ui::Application::shared();
  int terminations = 0;
  ports.process.requestTerminate = [&] { ++terminations; };
  launched();
  controller::View view;
  // With this status the reconnect command means a restart of the app, which is why the call below
  // starts a process.
  view.status = controller::Status::restartCorvale;
  view.enabled = true;
  delegate->applyControllerView(view);
  delegate->statusMenu()->reconnect();
  ASSERT_EQ(opener->spawned.size(), 1u);
  EXPECT_EQ(opener->spawned[0], (std::vector<std::string>{"/opt/Corvale.app/Contents/MacOS/Corvale",
                                                          "--relaunch-after-parent=4321"}));
  EXPECT_TRUE(delegate->relaunchScheduled());
  EXPECT_TRUE(delegate->appIsLeaving());
  EXPECT_EQ(terminations, 1);
  // The app is already leaving, so a second click must not add another process waiting for the
  // same parent, which would open the bundle twice.
  delegate->statusMenu()->reconnect();
  EXPECT_EQ(opener->spawned.size(), 1u) << "scheduled once";
}

// Launch at Login that needs approval opens the autostart folder.
TEST_F(AppRig, LoginItemsSettingsOpenTheAutostartFolder) {
  ui::Application::shared();
  auto login = std::make_shared<desktop::FakeLoginItem>();
  // The item is waiting for the user's approval, so registering it again would not help. The
  // toggle opens the folder and shows a notice, and registerCalls stays at 0.
  login->statusValue = desktop::kLoginItemRequiresApproval;
  ports.desktop.loginItem = login;
  ports.startup.bundleClass = app::BundleClass::canonicalInstalled;
  launched();
  delegate->statusMenu()->toggleLaunchAtLogin();
  ASSERT_EQ(opener->openedURLs.size(), 1u);
  EXPECT_EQ(opener->openedURLs[0], "file://" + desktop::autostartFolder());
  EXPECT_EQ(delegate->uiNotice(), "Approve Corvale in macOS Login Items");
  EXPECT_EQ(login->registerCalls, 0);
}

// Without a user interface no menu is built, yet each view reaches the runtime status.
TEST_F(AppRig, WithoutAUserInterfaceViewsStillPublishTheRuntimeStatus) {
  launched();
  EXPECT_EQ(delegate->statusItem(), nullptr);
  EXPECT_EQ(delegate->statusMenu()->mainMenu(), nullptr);
  std::optional<bool> done;
  // The action does nothing, but running it makes the controller publish a view, and that view is
  // what writes the runtime status.
  delegate->performControl([](controller::Controller&) { return true; },
                           [&](bool ok) { done = ok; });
  ASSERT_TRUE(pump([&] { return done.has_value(); }));
  const auto published = ports.defaults->stringFor("runtimeStatus");
  ASSERT_TRUE(published.has_value());
  // Just the separator between state and target is checked, because the texts around it depend on
  // the state of the controller.
  EXPECT_NE(published->find(" · "), std::string::npos) << *published;
  EXPECT_EQ(ports.defaults->integerFor("runtimePID"), 4321);
  ASSERT_NE(delegate->statusMenu()->lastSnapshot(), nullptr);
}

// The update row sits between the About row and the card; a manifest shows it
// at once with the menu closed, and the download page opens through the opener.
TEST_F(AppRig, UpdateRowBeforeTheCardAndItsOffer) {
  ui::Application::shared();
  // The running app is given version 2.0 with build 200. The manifest further down offers 2.1 with
  // build 210, so it counts as newer.
  cf::Dictionary info;
  info.emplace("CFBundleIdentifier", cf::Value::string("com.quarrytone.corvale"));
  info.emplace("CFBundleShortVersionString", cf::Value::string("2.0"));
  info.emplace("CFBundleVersion", cf::Value::string("200"));
  std::filesystem::create_directories(std::filesystem::path(root) / "Corvale.app/Contents");
  std::ofstream(std::filesystem::path(root) / "Corvale.app/Contents/Info.plist") << *cf::plist::writeXml(cf::Value::dictionary(info));
  // The main bundle is shared by the whole process. It is set before the launch, so the delegate
  // starts with this version, and cleared in the last line so that later tests do not see it.
  foundation::Bundle::setMainForTesting(foundation::Bundle::atPath((std::filesystem::path(root) / "Corvale.app").string()));
  int sweeps = 0;
  ports.updates.removeStaleDownloads = [&] { ++sweeps; };
  ports.desktop.userInterface = true;
  launched();
  EXPECT_EQ(sweeps, 1);
  updates::UpdateOffer* offer = delegate->updateOffer();
  ASSERT_NE(offer->updateChecker(), nullptr);
  EXPECT_FALSE(offer->updateChecker()->running()) << "no consent stored";
  menu::StatusMenu* status = delegate->statusMenu();
  const auto& items = status->mainMenu()->items();
  // The two checks below count back from the end of the list, so at least three items must exist.
  // The expected order is separator, update row, card.
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[items.size() - 2].get(), offer->updateItem().get());
  EXPECT_EQ(items[items.size() - 3].get(), offer->updateSeparatorItem().get());
  // The row is built at launch but stays hidden until a manifest offers something newer.
  EXPECT_TRUE(offer->updateItem()->isHidden());
  ASSERT_NE(offer->updateItem()->view(), nullptr) << "an action row";

  cf::Dictionary o;
  o.emplace("schema", cf::Value::integer(1));
  o.emplace("build", cf::Value::integer(210));
  o.emplace("version", cf::Value::string("2.1"));
  o.emplace("date", cf::Value::string("2026-03-01"));
  o.emplace("pkg", cf::Value::string(""));
  o.emplace("sha256", cf::Value::string(""));
  o.emplace("notes", cf::Value::dictionary({{"en", cf::Value::string("Fixes.")}}));
  o.emplace("update_available", cf::Value::boolean(true));
  // The manifest is written as JSON and read back with its content type, so the test goes through
  // the real parser instead of filling in the fields by hand.
  offer->noteUpdateManifest(updates::CRUpdateManifest::manifestFromServiceData(
      *cf::json::write(cf::Value::dictionary(o)), std::string("application/json")));
  EXPECT_FALSE(offer->updateItem()->isHidden());
  EXPECT_EQ(offer->updateItem()->title(), "Update available: Version 2.1");
  const std::string pictures = CORVALE_APP_TEST_PICTURES;
  std::filesystem::create_directories(pictures);
  EXPECT_TRUE(status->mainMenu()->render(2).savePng(pictures + "/status-menu-update-row@2x.png"));
  offer->updateItem()->performAction();
  ASSERT_EQ(opener->openedURLs.size(), 1u);
  EXPECT_EQ(opener->openedURLs[0], std::string("https://") + updates::kWebsiteHost + "/download");
  EXPECT_TRUE(offer->updateNoticeTimerPending());

  // A failed download: the status menu's on-screen display shows the notice,
  // which keeps other presentations waiting.
  DelegateUpdateHost host(*delegate);
  menu::DeviceOnboardingFacts facts;
  // The facts are read before and after the failure. The slot is free at first and busy while the
  // notice is on screen, so the second result comes from the notice and not from the start-up
  // state.
  host.fillPresentationSlotFacts(facts);
  EXPECT_FALSE(facts.slotBusy);
  // False reports a download that failed. The notice appears, but the row keeps its title, so the
  // offer is still there for another try.
  offer->finishUpdateDownload(false);
  ASSERT_NE(status->existingModeToggleOSD(), nullptr);
  EXPECT_EQ(status->existingModeToggleOSD()->title(), "The update could not be verified");
  EXPECT_EQ(status->existingModeToggleOSD()->detail(), "");
  EXPECT_TRUE(status->existingModeToggleOSD()->isPresenting());
  host.fillPresentationSlotFacts(facts);
  EXPECT_TRUE(facts.slotBusy);
  EXPECT_EQ(offer->updateItem()->title(), "Update available: Version 2.1");

  delegate->retireAppEventSources();
  EXPECT_FALSE(offer->updateNoticeTimerPending()) << "the quit path drops the notice timer";
  foundation::Bundle::setMainForTesting(nullptr);
}

}  // namespace
}  // namespace ostrel::app::test
