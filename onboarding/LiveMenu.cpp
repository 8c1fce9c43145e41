/*
 * Swaps the pictured menu for panels that mirror the application's real menu, and handles
 * hovering, submenus and help cards on them. enterMenuLive hides the picture and builds the
 * panels; pointer moves then choose rows, open submenus after a delay and ask for help, until the
 * pointer stays away and exit brings the picture back. Points and frames are in stage space, while
 * rows are looked up in a panel's own unscaled space. refresh compares a text signature of the
 * menu and rebuilds only on a difference. The host's listener, place and content may vanish at any
 * time, so they are looked up for each use.
 */
#include "onboarding/LiveMenu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "menu/Rows.h"
#include "onboarding/LiveMenuLogic.h"
#include "platform/ui/ScaledHost.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {

namespace {

constexpr ui::Color kLivePanelFill = rgb255(250, 250, 251, 0.97);

// A live panel that also tells the host where the pointer is on the stage:
// it covers the stage there, so the stage view does not see the moves.
class LiveMenuPanel : public CorvaleOnboardingMenuPanel {
 public:
  LiveMenuPanel(std::weak_ptr<LiveMenuListener> listener, ui::Point stageOrigin, double scale)
      : listener_(std::move(listener)), stageOrigin_(stageOrigin), scale_(scale) {}

 protected:
  void mouseMoved(const ui::MouseEvent& e) override {
    CorvaleOnboardingMenuPanel::mouseMoved(e);
    // Panel points become stage points: with the origin at (100, 40) and scale 0.5, (30, 20) is
    // reported as (115, 50).
    if (auto l = listener_.lock())
      l->liveMenuPointerMoved({stageOrigin_.x + e.location.x * scale_, stageOrigin_.y + e.location.y * scale_});
  }
  void mouseExited() override {
    CorvaleOnboardingMenuPanel::mouseExited();
    // Leaving the panel off the stage starts the leave; a move onto the stage corrects it.
    if (auto l = listener_.lock()) l->liveMenuPointerLeft();
  }

 private:
  std::weak_ptr<LiveMenuListener> listener_;
  ui::Point stageOrigin_;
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
    // The shell is not inside the scaled host, so it scales its own corner radius. The border
    // stays 0.5 wide, and the inset by half of that keeps it within the bounds.
    g.fillRoundedRect(b, 12 * scale_, kLivePanelFill);
    g.strokeRoundedRect(b.inset(0.25, 0.25), 12 * scale_, kInk.withAlpha(0.14), 0.5);
  }

 private:
  double scale_;
};

// An empty rectangle adds nothing. Otherwise a union begun with an empty one would stretch to the
// zero point.
ui::Rect unionOf(const ui::Rect& a, const ui::Rect& b) {
  if (a.isEmpty()) return b;
  if (b.isEmpty()) return a;
  const double x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return {x, y, std::max(a.maxX(), b.maxX()) - x, std::max(a.maxY(), b.maxY()) - y};
}

ui::Rect screenOf(const ui::View* view) { return view ? view->rectToScreen(view->bounds()) : ui::Rect{}; }

void redraw(const std::shared_ptr<LiveMenuPlace>& place) {
  if (ui::View* stage = place ? place->liveMenuStage() : nullptr) stage->setNeedsDisplay();
}

}  // namespace

// The callback carries its own copy of the roles, so it can test whether the window lives before
// it touches this object.
std::unique_ptr<ui::RunLoopTimer> LiveMenu::timer(double seconds, void (LiveMenu::*member)()) {
  return ui::RunLoopTimer::create(dispatch::RunLoopMode::Default,
                                  std::chrono::milliseconds(std::lround(std::max(0.0, seconds) * 1000)),
                                  std::chrono::milliseconds(0), [this, roles = roles_, member] {
                                    // The window owns this object: while it lives, so does this.
                                    if (roles.alive()) (this->*member)();
                                  });
}

// --- Live mode ---

