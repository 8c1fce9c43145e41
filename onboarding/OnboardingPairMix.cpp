// The pair panel of the level slide and the live pair and mix of the switch
// and mix slides. Until they land the slides stay pictures.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

void CorvaleOnboardingController::buildPairPanel() {}
void CorvaleOnboardingController::removePairPanel() {}
void CorvaleOnboardingController::refreshPairPanel() {}
std::string CorvaleOnboardingController::pairPanelSignature() const { return {}; }
void CorvaleOnboardingController::startPairDemo() {}
void CorvaleOnboardingController::stopPairDemo() {}
void CorvaleOnboardingController::stopPairDemoForUser() {}
void CorvaleOnboardingController::tickPairDemo() {}
void CorvaleOnboardingController::showPairDemoLevel(double) {}
bool CorvaleOnboardingController::voiceOverActive() const { return false; }
void CorvaleOnboardingController::showLivePair() {}
void CorvaleOnboardingController::showLiveMix() {}
void CorvaleOnboardingController::restoreMixIfLeaving() {}

}  // namespace ostrel::onboarding
