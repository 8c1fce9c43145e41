// The live status menu on the stage: real panels in place of the picture
// while the pointer is on it, and their help cards. Until it lands the
// pointer only moves over the picture.
#include <limits>

#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

double CorvaleOnboardingController::sceneSeconds() const {
  if (motion_ == Motion::Reduced || infoUserActed_ || !scene_) return std::numeric_limits<double>::infinity();
  const double now = scenePaused_ ? scenePausedAt_ : ui::currentMediaTime();
  return now - sceneBuiltAt_ - scenePausedTotal_ + sceneElapsedAtBuild_;
}
bool CorvaleOnboardingController::scriptedSubmenuVisible(const ScriptedSubmenu&) const { return false; }
bool CorvaleOnboardingController::menuRegionContains(ui::Point) const { return false; }
void CorvaleOnboardingController::menuPointerMovedTo(ui::Point) {}
void CorvaleOnboardingController::menuPointerLeftStage() {}
bool CorvaleOnboardingController::menuPointerPressedAt(ui::Point) { return false; }
void CorvaleOnboardingController::recheckMenuPointer() {}
void CorvaleOnboardingController::enterMenuLive() {}
void CorvaleOnboardingController::exitMenuLive() {}
void CorvaleOnboardingController::tearDownMenuLive() {}
void CorvaleOnboardingController::pauseScene() {}
void CorvaleOnboardingController::resumeScene() {}
void CorvaleOnboardingController::startMenuLeave() {}
void CorvaleOnboardingController::menuLeaveFired() {}
void CorvaleOnboardingController::buildMenuPanels(const ItemRef&) {}
std::shared_ptr<CorvaleOnboardingMenuPanel> CorvaleOnboardingController::addMenuPanel(ui::Menu*, ui::Point,
                                                                                      std::shared_ptr<ui::View>*) {
  return nullptr;
}
void CorvaleOnboardingController::removeMenuPanels() {}
void CorvaleOnboardingController::menuRowHovered(ui::View*, bool) {}
void CorvaleOnboardingController::menuHoverFired() {}
void CorvaleOnboardingController::openSubmenu(const ItemRef&) {}
std::string CorvaleOnboardingController::menuLiveSignature() const { return {}; }
void CorvaleOnboardingController::refreshMenuLive() {}
void CorvaleOnboardingController::wireMenuHelpOfPanel(CorvaleOnboardingMenuPanel&, const std::vector<ItemRef>&,
                                                      const std::vector<std::shared_ptr<ui::View>>&) {}
void CorvaleOnboardingController::menuHelpForItem(const ItemRef&) {}
void CorvaleOnboardingController::askWaitingMenuHelp() {}
void CorvaleOnboardingController::cancelMenuHelp() {}
bool CorvaleOnboardingController::helpFramesForItem(const ItemRef&, ui::Rect&, ui::Rect&, ui::Rect&) {
  return false;
}
void CorvaleOnboardingController::windowDidResignKey() { cancelMenuHelp(); }
void CorvaleOnboardingController::windowWillMove() { cancelMenuHelp(); }
void CorvaleOnboardingController::windowDidBecomeKey() { showTipsCard(); }
void CorvaleOnboardingController::windowDidMove() { showTipsCard(); }

}  // namespace ostrel::onboarding