void LiveMenu::enterMenuLive(ui::Layer& scene) {
  if (live_) return;
  const auto listener = this->listener();
  if (!listener) return;
  cancelHelp();
  // Read while the picture is still showing, so that the submenu open there opens live as well.
  const ItemRef pending = pictures_.visibleSubmenuRoot();
  // Set before the listener hears of it, so a call back into enterMenuLive returns at once.
  live_ = true;
  listener->liveMenuEntered();
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    hiddenLayers_.clear();
    const LayerPtr strip = pictures_.menuBar();
    bool after = false;
    for (const LayerPtr& layer : scene.sublayers()) {
      // Hides what lies above the menu bar strip; the strip and everything below it stay. Layers
      // already hidden are not recorded, so leaving live mode does not reveal them. If the strip
      // is not in the scene, nothing is hidden.
      if (after && !layer->isHidden()) {
        layer->setHidden(true);
        hiddenLayers_.push_back(layer);
      }
      if (layer == strip) after = true;
    }
  }
  redraw(place());
  buildMenuPanels(pending);
}

void LiveMenu::exit() {
  if (!live_) return;
  // Torn down first, so the listener finds the picture back and live_ false.
  tearDownMenuLive();
  if (const auto l = listener()) l->liveMenuLeft();
}

// Ends live mode without telling the listener. The timers go first so that none fires into panels
// that are gone.
void LiveMenu::tearDownMenuLive() {
  cancelHelp();
  hoverTimer_.reset();
  leaveTimer_.reset();
  refreshTimer_.reset();
  removeMenuPanels();
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    for (const LayerPtr& layer : hiddenLayers_) layer->setHidden(false);
  }
  hiddenLayers_.clear();
  pendingRoot_.reset();
  live_ = false;
  redraw(place());
}

// --- Pointer ---

void LiveMenu::pointerMovedTo(ui::Point p, bool onMenu) {
  // p is in stage space. The open submenu is tested before the main panel and so wins where the
  // two overlap.
  if (!live_) return;
  if (!onMenu) {
    helpForItem(nullptr);
    startMenuLeave();
    return;
  }
  // Coming back onto the menu in time calls off the leave.
  leaveTimer_.reset();
  const double scale = pictures_.scale();
  if (subPanel_ && subFrame_.contains(p)) {
    // On its way to the submenu the pointer may have crossed other main rows. Dropping their timer
    // keeps the submenu from being switched while the pointer is in it.
    hoverTimer_.reset();
    if (panel_) panel_->hover(nullptr);
    const ui::Point q = panelPoint(p, subFrame_, scale);
    subPanel_->hover(subPanel_->rowAt(q));
    helpForItem(subPanel_->itemAt(q));
    return;
  }
  if (subPanel_) subPanel_->hover(nullptr);
  if (panel_ && pictures_.mainFrame().contains(p)) {
    const ui::Point q = panelPoint(p, pictures_.mainFrame(), scale);
    ui::View* row = panel_->rowAt(q);
    panel_->hover(row);
    helpForItem(panel_->itemAt(q));
    menuRowHovered(row, false);
    return;
  }
  // On the menu but in neither panel: highlights go, while an open submenu and a running hover
  // timer are left alone.
  if (panel_) panel_->hover(nullptr);
  helpForItem(nullptr);
}

void LiveMenu::pointerLeft() {
  cancelHelp();
  if (live_) startMenuLeave();
}

void LiveMenu::startMenuLeave() {
  // A running timer keeps its deadline; further moves outside do not put the leave off.
  if (leaveTimer_) return;
  leaveTimer_ = timer(kMenuLeaveDelay, &LiveMenu::menuLeaveFired);
}

void LiveMenu::menuLeaveFired() {
  // Cleared first, because startMenuLeave does nothing while a timer is set.
  leaveTimer_.reset();
  if (!live_) return;
  // A held button (a level slider dragged out of the panel) keeps the menu live.
  if (ui::pressedMouseButtons() != 0) startMenuLeave();
  else exit();
}

// --- Panels ---

void LiveMenu::buildMenuPanels(const ItemRef& root) {
  removeMenuPanels();
  const auto c = content();
  auto menus = c ? c->liveMenuSource() : nullptr;
  ui::Menu* menu = menus ? menus->onboardingMenu(kOnboardingMainMenu) : nullptr;
  // Leaves signature_ empty, so the next refresh sees a difference and tries again.
  if (!menu || !pictures_.shown()) return;
  panel_ = addMenuPanel(menu, pictures_.mainFrame().origin(), &shell_);
  if (panel_) {
    // A click opens the submenu without the hover delay.
    panel_->setRootClickHandler([this, roles = roles_](ui::View* row) {
      if (roles.alive()) menuRowHovered(row, true);
    });
  }
  if (root && root->isEnabled()) openSubmenu(root);
  // Taken after the submenu opened, since the signature covers the open submenu's items too.
  signature_ = menuLiveSignature();
  if (helpItem_) {
    // Asked again so that the card is placed by the new rows.
    const ItemRef item = helpItem_;
    // Clears helpItem_, which is why a copy was taken. Left set, it would make helpForItem see the
    // same item and return without asking.
    cancelHelp();
    if ((panel_ && panel_->rowForItem(item.get())) || (subPanel_ && subPanel_->rowForItem(item.get())))
      helpForItem(item);
  }
  askWaitingMenuHelp();
}

