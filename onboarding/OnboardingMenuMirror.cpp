// The status menu pictured on the stage under a menu bar with a clock, kept
// current as the real menu changes. Until the pictures land a slide shows no
// menu: the stage result is empty.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

MenuStage CorvaleOnboardingController::showMenuOn(ui::Layer&, const std::vector<long>&) { return {}; }

ui::Point CorvaleOnboardingController::submenuOriginForRootY(double, ui::Size) const { return {}; }

void CorvaleOnboardingController::refreshMirrors() {}

void CorvaleOnboardingController::startClock() {}

}  // namespace ostrel::onboarding
