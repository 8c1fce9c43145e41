// The help card: which rows get one, when, and where it goes.
#include "menu/MenuHelpPanel.h"
#include "menu/StatusMenuTracking.h"

namespace ostrel::menu {

namespace {

// Submenu rows wait longer than main rows; the retry interval applies while a submenu's window is
// not usable yet.
constexpr auto kMainRowHelpDelay = std::chrono::milliseconds(10);
constexpr auto kSubmenuRowHelpDelay = std::chrono::milliseconds(400);
constexpr auto kSubmenuHelpRetry = std::chrono::milliseconds(50);
constexpr double kHelpGap = 12;
constexpr double kSmallestAnchorWidth = 80;

}  // namespace

// A row that opens a submenu gets no card, nor does one without a tooltip text.
bool corvaleShouldScheduleMenuHelp(bool showTooltips, const ui::Menu* menu, const ui::MenuItem* item) {
  return showTooltips && menu && item && !item->submenu() && !item->toolTip().empty();
}

void StatusMenuTracking::scheduleHelpForMenu(ui::Menu* menu, ui::MenuItem* item) {
  // The old card goes first, even when the new row turns out to get none.
  hideMenuHelp();
  const bool tooltips = hooks_.app.showTooltips && hooks_.app.showTooltips();
  if (!corvaleShouldScheduleMenuHelp(tooltips, menu, item)) return;
  // The pending menu and item are set before the timer is armed, because the firing compares
  // itself with them. The shared reference keeps the item alive meanwhile.
  help_.pendingMenu = menu;
  help_.pendingItem = item->weak_from_this().lock();
  // Rows that open a submenu were turned away above, so this branch is taken only when the menu is
  // itself a managed submenu.
  if (managedSubmenuForMenu(menu, item))
    armMenuHelpTimerForMenu(menu, item, true, kSubmenuRowHelpDelay);
  else
    armMenuHelpTimerForMenu(menu, item, false, kMainRowHelpDelay);
}

void StatusMenuTracking::armMenuHelpTimerForMenu(ui::Menu* menu, ui::MenuItem* item, bool managed,
                                                 std::chrono::milliseconds delay) {
  help_.timer.reset();
  // The callback does nothing once the lifetime flag is gone or false. It also holds the item, so
  // the pointer it passes on stays valid until the timer fires.
  std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<ui::MenuItem> keep = item ? item->weak_from_this().lock() : nullptr;
  // Event tracking only: it can fire while a menu tracks, never after.
  help_.timer = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::EventTracking, delay, std::chrono::milliseconds(0),
      [this, alive, menu, keep, managed] {
        if (auto a = alive.lock(); !a || !*a) return;
        showHelpTimerFired(menu, keep.get(), managed);
      },
      clock_);
}

void StatusMenuTracking::showHelpTimerFired(ui::Menu* menu, ui::MenuItem* item, bool managed) {
  help_.timer.reset();
  // A firing counts only for the row still pending and still highlighted; one left over from an
  // earlier row is dropped here.
  if (!menu || !item || menu != help_.pendingMenu || item != help_.pendingItem.get()) return;
  if (windows_->highlightedItem(*menu) != item) return;
  if (managed) {
    ui::Menu* anchor = managedSubmenuForMenu(menu, item);
    if (!anchor && rootItemForManagedSubmenu(menu)) anchor = menu;
    const ScreenRect f = corvaleSingleMenuFrame(*windows_, anchor);
    const bool tooltips = hooks_.app.showTooltips && hooks_.app.showTooltips();
    if (!anchor || !menu::isUsable(f) || f.width < kSmallestAnchorWidth || !tooltips) {
      // The submenu's window is not there yet: look again shortly.
      armMenuHelpTimerForMenu(menu, item, true, kSubmenuHelpRetry);
      return;
    }
  }
  showHelpForMenu(menu, item);
}

// Starts the help wait afresh for the row highlighted in a managed submenu that has opened. Other
// menus are ignored, and with no highlighted row the old card is merely hidden.
void StatusMenuTracking::rescheduleHelpForOpenedSubmenu(ui::Menu& menu) {
  if (!rootItemForManagedSubmenu(&menu)) return;
  hideMenuHelp();
  scheduleHelpForSubmenuLeafIfEligible(windows_->highlightedItem(menu), menu);
}

