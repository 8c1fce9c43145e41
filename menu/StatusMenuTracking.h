// The status menu as a whole while it is popped up: the pop-up plan, the
// keyboard handed from the global shortcuts to the open menu and back,
// held-back rebuilds of the device submenus, the notices that wait for the
// close, the side the managed submenus open on and the placement of the
// menus' windows, one width per menu, and the help card. The status menu
// owns it and forwards its menu delegate calls; everything else it needs
// comes through Hooks and the window system. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "menu/MenuGeometry.h"
#include "menu/MenuWindows.h"
#include "menu/Snapshot.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"

namespace ostrel::menu {

class CorvaleMenuHelpPanel;

// The menus the machinery works on; owned by the status menu.
struct TrackedMenus {
  ui::Menu* mainMenu = nullptr;
  ui::Menu* targetMenu = nullptr;
  ui::Menu* outputPairMenu = nullptr;
  ui::Menu* bassMenu = nullptr;
  ui::MenuItem* targetRootItem = nullptr;
  ui::MenuItem* outputPairRootItem = nullptr;
  ui::MenuItem* bassItem = nullptr;
};

// What the machinery asks of the status menu and its other pieces. An empty
// function does nothing (answers false, empty, null).
struct StatusMenuTrackingHooks {
  // The shortcuts: the open menu's, the global ones, the debounce record.
  struct Shortcuts {
    std::function<void()> clearMenuShortcutDebounce;
    std::function<void()> armMenuLocalGlobalShortcuts;
    std::function<void()> installMenuTrackingKeyMonitor;
    std::function<void()> removeMenuTrackingKeyMonitor;
    std::function<void()> armCarbonGlobalShortcuts;
  };
  // Content of the status menu.
  struct Content {
    std::function<void()> refreshLaunchAtLoginStatus;
    std::function<void()> requestFreshView;
    std::function<std::shared_ptr<const MenuSnapshot>()> lastSnapshot;
    std::function<void(const MenuSnapshot&)> refreshDeviceMenus;
    std::function<void(const MenuSnapshot&)> applySnapshot;
    std::function<std::string()> uiNotice;
    std::function<void(std::string)> setUiNotice;
    // Hands a width to a row view other than the action and parent rows (the
    // output pair rows); true when it took it.
    std::function<bool(ui::View&, double)> adoptOtherRowWidth;
  };
  // The notices and windows that wait for the menu to close.
  struct AfterClose {
    std::function<void(bool)> setOnboardingUserContext;
    std::function<bool()> deviceOnboardingPending;
    std::function<void()> presentDeviceOnboardingIfDue;
    std::function<bool()> updateMenuVisibilityDeferred;
    std::function<void()> refreshUpdateMenu;
    std::function<void()> presentUpdateNoticeIfDue;
    std::function<void()> presentCompatibilityNoticeIfDue;
  };
  // State of the application and its status button.
  struct Application {
    // The tracking flag changed (the status menu mirrors it).
    std::function<void(bool)> mainMenuTrackingChanged;
    std::function<bool()> showTooltips;
    std::function<bool()> shuttingDown;
    std::function<bool()> onboardingWindowVisible;
    std::function<void(bool)> setStatusButtonHighlighted;
    std::function<void()> markStatusButtonForDisplay;
  };
  Shortcuts shortcuts;
  Content content;
  AfterClose afterClose;
  Application app;
};

// A row gets a help card: tooltips on, a menu and an item, no submenu, a help text.
bool corvaleShouldScheduleMenuHelp(bool showTooltips, const ui::Menu* menu, const ui::MenuItem* item);

class StatusMenuTracking {
 public:
  // `clock` times the help card and the deferred placement calls (null: the default clock).
  StatusMenuTracking(TrackedMenus menus, StatusMenuTrackingHooks hooks,
                     std::unique_ptr<MenuWindowSystem> windows,
                     std::shared_ptr<dispatch::Clock> clock = nullptr);
  ~StatusMenuTracking();
  StatusMenuTracking(const StatusMenuTracking&) = delete;
  StatusMenuTracking& operator=(const StatusMenuTracking&) = delete;

  // ---- pop-up, open and close
  // Plans, pops the menu up and returns once it has closed. Nothing while it
  // is open, without a main menu or without a status button.
  void showStatusMenu();
  // The menu delegate calls of the main menu and the managed submenus.
  void menuWillOpen(ui::Menu& menu);
  void menuNeedsUpdate(ui::Menu& menu);
  void menuWillHighlightItem(ui::Menu& menu, ui::MenuItem* item);
  // These menus report no key equivalent: shortcuts while open go elsewhere.
  bool menuHasKeyEquivalent(ui::Menu& menu, const ui::KeyEvent& event) const;
  void menuDidClose(ui::Menu& menu);

