// The live status menu on the stage: real panels in place of the picture
// while the pointer is on it, their submenus and help cards, and the pausing
// of the scene meanwhile.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "menu/Rows.h"
#include "onboarding/LiveMenuLogic.h"
#include "onboarding/MenuMirror.h"
#include "onboarding/OnboardingController.h"
#include "platform/ui/ScaledHost.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {

namespace {

constexpr ui::Color kLivePanelFill = rgb255(250, 250, 251, 0.97);

// A live panel that also tells the controller where the pointer is on the
// stage: it covers the stage there, so the stage view does not see the moves.
class LiveMenuPanel : public CorvaleOnboardingMenuPanel {
 public:
  LiveMenuPanel(std::weak_ptr<CorvaleOnboardingController> controller, std::shared_ptr<ui::Point> stageOrigin,
                double scale)
      : controller_(std::move(controller)), stageOrigin_(std::move(stageOrigin)), scale_(scale) {}

 protected:
  void mouseMoved(const ui::MouseEvent& e) override {
    CorvaleOnboardingMenuPanel::mouseMoved(e);
    if (auto c = controller_.lock())
      c->menuPointerMovedTo({stageOrigin_->x + e.location.x * scale_, stageOrigin_->y + e.location.y * scale_});
  }
  void mouseExited() override {
    CorvaleOnboardingMenuPanel::mouseExited();
    // Leaving the panel off the stage starts the leave; a move onto the stage corrects it.
    if (auto c = controller_.lock()) c->menuPointerLeftStage();
  }

 private:
  std::weak_ptr<CorvaleOnboardingController> controller_;
  std::shared_ptr<ui::Point> stageOrigin_;
  double scale_;
};

// The live panel's shell: the menu picture's fill and hairline border. The
// picture's soft shadow is left out: the window layer's shadow effect does
// not draw right over the scaled hosts of a neighbouring shell.
class LiveShellView : public ui::View {
 public:
  LiveShellView(const ui::Rect& frame, double scale) : ui::View(frame), scale_(scale) {}

 protected:
  void draw(ui::Graphics& g) override {
    const ui::Rect b = bounds();
    g.fillRoundedRect(b, 12 * scale_, kLivePanelFill);
    g.strokeRoundedRect(b.inset(0.25, 0.25), 12 * scale_, kInk.withAlpha(0.14), 0.5);
  }

 private:
  double scale_;
};

ui::Rect unionOf(const ui::Rect& a, const ui::Rect& b) {
  if (a.isEmpty()) return b;
  if (b.isEmpty()) return a;
  const double x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return {x, y, std::max(a.maxX(), b.maxX()) - x, std::max(a.maxY(), b.maxY()) - y};
}

ui::Rect screenOf(const ui::View* view) { return view ? view->rectToScreen(view->bounds()) : ui::Rect{}; }

}  // namespace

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
  return menuPictures_.regionContains(p, sceneSeconds(), menuLive_, subPanel_ ? subStageFrame_ : kNullRect);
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
  if (ended_ || stageBlocked() || isNullRect(menuPictures_.mainFrame())) return;
  const bool in = menuRegionContains(p);
  if (!menuLive_) {
    if (!in) {
      showTipsCard();
      return;
    }
    enterMenuLive();
    if (!menuLive_) {
      showTipsCard();
      return;
    }
  }
  if (!in) {
    menuHelpForItem(nullptr);
    startMenuLeave();
    return;
  }
  menuLeaveTimer_.reset();
  if (subPanel_ && subStageFrame_.contains(p)) {
    menuHoverTimer_.reset();
    if (menuPanel_) menuPanel_->hover(nullptr);
    const ui::Point q = panelPoint(p, subStageFrame_, menuPictures_.scale());
    subPanel_->hover(subPanel_->rowAt(q));
    menuHelpForItem(subPanel_->itemAt(q));
    return;
  }
  if (subPanel_) subPanel_->hover(nullptr);
  if (menuPanel_ && menuPictures_.mainFrame().contains(p)) {
    const ui::Point q = panelPoint(p, menuPictures_.mainFrame(), menuPictures_.scale());
    ui::View* row = menuPanel_->rowAt(q);
    menuPanel_->hover(row);
    menuHelpForItem(menuPanel_->itemAt(q));
    menuRowHovered(row, false);
    return;
  }
  if (menuPanel_) menuPanel_->hover(nullptr);
  menuHelpForItem(nullptr);
}

