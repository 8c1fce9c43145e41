// The welcome slide's picture.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::welcomeScene() { return lightStage(); }

}  // namespace ostrel::onboarding
