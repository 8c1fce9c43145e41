// The enable slide's picture: the status menu on which volume control is switched on.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::enableScene() { return lightStage(); }

}  // namespace ostrel::onboarding