void CorvaleOnboardingController::menuPointerLeftStage() {
  // The scripted tips card stays while the pointer is away.
  if (!menuLive_ && tipsCardItem_) return;
  cancelMenuHelp();
  if (menuLive_) startMenuLeave();
}

bool CorvaleOnboardingController::menuPointerPressedAt(ui::Point p) {
  if (ended_ || stageBlocked() || !menuRegionContains(p)) return false;
  menuPointerMovedTo(p);
  return true;
}

void CorvaleOnboardingController::recheckMenuPointer() {
  if (!window_ || !window_->isVisible() || !stageHost_ || isNullRect(menuPictures_.mainFrame())) return;
  const ui::Rect onScreen = stageHost_->rectToScreen(stageHost_->bounds());
  if (onScreen.width <= 0 || onScreen.height <= 0) return;
  const ui::Point mouse = ui::pointerLocation();
  menuPointerMovedTo({(mouse.x - onScreen.x) * kStageWidth / onScreen.width,
                      (mouse.y - onScreen.y) * kStageHeight / onScreen.height});
}

// --- Live mode ---

void CorvaleOnboardingController::enterMenuLive() {
  if (menuLive_ || ended_ || !scene_) return;
  cancelMenuHelp();
  const ItemRef pending = menuPictures_.visibleSubmenuRoot();
  menuLive_ = true;
  // The scripted target switch of this visit does not happen any more.
  targetClickArmed_ = false;
  targetClickTimer_.reset();
  pauseScene();
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    menuHiddenLayers_.clear();
    const LayerPtr strip = menuPictures_.menuBar();
    bool after = false;
    for (const LayerPtr& layer : scene_->sublayers()) {
      if (after && !layer->isHidden()) {
        layer->setHidden(true);
        menuHiddenLayers_.push_back(layer);
      }
      if (layer == strip) after = true;
    }
  }
  if (stageHost_) stageHost_->setNeedsDisplay();
  buildMenuPanels(pending);
}

void CorvaleOnboardingController::exitMenuLive() {
  if (!menuLive_) return;
  tearDownMenuLive();
  resumeScene();
  showTipsCard();
}

void CorvaleOnboardingController::tearDownMenuLive() {
  cancelMenuHelp();
  menuHoverTimer_.reset();
  menuLeaveTimer_.reset();
  menuRefreshTimer_.reset();
  removeMenuPanels();
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    for (const LayerPtr& layer : menuHiddenLayers_) layer->setHidden(false);
  }
  menuHiddenLayers_.clear();
  menuPendingRoot_.reset();
  menuLive_ = false;
  if (stageHost_) stageHost_->setNeedsDisplay();
}

void CorvaleOnboardingController::pauseScene() {
  if (!scene_ || scenePaused_) return;
  const double now = ui::currentMediaTime();
  scenePaused_ = true;
  scenePausedAt_ = now;
  pauseLayerTime(*scene_, now);
  enableClickTimer_.reset();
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
  if (enableClickArmed_) startEnableClickAfter(delayUntil(kEnableClickAt, elapsed));
  if (tipsCardItem_ && !tipsCardReached_) startTipsCardAtElapsed(elapsed);
  if (tipsCardItem_) startTipsCardEndAtElapsed(elapsed);
  syncOverlayTiming();
  syncInfoHost();
  if (stageHost_) stageHost_->animationsChanged();
}

void CorvaleOnboardingController::startMenuLeave() {
  if (menuLeaveTimer_) return;
  menuLeaveTimer_ =
      makeTimer(dispatch::RunLoopMode::Default, kMenuLeaveDelay, 0, &CorvaleOnboardingController::menuLeaveFired);
}

void CorvaleOnboardingController::menuLeaveFired() {
  menuLeaveTimer_.reset();
  if (!menuLive_) return;
  // A held button (a level slider dragged out of the panel) keeps the menu live.
  if (ui::pressedMouseButtons() != 0) startMenuLeave();
  else exitMenuLive();
}

// --- Panels ---

