// The launch-at-login slide: the login and tooltips rows on the status menu's
// picture, the tips card over the tooltips row, then the About content lent
// to the stage with its callout, ring and pointer.
#pragma once

#include <functional>
#include <memory>

#include "onboarding/LentAboutContent.h"
#include "onboarding/Slides.h"
#include "onboarding/internal/MenuStageTypes.h"

namespace ostrel::onboarding {

// What the slide asks of the window beyond the lending's own.
struct LaunchWindow {
  LendingWindow lending;
  // The status menu's rows the script points at.
  std::function<std::shared_ptr<MenuSource>()> menus;
  // Draws the status menu's picture on `scene`.
  std::function<MenuStage(ui::Layer& scene)> menuOn;
  // The menu picture may be hovered until this many seconds of script.
  std::function<void(double seconds)> menuGoneAfter;
  // How far into its script the scene is built.
  std::function<double()> elapsedAtBuild;
};

class LaunchAtLoginSlide final : public Slide {
 public:
  LaunchAtLoginSlide(LaunchWindow window, Motion motion);
  LayerPtr buildScene(const SlideStage& stage) override;

  LentAboutContent& lending() { return *lending_; }
  const LentAboutContent& lending() const { return *lending_; }

 private:
  dispatch::SequenceChecker sequence_;
  LaunchWindow window_;
  std::shared_ptr<LentAboutContent> lending_;
};

}  // namespace ostrel::onboarding
