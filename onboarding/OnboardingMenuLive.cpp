// The controller's side of the live status menu: the pointer on the stage,
// the scene's clock and pause while the menu is live, and the help frames
// of rows in the live panels, the pair panel or the pictured tips row.
#include "onboarding/LentAboutContent.h"
#include "onboarding/LiveMenuLogic.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/PairPanel.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {

// --- Scene time ---

double CorvaleOnboardingController::sceneSeconds() const {
  SceneClock clock;
  clock.reducedMotion = motion_ == Motion::Reduced;
  const LentAboutContent* about = lending();
  clock.userActed = about && about->userActed();
  clock.hasScene = scene_ != nullptr;
  sceneTime_.fill(clock);
  // The namespace is needed because this method hides the free function of the same name, which
  // does the calculation.
  return onboarding::sceneSeconds(clock, ui::currentMediaTime());
}

bool CorvaleOnboardingController::menuRegionContains(ui::Point p) const {
  // Without an open submenu panel the null rectangle is passed, so an old submenu frame is not
  // used.
  const ui::Rect openSubmenu = liveMenu_.submenuPanel() ? liveMenu_.submenuFrame() : kNullRect;
  return menuPictures_.regionContains(p, sceneSeconds(), liveMenu_.live(), openSubmenu);
}

// --- Pointer ---

void CorvaleOnboardingController::menuPointerMovedTo(ui::Point p) {
  if (ended_) return;
  // The pair panel is served before the status menu and does not need a pictured menu, so this
  // stands ahead of the shown() test below.
  if (PairPanel* pairs = this->pairs(); !stageBlocked() && pairs && pairs->panel()) {
    if (const ui::Rect frame = pairs->stageFrame(); frame.contains(p)) {
      // The demo stops before the help is asked for, so the script and the user do not both drive
      // the panel.
      pairs->stopPairDemoForUser();
      // The panel wants points relative to its own corner: with the frame at (100, 40), a pointer
      // at (130, 90) asks for the item at (30, 50).
      menuHelpForItem(pairs->panel()->itemAt({p.x - frame.x, p.y - frame.y}));
    } else {
      // A null item tells the help that the pointer is on no row of the panel.
      menuHelpForItem(nullptr);
    }
  }
  if (ended_ || stageBlocked() || !menuPictures_.shown()) return;
  // This is taken before live mode starts, so the point is judged against the picture the user was
  // pointing at; the same answer is passed on below.
  const bool in = menuRegionContains(p);
  if (!liveMenu_.live()) {
    if (!in || !scene_) {
      showTipsCard();
      return;
    }
    liveMenu_.enterMenuLive(*scene_);
    // Entering can leave the menu not live, so it is checked again before any pointer movement is
    // passed on.
    if (!liveMenu_.live()) {
      showTipsCard();
      return;
    }
  }
  liveMenu_.pointerMovedTo(p, in);
}

void CorvaleOnboardingController::menuPointerLeftStage() {
  // The scripted tips card stays while the pointer is away.
  if (const LentAboutContent* about = lending(); !liveMenu_.live() && about && about->tipsCardItem()) return;
  liveMenu_.pointerLeft();
}

bool CorvaleOnboardingController::menuPointerPressedAt(ui::Point p) {
  // False leaves the press to the caller. True means it fell on the menu, even if the menu did not
  // go live.
  if (ended_ || stageBlocked() || !menuRegionContains(p)) return false;
  menuPointerMovedTo(p);
  return true;
}

void CorvaleOnboardingController::recheckMenuPointer() {
  // A rebuild puts new content under a pointer that has not moved, so its place is read here
  // instead of awaiting a move.
  if (!window() || !window()->isVisible() || !stageHost() || !menuPictures_.shown()) return;
  const ui::Rect onScreen = stageHost()->rectToScreen(stageHost()->bounds());
  // The width and height are divisors below, so an empty stage must stop here.
  if (onScreen.width <= 0 || onScreen.height <= 0) return;
  const ui::Point mouse = ui::pointerLocation();
  // This undoes the window's scaling: on a stage shown at 1.5 times its size, a point 150 to the
  // right of the edge becomes 100 in stage points.
  menuPointerMovedTo({(mouse.x - onScreen.x) * kStageWidth / onScreen.width,
                      (mouse.y - onScreen.y) * kStageHeight / onScreen.height});
}

