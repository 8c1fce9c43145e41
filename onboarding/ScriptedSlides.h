// The two slides whose script clicks in the pictured menu by itself, once per
// visit, unless the user does it first: the enable slide switches volume
// control on, the device slide picks the interface the application offers.
// Their pictures are the window's menu pictures, drawn by the builder each
// is made with.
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
  void clickReached();

 private:
  dispatch::SequenceChecker sequence_;
  Picture picture_;
  std::function<std::shared_ptr<VolumeActions>()> actions_;
  std::function<const CorvaleOnboardingState*()> state_;
  std::function<void()> overlayChanged_;
  bool built_ = false;
  ScriptedClick click_;
};

// Pick your interface: with volume control on and an interface the
// application may switch to, the script picks it; the quiet start hint then
// shows for the whole visit.
class DevicePairSlide final : public Slide {
 public:
  // The picture is told whether the script will click.
  using Picture = std::function<LayerPtr(const SlideStage& stage, bool clickArmed)>;
  DevicePairSlide(Picture picture, std::function<std::shared_ptr<TargetActions>()> actions);

  LayerPtr buildScene(const SlideStage& stage) override;
  void started(double elapsed) override;
  void menuTakenOver() override;

  bool clickArmed() const { return click_.armed(); }
  // The visit began with the click armed.
  bool hintShown() const { return hintShown_; }
  // The click falls due: switches to the application's interface, if it
  // still offers one.
  void clickReached();

 private:
  dispatch::SequenceChecker sequence_;
  Picture picture_;
  std::function<std::shared_ptr<TargetActions>()> actions_;
  bool built_ = false;
  bool hintShown_ = false;
  ScriptedClick click_;
};

}  // namespace ostrel::onboarding
