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
  // Volume control on with the Mac speakers the target, the menus built.
  void launchOnSpeakers() {
    ui::Application::shared();
    ports.userInterface = true;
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
    return s && onboarding::volumeControlOn(*s) && s->activeTargetUID == kSpeakersUID;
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

  intro->onboardingStepVolume(onboarding::VolumeStep::up);
  ASSERT_TRUE(until([&] { return delegate->latestView()->volume > level + 1e-4f; })) << describe();
  // One step of sixteenths up from the nearest sixteenth.
  EXPECT_NEAR(delegate->latestView()->volume, (std::round(level * 16) + 1) / 16, 1e-4);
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
