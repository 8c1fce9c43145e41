// The finish slide's picture.
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/SlidePictures.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::finishScene() { return finishPicture(motion_); }

}  // namespace ostrel::onboarding
