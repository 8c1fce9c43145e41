// The status menu: the status item, its menu and submenus, the status card,
// and the road from each controller view to what they show. Owned by the
// application delegate, which forwards its calls here; everything it needs of
// the application goes through Shell. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "menu/RuntimeStatus.h"
#include "menu/Shell.h"
#include "menu/Snapshot.h"
#include "menu/StatusCard.h"
#include "menu/StatusCardView.h"
#include "menu/StatusImage.h"
#include "platform/desktop/LoginItem.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Menu.h"

namespace ostrel::menu {

// The menus of the status item. Its own key handling while open comes with
// the shortcuts.
class CorvaleTrackingMenu : public ui::Menu {
 public:
  using ui::Menu::Menu;
};

// Utility row tags (the shortcut action numbers).
inline constexpr int kLaunchAtLoginAction = 6;
inline constexpr int kShowTooltipsAction = 7;
inline constexpr int kReconnectAction = 8;
inline constexpr int kQuitAction = 9;

class StatusMenu : public ui::MenuDelegate {
 public:
  // `defaults` is the standard user defaults (settings and runtime status); `pid` is published.
  StatusMenu(Shell& shell, std::shared_ptr<foundation::UserDefaults> defaults, std::int64_t pid);
  ~StatusMenu() override;
  StatusMenu(const StatusMenu&) = delete;
  StatusMenu& operator=(const StatusMenu&) = delete;

  // ---- snapshot and status presentation
  // Builds the snapshot of `view` and applies it; nothing once termination was answered.
  void applyControllerView(const controller::View& view);
  // Asks the controller for a fresh view (applied when it comes).
  void requestFreshView();
  statuscard::Card statusCardForSnapshot(const MenuSnapshot& snapshot) const;
  // Writes the runtime status keys that changed.
  void publishRuntimeStatus(const std::string& title, const std::string& detail);
  // Makes the snapshot visible: logo, rows, card, runtime status.
  void applySnapshot(const MenuSnapshot& snapshot);
  bool audioActionsAllowed() const;
  bool dspActionsAllowed() const;

  // ---- skeleton
  // Builds the status item (when `withStatusItem`), the menus and the card once.
  void configureApplicationMenus(bool showTooltips, bool withStatusItem = true);
  // The status item opens the menu through showStatusMenu on mouse down.
  void configureStatusButtonMenuAction();
  void applyStaticMenuTexts();
  void languageDidChange();

  // ---- open and actions (first forms)
  // Pops the menu up under the status item.
  void showStatusMenu();
  // Tag 9 quits; the other utility actions come later.
  void performUtilityMenuAction(ui::MenuItem& item);

  // ---- services the delegate calls at start and at quit (first forms: they do
  // nothing until the hot keys, the open-menu shortcuts and the help card land)
  // Installs the hot-key handler and registers the global shortcuts; once, at start.
  void configureHotKeys();
  // Stops the pending help card and orders it out.
  void hideMenuHelp();
  // Stops the menu's timers and event sources, closes its panels and notices and
  // unregisters the global shortcuts; harmless twice.
  void retireMenuEventSources();
  // Removes the sources that serve shortcuts while the menu is open.
  void removeMenuTrackingKeyMonitor();

  // ---- launch at login cache
  void setCachedLaunchAtLoginStatus(desktop::LoginItemStatus status);

  // ---- ui::MenuDelegate
  void menuWillOpen(ui::Menu& menu) override;
  void menuDidClose(ui::Menu& menu) override;

