// The tips card on the launch-at-login slide and the About content lent to
// the stage. Until they land nothing is lent and no card shows.
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

void CorvaleOnboardingController::startTipsCardAtElapsed(double) {}
void CorvaleOnboardingController::startTipsCardEndAtElapsed(double) {}
void CorvaleOnboardingController::tipsCardReached() {}
void CorvaleOnboardingController::tipsCardEnded() {}
void CorvaleOnboardingController::showTipsCard() {}
void CorvaleOnboardingController::buildInfoOn(ui::Layer&, ui::Point) {}
bool CorvaleOnboardingController::ensureInfoHost() { return false; }
void CorvaleOnboardingController::layoutInfoHost() {}
void CorvaleOnboardingController::refitInfo() {}
bool CorvaleOnboardingController::infoCheckboxMirrored() const { return false; }
ui::Rect CorvaleOnboardingController::infoCheckboxStageFrame() const { return kNullRect; }
ui::Rect CorvaleOnboardingController::infoTitleZoneFor(const ui::Rect&) const { return kNullRect; }
double CorvaleOnboardingController::infoLabelRightInsetAtScale(double, double) const { return 0; }
void CorvaleOnboardingController::observeInfoContent() {}
void CorvaleOnboardingController::observeInfoRoot() {}
void CorvaleOnboardingController::stopObservingInfoContent() {}
bool CorvaleOnboardingController::infoHasKeyboardFocus() const { return false; }
void CorvaleOnboardingController::resignInfoFocus() {}
void CorvaleOnboardingController::returnInfoContent() {}
void CorvaleOnboardingController::removeInfoHostViews() {}
void CorvaleOnboardingController::tearDownInfoReturning(bool) {}
void CorvaleOnboardingController::refreshInfoForBlock() {}
void CorvaleOnboardingController::syncInfoHost() {}
LayerPtr CorvaleOnboardingController::installOverlay() { return nullptr; }
void CorvaleOnboardingController::syncOverlayTiming() {}
void CorvaleOnboardingController::noteWindowEvent(const WindowEvent&) {}
void CorvaleOnboardingController::infoUserActed() {}
void CorvaleOnboardingController::finishSceneNow() {}

}  // namespace ostrel::onboarding
