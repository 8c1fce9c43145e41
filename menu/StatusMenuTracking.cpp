// Pop-up, open and close of the status menu; the widths of its rows.
#include "menu/StatusMenuTracking.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "menu/MenuHelpPanel.h"
#include "menu/MenuWidths.h"
#include "menu/Rows.h"

namespace ostrel::menu {

namespace {

// False for NaN and infinity as well as for zero and negative values.
bool positive(double v) { return std::isfinite(v) && v > 0; }

// An unset hook is skipped, so the owner may fill in just the hooks it has a use for.
template <typename F, typename... A>
void call(const F& f, A&&... a) {
  if (f) f(std::forward<A>(a)...);
}

// An unset question counts as a no.
template <typename F>
bool ask(const F& f) {
  return f && f();
}

}  // namespace

StatusMenuTracking::StatusMenuTracking(TrackedMenus menus, StatusMenuTrackingHooks hooks,
                                       std::unique_ptr<MenuWindowSystem> windows,
                                       std::shared_ptr<dispatch::Clock> clock)
    : menus_(menus), hooks_(std::move(hooks)), windows_(std::move(windows)), clock_(std::move(clock)) {}

// The flag is lowered first, so a deferred callback that still gets its turn sees it and returns.
// The timers go next, while the members their callbacks would use still exist.
StatusMenuTracking::~StatusMenuTracking() {
  *alive_ = false;
  deferred_.clear();
  help_.timer.reset();
  // The observer is registered with windows_, so it must be removed before that member is
  // destroyed.
  if (seam_.windowObserver) windows_->removeUpdateObserver(seam_.windowObserver);
}

bool StatusMenuTracking::placementDiagnostics() const {
  // Read at each use, so it can be switched while the program runs.
  return std::getenv("CORVALE_MENU_PLACEMENT_DIAG") != nullptr;
}

// Null when the hook is unset or has no snapshot to give; callers must test for it.
std::shared_ptr<const MenuSnapshot> StatusMenuTracking::snapshot() const {
  return hooks_.content.lastSnapshot ? hooks_.content.lastSnapshot() : nullptr;
}

bool StatusMenuTracking::tracksMenu(const ui::Menu* menu) const {
  return menu && (menu == menus_.mainMenu || isManagedSubmenu(menu));
}

// Holds at most one pending run for each pair of kind and menu. Scheduling the same pair again
// replaces the earlier timer, so the delay starts over and the work runs once.
void StatusMenuTracking::defer(Deferred kind, const ui::Menu* menu, std::chrono::milliseconds delay,
                               std::function<void()> run) {
  const auto key = std::make_pair(kind, menu);
  std::weak_ptr<bool> alive = alive_;
  auto timer = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, delay, std::chrono::milliseconds(0),
      [this, alive, key, run = std::move(run)] {
        if (auto a = alive.lock(); !a || !*a) return;
        // Erasing the entry drops the timer that holds this callback and its captures, so the work
        // is copied out first. Erasing before running also lets the work schedule the same pair
        // again without its new timer being removed.
        auto keep = run;
        deferred_.erase(key);  // the timer is spent; a new call of this kind may be scheduled
        keep();
      },
      clock_);
  deferred_[key] = std::move(timer);
}

void StatusMenuTracking::cancelDeferred(Deferred kind, const ui::Menu* menu) {
  deferred_.erase(std::make_pair(kind, menu));
}

// ---- pop-up