  // ---- state for tests and neighbours
  const std::shared_ptr<const MenuSnapshot>& lastSnapshot() const { return lastSnapshot_; }
  bool mainMenuIsTracking() const { return mainMenuIsTracking_; }
  const StatusImage& statusImage() const { return statusImage_; }
  ui::StatusItem* statusItem() const { return statusItem_.get(); }
  CorvaleTrackingMenu* mainMenu() const { return mainMenu_.get(); }
  CorvaleTrackingMenu* targetMenu() const { return targetMenu_.get(); }
  CorvaleTrackingMenu* outputPairMenu() const { return outputPairMenu_.get(); }
  CorvaleTrackingMenu* bassMenu() const { return bassMenu_.get(); }
  CorvaleStatusCardView* statusCardView() const { return statusCardView_.get(); }
  ui::MenuItem* volumeToggleItem() const { return volumeToggleItem_.get(); }
  ui::MenuItem* monoItem() const { return monoItem_.get(); }
  ui::MenuItem* bassItem() const { return bassItem_.get(); }
  ui::MenuItem* bassOffItem() const { return bassOffItem_.get(); }
  ui::MenuItem* bassFocusItem() const { return bassFocusItem_.get(); }
  ui::MenuItem* bassNightItem() const { return bassNightItem_.get(); }
  ui::MenuItem* reconnectItem() const { return reconnectItem_.get(); }
  ui::MenuItem* quitItem() const { return quitItem_.get(); }
  ui::MenuItem* launchAtLoginItem() const { return launchAtLoginItem_.get(); }
  ui::MenuItem* statusMenuItem() const { return statusMenuItem_.get(); }
  const std::string& onboardingStatusTitle() const { return onboardingStatusTitle_; }
  const std::string& onboardingStatusInterface() const { return onboardingStatusInterface_; }
  const std::string& onboardingStatusDetails() const { return onboardingStatusDetails_; }

 private:
  void configureMenuSkeleton(bool withStatusItem);
  void configureSupportMenuItem();
  void configureDSPMenu();
  void configureUtilityMenuItems();
  void applyCorvaleMenuBarImage(bool active);
  std::string interfaceText(const MenuSnapshot& s, const statuscard::Card& card) const;
  bool globalShortcutsUnavailable() const;

  Shell& shell_;
  std::shared_ptr<foundation::UserDefaults> defaults_;
  std::int64_t pid_;
  std::shared_ptr<const MenuSnapshot> lastSnapshot_;
  RuntimeStatusPublisher runtimeStatus_;
  bool publishedOnce_ = false;

  std::unique_ptr<ui::StatusItem> statusItem_;
  StatusImage statusImage_;
  std::shared_ptr<CorvaleTrackingMenu> mainMenu_, targetMenu_, outputPairMenu_, bassMenu_;
  std::shared_ptr<ui::MenuItem> volumeToggleItem_, targetRootItem_, outputPairRootItem_, bassItem_,
      bassOffItem_, bassFocusItem_, bassNightItem_, monoItem_, launchAtLoginItem_, showTooltipsItem_,
      reconnectItem_, quitItem_, supportItem_, statusMenuItem_;
  std::shared_ptr<CorvaleStatusCardView> statusCardView_;
  bool showTooltips_ = false;
  bool configured_ = false;
  foundation::NotificationCenter::Token languageToken_ = 0;

  bool launchAtLoginStatusKnown_ = false;
  desktop::LoginItemStatus launchAtLoginStatus_ = desktop::kLoginItemNotRegistered;
  bool reconnectOperationOutstanding_ = false;
  bool mainMenuIsTracking_ = false;
  // Hot-key notices (filled by the shortcuts).
  std::string hotKeyNotice_, outputPairHotKeyNotice_, targetHotKeyNotice_;

  std::string onboardingStatusTitle_, onboardingStatusInterface_, onboardingStatusDetails_;
  bool onboardingStatusActive_ = false, onboardingStatusPending_ = false, onboardingStatusMuted_ = false;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // blocks hold it weakly
};

// Bass root title and state and the check on the chosen mode; a mode above 2 is off.
void updateBassMenuState(ui::MenuItem* root, ui::MenuItem* off, ui::MenuItem* focus,
                         ui::MenuItem* night, BassMode mode);
// Enables or disables the mono row, the bass root and the three bass choices.
void updateDSPMenuAvailability(ui::MenuItem* mono, ui::MenuItem* root, ui::MenuItem* off,
                               ui::MenuItem* focus, ui::MenuItem* night, bool enabled);

}  // namespace ostrel::menu