  // The button window's screen, else the one holding the button, else the main screen.
  std::optional<ScreenInfo> statusMenuScreenForButtonWindow(const ScreenRect& button) const;
  StatusMenuPopupPlacement planStatusMenuPopupForButtonScreen(const ScreenRect& button,
                                                              const std::optional<ScreenInfo>& screen);
  void refreshStatusMenuModelsForPopup();
  void restoreShortcutOwnershipAfterStatusPopup();
  void prepareMainMenuForDisplay();
  void prepareMainMenuSideForDisplay();
  bool isManagedSubmenu(const ui::Menu* menu) const;
  void prepareManagedSubmenuForOpen(ui::Menu& submenu);
  void setSubmenuExpanded(bool expanded, ui::MenuItem* rootItem);
  void updateRootHighlightsForItem(ui::MenuItem* item);
  void refreshSubmenuRootRowHighlights();
  void closeManagedSubmenu(ui::Menu& menu);
  void closeMainMenu();
  bool deviceSubmenuShown() const { return targetMenuShown_ || outputPairMenuShown_; }
  void forgetDeviceSubmenuState();
  // Rebuilds the device submenus, or holds the rebuild back while the user is in them.
  void refreshDeviceMenusOrDefer(const MenuSnapshot& snapshot);
  void refreshDeferredMenuModels();
  void refreshDeferredMenuModelsAtTransition();
  void redrawVisibleMenu();

  // ---- submenu side and window placement
  std::optional<bool> trackedMenuOpenLeftPreference() const;
  bool statusButtonPrefersSubmenuOpenLeft() const;
  bool statusItemPrefersSubmenuOpenLeft() const;
  bool resolveManagedSubmenuOpenLeft(bool commit);
  void enforceRootMenuPlacement(ui::Menu& menu);
  void scheduleMaterializedMainMenuSync(ui::Menu& menu);
  void syncSubmenuRootChromeForMaterializedMainMenu(ui::Menu& menu);
  bool managedSubmenuRootExpanded(const ui::MenuItem* rootItem) const;
  void enforceManagedSubmenuPlacement(ui::Menu& submenu);
  void beginManagedSubmenuSeamlessPlacement(ui::Menu& submenu);
  void shieldManagedSubmenuWindowIfPresent(ui::Menu& submenu);
  void pinManagedSubmenuSeamlessPlacement(ui::Menu& submenu);
  void cancelManagedSubmenuSeamlessPlacement(ui::Menu& submenu);
  void maintainManagedSubmenuSeamForMenu(ui::Menu& menu);

  // ---- widths
  double maximumTargetMenuWidth() const;
  double contentFloorWidthForMenu(const ui::Menu* menu) const;
  double resolvedCustomRowWidthForMenu(const ui::Menu& menu, double contentFloor) const;
  void adoptCustomRowWidth(double width, ui::MenuItem& item);
  void syncCustomRowWidthsInMenu(ui::Menu* menu);
  double widestManagedSubmenuWidth() const;
  void syncSubmenuRootItem(ui::MenuItem* item, bool opensLeft, double menuWidth);
  void syncSubmenuRootChrome();

  // ---- help card
  void scheduleHelpForMenu(ui::Menu* menu, ui::MenuItem* item);
  void armMenuHelpTimerForMenu(ui::Menu* menu, ui::MenuItem* item, bool managedSubmenuHelp,
                               std::chrono::milliseconds delay);
  void rescheduleHelpForOpenedSubmenu(ui::Menu& menu);
  void scheduleHelpForSubmenuLeafIfEligible(ui::MenuItem* item, ui::Menu& menu);
  bool shouldRearmHelpForSubmenuItem(const ui::MenuItem* item) const;
  ui::MenuItem* rootItemForManagedSubmenu(const ui::Menu* menu) const;
  ui::Menu* managedSubmenuForMenu(ui::Menu* menu, ui::MenuItem* item) const;
  ui::Menu* helpAnchorSubmenuForMenu(ui::Menu* menu, ui::MenuItem* item) const;
  void showHelpForMenu(ui::Menu* menu, ui::MenuItem* item);
  // Also used by the onboarding window with an explicit side.
  void presentHelpText(const std::string& text, const ScreenRect& itemFrame,
                       const ScreenRect& submenuFrame, const ScreenRect& parentFrame,
                       std::optional<bool> openLeft);
  ScreenRect helpPanelFrameForItem(const ScreenRect& itemFrame, const ScreenRect& submenuFrame,
                                   const ScreenRect& parentFrame, ui::Size cardSize,
                                   const std::optional<ScreenInfo>& screen, std::optional<bool> openLeft);
  void hideMenuHelp();
  // The card (shown or pending) belongs to a still highlighted row of another
  // menu than `closing`: a submenu's close may come after the next row's highlight.
  bool helpOutlivesClosingMenu(const ui::Menu& closing) const;

