// The level and balance slide's picture: the pair level fader beside the live pair panel.
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/LiveScenes.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::levelBalanceScene() {
  pairFaderTrackX_ = kPairFaderDefaultX;
  // Lays out panel and fader together; without a panel the fader stays at 96.
  buildPairPanel();
  std::optional<ui::Rect> panelFrame;
  if (pairPanel_) panelFrame = pairPanelStageFrame_;
  const LevelScene s = onboarding::levelBalanceScene(pairFaderTrackX_, pairPanel_.get(), panelFrame, motion_);
  pairFaderCap_ = s.cap;
  return s.scene;
}

void CorvaleOnboardingController::addPairFaderTo(ui::Layer& parent, double top) {
  pairFaderCap_ = onboarding::addPairFaderTo(parent, pairFaderTrackX_, top, motion_);
}

}  // namespace ostrel::onboarding
