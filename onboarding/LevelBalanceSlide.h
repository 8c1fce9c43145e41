// The level and balance slide: the pictured pair level fader beside the live
// pair panel, with callouts under the panel's first row.
#pragma once

#include <memory>

#include "onboarding/PairPanel.h"
#include "onboarding/Slides.h"

namespace ostrel::onboarding {

class LevelBalanceSlide final : public Slide {
 public:
  LevelBalanceSlide(PairPanelWindow window, Motion motion);
  LayerPtr buildScene(const SlideStage& stage) override;

  PairPanel& pairs() { return *pairs_; }
  const PairPanel& pairs() const { return *pairs_; }

 private:
  dispatch::SequenceChecker sequence_;
  std::shared_ptr<PairPanel> pairs_;
};

}  // namespace ostrel::onboarding
