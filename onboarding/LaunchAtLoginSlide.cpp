/*
 * Builds the scene from functions the window supplies. The lending begins its scene first, because
 * launchAtLoginScene calls back into it to build the About content; the returned marks then set
 * the menu's hover limit and arm the tips card.
 */
#include "onboarding/LaunchAtLoginSlide.h"

#include "onboarding/internal/MenuScenes.h"

namespace ostrel::onboarding {

// The parameter has been moved from by the time the lending is made, so its part is read from
// window_, which is declared earlier and already set.
LaunchAtLoginSlide::LaunchAtLoginSlide(LaunchWindow window, Motion motion)
    : Slide(SlideKind::LaunchAtLogin), window_(std::move(window)),
      lending_(std::make_shared<LentAboutContent>(window_.lending, motion)) {}

LayerPtr LaunchAtLoginSlide::buildScene(const SlideStage& stage) {
  sequence_.check("LaunchAtLoginSlide::buildScene");
  lending_->beginScene();
  auto scene = lightStage();
  const MenuStage menu = window_.menuOn ? window_.menuOn(*scene) : MenuStage{};
  std::shared_ptr<ui::MenuItem> login, tips, about;
  if (const auto menus = window_.menus ? window_.menus() : nullptr) {
    login = menus->onboardingMenuItem(kOnboardingLaunchAtLoginItem);
    tips = menus->onboardingMenuItem(kOnboardingShowTooltipsItem);
    about = menus->onboardingMenuItem(kOnboardingAboutItem);
  }
  const double elapsed = window_.elapsedAtBuild ? window_.elapsedAtBuild() : 0;
  const LaunchMarks marks =
      launchAtLoginScene(*scene, menu, {login.get(), tips.get(), about.get(), elapsed}, stage.motion,
                         [this](ui::Layer& on, ui::Point aboutRow) { lending_->buildInfoOn(on, aboutRow); });
  if (marks.menuGoneAfter && window_.menuGoneAfter) window_.menuGoneAfter(*marks.menuGoneAfter);
  // The index refers to the menu picture passed to launchAtLoginScene above.
  if (marks.tipsItem) lending_->armTipsCard(menu.mainMirror.items[*marks.tipsItem], marks.tipsRowFrame);
  return scene;
}

}  // namespace ostrel::onboarding
