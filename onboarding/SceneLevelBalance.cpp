// The level and balance slide's picture: the pair level fader beside the live pair panel.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::levelBalanceScene() { return lightStage(); }

void CorvaleOnboardingController::addPairFaderTo(ui::Layer&, double) {}

}  // namespace ostrel::onboarding
