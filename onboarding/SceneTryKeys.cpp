// The try-the-keys slide's picture: the volume key caps and the Sound bar.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::tryKeysScene() { return lightStage(); }

}  // namespace ostrel::onboarding
