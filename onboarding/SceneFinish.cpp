// The finish slide's picture.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::finishScene() { return lightStage(); }

}  // namespace ostrel::onboarding