void StatusMenuTracking::showStatusMenu() {
  // A second request while the menu is up is ignored, which keeps one pop-up from resetting the
  // state of another.
  if (mainMenuIsTracking_ || !menus_.mainMenu) return;
  const auto button = windows_->statusButtonFrame();
  if (!button) return;
  const ScreenRect B = *button;
  const auto screen = statusMenuScreenForButtonWindow(B);
  // Held-back rebuilds must run before planning, because the plan is made from the menu widths.
  // The tracking flag is still down here, so they are not held back again.
  refreshStatusMenuModelsForPopup();
  const StatusMenuPopupPlacement plan = planStatusMenuPopupForButtonScreen(B, screen);
  if (placementDiagnostics()) {
    const ScreenRect image = windows_->statusButtonImageRect();
    const bool hasImage = menu::isUsable(image);
    const double imageX = hasImage ? image.x : 0, imageW = hasImage ? image.width : 0;
    std::fprintf(stderr,
                 "[placement] button=(%.1f,%.1f %.1fx%.1f) planned=(%.1f,%.1f) opensLeft=%d "
                 "image=(%.1f %.1fw) imageInsetFromButton=%.1f\n",
                 B.x, B.y, B.width, B.height, plan.x, plan.y, managedSubmenusOpenLeft_ ? 1 : 0, imageX,
                 imageW, imageX - B.x);
  }
  forgetDeviceSubmenuState();
  statusMenuScreen_ = screen;
  // Must be set before popUp: menuWillOpen ignores every menu while this flag is down, and the key
  // monitor and rows would not be prepared.
  mainMenuIsTracking_ = true;
  call(hooks_.app.mainMenuTrackingChanged, true);
  call(hooks_.app.setStatusButtonHighlighted, true);
  // The steps after this call treat its return as the end of the menu's time on screen.
  windows_->popUp(*menus_.mainMenu, plan.x, plan.y);
  restoreShortcutOwnershipAfterStatusPopup();
  call(hooks_.app.setStatusButtonHighlighted, false);
}

// Tries the screen the button reports, then the one found for its frame, then the main screen. The
// result may still be empty, and the plan is then made without a visible frame.
std::optional<ScreenInfo> StatusMenuTracking::statusMenuScreenForButtonWindow(const ScreenRect& B) const {
  if (auto s = windows_->statusButtonScreen()) return s;
  if (auto s = corvaleScreenForRect(*windows_, B)) return s;
  return windows_->mainScreen();
}

// Settles the side in two passes. The preferred side is first applied to the root rows, then the
// plan is made from the button, the screen and the widths. The plan may choose the other side, so
// the side and the left edge are stored again and the rows brought into step once more.
StatusMenuPopupPlacement StatusMenuTracking::planStatusMenuPopupForButtonScreen(
    const ScreenRect& B, const std::optional<ScreenInfo>& screen) {
  const bool P = statusItemPrefersSubmenuOpenLeft();
  managedSubmenusOpenLeft_ = P;
  // Tells prepareMainMenuSideForDisplay that the side is already chosen, so opening does not
  // choose it afresh.
  managedSubmenuSideResolved_ = true;
  syncSubmenuRootChrome();
  const double W = menus_.mainMenu ? menus_.mainMenu->width() : 0;
  root_.preferredMinX = B.x;
  root_.preferredMinXValid = true;
  std::optional<ScreenRect> visible;
  if (screen) visible = screen->visibleFrame;
  const PopupPlan plan = planStatusMenuPopup(B, visible, W, widestManagedSubmenuWidth(), P);
  managedSubmenusOpenLeft_ = plan.opensLeft;
  root_.preferredMinX = plan.placement.x;
  syncSubmenuRootChrome();
  return plan.placement;
}

void StatusMenuTracking::refreshStatusMenuModelsForPopup() {
  refreshDeferredMenuModels();
  // Menus lay themselves out when shown; nothing more to update here.
}

