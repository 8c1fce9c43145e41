// When the introduction opens, what it is told and how it ends.
#include <filesystem>
#include <fstream>
#include <utility>

#include "onboarding/tests/DelegateTestSupport.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/fs/Paths.h"
#include "settings/Settings.h"

namespace ostrel::onboarding::testing {
namespace {

using namespace std::chrono_literals;

// ---- presentation gate

enum class Outcome { nothing, retry, open };

// `setUp` runs on a delegate that is otherwise due, so each case upsets one condition and
// `outcome` shows what that condition alone does.
struct GateCase {
  const char* name;
  std::function<void(FakeServices&, DelegateOnboarding&)> setUp;
  Outcome outcome;
};

TEST_F(DelegateFixture, GateOpensOnlyWhenEverythingIsClear) {
  // Only a busy slot and an open dialog lead to a retry, as both can end without anything else
  // calling the gate. Every other obstacle ends the attempt with no timer armed.
  const GateCase cases[] = {
      {"not pending", [](FakeServices&, DelegateOnboarding& d) { d.applyLaunchFlags({true, false, 0}); },
       Outcome::nothing},
      {"uninstalling", [](FakeServices& s, DelegateOnboarding&) { s.uninstalling = true; }, Outcome::nothing},
      {"leaving", [](FakeServices& s, DelegateOnboarding&) { s.slot.leaving = true; }, Outcome::nothing},
      {"no status button", [](FakeServices& s, DelegateOnboarding&) { s.slot.statusButtonReady = false; },
       Outcome::nothing},
      {"no settled card (no snapshot)", [](FakeServices& s, DelegateOnboarding&) { s.slot.cardSettled = false; },
       Outcome::nothing},
      {"no user context", [](FakeServices&, DelegateOnboarding& d) { d.setUserContext(false); }, Outcome::nothing},
      {"another presentation", [](FakeServices& s, DelegateOnboarding&) { s.slot.slotBusy = true; }, Outcome::retry},
      {"a dialog", [](FakeServices& s, DelegateOnboarding&) { s.slot.dialogOpen = true; }, Outcome::retry},
      {"the slot refuses", [](FakeServices& s, DelegateOnboarding&) { s.mayPresent = false; }, Outcome::nothing},
      {"all clear", [](FakeServices&, DelegateOnboarding&) {}, Outcome::open},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is rebuilt for each case, and `setUp` comes after due() because some cases change
    // flags on the delegate itself, which would be lost if it were made later.
    services = FakeServices();
    made.clear();
    due();
    c.setUp(services, *onboarding);
    onboarding->presentDeviceOnboardingIfDue();
    EXPECT_EQ(onboarding->retryArmed(), c.outcome == Outcome::retry);
    EXPECT_EQ(made.size(), c.outcome == Outcome::open ? 1u : 0u);
    EXPECT_EQ(onboarding->presenting(), c.outcome == Outcome::open);
    if (c.outcome == Outcome::open) {
      // The event is recorded only when a window really opens; the other branch checks that a
      // refused or postponed attempt leaves none.
      EXPECT_EQ(services.osdEvents, (std::vector<std::string>{"osd: onboarding window (first run)"}));
      ASSERT_TRUE(window);
      EXPECT_EQ(window->presented, 1);
      EXPECT_TRUE(onboarding->onboardingWindowVisible());
    } else {
      EXPECT_TRUE(services.osdEvents.empty());
    }
    // The delegate goes before the next case replaces `services`, along with any retry it still
    // has armed.
    onboarding.reset();
  }
}

// While one window is presenting the gate never opens a second.
TEST_F(DelegateFixture, GateNeverOpensASecondWindow) {
  due()->presentDeviceOnboardingIfDue();
  ASSERT_EQ(made.size(), 1u);
  onboarding->presentDeviceOnboardingIfDue();
  EXPECT_EQ(made.size(), 1u);
  // An open window is not treated like a busy slot: the second call ends without arming a retry.
  EXPECT_FALSE(onboarding->retryArmed());
  EXPECT_EQ(services.osdEvents.size(), 1u);
}

// Without a window to make (the application before the window exists), nothing is asked.
TEST_F(DelegateFixture, WithoutAFactoryNothingIsDue) {
  // The false leaves out the window factory. The flags are otherwise those of a due introduction,
  // so the zero slot reads show that the gate stops before asking the application anything.
  make(false)->applyLaunchFlags({true, true, 0});
  onboarding->presentDeviceOnboardingIfDue();
  EXPECT_EQ(services.slotReads, 0);
  EXPECT_TRUE(services.osdEvents.empty());
  EXPECT_FALSE(onboarding->presenting());
}

// A factory that makes no window leaves nothing presenting.
TEST_F(DelegateFixture, AFactoryWithoutAWindowLeavesNothingPresenting) {
  // The factory is called once but returns nothing. Were the delegate to count as presenting all
  // the same, the gate would stay shut, as it does for a real open window.
  refuseWindow = true;
  due()->presentDeviceOnboardingIfDue();
  EXPECT_EQ(made.size(), 1u);
  EXPECT_FALSE(onboarding->presenting());
  EXPECT_FALSE(onboarding->onboardingWindowVisible());
}

// ---- retry

// A notice shows for 2.5 s: the gate runs at 1, 2 and 3 s and opens at 3 s.
TEST_F(DelegateFixture, RetryRunsEverySecondUntilTheSlotIsFree) {
  due();
  // With the slot busy until 2.5 s, the gate reads it at 0, 1, 2 and 3 s, which makes four reads,
  // and the last one finds it free.
  services.busyUntilMs = services.manualClock->nowMs() + 2500;
  onboarding->presentDeviceOnboardingIfDue();
  EXPECT_EQ(services.slotReads, 1);
  EXPECT_TRUE(onboarding->retryArmed());
  // Stopping one millisecond short pins the interval: still one read at 999 ms, a second at 1000.
  advance(999ms);
  EXPECT_EQ(services.slotReads, 1);
  advance(1ms);
  EXPECT_EQ(services.slotReads, 2);
  EXPECT_TRUE(made.empty());
  advance(1000ms);
  EXPECT_EQ(services.slotReads, 3);
  EXPECT_TRUE(made.empty());
  advance(1000ms);
  EXPECT_EQ(services.slotReads, 4);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_FALSE(onboarding->retryArmed());
  // Three more seconds bring no further read, so opening the window also ends the retries.
  advance(3000ms);
  EXPECT_EQ(services.slotReads, 4);
}

TEST_F(DelegateFixture, OneRetryTimerAtATime) {
  due();
  // Later calls leave the armed timer in place. If each added its own, the gate would run three
  // times after one second.
  onboarding->scheduleDeviceOnboardingRetry();
  onboarding->scheduleDeviceOnboardingRetry();
  onboarding->scheduleDeviceOnboardingRetry();
  EXPECT_EQ(services.manualClock->pendingAlarms(), 1u);
  advance(1000ms);
  EXPECT_EQ(services.slotReads, 1);
}

// The timer runs in the common modes: it fires while a menu tracks.
TEST_F(DelegateFixture, RetryFiresWhileAMenuIsOpen) {
  due();
  services.slot.slotBusy = true;
  onboarding->presentDeviceOnboardingIfDue();
  services.slot.slotBusy = false;
  // Time advances in the event-tracking mode alone, where a timer set only for the default mode
  // would not fire.
  advance(1000ms, dispatch::RunLoopMode::EventTracking);
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(DelegateFixture, NoRetryWhileShuttingDownOrWhenNotPending) {
  due();
  services.shutting = true;
  onboarding->scheduleDeviceOnboardingRetry();
  EXPECT_FALSE(onboarding->retryArmed());
  services.shutting = false;
  // The flags are, in order, user context, pending and the impulse result, so this takes away only
  // the pending part.
  onboarding->applyLaunchFlags({true, false, 0});
  onboarding->scheduleDeviceOnboardingRetry();
  EXPECT_FALSE(onboarding->retryArmed());
}

// A timer that fires after the delegate side is gone does nothing.
TEST_F(DelegateFixture, RetryAfterTheDelegateIsGoneDoesNothing) {
  due();
  services.slot.slotBusy = true;
  onboarding->presentDeviceOnboardingIfDue();
  // The expired weak pointer shows that the armed timer does not keep the delegate alive. The one
  // slot read comes from the call before it was dropped.
  std::weak_ptr<DelegateOnboarding> weak = onboarding;
  onboarding.reset();
  EXPECT_TRUE(weak.expired());
  advance(2000ms);
  EXPECT_EQ(services.slotReads, 1);
}

// ---- launch flags

class LaunchFlagsTest : public ::testing::Test {
 protected:
  // The closure holds `saved` by reference, so `saved` must outlive it. The written return type
  // matters: without it the lambda would return a copy instead of a reference to the kept
  // snapshot.
  static SavedSettings keptBy(settings::CachedSettings& saved) {
    return [&saved]() -> const settings::Snapshot& { return saved.snapshot(); };
  }
  void SetUp() override {
    // mkdtemp needs the six trailing X's and overwrites them in place, so the pattern must be a
    // writable string and `root` is taken only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvale-onboarding-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    // The old HOME is remembered before it is replaced, so that the tests keep their files in the
    // temporary folder and the real home is left alone.
    if (const char* home = ::getenv("HOME")) oldHome = home;
    ::setenv("HOME", root.c_str(), 1);
  }
  void TearDown() override {
    // An unset HOME is restored as unset, not as an empty string, which other code could read
    // differently.
    if (oldHome)
      ::setenv("HOME", oldHome->c_str(), 1);
    else
      ::unsetenv("HOME");
    // The overload with an error code does not throw, so a folder that can't be removed does not
    // fail a finished test.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  // Saving volume control on fails: the journal's folder is a file.
  void blockSaves() {
    // A plain file where a folder is needed makes the save fail whatever rights the user running
    // the test has; taking away write permission would not stop root.
    const std::string support = fs::applicationSupportFolder();
    std::filesystem::create_directories(support);
    std::ofstream(support + "/Quarrytone") << "blocks the folder";
  }
  std::string root;
  std::optional<std::string> oldHome;
};

TEST_F(LaunchFlagsTest, InstallerKeysGiveTheUserContextOnlyToTheInstalledCopy) {
  struct Case {
    const char* name;
    bool installed;
    std::optional<int> impulse;  // none: no key; 2: the save fails
    bool fresh;
    bool wantContext;
  };
  // Either key gives the user context, and a failed save does not take it back, because the
  // context depends on the key and not on the result of the save.
  const Case cases[] = {
      {"installed, nothing", true, std::nullopt, false, false},
      {"installed, impulse saved", true, 1, false, true},
      {"installed, impulse whose save fails", true, 2, false, true},
      {"installed, fresh install", true, std::nullopt, true, true},
      {"installed, both", true, 1, true, true},
      {"development copy, both", false, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case stored under the temporary home, including the file that blocks
    // saves, which would otherwise make the following cases fail to save too.
    std::filesystem::remove_all(root + "/Library");
    std::filesystem::remove_all(root + "/.local");
    auto defaults = std::make_shared<foundation::UserDefaults>("");
    if (c.impulse) defaults->setBool("installerEnableImpulse", true);
    if (c.impulse == 2) blockSaves();
    if (c.fresh) defaults->setBool("installerFreshInstall", true);
    settings::CachedSettings saved(defaults.get());
    // The installed copy removes both keys as it reads them, so they take effect at one launch
    // only. The impulse result is 0 for no key, 1 for saved and 2 for a failed save.
    const LaunchFlags flags = consumeLaunchFlags(c.installed, defaults.get(), keptBy(saved));
    EXPECT_EQ(flags.userContext, c.wantContext);
    EXPECT_EQ(flags.enableImpulse, c.installed ? c.impulse.value_or(0) : 0);
    // The development copy leaves the installer's keys for the installed one.
    EXPECT_EQ(defaults->has("installerEnableImpulse"), !c.installed && c.impulse.has_value());
    EXPECT_EQ(defaults->has("installerFreshInstall"), !c.installed && c.fresh);
    // Loads the settings afresh instead of asking the cache, so it sees what was really stored: on
    // after a save, still off after a failed one.
    if (c.installed && c.impulse) {
      EXPECT_EQ(settings::load(defaults.get()).volumeEnabled, c.impulse == 1);
    }
  }
}

TEST_F(LaunchFlagsTest, PendingUntilShown) {
  // Pending is the opposite of the shown flag, and being the installed copy or not makes no
  // difference to it.
  for (const bool shown : {false, true}) {
    auto defaults = std::make_shared<foundation::UserDefaults>("");
    defaults->setBool("deviceOnboardingShown", shown);
    settings::CachedSettings saved(defaults.get());
    EXPECT_EQ(consumeLaunchFlags(true, defaults.get(), keptBy(saved)).pending, !shown);
    EXPECT_EQ(consumeLaunchFlags(false, defaults.get(), keptBy(saved)).pending, !shown);
  }
}

TEST_F(LaunchFlagsTest, PendingComesFromTheKeptSettingsNotALoadOfItsOwn) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "development copy");
    auto defaults = std::make_shared<foundation::UserDefaults>("");
    // The stored defaults say shown while the kept settings say not shown. A pending flag that
    // came out true can therefore only stem from the kept settings, which are read just once.
    defaults->setBool("deviceOnboardingShown", true);
    settings::Snapshot kept;
    kept.deviceOnboardingShown = false;
    int reads = 0;
    const LaunchFlags flags = consumeLaunchFlags(installed, defaults.get(), [&]() -> const settings::Snapshot& {
      ++reads;
      return kept;
    });
    EXPECT_TRUE(flags.pending);
    EXPECT_EQ(reads, 1);
  }
}

// ---- opening

TEST(OnboardingInterfaceName, LoneDashAndMacSpeakersGiveNone) {
  EXPECT_EQ(onboardingInterfaceName("\u2014"), std::nullopt);
  EXPECT_EQ(onboardingInterfaceName("Mac speakers (built-in)"), std::nullopt);
  EXPECT_EQ(onboardingInterfaceName("My Mac speakers"), std::nullopt);
  EXPECT_EQ(onboardingInterfaceName(""), std::nullopt);
  EXPECT_EQ(onboardingInterfaceName("Studio 8"), std::optional<std::string>("Studio 8"));
  EXPECT_EQ(onboardingInterfaceName("\u2014 Studio"), std::optional<std::string>("\u2014 Studio"));
}

// Every field gets a telling value, such as outputs 3 and 4, so a field that is not copied shows
// up in a comparison. 0.4375 is 7/16, which a float holds exactly.
menu::MenuSnapshot snapshotFixture() {
  menu::MenuSnapshot s;
  s.view.enabled = s.volumeEnabled = true;
  s.view.route = controller::kRouteEngine;
  s.view.startLevelApplied = true;
  s.view.volumeValid = true;
  s.view.volume = 0.4375f;
  s.view.muted = true;
  s.activeTargetName = "Studio 8";
  s.bassMode = BassMode::night;
  s.mono = true;
  s.outputLeft = 3;
  s.outputRight = 4;
  return s;
}

TEST_F(DelegateFixture, OpeningHandsTheWindowItsNameMotionStateAndActions) {
  services.snapshot = std::make_shared<menu::MenuSnapshot>(snapshotFixture());
  for (const bool reduced : {false, true}) {
    SCOPED_TRACE(reduced);
    made.clear();
    // The setting has to be in place before the window is made. It is flipped straight after
    // opening, so a delegate that read it later would report the opposite motion.
    reduceMotion = reduced;
    due()->presentDeviceOnboardingIfDue();
    // Read at creation only.
    reduceMotion = !reduced;
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].name, std::optional<std::string>("Studio 8"));
    EXPECT_EQ(made[0].motion, reduced ? Motion::Reduced : Motion::Full);
    ASSERT_EQ(window->states.size(), 1u);
    EXPECT_EQ(window->states[0]->outputLeft, 3u);
    // The window holds its actions weakly and so does not keep the delegate alive. The cast
    // compares addresses of the same base, which may differ from the address of the whole object.
    EXPECT_EQ(window->actions.lock().get(), static_cast<CorvaleOnboardingActions*>(onboarding.get()));
    EXPECT_EQ(window->presented, 1);
  }
}