void StatusMenuTracking::scheduleHelpForSubmenuLeafIfEligible(ui::MenuItem* item, ui::Menu& menu) {
  if (shouldRearmHelpForSubmenuItem(item)) scheduleHelpForMenu(&menu, item);
}

// Keep these conditions in step with corvaleShouldScheduleMenuHelp: scheduleHelpForMenu tests that
// one again, so a row passing only here would get no card.
bool StatusMenuTracking::shouldRearmHelpForSubmenuItem(const ui::MenuItem* item) const {
  const bool tooltips = hooks_.app.showTooltips && hooks_.app.showTooltips();
  return item && !item->submenu() && !item->toolTip().empty() && tooltips;
}

// Compares by pointer. Null means the menu is not one of the three submenus or its root row is not
// set, and callers use the result as a yes or no.
ui::MenuItem* StatusMenuTracking::rootItemForManagedSubmenu(const ui::Menu* menu) const {
  if (!menu) return nullptr;
  if (menu == menus_.targetMenu) return menus_.targetRootItem;
  if (menu == menus_.outputPairMenu) return menus_.outputPairRootItem;
  if (menu == menus_.bassMenu) return menus_.bassItem;
  return nullptr;
}

// The menu itself comes before the submenu its row opens, so a row inside a managed submenu is
// anchored to the submenu it sits in.
ui::Menu* StatusMenuTracking::managedSubmenuForMenu(ui::Menu* menu, ui::MenuItem* item) const {
  if (isManagedSubmenu(menu)) return menu;
  if (item && isManagedSubmenu(item->submenu())) return item->submenu();
  return nullptr;
}

ui::Menu* StatusMenuTracking::helpAnchorSubmenuForMenu(ui::Menu* menu, ui::MenuItem* item) const {
  if (ui::Menu* m = managedSubmenuForMenu(menu, item)) return m;
  return rootItemForManagedSubmenu(menu) ? menu : nullptr;
}

void StatusMenuTracking::showHelpForMenu(ui::Menu* menu, ui::MenuItem* item) {
  // Asked again here because tooltips may have been turned off during the delay.
  if (!(hooks_.app.showTooltips && hooks_.app.showTooltips())) {
    hideMenuHelp();
    return;
  }
  if (!item) return;
  const std::string text = item->toolTip();
  const ScreenRect itemFrame = windows_->itemFrame(*item);
  if (text.empty() || !menu::isUsable(itemFrame)) return;
  // Stays zero-sized for a main menu row. An empty frame is not usable, and that is what later
  // selects the placement beside the menu over the one under a submenu.
  ScreenRect submenuFrame;
  if (ui::Menu* anchor = helpAnchorSubmenuForMenu(menu, item)) {
    submenuFrame = corvaleSingleMenuFrame(*windows_, anchor);
    if (!menu::isUsable(submenuFrame) || submenuFrame.width < kSmallestAnchorWidth) {
      if (help_.panel) help_.panel->orderOut();
      return;
    }
  }
  // The menu and the menus it opens from, as one frame.
  std::optional<ScreenRect> parent;
  // Climbs from the row's menu to the menu whose item opens it, joining the frames on the way. A
  // submenu from 403 to 700 beside a main menu from 100 to 400 gives one frame from 100 to 700.
  // The climb ends at a menu that none of the others opens.
  for (const ui::Menu* m = menu; m;) {
    const ScreenRect f = corvaleSingleMenuFrame(*windows_, m);
    if (menu::isUsable(f)) parent = parent ? menu::unionRect(*parent, f) : f;
    const ui::Menu* up = nullptr;
    for (const ui::Menu* candidate : {menus_.mainMenu, menus_.targetMenu, menus_.outputPairMenu, menus_.bassMenu}) {
      if (!candidate || candidate == m) continue;
      for (const auto& i : candidate->items())
        if (i->submenu() == m) up = candidate;
    }
    m = up;
  }
  presentHelpText(text, itemFrame, submenuFrame, parent.value_or(ScreenRect{}), std::nullopt);
}