// After a normal close the flag is already down and just the side and left edge are reset. If
// menuDidClose never came for the main menu, this does the essential part of closeMainMenu,
// without the notices and onboarding steps.
void StatusMenuTracking::restoreShortcutOwnershipAfterStatusPopup() {
  if (mainMenuIsTracking_) {
    // The menu went without telling us: take the keyboard back all the same.
    mainMenuIsTracking_ = false;
    call(hooks_.app.mainMenuTrackingChanged, false);
    statusMenuScreen_.reset();
    forgetDeviceSubmenuState();
    for (ui::MenuItem* root : {menus_.targetRootItem, menus_.outputPairRootItem, menus_.bassItem})
      setSubmenuExpanded(false, root);
    call(hooks_.shortcuts.removeMenuTrackingKeyMonitor);
    call(hooks_.shortcuts.armCarbonGlobalShortcuts);
    // Runs after the flag is down and the submenu state is forgotten, as either could otherwise
    // hold the rebuild back.
    refreshDeferredMenuModels();
  }
  managedSubmenuSideResolved_ = false;
  root_.preferredMinXValid = false;
}

// ---- delegate calls

void StatusMenuTracking::menuWillOpen(ui::Menu& menu) {
  // Openings that did not begin with showStatusMenu are left alone.
  if (!mainMenuIsTracking_) return;
  if (&menu == menus_.mainMenu) {
    call(hooks_.afterClose.setOnboardingUserContext, true);
    prepareMainMenuForDisplay();
    scheduleMaterializedMainMenuSync(menu);
    return;
  }
  // These marks hold back device rebuilds while the submenu is open; closeManagedSubmenu takes
  // them off.
  if (&menu == menus_.targetMenu) targetMenuShown_ = true;
  if (&menu == menus_.outputPairMenu) outputPairMenuShown_ = true;
  if (isManagedSubmenu(&menu)) prepareManagedSubmenuForOpen(menu);
  rescheduleHelpForOpenedSubmenu(menu);
}

void StatusMenuTracking::menuNeedsUpdate(ui::Menu& menu) {
  if (&menu != menus_.targetMenu && &menu != menus_.outputPairMenu) return;
  const auto s = snapshot();
  // Brings a device submenu up to date just before use when a rebuild is waiting. While the main
  // menu is tracking, the close and highlight paths do this instead.
  if (s && deferredDeviceMenuRefresh_ && !mainMenuIsTracking_) {
    call(hooks_.content.refreshDeviceMenus, *s);
    deferredDeviceMenuRefresh_ = false;
  }
}

void StatusMenuTracking::menuWillHighlightItem(ui::Menu& menu, ui::MenuItem* item) {
  scheduleHelpForMenu(&menu, item);
  if (&menu == menus_.mainMenu) {
    // Comes before the highlight mark is updated. Moving the highlight is a chance to run a
    // waiting rebuild as long as no device submenu is shown; afterwards a highlighted device root
    // holds back new ones. A null item clears the mark.
    refreshDeferredMenuModelsAtTransition();
    deviceRootHighlighted_ = item && (item == menus_.targetRootItem || item == menus_.outputPairRootItem);
    updateRootHighlightsForItem(item);
    enforceRootMenuPlacement(menu);
  }
  maintainManagedSubmenuSeamForMenu(menu);
}

bool StatusMenuTracking::menuHasKeyEquivalent(ui::Menu&, const ui::KeyEvent&) const { return false; }

void StatusMenuTracking::menuDidClose(ui::Menu& menu) {
  // The main menu's close is handled once. A late or repeated call after the flag went down would
  // otherwise run the closing steps and notices again.
  if (&menu == menus_.mainMenu && !mainMenuIsTracking_) return;
  if (!helpOutlivesClosingMenu(menu)) hideMenuHelp();
  // The shown mark must be cleared before the refresh below, which does nothing while a device
  // submenu still counts as shown.
  closeManagedSubmenu(menu);
  if (&menu == menus_.targetMenu || &menu == menus_.outputPairMenu) refreshDeferredMenuModelsAtTransition();
  if (&menu == menus_.mainMenu) closeMainMenu();
}

// ---- open

