// The device slide's picture: the interface and the output pair chosen in the status menu.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::devicePairScene() { return lightStage(); }

}  // namespace ostrel::onboarding
