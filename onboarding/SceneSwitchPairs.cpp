// The switch-speakers slide's picture: routes, the keyboard card and the fade curve.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::switchPairsScene() { return lightStage(); }

void CorvaleOnboardingController::addSwitchCurveTo(ui::Layer&, double) {}

}  // namespace ostrel::onboarding