  // ---- state for the status menu, the onboarding and tests
  bool mainMenuIsTracking() const { return mainMenuIsTracking_; }
  bool managedSubmenusOpenLeft() const { return managedSubmenusOpenLeft_; }
  bool managedSubmenuSideResolved() const { return managedSubmenuSideResolved_; }
  std::optional<double> rootMenuPreferredMinX() const {
    return root_.preferredMinXValid ? std::optional<double>(root_.preferredMinX) : std::nullopt;
  }
  bool targetMenuShown() const { return targetMenuShown_; }
  bool outputPairMenuShown() const { return outputPairMenuShown_; }
  bool deviceRootHighlighted() const { return deviceRootHighlighted_; }
  bool deferredDeviceMenuRefresh() const { return deferredDeviceMenuRefresh_; }
  const ui::Menu* seamlessPlacementMenu() const { return seam_.menu; }
  bool seamlessPlacementRevealed() const { return seam_.revealed; }
  std::uint64_t seamlessPlacementAttempts() const { return seam_.attempts; }
  std::uint64_t seamlessPlacementShieldAttempts() const { return seam_.shieldAttempts; }
  bool helpTimerArmed() const { return help_.timer != nullptr; }
  // Null until the card was first shown.
  CorvaleMenuHelpPanel* menuHelpPanel() const { return help_.panel.get(); }
  MenuWindowSystem& windows() const { return *windows_; }
  const TrackedMenus& menus() const { return menus_; }

 private:
  enum class Deferred { MaterializedSync, Pin, Shield };
  // Runs `call` after `delay` in every run loop mode; a new call of the same
  // kind for the same menu replaces it.
  void defer(Deferred kind, const ui::Menu* menu, std::chrono::milliseconds delay,
             std::function<void()> call);
  void cancelDeferred(Deferred kind, const ui::Menu* menu);
  bool placementDiagnostics() const;
  std::shared_ptr<const MenuSnapshot> snapshot() const;
  void showHelpTimerFired(ui::Menu* menu, ui::MenuItem* item, bool managed);
  bool tracksMenu(const ui::Menu* menu) const;

  TrackedMenus menus_;
  StatusMenuTrackingHooks hooks_;
  std::unique_ptr<MenuWindowSystem> windows_;
  std::shared_ptr<dispatch::Clock> clock_;

  // Open and close.
  bool mainMenuIsTracking_ = false;
  std::optional<ScreenInfo> statusMenuScreen_;
  bool targetMenuShown_ = false, outputPairMenuShown_ = false;
  bool deviceRootHighlighted_ = false;
  bool deferredDeviceMenuRefresh_ = false;
  std::string uiNoticeAtMenuOpen_;

  // Side and placement.
  bool managedSubmenusOpenLeft_ = false;
  bool managedSubmenuSideResolved_ = false;
  // Where the root menu wants its left edge (the status button's), once planned.
  struct RootPlacement {
    double preferredMinX = 0;
    bool preferredMinXValid = false;
  } root_;
  // The submenu window being placed flush against the main menu.
  struct SeamlessPlacement {
    ui::Menu* menu = nullptr;
    MenuWindowId window = 0;
    bool revealed = false;
    std::uint64_t attempts = 0;
    std::uint64_t shieldAttempts = 0;
    std::uint64_t windowObserver = 0;
  } seam_;
  std::map<std::pair<Deferred, const ui::Menu*>, std::unique_ptr<ui::RunLoopTimer>> deferred_;

  // What syncSubmenuRootChrome last gave the main menu's rows.
  struct Chrome {
    bool synced = false;
    bool side = false;
    double width = 0;
  } chrome_;

  // The help card, its timer and the row it waits for.
  struct HelpCard {
    std::unique_ptr<CorvaleMenuHelpPanel> panel;
    std::unique_ptr<ui::RunLoopTimer> timer;
    ui::Menu* pendingMenu = nullptr;
    std::shared_ptr<ui::MenuItem> pendingItem;
  } help_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // deferred calls hold it weakly
};

}  // namespace ostrel::menu