void StatusMenuTracking::prepareMainMenuForDisplay() {
  hideMenuHelp();
  prepareMainMenuSideForDisplay();
  call(hooks_.shortcuts.armMenuLocalGlobalShortcuts);
  call(hooks_.shortcuts.installMenuTrackingKeyMonitor);
  call(hooks_.content.refreshLaunchAtLoginStatus);
  // Remembered so that closing can tell a notice the user has had on view from one set while the
  // menu was open.
  uiNoticeAtMenuOpen_ = hooks_.content.uiNotice ? hooks_.content.uiNotice() : std::string();
  call(hooks_.content.requestFreshView);
  syncSubmenuRootChrome();
  call(hooks_.app.markStatusButtonForDisplay);
}

void StatusMenuTracking::prepareMainMenuSideForDisplay() {
  call(hooks_.shortcuts.clearMenuShortcutDebounce);
  // The pop-up plan has normally fixed the side already. Without it, waiting rebuilds run first
  // and the preferred side is resolved now.
  if (managedSubmenuSideResolved_) return;
  refreshDeferredMenuModels();
  managedSubmenusOpenLeft_ = statusItemPrefersSubmenuOpenLeft();
  resolveManagedSubmenuOpenLeft(true);
}

bool StatusMenuTracking::isManagedSubmenu(const ui::Menu* menu) const {
  return menu && (menu == menus_.bassMenu || menu == menus_.targetMenu || menu == menus_.outputPairMenu);
}

void StatusMenuTracking::prepareManagedSubmenuForOpen(ui::Menu& submenu) {
  // The order matters below: the minimum width is set first because the row width is worked out
  // from it, then the side is resolved, the rows adopt their width, and placement starts last.
  setSubmenuExpanded(true, rootItemForManagedSubmenu(&submenu));
  const auto floorOf = [this](const ui::Menu* m) {
    const double f = contentFloorWidthForMenu(m);
    return positive(f) ? f : 0.0;
  };
  if (&submenu == menus_.targetMenu) {
    // Takes the floor alone, so the minimum can also fall again when the rows get narrower.
    submenu.setMinimumWidth(floorOf(&submenu));
  } else if (&submenu == menus_.outputPairMenu) {
    const double current = submenu.width();
    // Does not let the minimum drop below the present width: with a floor of 300 and a width of
    // 340 it becomes 340. A width that is not finite counts as 0.
    submenu.setMinimumWidth(std::max(floorOf(&submenu), std::isfinite(current) ? current : 0.0));
  } else if (&submenu == menus_.bassMenu) {
    submenu.setMinimumWidth(0);
  }
  resolveManagedSubmenuOpenLeft(true);
  syncCustomRowWidthsInMenu(&submenu);
  beginManagedSubmenuSeamlessPlacement(submenu);
}

void StatusMenuTracking::setSubmenuExpanded(bool expanded, ui::MenuItem* item) {
  // Null items, and items whose view is not a submenu root row, are ignored, so callers can pass
  // the root items unchecked.
  if (!item) return;
  if (auto* row = dynamic_cast<CorvaleSubmenuRootRow*>(item->view())) row->setSubmenuExpanded(expanded);
}

void StatusMenuTracking::updateRootHighlightsForItem(ui::MenuItem* item) {
  // With no highlighted item the expanded marks stay as they are. An item that is none of the
  // three roots collapses them all.
  if (item) {
    for (ui::MenuItem* root : {menus_.targetRootItem, menus_.outputPairRootItem, menus_.bassItem})
      setSubmenuExpanded(root == item, root);
  }
  refreshSubmenuRootRowHighlights();
}

void StatusMenuTracking::refreshSubmenuRootRowHighlights() {
  for (ui::MenuItem* root : {menus_.targetRootItem, menus_.outputPairRootItem, menus_.bassItem})
    if (root && root->view()) root->view()->setNeedsDisplay();
}

// ---- close

void StatusMenuTracking::closeManagedSubmenu(ui::Menu& menu) {
  if (&menu == menus_.targetMenu) targetMenuShown_ = false;
  if (&menu == menus_.outputPairMenu) outputPairMenuShown_ = false;
  if (isManagedSubmenu(&menu)) {
    cancelManagedSubmenuSeamlessPlacement(menu);
    setSubmenuExpanded(false, rootItemForManagedSubmenu(&menu));
  }
}