void CorvaleOnboardingController::buildMenuPanels(const ItemRef& root) {
  removeMenuPanels();
  auto actions = actions_.lock();
  ui::Menu* menu = actions ? actions->onboardingMenu(kOnboardingMainMenu) : nullptr;
  if (!menu || isNullRect(menuPictures_.mainFrame())) return;
  menuPanel_ = addMenuPanel(menu, menuPictures_.mainFrame().origin(), &menuShell_);
  if (menuPanel_) {
    std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
    menuPanel_->rootClickHandler = [weak](ui::View* row) {
      if (auto c = weak.lock()) c->menuRowHovered(row, true);
    };
  }
  if (root && root->isEnabled()) openSubmenu(root);
  menuLiveSignature_ = menuLiveSignature();
  if (menuHelpItem_) {
    // Asked again so that the card is placed by the new rows.
    const ItemRef item = menuHelpItem_;
    cancelMenuHelp();
    if ((menuPanel_ && menuPanel_->rowForItem(item.get())) || (subPanel_ && subPanel_->rowForItem(item.get())))
      menuHelpForItem(item);
  }
  askWaitingMenuHelp();
}

std::shared_ptr<CorvaleOnboardingMenuPanel> CorvaleOnboardingController::addMenuPanel(
    ui::Menu* menu, ui::Point topLeft, std::shared_ptr<ui::View>* shell) {
  if (!menu || !card_) return nullptr;
  auto actions = actions_.lock();
  const double s = menuPictures_.scale();
  auto origin = std::make_shared<ui::Point>(topLeft);
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  std::vector<ui::Rect> frames;
  std::vector<ItemRef> items;
  std::vector<std::shared_ptr<ui::View>> views;
  const auto container = mirrorContainer(
      menu, rowViewsOf(actions.get()), frames, &items,
      [weak, origin, s] { return std::make_shared<LiveMenuPanel>(weak, origin, s); }, &views);
  auto panel = std::dynamic_pointer_cast<CorvaleOnboardingMenuPanel>(container);
  if (!panel || panel->frame().width < 1 || panel->frame().height < 1) return nullptr;
  for (std::size_t i = 0; i < std::min(items.size(), views.size()); ++i)
    if (items[i] && items[i]->submenu() && views[i]) panel->rootItems[views[i].get()] = items[i];
  wireMenuHelpOfPanel(*panel, items, views);

  // The picture's look at the picture's place; the panel inside at scale s.
  const ui::Size size = panel->frame().size();
  auto outer = std::make_shared<LiveShellView>(liveShellFrame(topLeft, size, s), s);
  outer->addSubview(std::make_shared<ui::ScaledHost>(outer->bounds(), panel));
  // Above the stage host, in the card it fills.
  card_->addSubview(outer);
  if (shell) *shell = outer;
  return panel;
}

void CorvaleOnboardingController::removeMenuPanels() {
  if (menuShell_) menuShell_->removeFromSuperview();
  if (subShell_) subShell_->removeFromSuperview();
  menuShell_.reset();
  subShell_.reset();
  menuPanel_.reset();
  subPanel_.reset();
  subPanelItem_.reset();
  subStageFrame_ = kNullRect;
  menuLiveSignature_.clear();
}

void CorvaleOnboardingController::menuRowHovered(ui::View* row, bool immediately) {
  ItemRef target;
  if (menuPanel_ && row) {
    const auto it = menuPanel_->rootItems.find(row);
    if (it != menuPanel_->rootItems.end() && it->second && it->second->isEnabled()) target = it->second;
  }
  HoverInput in;
  in.target = target.get();
  in.openItem = subPanelItem_.get();
  in.pendingRoot = menuPendingRoot_.get();
  in.immediately = immediately;
  in.timerRunning = menuHoverTimer_ != nullptr;
  switch (menuHoverAction(in)) {
    case HoverAction::KeepOpen: menuHoverTimer_.reset(); return;
    case HoverAction::OpenNow:
      menuHoverTimer_.reset();
      openSubmenu(target);
      return;
    case HoverAction::StartTimer:
      menuPendingRoot_ = target;
      menuHoverTimer_ = makeTimer(dispatch::RunLoopMode::Default, kMenuHoverDelay, 0,
                                  &CorvaleOnboardingController::menuHoverFired);
      return;
    case HoverAction::LeaveTimer: return;
  }
}

