// Try the keys: the volume key caps and the Sound bar. The bar runs its
// demonstration, then follows the real volume the slide polls while the
// window shows; the caps step the volume and the knob writes it.
#pragma once

#include <functional>
#include <memory>

#include "onboarding/OnboardingActions.h"
#include "onboarding/Slides.h"
#include "onboarding/VolumeBar.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {

class TryKeysSlide final : public Slide {
 public:
  // `actions` answers the application's volume actions (null when gone);
  // `animationsChanged` is told when the bar changes its animations.
  TryKeysSlide(std::function<std::shared_ptr<VolumeActions>()> actions, std::function<void()> animationsChanged);

  LayerPtr buildScene(const SlideStage& stage) override;
  bool noteState(const CorvaleOnboardingState& state) override;
  void started(double elapsed) override;
  void exposureChanged(bool visible) override;
  void volumeTargetPressed(TargetKind kind, ui::Point p) override;
  void pointerDragged(ui::Point p) override;
  void pointerReleased() override;

  // The bar of the scene shown; null before the first build.
  const VolumeBar* bar() const { return bar_.get(); }
  // The volume poll runs.
  bool polling() const { return poll_ != nullptr; }

 private:
  void drag(ui::Point p);
  // The 30 ms read of the real volume while the slide shows.
  void startVolumeRefresh();
  void stopVolumeRefresh();

  dispatch::SequenceChecker sequence_;
  std::function<std::shared_ptr<VolumeActions>()> actions_;
  std::function<void()> animationsChanged_;
  Motion motion_ = Motion::Full;
  std::unique_ptr<VolumeBar> bar_;
  std::unique_ptr<ui::RunLoopTimer> poll_;
};

}  // namespace ostrel::onboarding