void StatusMenuTracking::closeMainMenu() {
  // Placement work and the deferred sync are stopped before the state they rely on is reset.
  for (ui::Menu* m : {menus_.targetMenu, menus_.outputPairMenu, menus_.bassMenu})
    if (m) cancelManagedSubmenuSeamlessPlacement(*m);
  cancelDeferred(Deferred::MaterializedSync, menus_.mainMenu);
  // Must go down before refreshDeferredMenuModels below, or a rebuild could be held back past the
  // close.
  mainMenuIsTracking_ = false;
  call(hooks_.app.mainMenuTrackingChanged, false);
  statusMenuScreen_.reset();
  forgetDeviceSubmenuState();
  managedSubmenuSideResolved_ = false;
  root_.preferredMinXValid = false;
  for (ui::MenuItem* root : {menus_.targetRootItem, menus_.outputPairRootItem, menus_.bassItem})
    setSubmenuExpanded(false, root);
  call(hooks_.shortcuts.removeMenuTrackingKeyMonitor);
  call(hooks_.shortcuts.armCarbonGlobalShortcuts);
  const std::string notice = hooks_.content.uiNotice ? hooks_.content.uiNotice() : std::string();
  // A notice that was there at opening and is unchanged has been on view, so it is cleared and the
  // last snapshot applied again. If "A" stood at opening and "B" stands now, "B" is kept for the
  // next opening.
  if (!notice.empty() && notice == uiNoticeAtMenuOpen_) {
    call(hooks_.content.setUiNotice, std::string());
    if (const auto s = snapshot()) call(hooks_.content.applySnapshot, *s);
  }
  uiNoticeAtMenuOpen_.clear();
  refreshDeferredMenuModels();
  // Windows and notices come last, when the keyboard has been handed back and the menu no longer
  // counts as tracking.
  if (ask(hooks_.afterClose.deviceOnboardingPending)) call(hooks_.afterClose.presentDeviceOnboardingIfDue);
  if (ask(hooks_.afterClose.updateMenuVisibilityDeferred)) call(hooks_.afterClose.refreshUpdateMenu);
  call(hooks_.afterClose.presentUpdateNoticeIfDue);
  call(hooks_.afterClose.presentCompatibilityNoticeIfDue);
}

void StatusMenuTracking::forgetDeviceSubmenuState() {
  targetMenuShown_ = false;
  outputPairMenuShown_ = false;
  deviceRootHighlighted_ = false;
}

// ---- held-back rebuilds

void StatusMenuTracking::refreshDeviceMenusOrDefer(const MenuSnapshot& s) {
  // A rebuild now would replace rows the user is looking at or about to open. Just a flag is kept,
  // not the snapshot: if three arrive meanwhile, one rebuild follows later, from the latest
  // snapshot the hook returns.
  if (mainMenuIsTracking_ && (deviceSubmenuShown() || deviceRootHighlighted_)) {
    deferredDeviceMenuRefresh_ = true;
    return;
  }
  call(hooks_.content.refreshDeviceMenus, s);
  deferredDeviceMenuRefresh_ = false;
}

// Runs a waiting rebuild under the same conditions as refreshDeviceMenusOrDefer. Without a
// snapshot the flag stays set, so the rebuild is not lost.
void StatusMenuTracking::refreshDeferredMenuModels() {
  const auto s = snapshot();
  if (!s) return;
  if (mainMenuIsTracking_ && (deviceSubmenuShown() || deviceRootHighlighted_)) return;
  if (!deferredDeviceMenuRefresh_) return;
  call(hooks_.content.refreshDeviceMenus, *s);
  deferredDeviceMenuRefresh_ = false;
}