std::shared_ptr<CorvaleOnboardingMenuPanel> LiveMenu::addMenuPanel(ui::Menu* menu, ui::Point topLeft,
                                                                   std::shared_ptr<ui::View>* shell) {
  const auto p = place();
  const auto c = content();
  ui::View* card = p ? p->liveMenuCard() : nullptr;
  if (!menu || !card || !c) return nullptr;
  auto menus = c->liveMenuSource();
  const double s = pictures_.scale();
  std::weak_ptr<LiveMenuListener> weak = roles_.listener;
  std::vector<ui::Rect> frames;
  std::vector<ItemRef> items;
  std::vector<std::shared_ptr<ui::View>> views;
  // Fills frames, items and views side by side: items[i] is shown by views[i]. The factory makes
  // the container a LiveMenuPanel that knows its place and scale on the stage.
  const auto container = mirrorContainer(
      menu, rowViewsOf(menus.get()), frames, &items,
      [weak, topLeft, s] { return std::make_shared<LiveMenuPanel>(weak, topLeft, s); }, &views);
  auto panel = std::dynamic_pointer_cast<CorvaleOnboardingMenuPanel>(container);
  if (!panel || panel->frame().width < 1 || panel->frame().height < 1) return nullptr;
  // Only rows with a submenu are registered as roots; menuRowHovered and openSubmenu look nowhere
  // else.
  for (std::size_t i = 0; i < std::min(items.size(), views.size()); ++i)
    if (items[i] && items[i]->submenu() && views[i]) panel->setRootItem(views[i].get(), items[i]);
  wireHelp(*panel, items, views);

  // The picture's look at the picture's place; the panel inside at scale s.
  const ui::Size size = panel->frame().size();
  auto outer = std::make_shared<LiveShellView>(liveShellFrame(topLeft, size, s), s);
  outer->addSubview(std::make_shared<ui::ScaledHost>(outer->bounds(), panel));
  // Above the stage host, in the card it fills.
  card->addSubview(outer);
  // Handed back because the card holds the shell, not the panel: removing the menu later means
  // removing the shell.
  if (shell) *shell = outer;
  return panel;
}

void LiveMenu::removeMenuPanels() {
  if (shell_) shell_->removeFromSuperview();
  if (subShell_) subShell_->removeFromSuperview();
  shell_.reset();
  subShell_.reset();
  panel_.reset();
  subPanel_.reset();
  subItem_.reset();
  subFrame_ = kNullRect;
  // No computed signature is empty, as even without a menu or state it reads "|||0". After this,
  // refresh is bound to find a difference.
  signature_.clear();
}

void LiveMenu::menuRowHovered(ui::View* row, bool immediately) {
  // Stays empty for plain rows, disabled roots and no row at all. openSubmenu takes an empty
  // target as a request to close.
  ItemRef target;
  if (panel_ && row) {
    const auto it = panel_->rootItems().find(row);
    if (it != panel_->rootItems().end() && it->second && it->second->isEnabled()) target = it->second;
  }
  HoverInput in;
  in.target = target.get();
  in.openItem = subItem_.get();
  in.pendingRoot = pendingRoot_.get();
  in.immediately = immediately;
  in.timerRunning = hoverTimer_ != nullptr;
  switch (menuHoverAction(in)) {
    case HoverAction::KeepOpen: hoverTimer_.reset(); return;
    case HoverAction::OpenNow:
      hoverTimer_.reset();
      openSubmenu(target);
      return;
    case HoverAction::StartTimer:
      // Remembered so that further moves over the same row can be told from moves to another one
      // while the timer runs.
      pendingRoot_ = target;
      hoverTimer_ = timer(kMenuHoverDelay, &LiveMenu::menuHoverFired);
      return;
    case HoverAction::LeaveTimer: return;
  }
}

