#include "onboarding/LevelBalanceSlide.h"

#include "onboarding/internal/LiveScenes.h"

namespace ostrel::onboarding {

LevelBalanceSlide::LevelBalanceSlide(PairPanelWindow window, Motion motion)
    : Slide(SlideKind::LevelBalance), pairs_(std::make_shared<PairPanel>(std::move(window), motion)) {}

LayerPtr LevelBalanceSlide::buildScene(const SlideStage& stage) {
  sequence_.check("LevelBalanceSlide::buildScene");
  // Lays out panel and fader together; without a panel the fader stays at its default place.
  pairs_->beginScene();
  pairs_->buildPairPanel();
  std::optional<ui::Rect> panelFrame;
  if (pairs_->panel()) panelFrame = pairs_->stageFrame();
  const LevelScene s = levelBalanceScene(pairs_->faderTrackX(), pairs_->panel().get(), panelFrame, stage.motion);
  pairs_->setFaderCap(s.cap);
  return s.scene;
}

}  // namespace ostrel::onboarding