void CorvaleOnboardingController::menuHoverFired() {
  menuHoverTimer_.reset();
  const ItemRef root = std::move(menuPendingRoot_);
  menuPendingRoot_.reset();
  if (menuLive_) openSubmenu(root);
}

void CorvaleOnboardingController::openSubmenu(const ItemRef& root) {
  if (root == subPanelItem_) return;
  if (menuPanel_) {
    for (const auto& [row, item] : menuPanel_->rootItems)
      if (auto* rootRow = dynamic_cast<menu::CorvaleSubmenuRootRow*>(row)) rootRow->setSubmenuExpanded(item == root);
  }
  if (subShell_) subShell_->removeFromSuperview();
  subShell_.reset();
  subPanel_.reset();
  subPanelItem_.reset();
  subStageFrame_ = kNullRect;
  if (menuPanel_) menuPanel_->setExpandedRow(nullptr);
  if (!root || !root->submenu()) {
    askWaitingMenuHelp();
    return;
  }
  ui::View* rootRow = nullptr;
  if (menuPanel_)
    for (const auto& [row, item] : menuPanel_->rootItems)
      if (item == root) rootRow = row;
  if (!rootRow) return;
  auto actions = actions_.lock();
  std::vector<ui::Rect> frames;
  const ui::Size size =
      mirrorContainer(root->submenu(), rowViewsOf(actions.get()), frames, nullptr, nullptr, nullptr)->frame().size();
  const double rootY = menuPictures_.mainFrame().y + rootRow->frame().y * menuPictures_.scale();
  const ui::Point origin = menuPictures_.submenuOriginForRootY(rootY, size, !state_ || state_->submenusOpenLeft);
  std::shared_ptr<ui::View> shell;
  auto panel = addMenuPanel(root->submenu(), origin, &shell);
  if (!panel) return;
  subShell_ = shell;
  subPanel_ = panel;
  subStageFrame_ = {origin.x, origin.y, size.width * menuPictures_.scale(), size.height * menuPictures_.scale()};
  subPanelItem_ = root;
  menuPanel_->setExpandedRow(rootRow);
  menuLiveSignature_ = menuLiveSignature();
}

std::string CorvaleOnboardingController::menuLiveSignature() const {
  std::string out;
  auto add = [&out](const ui::Menu* menu) {
    if (!menu) return;
    for (const auto& item : menu->items()) {
      char head[64];
      std::snprintf(head, sizeof head, "%p|", static_cast<const void*>(item.get()));
      out += head;
      out += item->title();
      out += "|" + std::to_string(static_cast<long>(item->state())) + "|" + std::to_string(item->isEnabled() ? 1 : 0) +
             "|" + std::to_string(item->isHidden() ? 1 : 0) + "\n";
    }
  };
  if (auto actions = actions_.lock()) add(actions->onboardingMenu(kOnboardingMainMenu));
  if (subPanel_ && subPanelItem_) add(subPanelItem_->submenu());
  if (state_) {
    out += state_->statusTitle + "|" + state_->interfaceName + "|" + state_->statusDetails + "|" +
           std::to_string(state_->statusActive ? 1 : 0);
  } else {
    out += "|||0";
  }
  return out;
}

void CorvaleOnboardingController::refreshMenuLive() {
  if (!menuLive_ || ended_) return;
  if (menuLiveSignature() == menuLiveSignature_) return;
  if (ui::pressedMouseButtons() != 0) {
    // A slider being dragged in a row is not torn away: try again after the release.
    if (!menuRefreshTimer_) {
      std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
      menuRefreshTimer_ = ui::RunLoopTimer::create(
          dispatch::RunLoopMode::Default, std::chrono::milliseconds(std::lround(kMenuRefreshDelay * 1000)),
          std::chrono::milliseconds(0), [weak] {
            auto c = weak.lock();
            if (!c) return;
            c->menuRefreshTimer_.reset();
            c->refreshMenuLive();
          });
    }
    return;
  }
  buildMenuPanels(subPanelItem_);
}

// --- Help cards ---

