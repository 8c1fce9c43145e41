// The device slide: the status menu pictured with the target and output-pair
// submenus, and the script that picks in them. With volume control on and an
// interface the application may switch to, the script picks it by itself,
// once per visit, unless the user takes over the menu first; the quiet start
// hint then shows for the whole visit. The menu pictures and the live menu
// over them are the window's; the slide asks for them through its stage.
#pragma once

#include <functional>
#include <memory>

#include "onboarding/OnboardingActions.h"
#include "onboarding/ScriptedClick.h"
#include "onboarding/Slides.h"
#include "onboarding/internal/MenuScenes.h"
#include "platform/dispatch/SequenceChecker.h"

namespace ostrel::onboarding {

class DevicePairSlide final : public Slide {
 public:
  // `actions` answers the application's target role when the click falls due.
  explicit DevicePairSlide(std::function<std::shared_ptr<TargetActions>()> actions);

  LayerPtr buildScene(const SlideStage& stage) override;
  void started(double elapsed) override;
  void menuTakenOver() override;

  bool clickArmed() const { return click_.armed(); }
  // The visit began with the click armed.
  bool hintShown() const { return hintShown_; }
  // The click falls due: switches to the application's interface, if it
  // still offers one.
  void targetClickReached();

  // What the last build pictured and drew over the pictures.
  const MenuStage& menu() const { return menu_; }
  const SceneMarks& marks() const { return marks_; }

 private:
  // Waits for the click from scene time `elapsed`, when it is armed.
  void startTargetClickAfter(double elapsed);

  dispatch::SequenceChecker sequence_;
  std::function<std::shared_ptr<TargetActions>()> actions_;
  bool built_ = false;
  bool hintShown_ = false;
  ScriptedClick click_;
  MenuStage menu_;
  SceneMarks marks_;
};

}  // namespace ostrel::onboarding
