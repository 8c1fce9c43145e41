// The mix slide's picture: the keyboard preview and the mode graphics.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::checkMixScene() { return lightStage(); }

}  // namespace ostrel::onboarding
