// The controller's side of the live status menu: the pointer on the stage,
// the scene's clock and pause while the menu is live, and the help frames
// of rows in the live panels, the pair panel or the pictured tips row.
#include "onboarding/LiveMenuLogic.h"
#include "onboarding/OnboardingController.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {

// --- Scene time ---

double CorvaleOnboardingController::sceneSeconds() const {
  SceneClock clock;
  clock.reducedMotion = motion_ == Motion::Reduced;
  clock.userActed = infoUserActed_;
  clock.hasScene = scene_ != nullptr;
  clock.paused = scenePaused_;
  clock.pausedAt = scenePausedAt_;
  clock.builtAt = sceneBuiltAt_;
  clock.pausedTotal = scenePausedTotal_;
  clock.elapsedAtBuild = sceneElapsedAtBuild_;
  return onboarding::sceneSeconds(clock, ui::currentMediaTime());
}

bool CorvaleOnboardingController::menuRegionContains(ui::Point p) const {
  const ui::Rect openSubmenu = liveMenu_.submenuPanel() ? liveMenu_.submenuFrame() : kNullRect;
  return menuPictures_.regionContains(p, sceneSeconds(), liveMenu_.live(), openSubmenu);
}

// --- Pointer ---

void CorvaleOnboardingController::menuPointerMovedTo(ui::Point p) {
  if (ended_) return;
  if (!stageBlocked() && pairPanel_) {
    if (pairPanelStageFrame_.contains(p)) {
      stopPairDemoForUser();
      menuHelpForItem(pairPanel_->itemAt({p.x - pairPanelStageFrame_.x, p.y - pairPanelStageFrame_.y}));
    } else {
      menuHelpForItem(nullptr);
    }
  }
  if (ended_ || stageBlocked() || !menuPictures_.shown()) return;
  const bool in = menuRegionContains(p);
  if (!liveMenu_.live()) {
    if (!in || !scene_) {
      showTipsCard();
      return;
    }
    liveMenu_.enter(*scene_);
    if (!liveMenu_.live()) {
      showTipsCard();
      return;
    }
  }
  liveMenu_.pointerMovedTo(p, in);
}

void CorvaleOnboardingController::menuPointerLeftStage() {
  // The scripted tips card stays while the pointer is away.
  if (!liveMenu_.live() && tipsCardItem_) return;
  liveMenu_.pointerLeft();
}

bool CorvaleOnboardingController::menuPointerPressedAt(ui::Point p) {
  if (ended_ || stageBlocked() || !menuRegionContains(p)) return false;
  menuPointerMovedTo(p);
  return true;
}

void CorvaleOnboardingController::recheckMenuPointer() {
  if (!window_ || !window_->isVisible() || !stageHost_ || !menuPictures_.shown()) return;
  const ui::Rect onScreen = stageHost_->rectToScreen(stageHost_->bounds());
  if (onScreen.width <= 0 || onScreen.height <= 0) return;
  const ui::Point mouse = ui::pointerLocation();
  menuPointerMovedTo({(mouse.x - onScreen.x) * kStageWidth / onScreen.width,
                      (mouse.y - onScreen.y) * kStageHeight / onScreen.height});
}

// --- Live mode ---

void CorvaleOnboardingController::exitMenuLive() { liveMenu_.exit(); }

void CorvaleOnboardingController::refreshMenuLive() {
  if (!ended_) liveMenu_.refresh();
}

void CorvaleOnboardingController::pauseScene() {
  if (!scene_ || scenePaused_) return;
  const double now = ui::currentMediaTime();
  scenePaused_ = true;
  scenePausedAt_ = now;
  pauseLayerTime(*scene_, now);
  if (Slide* slide = slides_.current()) slide->scenePaused();
  tipsCardTimer_.reset();
  tipsCardEndTimer_.reset();
  infoRevealTimer_.reset();
  syncOverlayTiming();
  if (stageHost_) stageHost_->animationsChanged();
}