void CorvaleOnboardingController::wireMenuHelpOfPanel(CorvaleOnboardingMenuPanel& panel,
                                                      const std::vector<ItemRef>& items,
                                                      const std::vector<std::shared_ptr<ui::View>>& views) {
  for (std::size_t i = 0; i < std::min(items.size(), views.size()); ++i)
    if (views[i]) panel.rowItems[views[i].get()] = items[i];
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  panel.rowPressHandler = [weak] {
    if (auto c = weak.lock()) c->cancelMenuHelp();
  };
  std::weak_ptr<CorvaleOnboardingMenuPanel> weakPanel =
      std::dynamic_pointer_cast<CorvaleOnboardingMenuPanel>(panel.shared_from_this());
  panel.rowPressedHandler = [weak, weakPanel](ui::View* row) {
    auto c = weak.lock();
    auto p = weakPanel.lock();
    if (!c || !p) return;
    const auto it = p->rowItems.find(row);
    c->menuHelpForItem(it != p->rowItems.end() ? it->second : nullptr);
  };
}

void CorvaleOnboardingController::menuHelpForItem(const ItemRef& item) {
  menuHelpWaitingItem_.reset();
  if (item == menuHelpItem_) return;
  if (!item) {
    cancelMenuHelp();
    return;
  }
  if (subPanel_ && menuPanel_ && menuPanel_->rowForItem(item.get())) {
    // A main-menu row's card waits until the open submenu closes.
    cancelMenuHelp();
    menuHelpWaitingItem_ = item;
    return;
  }
  menuHelpItem_ = item;
  auto actions = actions_.lock();
  if (!actions) return;
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  actions->onboardingScheduleHelpForItem(item, [weak, item](ui::Rect& itemFrame, ui::Rect& stack, ui::Rect& submenu) {
    auto c = weak.lock();
    return c && c->helpFramesForItem(item, itemFrame, stack, submenu);
  });
}

void CorvaleOnboardingController::askWaitingMenuHelp() {
  if (subPanel_) return;
  const ItemRef waiting = std::move(menuHelpWaitingItem_);
  menuHelpWaitingItem_.reset();
  if (waiting && waiting->isEnabled() && menuPanel_ && menuPanel_->rowForItem(waiting.get())) menuHelpForItem(waiting);
}

void CorvaleOnboardingController::cancelMenuHelp() {
  menuHelpWaitingItem_.reset();
  if (!menuHelpItem_) return;
  menuHelpItem_.reset();
  if (auto actions = actions_.lock()) actions->onboardingHideHelp();
}

bool CorvaleOnboardingController::helpFramesForItem(const ItemRef& item, ui::Rect& itemFrame, ui::Rect& menuStack,
                                                    ui::Rect& submenu) {
  if (ended_ || !item) return false;
  ui::View* row = nullptr;
  const ui::View* container = nullptr;
  if (subPanel_ && (row = subPanel_->rowForItem(item.get()))) container = subShell_.get();
  else if (pairPanel_ && (row = pairPanel_->rowForItem(item.get()))) container = pairPanel_.get();
  else if (menuPanel_) row = menuPanel_->rowForItem(item.get());
  if (!row) {
    // Only the scripted tips card has frames without a row: the pictured ones.
    if (item != tipsCardItem_ || menuLive_ || !stageHost_ || isNullRect(menuPictures_.mainFrame())) return false;
    menuStack = stageHost_->rectToScreen(menuPictures_.mainFrame());
    submenu = {};
    itemFrame = isNullRect(tipsRowStageFrame_) ? ui::Rect{}
                                               : stageHost_->rectToScreen(tipsRowStageFrame_).intersection(menuStack);
    return true;
  }
  menuStack = {};
  for (const ui::View* v : {static_cast<const ui::View*>(menuShell_.get()), static_cast<const ui::View*>(subShell_.get()),
                            static_cast<const ui::View*>(pairPanel_.get())})
    if (v) menuStack = unionOf(menuStack, screenOf(v));
  submenu = container ? screenOf(container) : ui::Rect{};
  itemFrame = screenOf(row).intersection(container ? submenu : menuStack);
  return true;
}

void CorvaleOnboardingController::windowDidResignKey() { cancelMenuHelp(); }
void CorvaleOnboardingController::windowWillMove() { cancelMenuHelp(); }
void CorvaleOnboardingController::windowDidBecomeKey() { showTipsCard(); }
void CorvaleOnboardingController::windowDidMove() { showTipsCard(); }

}  // namespace ostrel::onboarding