void StatusMenuTracking::refreshDeferredMenuModelsAtTransition() {
  const auto s = snapshot();
  if (!s || !deferredDeviceMenuRefresh_) return;
  // Looser than refreshDeferredMenuModels: a highlighted device root does not hold the rebuild
  // back here, because the highlight is just moving or a submenu has just closed.
  if (mainMenuIsTracking_ && deviceSubmenuShown()) return;
  call(hooks_.content.refreshDeviceMenus, *s);
  deferredDeviceMenuRefresh_ = false;
}

void StatusMenuTracking::redrawVisibleMenu() {
  if (!mainMenuIsTracking_) {
    for (ui::Menu* m : {menus_.mainMenu, menus_.targetMenu, menus_.outputPairMenu, menus_.bassMenu}) {
      if (!m) continue;
      for (const auto& item : m->items())
        if (item->view()) item->view()->setNeedsDisplay();
    }
  }
  call(hooks_.app.markStatusButtonForDisplay);
}

// ---- widths

double StatusMenuTracking::maximumTargetMenuWidth() const {
  std::optional<ScreenInfo> screen;
  // While the menu is open its own screen decides: the one stored at pop-up, else the one found
  // for the menu's frame. The button's screen and the main screen are the fallbacks.
  if (mainMenuIsTracking_) {
    screen = statusMenuScreen_;
    if (!screen) {
      const ScreenRect f = corvaleSingleMenuFrame(*windows_, menus_.mainMenu);
      if (menu::isUsable(f)) screen = corvaleScreenForRect(*windows_, f);
    }
  }
  if (!screen) screen = windows_->statusButtonScreen();
  if (!screen) screen = windows_->mainScreen();
  // Zero stands for no known screen.
  if (!screen) return 0;
  const double minW = menus_.mainMenu ? menus_.mainMenu->minimumWidth() : 0;
  const double W = menus_.mainMenu ? menus_.mainMenu->width() : 0;
  return menu::maximumTargetMenuWidth(screen->visibleFrame, minW, W);
}

// Gives the least width a menu's content needs. The output pair and bass menus start from fixed
// floors, other menus from 0, and the present row widths go into the result. The target menu also
// measures its titles, with the screen's maximum as a further input.
double StatusMenuTracking::contentFloorWidthForMenu(const ui::Menu* menu) const {
  if (!menu) return 0;
  std::vector<double> rowWidths;
  for (const auto& item : menu->items())
    if (item->view()) rowWidths.push_back(item->view()->frame().width);
  if (menu == menus_.outputPairMenu) return raisedContentFloor(kOutputPairContentFloor, rowWidths);
  if (menu == menus_.bassMenu) return raisedContentFloor(kBassContentFloor, rowWidths);
  if (menu != menus_.targetMenu) return raisedContentFloor(0, rowWidths);
  std::vector<double> titles;
  // Separators and untitled items have no text to measure.
  for (const auto& item : menu->items())
    if (!item->isSeparator() && !item->title().empty())
      titles.push_back(CorvaleMenuActionRowWidthForTitle(item->title()));
  return targetContentFloor(titles, maximumTargetMenuWidth(), rowWidths);
}

double StatusMenuTracking::resolvedCustomRowWidthForMenu(const ui::Menu& menu, double floor) const {
  // The target menu's present width is not passed in directly; its rows follow the floor, the
  // minimum and the screen's maximum.
  if (&menu == menus_.targetMenu)
    return resolvedTargetRowWidth(floor, menu.minimumWidth(), maximumTargetMenuWidth());
  return resolvedRowWidth(menu.width(), menu.minimumWidth(), floor);
}