void CorvaleOnboardingController::resumeScene() {
  if (!scenePaused_) return;
  const double now = ui::currentMediaTime();
  scenePaused_ = false;
  scenePausedTotal_ += now - scenePausedAt_;
  if (scene_) resumeLayerTime(*scene_, now);
  const double elapsed = now - sceneBuiltAt_ - scenePausedTotal_ + sceneElapsedAtBuild_;
  if (Slide* slide = slides_.current()) slide->sceneResumed(elapsed);
  if (tipsCardItem_ && !tipsCardReached_) startTipsCardAtElapsed(elapsed);
  if (tipsCardItem_) startTipsCardEndAtElapsed(elapsed);
  syncOverlayTiming();
  syncInfoHost();
  if (stageHost_) stageHost_->animationsChanged();
}

// --- What the live menu asks of the window ---

std::shared_ptr<MenuSource> CorvaleOnboardingController::liveMenuSource() const { return actions_.lock(); }

std::shared_ptr<MenuHelp> CorvaleOnboardingController::liveMenuHelp() const { return actions_.lock(); }

const CorvaleOnboardingState* CorvaleOnboardingController::liveMenuState() const { return state_.get(); }

ui::View* CorvaleOnboardingController::liveMenuCard() const { return card_.get(); }

ui::View* CorvaleOnboardingController::liveMenuStage() const { return stageHost_.get(); }

void CorvaleOnboardingController::liveMenuEntered() {
  if (Slide* slide = slides_.current()) slide->menuTakenOver();
  pauseScene();
}

void CorvaleOnboardingController::liveMenuLeft() {
  resumeScene();
  showTipsCard();
}

void CorvaleOnboardingController::liveMenuPointerMoved(ui::Point p) { menuPointerMovedTo(p); }

void CorvaleOnboardingController::liveMenuPointerLeft() { menuPointerLeftStage(); }

bool CorvaleOnboardingController::liveMenuHelpFrames(const ItemRef& item, ui::Rect& itemFrame, ui::Rect& menuStack,
                                                     ui::Rect& submenu) {
  return helpFramesForItem(item, itemFrame, menuStack, submenu);
}

// --- Help cards ---

void CorvaleOnboardingController::wireMenuHelpOfPanel(CorvaleOnboardingMenuPanel& panel,
                                                      const std::vector<ItemRef>& items,
                                                      const std::vector<std::shared_ptr<ui::View>>& views) {
  liveMenu_.wireHelp(panel, items, views);
}

void CorvaleOnboardingController::menuHelpForItem(const ItemRef& item) { liveMenu_.helpForItem(item); }

void CorvaleOnboardingController::cancelMenuHelp() { liveMenu_.cancelHelp(); }

bool CorvaleOnboardingController::helpFramesForItem(const ItemRef& item, ui::Rect& itemFrame, ui::Rect& menuStack,
                                                    ui::Rect& submenu) {
  if (ended_ || !item) return false;
  if (liveMenu_.helpFrames(item, pairPanel_.get(), itemFrame, menuStack, submenu)) return true;
  // Only the scripted tips card has frames without a row: the pictured ones.
  if (item != tipsCardItem_ || liveMenu_.live() || !stageHost_ || !menuPictures_.shown()) return false;
  menuStack = stageHost_->rectToScreen(menuPictures_.mainFrame());
  submenu = {};
  itemFrame = isNullRect(tipsRowStageFrame_) ? ui::Rect{}
                                             : stageHost_->rectToScreen(tipsRowStageFrame_).intersection(menuStack);
  return true;
}

void CorvaleOnboardingController::windowDidResignKey() { cancelMenuHelp(); }
void CorvaleOnboardingController::windowWillMove() { cancelMenuHelp(); }
void CorvaleOnboardingController::windowDidBecomeKey() { showTipsCard(); }
void CorvaleOnboardingController::windowDidMove() { showTipsCard(); }

}  // namespace ostrel::onboarding
