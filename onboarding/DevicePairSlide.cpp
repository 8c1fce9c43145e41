#include "onboarding/DevicePairSlide.h"

namespace ostrel::onboarding {

LayerPtr DevicePairSlide::buildScene(const SlideStage& stage) {
  sequence_.check("DevicePairSlide::buildScene");
  auto scene = lightStage();
  menu_ = stage.showMenu ? stage.showMenu(*scene, {kOnboardingTargetMenu, kOnboardingOutputPairMenu}) : MenuStage{};
  std::shared_ptr<ui::MenuItem> targetRoot, pairRoot, suggested;
  if (stage.menus) {
    targetRoot = stage.menus->onboardingMenuItem(kOnboardingTargetRootItem);
    pairRoot = stage.menus->onboardingMenuItem(kOnboardingOutputPairRootItem);
  }
  if (stage.targets) suggested = stage.targets->onboardingSuggestedTargetItem();
  marks_ = deviceScript(*scene, menu_, {targetRoot.get(), pairRoot.get(), suggested.get(), stage.targetClickArmed},
                        stage.motion);
  return scene;
}

}  // namespace ostrel::onboarding
