// The status menu: the status item, its menu and submenus, the status card,
// and the road from each controller view to what they show. Owned by the
// application delegate, which forwards its calls here; everything it needs of
// the application goes through Shell. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "menu/LevelEdits.h"
#include "menu/RuntimeStatus.h"
#include "menu/Shell.h"
#include "menu/Snapshot.h"
#include "menu/StatusCard.h"
#include "menu/StatusCardView.h"
#include "menu/StatusImage.h"
#include "platform/desktop/LoginItem.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Menu.h"

namespace ostrel::menu {

class CorvaleOutputPairMenuRow;

// What the two device submenus show, to rebuild them only when it changed.
struct DeviceMenuModel {
  std::vector<audio::Device> devices;
  std::vector<TargetRouteReason> routeReasons;
  std::string activeTargetUID;
  std::uint32_t outputLeft = 0, outputRight = 0;
  bool volumeEnabled = false, engineActive = false;
  std::uint8_t status = 0;
  bool inventoryComplete = false;
  bool armed = false;
  std::string language;
  bool rightToLeft = false;
  settings::PairMap<std::string> names;
  settings::PairMap<std::uint8_t> ceilings;
  settings::PairMap<float> balances;
  float balance = 0;
  bool operator==(const DeviceMenuModel& other) const;
};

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

  // ---- key equivalents of the rows (KeyEquivalents.cpp)
  // ⌃⌥⌘V/M/B/N on the four primary rows, or "" on all four.
  void setPrimaryShortcutKeyEquivalentsArmed(bool armed);
  void syncPrimaryShortcutRows();
  // Armed only while the main menu tracks.
  void applyGlobalShortcutKeyEquivalents(bool armed);
  void applyOutputPairShortcutKeyEquivalents(bool armed);
  void applyTargetShortcutKeyEquivalents(bool armed);

  // ---- device submenus (DeviceMenus.cpp, OutputPairMenu.cpp, TargetMenu.cpp)
  // Rebuilds the Target Device and Output Pair submenus from `snapshot`.
  void refreshDeviceMenus(const MenuSnapshot& snapshot);
  // Rebuilds now (deferring while the menu is open comes with its open state).
  void refreshDeviceMenusOrDefer(const MenuSnapshot& snapshot);
  // Rebuilds from the latest snapshot when a rebuild is owed.
  void refreshDeferredMenuModels();
  void redrawVisibleMenu();
  bool deferredDeviceMenuRefresh() const { return deferredDeviceMenuRefresh_; }