void LiveMenu::menuHoverFired() {
  hoverTimer_.reset();
  // Taken out before opening, so pendingRoot_ is already clear if opening leads to another hover.
  const ItemRef root = std::move(pendingRoot_);
  pendingRoot_.reset();
  if (live_) openSubmenu(root);
}

// Closes what is open before it opens anything, so a failure further on leaves the menu with no
// submenu instead of half of one.
void LiveMenu::openSubmenu(const ItemRef& root) {
  if (root == subItem_) return;
  if (panel_) {
    // Runs over all roots, which also marks the one open before as closed.
    for (const auto& [row, item] : panel_->rootItems())
      if (auto* rootRow = dynamic_cast<menu::CorvaleSubmenuRootRow*>(row)) rootRow->setSubmenuExpanded(item == root);
  }
  if (subShell_) subShell_->removeFromSuperview();
  subShell_.reset();
  subPanel_.reset();
  subItem_.reset();
  subFrame_ = kNullRect;
  if (panel_) panel_->setExpandedRow(nullptr);
  if (!root || !root->submenu()) {
    // The submenu no longer stands in the way of a main row's help card.
    askWaitingMenuHelp();
    return;
  }
  ui::View* rootRow = nullptr;
  if (panel_)
    for (const auto& [row, item] : panel_->rootItems())
      if (item == root) rootRow = row;
  if (!rootRow) return;
  const auto c = content();
  auto menus = c ? c->liveMenuSource() : nullptr;
  const CorvaleOnboardingState* state = c ? c->liveMenuState() : nullptr;
  std::vector<ui::Rect> frames;
  // This first mirror serves only to measure: the origin depends on the submenu's size, and the
  // real panel needs the origin when it is made.
  const ui::Size size =
      mirrorContainer(root->submenu(), rowViewsOf(menus.get()), frames, nullptr, nullptr, nullptr)->frame().size();
  const double scale = pictures_.scale();
  // Row positions are unscaled: with the main frame at y 30, a row at 44 and scale 0.5, the root
  // lies at 52 on the stage.
  const double rootY = pictures_.mainFrame().y + rootRow->frame().y * scale;
  const ui::Point origin = pictures_.submenuOriginForRootY(rootY, size, !state || state->submenusOpenLeft);
  std::shared_ptr<ui::View> shell;
  auto panel = addMenuPanel(root->submenu(), origin, &shell);
  if (!panel) return;
  // Recorded only now that the panel exists, since pointerMovedTo and the help code take subPanel_
  // to mean an open submenu.
  subShell_ = shell;
  subPanel_ = panel;
  // Scaled to stage space, so that pointer positions can be tested against it directly.
  subFrame_ = {origin.x, origin.y, size.width * scale, size.height * scale};
  subItem_ = root;
  panel_->setExpandedRow(rootRow);
  signature_ = menuLiveSignature();
}

// Writes a line for each item: its address, title, state, enabled and hidden. A checked, enabled,
// visible "Mute" ends in "|Mute|1|1|0". The address catches an item replaced by another that reads
// the same.
std::string LiveMenu::menuLiveSignature() const {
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
  const auto c = content();
  if (auto menus = c ? c->liveMenuSource() : nullptr) add(menus->onboardingMenu(kOnboardingMainMenu));
  if (subPanel_ && subItem_) add(subItem_->submenu());
  if (const CorvaleOnboardingState* state = c ? c->liveMenuState() : nullptr) {
    out += state->statusTitle + "|" + state->interfaceName + "|" + state->statusDetails + "|" +
           std::to_string(state->statusActive ? 1 : 0);
  } else {
    out += "|||0";
  }
  return out;
}

void LiveMenu::refresh() {
  if (!live_) return;
  // Nothing visible changed, so the rows and their hover state are left in place.
  if (menuLiveSignature() == signature_) return;
  if (ui::pressedMouseButtons() != 0) {
    // A slider being dragged in a row is not torn away: try again after the release.
    if (!refreshTimer_) refreshTimer_ = timer(kMenuRefreshDelay, &LiveMenu::refreshFired);
    return;
  }
  buildMenuPanels(subItem_);
}

void LiveMenu::refreshFired() {
  // Reset so that refresh can set a new timer if the button is still held.
  refreshTimer_.reset();
  refresh();
}

// --- Help cards ---