// --- Live mode ---

void CorvaleOnboardingController::exitMenuLive() { liveMenu_.exit(); }

void CorvaleOnboardingController::refreshMenuLive() {
  if (!ended_) liveMenu_.refresh();
}

void CorvaleOnboardingController::pauseScene() {
  const double now = ui::currentMediaTime();
  // When pause reports no change, nothing else is told, so listeners do not see a second pause.
  if (!scene_ || !sceneTime_.pause(now)) return;
  // The layers stop at the same moment as sceneTime_, which keeps the drawn animation and the
  // script's seconds in step.
  pauseLayerTime(*scene_, now);
  if (Slide* slide = slides_.current()) slide->scenePaused();
  if (LentAboutContent* about = lending()) about->scenePaused();
  if (stageHost()) stageHost()->animationsChanged();
}

void CorvaleOnboardingController::resumeScene() {
  const double now = ui::currentMediaTime();
  if (!sceneTime_.resume(now)) return;
  // The scene may be gone by now, but the clock has still been resumed.
  if (scene_) resumeLayerTime(*scene_, now);
  // Read after the resume, so the slide and the lent content go on from the same scene time.
  const double elapsed = sceneTime_.elapsed(now);
  if (Slide* slide = slides_.current()) slide->sceneResumed(elapsed);
  if (LentAboutContent* about = lending()) about->sceneResumed(elapsed);
  if (stageHost()) stageHost()->animationsChanged();
}

// --- What the live menu asks of the window ---

std::shared_ptr<MenuSource> CorvaleOnboardingController::liveMenuSource() const { return actions_.lock(); }

std::shared_ptr<MenuHelp> CorvaleOnboardingController::liveMenuHelp() const { return actions_.lock(); }

const CorvaleOnboardingState* CorvaleOnboardingController::liveMenuState() const { return state_.get(); }

ui::View* CorvaleOnboardingController::liveMenuCard() const { return card(); }

ui::View* CorvaleOnboardingController::liveMenuStage() const { return stageHost(); }

void CorvaleOnboardingController::liveMenuEntered() {
  // The slide hears of the takeover before scenePaused reaches it through pauseScene.
  if (Slide* slide = slides_.current()) slide->menuTakenOver();
  pauseScene();
}

void CorvaleOnboardingController::liveMenuLeft() {
  // The scene resumes first because the tips card can ask for the scene's seconds and whether it
  // is paused.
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
  const PairPanel* pairs = this->pairs();
  // Rows that really exist, in the live panels or the pair panel, are tried before the picture.
  if (liveMenu_.helpFrames(item, pairs ? pairs->panel().get() : nullptr, itemFrame, menuStack, submenu)) return true;
  // Only the scripted tips card has frames without a row: the pictured ones.
  const LentAboutContent* about = lending();
  if (!about || item != about->tipsCardItem() || liveMenu_.live() || !stageHost() || !menuPictures_.shown())
    return false;
  menuStack = stageHost()->rectToScreen(menuPictures_.mainFrame());
  submenu = {};
  const ui::Rect tipsRow = about->tipsRowStageFrame();
  // The row is clipped to the menu: a row from 390 to 420 in a menu that ends at 400 gives 390 to
  // 400. Without a row the item frame is empty, yet the menu's frame still counts as an answer.
  itemFrame = isNullRect(tipsRow) ? ui::Rect{} : stageHost()->rectToScreen(tipsRow).intersection(menuStack);
  return true;
}

void CorvaleOnboardingController::windowDidResignKey() { cancelMenuHelp(); }
// Help is placed in screen coordinates, which a move makes stale, so it goes before the move and
// windowDidMove shows the tips card anew.
void CorvaleOnboardingController::windowWillMove() { cancelMenuHelp(); }
void CorvaleOnboardingController::windowDidBecomeKey() { showTipsCard(); }
void CorvaleOnboardingController::windowDidMove() { showTipsCard(); }

}  // namespace ostrel::onboarding
