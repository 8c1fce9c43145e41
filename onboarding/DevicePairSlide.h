// The device slide: the status menu pictured with the target and output-pair
// submenus, and the script that picks in them. The menu pictures and the
// live menu over them are the window's; the slide asks for them through its
// stage.
#pragma once

#include "onboarding/Slides.h"
#include "onboarding/internal/MenuScenes.h"
#include "platform/dispatch/SequenceChecker.h"

namespace ostrel::onboarding {

class DevicePairSlide final : public Slide {
 public:
  DevicePairSlide() : Slide(SlideKind::DevicePair) {}
  LayerPtr buildScene(const SlideStage& stage) override;

  // What the last build pictured and drew over the pictures.
  const MenuStage& menu() const { return menu_; }
  const SceneMarks& marks() const { return marks_; }

 private:
  dispatch::SequenceChecker sequence_;
  MenuStage menu_;
  SceneMarks marks_;
};

}  // namespace ostrel::onboarding
