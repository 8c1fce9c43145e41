// The introduction's application side inside the real delegate: the real
// controller over the simulated audio system, the real status menu.
#include <any>
#include <cmath>

#include "app/tests/AppTestRig.h"
#include "menu/StatusMenu.h"
#include "onboarding/DelegateOnboarding.h"
#include "platform/ui/Application.h"
#include "settings/Settings.h"

namespace ostrel::app::test {
namespace {

constexpr const char* kSpeakersUID = "BuiltInSpeakerDevice";
constexpr const char* kStudioUID = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";

class OnboardingAppTest : public AppRig {
 protected:
  // Volume control on, the route engaged or waiting on the Mac speakers, the menus built.
  void launchOnSpeakers() {
    ui::Application::shared();
    ports.desktop.userInterface = true;
    ASSERT_TRUE(settings::saveVolumeEnabled(ports.defaults.get(), true));
    ASSERT_TRUE(settings::saveTargetUID(ports.defaults.get(), kSpeakersUID));
    launched();
    for (int i = 0; i < 40 && !onSpeakers(); ++i) {
      advance(250ms);
      settle();
    }
    ASSERT_TRUE(onSpeakers()) << describe();
  }
  bool onSpeakers() const {
    const auto s = delegate->statusMenu()->lastSnapshot();
    return s && s->volumeEnabled &&
           (s->view.route == controller::kRouteEngine || s->view.route == controller::kRouteWaiting) &&
           s->activeTargetUID == kSpeakersUID;
  }
  std::string describe() const {
    const auto v = delegate->latestView();
    if (!v) return "no view";
    return "route " + std::to_string(static_cast<int>(v->route)) + " enabled " + std::to_string(v->enabled) +
           " target " + v->activeTargetUID + " status " + v->statusText;
  }
  // Runs the control queue and the main queue until `done`.
  bool until(const std::function<bool()>& done) {
    for (int i = 0; i < 40 && !done(); ++i) {
      settle();
      if (!done()) advance(250ms);
    }
    return done();
  }
};

TEST_F(OnboardingAppTest, SwitchesToTheInterfaceAtASafeLevelAndStepsTheVolume) {
  ASSERT_NO_FATAL_FAILURE(launchOnSpeakers());
  onboarding::DelegateOnboarding* intro = delegate->onboarding();
  ASSERT_NE(intro, nullptr);
  const std::shared_ptr<ui::MenuItem> automatic = intro->onboardingAutoTargetItem();
  ASSERT_NE(automatic, nullptr);
  ASSERT_NE(std::any_cast<std::string>(&automatic->representedObject()), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(automatic->representedObject()), kStudioUID);
  EXPECT_EQ(intro->onboardingSuggestedTargetItem(), automatic);

  intro->onboardingSwitchToTargetItem(automatic);
  ASSERT_TRUE(until([&] { return delegate->latestView() && delegate->latestView()->activeTargetUID == kStudioUID; }))
      << describe();
  const controller::View switched = *delegate->latestView();
  EXPECT_TRUE(switched.startLevelApplied);
  ASSERT_TRUE(until([&] { return delegate->latestView()->volumeValid; })) << describe();
  const float level = delegate->latestView()->volume;
  EXPECT_LE(level, 0.1f + 1e-4f);
  // The state the window is told says so too.
  EXPECT_TRUE(intro->onboardingStateForSnapshot(*delegate->statusMenu()->lastSnapshot())->startedQuietly);
  // Now on an interface: no more automatic switching.
  EXPECT_EQ(intro->onboardingAutoTargetItem(), nullptr);

  intro->onboardingStepVolume(controller::VolumeStep::up);
  ASSERT_TRUE(until([&] { return delegate->latestView()->volume > level + 1e-4f; })) << describe();
  // One step of sixteenths up from the nearest sixteenth.
  EXPECT_NEAR(delegate->latestView()->volume, (std::round(level * 16) + 1) / 16, 1e-4);
}

// A window that records what the application tells it.
class RecordingWindow : public onboarding::OnboardingWindow {
 public:
  void present() override { shown = true; }
  void bringForward() override { ++forward; }
  void closeForQuit() override {
    ++quits;
    end(onboarding::kOnboardingExitQuitting);
  }
  void keyboardLayoutDidChange() override {}
  void noteMenuState(std::shared_ptr<const onboarding::CorvaleOnboardingState> state) override {
    states.push_back(std::move(state));
  }
  bool visible() const override { return shown; }
  void setExitHandler(std::function<void(int)> handler) override { exitHandler = std::move(handler); }
  void setActions(std::weak_ptr<onboarding::CorvaleOnboardingActions> a) override { actions = std::move(a); }
  void end(int code) {
    shown = false;
    if (auto handler = exitHandler) handler(code);
  }
  bool shown = false;
  int forward = 0, quits = 0;
  std::vector<std::shared_ptr<const onboarding::CorvaleOnboardingState>> states;
  std::function<void(int)> exitHandler;
  std::weak_ptr<onboarding::CorvaleOnboardingActions> actions;
};

class OnboardingWindowAppTest : public OnboardingAppTest {
 protected:
  void SetUp() override {
    OnboardingAppTest::SetUp();
    ui::Application::shared();
    ports.desktop.userInterface = true;
    ports.desktop.onboardingWindow = [this](const std::optional<std::string>& name, onboarding::Motion) {
      names.push_back(name);
      window = std::make_shared<RecordingWindow>();
      return window;
    };
  }
  // A settled, healthy view on the Studio interface.
  static controller::View healthyView() {
    controller::View view = studioEngineView();
    view.inventoryComplete = true;
    return view;
  }
  std::shared_ptr<RecordingWindow> window;
  std::vector<std::optional<std::string>> names;
};

// The first healthy view after the installer handed over opens the window;
// Done marks it shown in the settings.
TEST_F(OnboardingWindowAppTest, OpensAfterTheInstallerOnAHealthyViewAndDoneMarksItShown) {
  ports.startup.bundleClass = app::BundleClass::canonicalInstalled;
  ports.defaults->setBool("installerFreshInstall", true);
  launched();
  ASSERT_TRUE(delegate->onboardingUserContext());
  ASSERT_TRUE(delegate->deviceOnboardingPending());
  delegate->applyControllerView(healthyView());
  // The view announces "Corvale on" first; the gate opens it once that display ends.
  ASSERT_TRUE(until([&] { return window != nullptr; })) << "the gate opened it";
  EXPECT_EQ(names.back(), std::optional<std::string>("Studio 8"));
  EXPECT_TRUE(delegate->onboardingWindowVisible());
  ASSERT_FALSE(window->states.empty());
  EXPECT_EQ(window->actions.lock().get(),
            static_cast<onboarding::CorvaleOnboardingActions*>(delegate->onboarding()));
  // A reopen brings it forward instead of the About panel.
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  EXPECT_EQ(window->forward, 1);
  window->end(onboarding::kOnboardingExitDone);
  EXPECT_FALSE(delegate->deviceOnboardingPending());
  EXPECT_TRUE(ports.defaults->boolFor("deviceOnboardingShown"));
  EXPECT_FALSE(delegate->onboardingWindowVisible());
}

// Quitting with the window open closes it and leaves it due.
TEST_F(OnboardingWindowAppTest, QuitClosesTheWindowAndLeavesItDue) {
  ports.startup.bundleClass = app::BundleClass::canonicalInstalled;
  ports.defaults->setBool("installerFreshInstall", true);
  launched();
  delegate->applyControllerView(healthyView());
  ASSERT_TRUE(until([&] { return window != nullptr; }));
  (void)delegate->applicationShouldTerminate();
  EXPECT_EQ(window->quits, 1);
  EXPECT_TRUE(delegate->deviceOnboardingPending());
  EXPECT_FALSE(ports.defaults->boolFor("deviceOnboardingShown"));
  EXPECT_EQ(delegate->onboarding()->window(), nullptr);
}

// Without the installer's hand-off the window waits for the user; once the
// menu marked them present, its close runs the gate.
TEST_F(OnboardingWindowAppTest, TheMenuCloseRunsTheGate) {
  launched();
  delegate->applyControllerView(healthyView());
  EXPECT_FALSE(window) << "no user context yet";
  menu::StatusMenu* status = delegate->statusMenu();
  ASSERT_NE(status->tracking(), nullptr);
  static_cast<menu::OnboardingRole&>(*delegate).setOnboardingUserContext(true);
  EXPECT_TRUE(delegate->onboardingUserContext());
  status->tracking()->closeMainMenu();
  EXPECT_TRUE(until([&] { return window != nullptr; })) << "the close ran the gate (after the start-up display)";
}

// The reopen of a due introduction never shows the About panel; without a
// window to make, nothing opens.
TEST_F(OnboardingAppTest, ReopenWhileDueWithoutAWindow) {
  launched();
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  EXPECT_TRUE(delegate->onboardingUserContext());
  EXPECT_FALSE(delegate->onboardingWindowVisible());
  EXPECT_EQ(delegate->onboarding()->window(), nullptr);
}

}  // namespace
}  // namespace ostrel::app::test