TEST_F(DelegateFixture, OpeningWithoutASnapshotTellsNoState) {
  // Opens directly, past the gate. With no snapshot the window gets neither a name nor a state but
  // is still presented, and the state can follow through noteOnboardingMenuState().
  due()->openOnboardingWindow();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, std::nullopt);
  EXPECT_TRUE(window->states.empty());
  EXPECT_EQ(window->presented, 1);
}

// ---- state

TEST_F(DelegateFixture, StateCopiesTheCardTheSnapshotAndTheSide) {
  make();
  services.status = {"Status: Active", "Studio 8", "Output 3-4", true, false, true};
  const menu::MenuSnapshot s = snapshotFixture();
  // The resolved side and the status item's preference are set against each other, so the result
  // tells which was used: the resolved side as long as there is one, the preference otherwise.
  services.sideResolved = true;
  services.openLeft = true;
  services.prefersLeft = false;
  auto state = onboarding->onboardingStateForSnapshot(s);
  EXPECT_EQ(state->statusTitle, "Status: Active");
  EXPECT_EQ(state->interfaceName, "Studio 8");
  EXPECT_EQ(state->statusDetails, "Output 3-4");
  EXPECT_TRUE(state->statusActive);
  EXPECT_EQ(state->bassMode, BassMode::night);
  EXPECT_TRUE(state->mono);
  EXPECT_EQ(state->outputLeft, 3u);
  EXPECT_TRUE(state->volumeKnown);
  EXPECT_FLOAT_EQ(state->volumeScalar, 0.4375f);
  EXPECT_TRUE(state->muted);
  EXPECT_TRUE(state->submenusOpenLeft);
  EXPECT_TRUE(state->volumeEnabled);
  EXPECT_TRUE(state->startedQuietly);

  // Unresolved side: what the status item prefers.
  services.sideResolved = false;
  EXPECT_FALSE(onboarding->onboardingStateForSnapshot(s)->submenusOpenLeft);
  services.prefersLeft = true;
  EXPECT_TRUE(onboarding->onboardingStateForSnapshot(s)->submenusOpenLeft);
}

