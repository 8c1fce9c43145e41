// The launch-at-login slide's picture: the login and tooltips rows and the About content.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::launchAtLoginScene() { return lightStage(); }

}  // namespace ostrel::onboarding
