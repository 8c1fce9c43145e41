// What the level slide's pair panel asks of the window, and the window's
// calls into it.
#include "onboarding/LevelBalanceSlide.h"
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

// Null on other slides or with no slide, so each caller checks before use.
PairPanel* CorvaleOnboardingController::pairs() const {
  auto* slide = dynamic_cast<LevelBalanceSlide*>(slides_.current());
  return slide ? &slide->pairs() : nullptr;
}

PairPanelWindow CorvaleOnboardingController::pairPanelWindow() {
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  PairPanelWindow w;
  w.menus = [weak]() -> std::shared_ptr<MenuSource> {
    auto c = weak.lock();
    return c ? c->actions_.lock() : nullptr;
  };
  w.place = [weak](const std::shared_ptr<ui::View>& panel) {
    auto c = weak.lock();
    // Without a card there is nothing to hold the panel, so it is not placed.
    if (!c || !c->card()) return;
    c->card()->addSubview(panel);
    // The off overlay stays above everything on the card.
    c->offOverlay_.raise(*c->card());
  };
  w.wireHelp = [weak](CorvaleOnboardingMenuPanel& panel, const std::vector<ItemRef>& items,
                      const std::vector<std::shared_ptr<ui::View>>& views) {
    if (auto c = weak.lock()) c->wireMenuHelpOfPanel(panel, items, views);
  };
  w.cancelMenuHelp = [weak] {
    if (auto c = weak.lock()) c->cancelMenuHelp();
  };
  w.blocked = [weak] {
    auto c = weak.lock();
    // A controller that is gone counts as blocked, so the panel takes no input for it.
    return !c || c->ended_ || c->stageBlocked();
  };
  w.stageOnScreen = [weak]() -> std::optional<ui::Rect> {
    auto c = weak.lock();
    // A hidden window has no useful place on screen, and the empty answer lets the panel tell that
    // from a real frame.
    if (!c || !c->visible() || !c->stageHost()) return std::nullopt;
    // The whole stage is given in stage points; the conversion adds the window's position and
    // scaling.
    return c->stageHost()->rectToScreen({0, 0, kStageWidth, kStageHeight});
  };
  w.rebuildSlide = [weak] {
    // This shows the same slide again without animation, and not once the window has ended.
    if (auto c = weak.lock(); c && !c->ended_) c->showSlideAtIndex(c->slideIndex_, false);
  };
  return w;
}

void CorvaleOnboardingController::refreshPairPanel() {
  // noteMenuState calls this after refreshMirrors, so pairs() finds the slide that is current
  // after a rebuild.
  if (PairPanel* p = pairs(); p && !ended_) p->refresh();
}

}  // namespace ostrel::onboarding
