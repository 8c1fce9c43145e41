// The device slide's picture: the interface and the output pair chosen in the status menu.
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/MenuScenes.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::devicePairScene(bool clickArmed) {
  auto scene = lightStage();
  const MenuStage menu = showMenuOn(*scene, {kOnboardingTargetMenu, kOnboardingOutputPairMenu});
  ItemRef targetRoot, pairRoot, suggested;
  if (const auto delegate = actions()) {
    targetRoot = delegate->onboardingMenuItem(kOnboardingTargetRootItem);
    pairRoot = delegate->onboardingMenuItem(kOnboardingOutputPairRootItem);
    suggested = delegate->onboardingSuggestedTargetItem();
  }
  deviceScript(*scene, menu, {targetRoot.get(), pairRoot.get(), suggested.get(), clickArmed}, motion_);
  return scene;
}

}  // namespace ostrel::onboarding
