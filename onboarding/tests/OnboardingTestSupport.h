// Shared onboarding test fixtures: Qt drawing offscreen, and application
// actions that answer nothing and do nothing.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "onboarding/OnboardingActions.h"

namespace ostrel::onboarding::testing {

// Widget tests draw offscreen, whatever display the machine has; set before
// any test makes the application.
inline const bool kOffscreen = [] {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();

// The base of test doubles that record only what their tests look at.
class QuietActions : public CorvaleOnboardingActions {
 public:
  ui::Menu* onboardingMenu(int) override { return nullptr; }
  std::shared_ptr<ui::MenuItem> onboardingMenuItem(int) override { return nullptr; }
  std::shared_ptr<ui::View> onboardingMirrorViewForMenuItem(const std::shared_ptr<ui::MenuItem>&) override {
    return nullptr;
  }
  void onboardingScheduleHelpForItem(const std::shared_ptr<ui::MenuItem>&, HelpFrames) override {}
  void onboardingHideHelp() override {}
  void onboardingRefreshVolume() override {}
  void onboardingEnableCorvale() override {}
  void onboardingAutoEnableCorvale() override {}
  void onboardingSetVolumeScalar(float) override {}
  std::shared_ptr<ui::MenuItem> onboardingSuggestedTargetItem() override { return nullptr; }
  std::shared_ptr<ui::MenuItem> onboardingAutoTargetItem() override { return nullptr; }
  void onboardingSwitchToTargetItem(const std::shared_ptr<ui::MenuItem>&) override {}
  void onboardingStepVolume(VolumeStep) override {}
  void onboardingToggleMix(int) override {}
  void onboardingRestoreBassMode(BassMode, bool, bool, bool) override {}
  ui::Size onboardingLendInfoContentTo(const std::shared_ptr<ui::View>&, bool) override { return {}; }
  void onboardingReturnInfoContent() override {}
  std::shared_ptr<ui::View> onboardingInfoUpdateCheckBox() override { return nullptr; }
  std::string onboardingTargetDeviceKey(std::uint32_t) override { return {}; }
};

}  // namespace ostrel::onboarding::testing
