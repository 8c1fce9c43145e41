// The status menu's side of the open menu: it makes the tracking, hands it
// what it needs and forwards the menu delegate calls to it.
#include "menu/StatusMenu.h"

#include "menu/OutputPairRow.h"
#include "menu/Rows.h"
#include "platform/hotkeys/KeyCodes.h"
#include "platform/ui/MenuWindows.h"

namespace ostrel::menu {

// Gathers raw pointers to the menus and their root items and hands them to a StatusMenuTracking,
// with hooks that lead back into this object. Once the tracking exists a further call returns at
// once, so the submenus must be built before the first call that finds a main menu; one made or
// replaced later would not reach the tracking.
void StatusMenu::configureMenuTracking() {
  if (tracking_ || !mainMenu_) return;
  // The fields are filled by position: the four menus, then the root items for target, output pair
  // and bass. Ownership stays with this object's members, so the tracking must not be used after
  // they go.
  TrackedMenus menus{mainMenu_.get(),       devices_.targetMenu().get(),         devices_.outputPairMenu().get(), dsp_.bassMenu.get(),
                     devices_.targetRoot().get(), devices_.outputPairRoot().get(), dsp_.bass.get()};
  std::weak_ptr<bool> alive = alive_;
  // Every hook is dropped once the status menu is gone.
  const auto guarded = [alive](auto f) {
    // The test is whether the shared flag still exists, not what it holds. The wrapper returns
    // nothing, so hooks that give back a value, such as lastSnapshot, capture this directly and
    // may be called only while the status menu lives.
    return [alive, f](auto&&... args) {
      if (alive.lock()) f(std::forward<decltype(args)>(args)...);
    };
  };
  StatusMenuTrackingHooks h;
  h.shortcuts.clearMenuShortcutDebounce = guarded([this] { clearMenuShortcutDebounce(); });
  h.shortcuts.armMenuLocalGlobalShortcuts = guarded([this] { armMenuLocalGlobalShortcuts(); });
  h.shortcuts.installMenuTrackingKeyMonitor = guarded([this] { installMenuTrackingKeyMonitor(); });
  h.shortcuts.removeMenuTrackingKeyMonitor = guarded([this] { removeMenuTrackingKeyMonitor(); });
  h.shortcuts.armCarbonGlobalShortcuts = guarded([this] { armCarbonGlobalShortcuts(); });
  h.content.requestFreshView = guarded([this] { requestFreshView(); });
  h.content.lastSnapshot = [this] { return lastSnapshot_; };
  h.content.applySnapshot = guarded([this](const MenuSnapshot& s) { applySnapshot(s); });
  h.content.uiNotice = [this] { return roles_.notice.uiNotice(); };
  h.content.setUiNotice = guarded([this](std::string notice) { roles_.notice.setUiNotice(std::move(notice)); });
  // Keeps this object's own copy of the tracking flag in step; the tracking changes its flag first
  // and then calls this.
  h.app.mainMenuTrackingChanged = guarded([this](bool tracking) { mainMenuIsTracking_ = tracking; });
  h.app.showTooltips = [this] { return utility_.showTooltips(); };
  h.app.shuttingDown = [this] { return roles_.termination.shuttingDown(); };
  h.afterClose.updateMenuVisibilityDeferred = [this] { return roles_.updates.updateMenuVisibilityDeferred(); };
  h.afterClose.refreshUpdateMenu = guarded([this] { roles_.updates.refreshUpdateMenu(); });
  h.afterClose.presentUpdateNoticeIfDue = guarded([this] { roles_.updates.presentUpdateNoticeIfDue(); });
  h.afterClose.presentCompatibilityNoticeIfDue = guarded([this] { roles_.updates.presentCompatibilityNoticeIfDue(); });
  h.afterClose.setOnboardingUserContext = guarded([this](bool context) { roles_.onboarding.setOnboardingUserContext(context); });
  h.afterClose.deviceOnboardingPending = [this] { return roles_.onboarding.deviceOnboardingPending(); };
  h.afterClose.presentDeviceOnboardingIfDue = guarded([this] { roles_.onboarding.presentDeviceOnboardingIfDue(); });
  h.app.onboardingWindowVisible = [this] { return roles_.onboarding.onboardingWindowVisible(); };
  // The tracking clears its held-back flag when this hook returns, even if nothing was rebuilt, so
  // during a drag the pending rebuild has to be remembered by devices_.
  h.content.refreshDeviceMenus = guarded([this](const MenuSnapshot& s) {
    // A drag in a pair row keeps its row; its commit rebuilds.
    if (devices_.pairRowInteractionActive())
      devices_.deferRefresh();
    else
      refreshDeviceMenus(s);
  });
  // The tracking widens action rows and submenu root rows itself and passes other views here. The
  // result tells whether the view was an output pair row.
  h.content.adoptOtherRowWidth = [](ui::View& view, double width) {
    auto* row = dynamic_cast<CorvaleOutputPairMenuRow*>(&view);
    if (row) row->adoptMenuWidth(width);
    return row != nullptr;
  };
  // The rows' views and the submenus offer their key presses to the shortcuts first.
  const auto offer = [this, alive](const ui::KeyEvent& key) {
    if (!alive.lock()) return false;
    const std::uint16_t code = hotkeys::virtualKeyForX11KeyCode(key.keyCode);
    // A key without a virtual key code cannot be looked up as a shortcut, so it is reported as not
    // handled.
    if (code == hotkeys::kNoVirtualKey) return false;
    return corvalePerformTrackingKeyEquivalent(
        menu::localKeyEvent(code, key.modifiers & ui::kModifierControl, key.modifiers & ui::kModifierOption,
                                      key.modifiers & ui::kModifierCommand, key.modifiers & ui::kModifierShift),
        key.isRepeat);
  };
  setTrackingKeyEquivalentHandler(offer);
  for (CorvaleTrackingMenu* m : {mainMenu_.get(), devices_.targetMenu().get(), devices_.outputPairMenu().get(), dsp_.bassMenu.get()})
    if (m) m->setTrackingKeyEquivalentHandler(offer);
  // Inside a submenu the menu's own hook answers first; the main menu gets
  // the key monitor while it is open.
  for (CorvaleTrackingMenu* m : {devices_.targetMenu().get(), devices_.outputPairMenu().get(), dsp_.bassMenu.get()}) {
    if (!m) continue;
    // A press the submenu acts on is swallowed; any other is passed on.
    m->setKeyMonitor([m](const ui::KeyEvent& key) {
      return m->performKeyEquivalent(key) ? ui::KeyDisposition::Swallow : ui::KeyDisposition::Pass;
    });
  }
  // The help card shows the rows' help; the toolkit's tooltips would cover it.
  for (ui::Menu* m : {mainMenu_.get(), devices_.targetMenu().get(), devices_.outputPairMenu().get(), dsp_.bassMenu.get()})
    if (m) ui::setMenuToolTipsShown(*m, false);
  // A window system supplied in the setup is moved out and used in place of the default one built
  // around the status button.
  auto windows = trackingSetup_.windows ? std::move(trackingSetup_.windows)
                                            : makeLayerMenuWindowSystem(statusButton_.item.get());
  // The hooks are moved away here, so a new hook must be set above this line.
  tracking_ = std::make_unique<StatusMenuTracking>(menus, std::move(h), std::move(windows), trackingSetup_.clock);
}

void StatusMenu::showStatusMenu() {
  mainThread_.check("StatusMenu::showStatusMenu");
  // Until configureMenuTracking has made the tracking, this call and the forwards below do
  // nothing.
  if (tracking_) tracking_->showStatusMenu();
}

void StatusMenu::hideMenuHelp() {
  if (tracking_) tracking_->hideMenuHelp();
}

void StatusMenu::menuNeedsUpdate(ui::Menu& menu) {
  if (tracking_) tracking_->menuNeedsUpdate(menu);
}

void StatusMenu::menuWillOpen(ui::Menu& menu) {
  if (tracking_) tracking_->menuWillOpen(menu);
}

void StatusMenu::menuWillHighlightItem(ui::Menu& menu, ui::MenuItem* item) {
  if (tracking_) tracking_->menuWillHighlightItem(menu, item);
}

void StatusMenu::menuDidClose(ui::Menu& menu) {
  if (tracking_) tracking_->menuDidClose(menu);
}

}  // namespace ostrel::menu