void LiveMenu::wireHelp(CorvaleOnboardingMenuPanel& panel, const std::vector<ItemRef>& items,
                        const std::vector<std::shared_ptr<ui::View>>& views) {
  for (std::size_t i = 0; i < std::min(items.size(), views.size()); ++i)
    if (views[i]) panel.setRowItem(views[i].get(), items[i]);
  // Pressing a row takes its card away; the handler below asks for it again after the press.
  panel.setRowPressHandler([this, roles = roles_] {
    if (roles.alive()) cancelHelp();
  });
  // Held weakly, because the panel keeps the handler, and a strong reference would keep the panel
  // alive through itself.
  std::weak_ptr<CorvaleOnboardingMenuPanel> weakPanel =
      std::dynamic_pointer_cast<CorvaleOnboardingMenuPanel>(panel.shared_from_this());
  panel.setRowPressedHandler([this, roles = roles_, weakPanel](ui::View* row) {
    auto p = weakPanel.lock();
    if (!roles.alive() || !p) return;
    const auto it = p->rowItems().find(row);
    helpForItem(it != p->rowItems().end() ? it->second : nullptr);
  });
}

void LiveMenu::helpForItem(const ItemRef& item) {
  // A newer hover replaces a waiting one, even when the pointer is now on no item.
  waitingHelpItem_.reset();
  if (item == helpItem_) return;
  if (!item) {
    cancelHelp();
    return;
  }
  if (subPanel_ && panel_ && panel_->rowForItem(item.get())) {
    // A main-menu row's card waits until the open submenu closes.
    cancelHelp();
    // Set after cancelHelp, which clears the waiting item as well.
    waitingHelpItem_ = item;
    return;
  }
  helpItem_ = item;
  const auto c = content();
  auto help = c ? c->liveMenuHelp() : nullptr;
  if (!help) return;
  std::weak_ptr<LiveMenuContent> weak = roles_.content;
  // The frames are worked out when the help side asks, not now, so a card shown late is placed by
  // the rows of that moment. If the content is gone, the answer is false.
  help->onboardingScheduleHelpForItem(item, [weak, item](ui::Rect& itemFrame, ui::Rect& stack, ui::Rect& submenu) {
    auto content = weak.lock();
    return content && content->liveMenuHelpFrames(item, itemFrame, stack, submenu);
  });
}

void LiveMenu::askWaitingMenuHelp() {
  if (subPanel_) return;
  const ItemRef waiting = std::move(waitingHelpItem_);
  waitingHelpItem_.reset();
  // The menu may have been rebuilt or the item disabled while it waited, so its row is looked up
  // again.
  if (waiting && waiting->isEnabled() && panel_ && panel_->rowForItem(waiting.get())) helpForItem(waiting);
}

void LiveMenu::cancelHelp() {
  waitingHelpItem_.reset();
  if (!helpItem_) return;
  // Cleared before the call, so a cancel that comes back from the help side ends at the test
  // above.
  helpItem_.reset();
  const auto c = content();
  if (auto help = c ? c->liveMenuHelp() : nullptr) help->onboardingHideHelp();
}

// Looks for the item's row in the submenu, then the extra panel, then the main panel. The results
// are in screen coordinates; false means the item has no row, and the frames are then not to be
// used.
bool LiveMenu::helpFrames(const ItemRef& item, const CorvaleOnboardingMenuPanel* extraPanel, ui::Rect& itemFrame,
                          ui::Rect& menuStack, ui::Rect& submenu) const {
  if (!item) return false;
  ui::View* row = nullptr;
  const ui::View* container = nullptr;
  // For a main row container stays null, which leaves the submenu frame empty.
  if (subPanel_ && (row = subPanel_->rowForItem(item.get()))) container = subShell_.get();
  else if (extraPanel && (row = extraPanel->rowForItem(item.get()))) container = extraPanel;
  else if (panel_) row = panel_->rowForItem(item.get());
  if (!row) return false;
  menuStack = {};
  for (const ui::View* v : {static_cast<const ui::View*>(shell_.get()), static_cast<const ui::View*>(subShell_.get()),
                            static_cast<const ui::View*>(extraPanel)})
    if (v) menuStack = unionOf(menuStack, screenOf(v));
  submenu = container ? screenOf(container) : ui::Rect{};
  // Cut to the panel that shows the row, so a row reaching past its edge does not place the card
  // outside.
  itemFrame = screenOf(row).intersection(container ? submenu : menuStack);
  return true;
}

}  // namespace ostrel::onboarding
