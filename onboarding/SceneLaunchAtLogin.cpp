// The launch-at-login slide's picture: the login and tooltips rows and the About content.
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/MenuScenes.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::launchAtLoginScene() {
  auto scene = lightStage();
  const MenuStage menu = showMenuOn(*scene, {});
  // These references keep the items alive while the script below works with their raw pointers.
  // Without a delegate they stay null and the script is given null items.
  ItemRef login, tips, about;
  if (const auto delegate = actions()) {
    login = delegate->onboardingMenuItem(kOnboardingLaunchAtLoginItem);
    tips = delegate->onboardingMenuItem(kOnboardingShowTooltipsItem);
    about = delegate->onboardingMenuItem(kOnboardingAboutItem);
  }
  const LaunchMarks marks = launchAtLoginScript(
      *scene, menu, {login.get(), tips.get(), about.get(), sceneElapsedAtBuild_}, motion_,
      [this](ui::Layer& on, ui::Point aboutRow) { buildInfoOn(on, aboutRow); });
  if (marks.menuGoneAfter) menuPictures_.setGoneAfter(*marks.menuGoneAfter);
  // The script answers with an index into the main mirror's items. Item and frame are stored
  // together, so both describe the same row; without an index both members keep their earlier
  // values.
  if (marks.tipsItem) {
    tipsCardItem_ = menu.mainMirror.items[*marks.tipsItem];
    tipsRowStageFrame_ = marks.tipsRowFrame;
  }
  return scene;
}

}  // namespace ostrel::onboarding