  void refreshOutputPairMenu(const MenuSnapshot& snapshot, std::size_t activeIndex);
  std::shared_ptr<CorvaleOutputPairMenuRow> outputPairRowForTarget(const std::string& uid, std::uint32_t left,
                                                                   std::uint32_t right, bool selected,
                                                                   const settings::Snapshot& saved);
  void selectOutputPair(ui::MenuItem& sender);
  void selectOutputPairForUID(const std::string& uid, std::uint32_t left, std::uint32_t right);
  void showOutputPairOSDForUID(const std::string& uid, std::uint32_t left, std::uint32_t right);
  void previewOutputGainCeilingForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                      std::int64_t percent);
  void commitOutputGainCeilingForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                     std::int64_t percent);
  void previewOutputPairBalanceForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                      float balance);
  void commitOutputPairBalanceForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                     float balance);
  // Queues a level edit (one waiting edit per pair, in arrival order) and drains.
  void submitLevelEditForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                             std::optional<std::uint8_t> ceiling, std::optional<float> balance, bool commit);
  // Sends the oldest waiting edit unless a request is in flight.
  void drainLevelEdit();
  bool levelEditInFlight() const { return levelEditInFlight_; }
  // The edit of the request in flight (or the last one sent).
  const std::optional<LevelEdit>& levelEditSent() const { return levelEditSent_; }
  std::size_t levelEditsWaiting() const { return levelEdits_.size(); }
  void renameSelectedOutputPair(ui::MenuItem& sender);
  void renameOutputPairForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                              const std::string& currentName, const std::string& defaultName);

  // Returns the index of the active target in the snapshot's devices (their count when none).
  std::size_t refreshTargetMenu(const MenuSnapshot& snapshot);
  double targetMenuWidthForSnapshot(const MenuSnapshot& snapshot, std::size_t activeIndex) const;
  void appendTargetRowsFromSnapshot(const MenuSnapshot& snapshot, std::size_t activeIndex, double width);
  void appendEmptyTargetRowForSnapshot(const MenuSnapshot& snapshot, double width);
  void updateTargetMenuSelectionUID(const std::string& uid);
  void selectTarget(ui::MenuItem& sender);
  void selectTargetUID(const std::string& uid);
  void selectTargetUID(const std::string& uid, bool showOSD);
  void showTargetDeviceOSDForName(const std::string& name, std::uint64_t token);
  void showTargetDeviceOSDForName(const std::string& name);
  void selectTargetHotKeySlot(std::uint32_t slot, std::uint32_t registrationGeneration);
  void performPendingTargetShortcut(std::uint32_t slot);
  // A connection cue was shown: no delayed target display is owed any more.
  void noteConnectionCueShown() { targetSwitchFeedback_.waiting = false; }

  struct TargetSwitchFeedback {
    std::uint64_t generation = 0;
    bool waiting = false;
  };
  const TargetSwitchFeedback& targetSwitchFeedback() const { return targetSwitchFeedback_; }

  // The registered target shortcuts (filled by the global shortcuts).
  struct TargetHotKeyRegistration {
    std::uint32_t generation = 0;
    std::uint16_t registeredMask = 0;  // bit n-1 for slot n
    std::array<std::string, 10> uids;
  };
  TargetHotKeyRegistration& targetHotKeyRegistration() { return targetHotKeyRegistration_; }

  // Placement and width stand-ins until the menu's placement code exists.
  void syncCustomRowWidthsInMenu(ui::Menu& menu);
  double contentFloorWidthForMenu(ui::Menu& menu) const;
  double maximumTargetMenuWidth() const;
  bool handleUtilityKeyEquivalentForSender(ui::MenuItem& sender);

  // Seams to neighbours' pieces; each does nothing while empty.
  struct DeviceMenuSeams {
    // Asked before a display: (title, reason) -> allowed. Empty allows.
    std::function<bool(const std::string&, const std::string&)> mayPresentOSD;
    // The on-screen display: output pair (channel text, stored name or empty), target device name.
    std::function<void(const std::string&, const std::string&)> showOutputPairChannels;
    std::function<void(const std::string&)> showTargetDeviceName;
    // The open menu's shortcut action of an output pair row; empty selects the pair.
    std::function<void(ui::MenuItem&)> performOutputPairMenuShortcut;
    std::function<void()> noteOnboardingMenuState;
  };
  DeviceMenuSeams& deviceMenuSeams() { return deviceMenuSeams_; }
  // The clock of the delayed displays and the single click (tests use a manual one).
  void setDeviceMenuClock(std::shared_ptr<dispatch::Clock> clock) { deviceMenuClock_ = std::move(clock); }
  const std::shared_ptr<dispatch::Clock>& deviceMenuClock() const { return deviceMenuClock_; }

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

  // ---- device submenus
  void runOutputPairMenuShortcut(ui::MenuItem& item);
  DeviceMenuModel deviceMenuModel(const MenuSnapshot& snapshot) const;
  std::optional<DeviceMenuModel> builtDeviceMenuModel_;
  // A slider or dial of a pair row is being dragged.
  bool pairRowInteractionActive() const;
  bool deferredDeviceMenuRefresh_ = false;
  bool levelEditInFlight_ = false;
  LevelEditQueue levelEdits_;
  std::optional<LevelEdit> levelEditSent_;
  TargetSwitchFeedback targetSwitchFeedback_;
  TargetHotKeyRegistration targetHotKeyRegistration_;
  DeviceMenuSeams deviceMenuSeams_;
  std::shared_ptr<dispatch::Clock> deviceMenuClock_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // blocks hold it weakly
};

// Empties `menu`; its items stay alive until the main queue's next turn.
void retireMenuItems(ui::Menu& menu);

// Bass root title and state and the check on the chosen mode; a mode above 2 is off.
void updateBassMenuState(ui::MenuItem* root, ui::MenuItem* off, ui::MenuItem* focus,
                         ui::MenuItem* night, BassMode mode);
// Enables or disables the mono row, the bass root and the three bass choices.
void updateDSPMenuAvailability(ui::MenuItem* mono, ui::MenuItem* root, ui::MenuItem* off,
                               ui::MenuItem* focus, ui::MenuItem* night, bool enabled);

}  // namespace ostrel::menu
