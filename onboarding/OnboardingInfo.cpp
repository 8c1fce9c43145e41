// What the launch-at-login slide's lending asks of the window, and the
// window's calls into it.
#include "onboarding/LaunchAtLoginSlide.h"
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

// The cast doubles as the test for the slide: it gives null on another slide and when no slide is
// current, so callers must check the result. Ask again after a rebuild instead of keeping the
// pointer.
LentAboutContent* CorvaleOnboardingController::lending() const {
  auto* slide = dynamic_cast<LaunchAtLoginSlide*>(slides_.current());
  return slide ? &slide->lending() : nullptr;
}

LaunchWindow CorvaleOnboardingController::launchWindow() {
  // The slide is reached through slides_, so a strong pointer in its hooks would tie the
  // controller into an ownership cycle.
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  // Each hook answers nothing once the controller is gone.
  const auto with = [weak](auto&& f, auto fallback) {
    // The hook copies f and fallback, so it may outlive this call, and the locked pointer keeps
    // the controller alive while f runs.
    return [weak, f, fallback]() {
      auto c = weak.lock();
      return c ? f(*c) : fallback;
    };
  };
  LaunchWindow w;
  w.lending.stage = with([](auto& c) { return c.stageHost(); }, static_cast<CorvaleOnboardingStageView*>(nullptr));
  // The return type is spelled out so that both arms of the conditional in with have the same
  // type, here ui::View*.
  w.lending.card = with([](auto& c) -> ui::View* { return c.card(); }, static_cast<ui::View*>(nullptr));
  w.lending.lender = with([](auto& c) -> std::shared_ptr<InfoLending> { return c.actions_.lock(); },
                          std::shared_ptr<InfoLending>());
  w.menus = with([](auto& c) -> std::shared_ptr<MenuSource> { return c.actions_.lock(); }, std::shared_ptr<MenuSource>());
  // The fallback is true, so a controller that is gone blocks the content just as an ended or
  // covered one does.
  w.lending.blocked = with([](auto& c) { return c.ended_ || c.stageBlocked(); }, true);
  w.lending.sceneSeconds = with([](auto& c) { return c.sceneSeconds(); }, 0.0);
  w.lending.scenePaused = with([](auto& c) { return c.sceneTime_.paused(); }, false);
  w.lending.scene = with([](auto& c) { return c.scene_.get(); }, static_cast<ui::Layer*>(nullptr));
  // Both conditions change over time, so liveMenuLeft and windowDidBecomeKey call showTipsCard
  // again when one of them may have become true.
  w.lending.tipsCardMayShow =
      with([](auto& c) { return !c.liveMenu_.live() && c.window() && c.window()->isKeyWindow(); }, false);
  w.lending.showMenuHelp = [weak](const ItemRef& item) {
    if (auto c = weak.lock()) c->menuHelpForItem(item);
  };
  w.lending.cancelMenuHelp = [weak] {
    if (auto c = weak.lock()) c->cancelMenuHelp();
  };
  w.lending.rebuildSlide = [weak] {
    if (auto c = weak.lock(); c && !c->ended_) c->showSlideAtIndex(c->slideIndex_, false);
  };
  w.menuOn = [weak](ui::Layer& scene) {
    auto c = weak.lock();
    return c ? c->showMenuOn(scene, {}) : MenuStage{};
  };
  w.menuGoneAfter = [weak](double seconds) {
    if (auto c = weak.lock()) c->menuPictures_.setGoneAfter(seconds);
  };
  w.elapsedAtBuild = with([](auto& c) { return c.sceneTime_.elapsedAtBuild(); }, 0.0);
  return w;
}

void CorvaleOnboardingController::showTipsCard() {
  if (LentAboutContent* l = lending(); l && !ended_) l->showTipsCard();
}

void CorvaleOnboardingController::refreshInfoForBlock() {
  // refreshDisabledOverlay calls this after it has settled the cover, so the blocked hook already
  // answers with the new state.
  if (LentAboutContent* l = lending(); l && !ended_) l->refreshForBlock();
}

void CorvaleOnboardingController::noteWindowEvent(const WindowEvent& event) {
  if (LentAboutContent* l = lending(); l && !ended_) l->noteWindowEvent(event);
}

bool CorvaleOnboardingController::infoHasKeyboardFocus() const {
  const LentAboutContent* l = lending();
  return l && l->hasKeyboardFocus();
}

}  // namespace ostrel::onboarding