void StatusMenuTracking::adoptCustomRowWidth(double width, ui::MenuItem& item) {
  ui::View* view = item.view();
  if (!view) return;
  // The row takes the width before its view is synced with the item. Views of neither class go to
  // the owner's hook.
  if (auto* row = dynamic_cast<CorvaleMenuActionRow*>(view)) {
    row->adoptMenuWidth(width);
    syncMenuActionRowView(&item);
  } else if (auto* root = dynamic_cast<CorvaleSubmenuRootRow*>(view)) {
    root->adoptMenuWidth(width);
    syncSubmenuRootRowView(&item);
  } else if (hooks_.content.adoptOtherRowWidth) {
    hooks_.content.adoptOtherRowWidth(*view, width);
  }
}

void StatusMenuTracking::syncCustomRowWidthsInMenu(ui::Menu* menu) {
  if (!menu) return;
  const double width = resolvedCustomRowWidthForMenu(*menu, contentFloorWidthForMenu(menu));
  // Written as a negated comparison so that NaN is turned away too, along with widths too small
  // for a row.
  if (!(width >= kSmallestRowWidth)) return;
  const auto items = menu->items();  // a row may change the menu
  for (const auto& item : items) adoptCustomRowWidth(width, *item);
}

double StatusMenuTracking::widestManagedSubmenuWidth() const {
  const auto widthOf = [this](const ui::Menu* m, bool target) -> double {
    if (!m) return 0;
    const double floor = contentFloorWidthForMenu(m);
    // The target menu's present width is left out, unlike the others'. With a minimum of 260, a
    // floor of 300 and a present width of 500, the target counts as 300 and the output pair menu
    // as 500.
    if (target) return std::max(m->minimumWidth(), floor);
    return std::max(floor, std::max(m->minimumWidth(), m->width()));
  };
  return menu::widestManagedSubmenuWidth(widthOf(menus_.targetMenu, true),
                                         widthOf(menus_.outputPairMenu, false),
                                         widthOf(menus_.bassMenu, false));
}

void StatusMenuTracking::syncSubmenuRootItem(ui::MenuItem* item, bool opensLeft, double menuWidth) {
  if (!item) return;
  auto* row = dynamic_cast<CorvaleSubmenuRootRow*>(item->view());
  if (!row) return;
  row->setOpensLeft(opensLeft);
  row->adoptMenuWidth(menuWidth);
  syncSubmenuRootRowView(item);
}

// Gives the main menu's root rows the submenu side and width, and its action rows the width, but
// only if something is out of step.
void StatusMenuTracking::syncSubmenuRootChrome() {
  const bool side = resolveManagedSubmenuOpenLeft(false);
  if (!menus_.mainMenu) return;
  // Keeps the width at 1 or more, even for a menu that reports 0.
  const double W = std::max(menus_.mainMenu->width(), 1.0);
  const auto items = menus_.mainMenu->items();
  // Placement calls this on every pass of the event loop while a submenu is
  // open; rows already in step are not touched (a redraw would wake the loop again).
  bool inStep = chrome_.synced && side == chrome_.side && std::fabs(W - chrome_.width) < 0.5;
  // The remembered side and width are not enough, since a row may have been rebuilt or resized
  // since. With a menu width of 320, a row at 320.3 is in step, while one at 320.5 causes a full
  // sync.
  for (const auto& item : items) {
    ui::View* view = item->view();
    // A null view gives false for both casts, so the frame below is read just for a view that
    // exists.
    const bool custom = dynamic_cast<CorvaleMenuActionRow*>(view) || dynamic_cast<CorvaleSubmenuRootRow*>(view);
    if (custom && std::fabs(view->frame().width - W) >= 0.5) inStep = false;
  }
  if (inStep) return;
  chrome_.synced = true;
  chrome_.side = side;
  chrome_.width = W;
  for (ui::MenuItem* root : {menus_.targetRootItem, menus_.outputPairRootItem, menus_.bassItem})
    syncSubmenuRootItem(root, side, W);
  for (const auto& item : items) {
    if (auto* row = dynamic_cast<CorvaleMenuActionRow*>(item->view())) {
      row->adoptMenuWidth(W);
      syncMenuActionRowView(item.get());
    }
  }
}

}  // namespace ostrel::menu
