// The enable slide's picture: the status menu on which volume control is switched on.
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/MenuScenes.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::enableScene() {
  auto scene = lightStage();
  const MenuStage menu = showMenuOn(*scene, {});
  const auto delegate = actions();
  const ItemRef volume = delegate ? delegate->onboardingMenuItem(kOnboardingVolumeToggleItem) : nullptr;
  enableScript(*scene, menu, volume.get(), motion_);
  return scene;
}

}  // namespace ostrel::onboarding
