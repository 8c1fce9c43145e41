// The enable slide, whose script clicks in the pictured menu by itself, once
// per visit, unless the user does it first: it switches volume control on.
// Its picture is the window's menu picture, drawn by the builder it is made
// with.
#pragma once

#include <functional>
#include <memory>

#include "onboarding/OnboardingActions.h"
#include "onboarding/ScriptedClick.h"
#include "onboarding/Slides.h"
#include "platform/dispatch/SequenceChecker.h"

namespace ostrel::onboarding {

// Switch Corvale on: while its click waits, the "Corvale is off" cover stays
// away.
class EnableSlide final : public Slide {
 public:
  using Picture = std::function<LayerPtr(const SlideStage& stage)>;
  // `state` answers the status menu's state now (null before the first);
  // `overlayChanged` is told when the click no longer holds the cover away.
  EnableSlide(Picture picture, std::function<std::shared_ptr<VolumeActions>()> actions,
              std::function<const CorvaleOnboardingState*()> state, std::function<void()> overlayChanged);

  LayerPtr buildScene(const SlideStage& stage) override;
  bool noteState(const CorvaleOnboardingState& state) override;
  void started(double elapsed) override;
  void scenePaused() override;
  void sceneResumed(double elapsed) override;
  bool holdsOffOverlay() const override { return click_.armed(); }

  bool clickArmed() const { return click_.armed(); }
  // The click falls due (at its scene time, or at once from a test):
  // switches volume control on when it is still off.
  void enableClickReached();

 private:
  // Waits for the click from scene time `elapsed`, when it is armed.
  void startEnableClickAfter(double elapsed);

  dispatch::SequenceChecker sequence_;
  Picture picture_;
  std::function<std::shared_ptr<VolumeActions>()> actions_;
  std::function<const CorvaleOnboardingState*()> state_;
  std::function<void()> overlayChanged_;
  bool built_ = false;
  ScriptedClick click_;
};

}  // namespace ostrel::onboarding