void StatusMenuTracking::presentHelpText(const std::string& text, const ScreenRect& itemFrame,
                                         const ScreenRect& submenuFrame, const ScreenRect& parentFrame,
                                         std::optional<bool> openLeft) {
  if (!help_.panel) help_.panel = std::make_unique<CorvaleMenuHelpPanel>();
  // The card is measured against the submenu's width when there is one, since it will be placed as
  // wide as that submenu.
  const ScreenRect reference = menu::isUsable(submenuFrame) ? submenuFrame : parentFrame;
  if (!menu::isUsable(reference)) {
    help_.panel->orderOut();
    return;
  }
  // The text is laid out before placement, because its height decides whether the card fits.
  const ui::Size size = help_.panel->updateHelpText(text, reference.width);
  const auto screen = corvaleScreenForRect(*windows_, reference);
  if (!screen || !menu::isUsable(screen->visibleFrame)) {
    help_.panel->orderOut();
    return;
  }
  const ScreenRect frame = helpPanelFrameForItem(itemFrame, submenuFrame, parentFrame, size, screen, openLeft);
  const bool shown = mainMenuIsTracking_ || (hooks_.app.onboardingWindowVisible && hooks_.app.onboardingWindowVisible());
  const bool leaving = hooks_.app.shuttingDown && hooks_.app.shuttingDown();
  // An empty frame means no room was found. The card is also withheld during shutdown, and when
  // neither the main menu tracks nor the onboarding window is visible.
  if (!menu::isUsable(frame) || leaving || !shown) {
    help_.panel->orderOut();
    return;
  }
  const auto main = windows_->mainScreen();
  help_.panel->setFrame(frame, main ? main->frame.maxY() : 0);
  help_.panel->orderFrontRegardless();
}

ScreenRect StatusMenuTracking::helpPanelFrameForItem(const ScreenRect& itemFrame, const ScreenRect& submenuFrame,
                                                     const ScreenRect& parentFrame, ui::Size cardSize,
                                                     const std::optional<ScreenInfo>& screen,
                                                     std::optional<bool> openLeft) {
  const ScreenRect V = screen ? screen->visibleFrame : ScreenRect{};
  const bool submenuUsable = menu::isUsable(submenuFrame);
  const bool parentUsable = menu::isUsable(parentFrame);
  // Needs both frames: under or over the submenu, keeping clear of the parent beside it. With only
  // the parent usable the card goes beside the menu, and with no usable parent the result is
  // empty, which the caller takes as nothing to show.
  if (submenuUsable && parentUsable) {
    return menu::placeSubmenuHelpCard(V, itemFrame, submenuFrame, parentFrame, cardSize.width,
                                          cardSize.height, kHelpGap)
        .value_or(ScreenRect{});
  }
  if (parentUsable) {
    // A side given by the caller wins; otherwise the card takes the side resolved for the managed
    // submenus.
    const bool side = openLeft ? *openLeft : resolveManagedSubmenuOpenLeft(true);
    return menu::placeHelpCard(V, itemFrame, parentFrame, cardSize.width, cardSize.height, kHelpGap, side)
        .value_or(ScreenRect{});
  }
  return {};
}

// Tells whether the help survives the closing of a menu. It does when it belongs to another menu
// whose pending row is still highlighted, such as a main menu row while a submenu closes; closing
// the main menu ends it in every case.
bool StatusMenuTracking::helpOutlivesClosingMenu(const ui::Menu& closing) const {
  if (&closing == menus_.mainMenu || !help_.pendingMenu || help_.pendingMenu == &closing || !help_.pendingItem)
    return false;
  return windows_->highlightedItem(*help_.pendingMenu) == help_.pendingItem.get();
}

// Drops the timer and the pending row together, so nothing is left to match a later firing. The
// panel is ordered out but kept for the next card.
void StatusMenuTracking::hideMenuHelp() {
  help_.timer.reset();
  help_.pendingMenu = nullptr;
  help_.pendingItem.reset();
  if (help_.panel) help_.panel->orderOut();
}

}  // namespace ostrel::menu
