// The status menu pictured on the stage under a menu bar with a clock, kept
// current as the real menu changes.
#include <chrono>

#include "onboarding/MenuMirror.h"
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

MenuStage CorvaleOnboardingController::showMenuOn(ui::Layer& stage, const std::vector<long>& submenus) {
  // Held until show returns, because the picture source is made from the bare pointer.
  auto actions = actions_.lock();
  return menuPictures_.show(
      stage, submenus,
      menuPictureSource(actions.get(), state_.get(), menuBarClockText(std::chrono::system_clock::now())));
}

void CorvaleOnboardingController::refreshMirrors() {
  auto actions = actions_.lock();
  // Without the application there are no menus to read, so the pictures stay as they are.
  if (!actions || ended_) return;
  const auto menuAt = [&actions](long index) -> const ui::Menu* {
    return actions->onboardingMenu(static_cast<int>(index));
  };
  if (menuPictures_.refresh(menuAt, rowViewsOf(actions.get())) == MirrorRefresh::Rebuild) {
    // The rebuilt slide pictures its menu afresh through showMenuOn, so nothing is left to redraw
    // here.
    showSlideAtIndex(slideIndex_, false);
    return;
  }
  stageHost()->setNeedsDisplay();
}

void CorvaleOnboardingController::startClock() {
  // Stopping first means a rebuild does not leave two clocks running, and an ended window is left
  // with none.
  menuPictures_.stopClock();
  if (ended_) return;
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  menuPictures_.startClock([weak] {
    if (auto c = weak.lock(); c && c->stageHost()) c->stageHost()->setNeedsDisplay();
  });
}

}  // namespace ostrel::onboarding
