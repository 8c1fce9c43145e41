// The welcome slide's picture.
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/SlidePictures.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::welcomeScene() { return welcomePicture(motion_); }

}  // namespace ostrel::onboarding