// The menu's flag decides, so its guess right after a switch counts before
// the controller confirms it, whatever the route does meanwhile.
TEST_F(DelegateFixture, VolumeControlIsOnAsTheMenuShowsIt) {
  make();
  struct Case {
    const char* name;
    bool shown;  // the snapshot's flag
    bool enabled;
    controller::Route route;
  };
  // The first three rows change only the route. The two unconfirmed rows decide the matter, as
  // there the menu's flag and the controller's differ and the expected answer follows the menu's.
  const Case cases[] = {{"engaged", true, true, controller::kRouteEngine},
                        {"waiting", true, true, controller::kRouteWaiting},
                        {"starting", true, true, controller::kRouteNone},
                        {"switched on, not yet confirmed", true, false, controller::kRouteNone},
                        {"switched off, not yet confirmed", false, true, controller::kRouteEngine},
                        {"off", false, false, controller::kRouteNone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    menu::MenuSnapshot s = snapshotFixture();
    s.volumeEnabled = c.shown;
    s.view.enabled = c.enabled;
    s.view.route = c.route;
    EXPECT_EQ(volumeControlOn(s), c.shown);
    EXPECT_EQ(onboarding->onboardingStateForSnapshot(s)->volumeEnabled, c.shown);
  }
}

// A second enable while the first is still on its way would switch it off again.
TEST_F(DelegateFixture, EnablingTwiceBeforeTheControllerAnswersSwitchesOnce) {
  make();
  auto guess = std::make_shared<menu::MenuSnapshot>(snapshotFixture());
  guess->volumeEnabled = false;
  guess->view.enabled = false;
  guess->view.route = controller::kRouteNone;
  services.snapshot = guess;
  onboarding->onboardingAutoEnableCorvale();
  // The menu's optimistic update: only its flag changes.
  auto shown = std::make_shared<menu::MenuSnapshot>(*guess);
  // Only the menu's flag moves; the controller's view still says off. An enable that went by that
  // view would send a second toggle here.
  shown->volumeEnabled = true;
  services.snapshot = shown;
  onboarding->onboardingEnableCorvale();
  onboarding->onboardingAutoEnableCorvale();
  EXPECT_EQ(services.actions, std::vector<std::string>{"toggleWithoutOSD"});
}

TEST_F(DelegateFixture, MenuStateGoesToTheOpenWindowOnly) {
  due();
  onboarding->noteOnboardingMenuState();  // no window: nothing
  onboarding->openOnboardingWindow();
  onboarding->noteOnboardingMenuState();  // no snapshot: nothing
  EXPECT_TRUE(window->states.empty());
  services.snapshot = std::make_shared<menu::MenuSnapshot>(snapshotFixture());
  // The title is set just before the call and still arrives, so the state is put together at each
  // call and not kept from the opening.
  services.status.title = "Status: Active";
  onboarding->noteOnboardingMenuState();
  ASSERT_EQ(window->states.size(), 1u);
  EXPECT_EQ(window->states[0]->statusTitle, "Status: Active");
}

// ---- exit

TEST_F(DelegateFixture, ExitMarksShownAndAsksForACheckSoon) {
  struct Case {
    const char* name;
    int code;
    bool shutting;
    bool terminating;
    bool shown;
  };
  // Done and skipped count as shown unless shutdown or termination has begun, either of which is
  // enough to prevent it. The quit code prevents it by itself, with both flags clear.
  const Case cases[] = {
      {"done", kOnboardingExitDone, false, false, true},
      {"skipped or closed", kOnboardingExitSkipped, false, false, true},
      {"closed for quit", kOnboardingExitQuitting, false, false, false},
      {"done while shutting down", kOnboardingExitDone, true, false, false},
      {"skipped after termination started", kOnboardingExitSkipped, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services = FakeServices();
    due()->presentDeviceOnboardingIfDue();
    ASSERT_TRUE(window);
    // The flags are raised only after the window has opened, as the gate may not open under them.
    services.shutting = c.shutting;
    services.terminating = c.terminating;
    window->exit(c.code);
    // The borrowed About content goes back on every kind of exit, while the save and the check
    // soon happen only when the exit counts as shown.
    EXPECT_EQ(services.aboutReturns, 1);
    EXPECT_FALSE(onboarding->presenting());
    EXPECT_EQ(onboarding->window(), nullptr);
    EXPECT_FALSE(onboarding->onboardingWindowVisible());
    EXPECT_EQ(onboarding->pending(), !c.shown);
    EXPECT_EQ(services.shownSaves, c.shown ? 1 : 0);
    EXPECT_EQ(services.checksSoon, c.shown ? 1 : 0);
    onboarding.reset();
    // Runs what the exit left on the main queue before the next case replaces `services`.
    drain();
  }
}

// Once shown the gate stays shut; still pending after a quit, it may open again.
TEST_F(DelegateFixture, AfterAQuitItIsDueAgain) {
  due()->presentDeviceOnboardingIfDue();
  // Closing for quit ends the window but leaves it pending, so the next call opens a second one.
  // Only the done exit settles it, and the third call opens nothing.
  onboarding->closeForQuit();
  EXPECT_EQ(window->closedForQuit, 1);
  EXPECT_EQ(onboarding->window(), nullptr);
  EXPECT_TRUE(onboarding->pending());
  EXPECT_EQ(services.shownSaves, 0);
  onboarding->presentDeviceOnboardingIfDue();
  EXPECT_EQ(made.size(), 2u);
  window->exit(kOnboardingExitDone);
  onboarding->presentDeviceOnboardingIfDue();
  EXPECT_EQ(made.size(), 2u);
}

// A window that does not report its end on closeForQuit is released anyway.
TEST_F(DelegateFixture, CloseForQuitReleasesASilentWindow) {
  due()->presentDeviceOnboardingIfDue();
  window->exitOnClose = false;
  std::weak_ptr<FakeWindow> weak = window;
  // The fixture gives up its own reference, so from here on only the delegate can keep the window
  // alive and the weak pointer shows whether it let go.
  window.reset();
  onboarding->closeForQuit();
  drain();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(onboarding->presenting());
}

// An ended window is released after its own call, and a moment later the
// memory it freed is handed back to the system.
TEST_F(DelegateFixture, AnEndedWindowIsReleasedThenItsMemoryHandedBack) {
  struct Case {
    const char* name;
    int code;
  };
  const Case cases[] = {{"done", kOnboardingExitDone}, {"skipped or closed", kOnboardingExitSkipped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services = FakeServices();
    due()->presentDeviceOnboardingIfDue();
    ASSERT_TRUE(window);
    std::weak_ptr<FakeWindow> weak = window;
    // A list records both how often memory was handed back and whether the window was already
    // gone, so a single true means once and in the right order.
    std::vector<bool> goneAtReturn;
    services.onMemoryReturn = [&] { goneAtReturn.push_back(weak.expired()); };
    // The exchange empties the fixture's pointer but keeps the window alive in a temporary until
    // the statement ends, so the window is not destroyed inside its own exit call.
    std::exchange(window, nullptr)->exit(c.code);
    drain();
    // Draining the queue is not enough to trigger the hand-back; it waits on a timer that fires
    // within the two seconds that follow.
    EXPECT_EQ(services.memoryReturns, 0);
    advance(2s);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(goneAtReturn, std::vector<bool>{true});
    onboarding.reset();
    drain();
  }
}

TEST_F(DelegateFixture, ExitAfterTheDelegateIsGoneDoesNothing) {
  due()->presentDeviceOnboardingIfDue();
  onboarding.reset();
  // The fixture still holds the window, so it can report its end to a delegate that no longer
  // exists. Nothing may be saved, returned or checked then.
  window->exit(kOnboardingExitDone);
  EXPECT_EQ(services.aboutReturns, 0);
  EXPECT_EQ(services.shownSaves, 0);
  EXPECT_EQ(services.checksSoon, 0);
}

// ---- reopen and forwarding

TEST_F(DelegateFixture, ReopenBringsTheWindowForwardOrOpensADueOne) {
  // The introduction is pending but lacks the user context, which would keep the gate shut. The
  // reopen itself supplies that context, then opens the window and brings it forward.
  make()->applyLaunchFlags({false, true, 0});
  EXPECT_TRUE(onboarding->handleReopen());
  EXPECT_TRUE(onboarding->userContext());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(window->broughtForward, 1);
  EXPECT_TRUE(onboarding->handleReopen());
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(window->broughtForward, 2);
  onboarding->keyboardLayoutDidChange();
  EXPECT_EQ(window->layoutChanges, 1);
  window->exit(kOnboardingExitDone);
  // Shown: the reopen is the application's again.
  EXPECT_FALSE(onboarding->handleReopen());
}

// A reopen while the slot is busy still takes the reopen (no About panel) and retries.
TEST_F(DelegateFixture, ReopenWhileBusyWaitsForTheSlot) {
  make()->applyLaunchFlags({false, true, 0});
  services.slot.slotBusy = true;
  // True means the reopen was taken, not that a window is up: none has been made yet, and the
  // armed retry will try again.
  EXPECT_TRUE(onboarding->handleReopen());
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(onboarding->retryArmed());
}

}  // namespace
}  // namespace ostrel::onboarding::testing
