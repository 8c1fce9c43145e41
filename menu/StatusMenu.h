// The status menu: the status item, its menu and submenus, the status card,
// and the road from each controller view to what they show. Owned by the
// application delegate, which forwards its calls here; everything it needs of
// the application goes through the roles of Shell.h. Main thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "menu/DeviceSubmenus.h"
#include "menu/DisplayPresenter.h"
#include "menu/GlobalShortcut.h"
#include "menu/GlobalShortcuts.h"
#include "menu/LevelEdits.h"
#include "menu/MenuKeys.h"
#include "menu/ModeToggleOSD.h"
#include "menu/RuntimeStatus.h"
#include "menu/Shell.h"
#include "menu/Snapshot.h"
#include "menu/StatusCard.h"
#include "menu/StatusCardView.h"
#include "menu/StatusImage.h"
#include "menu/StatusMenuTracking.h"
#include "menu/TrackingMenu.h"
#include "menu/UtilityRows.h"
#include "menu/PresentationFacts.h"
#include "platform/desktop/LoginItem.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/hotkeys/HotKeys.h"
#include "platform/ui/Menu.h"

namespace ostrel::menu {

class CorvaleOutputPairMenuRow;

// What a Launch at Login click does.
enum class LaunchAtLoginAction : std::uint8_t {
  unregister = 0,
  openSettings = 1,
  registerItem = 2,
  noticeOnly = 3,
};

inline constexpr std::int32_t kNoErr = 0;
inline constexpr std::int32_t kEventNotHandledErr = -9874;

class StatusMenu : public ui::MenuDelegate {
 public:
  // `defaults` is the standard user defaults (settings and runtime status); `pid` is published.
  StatusMenu(const ShellRoles& roles, std::shared_ptr<foundation::UserDefaults> defaults, std::int64_t pid);
  ~StatusMenu() override;
  StatusMenu(const StatusMenu&) = delete;
  StatusMenu& operator=(const StatusMenu&) = delete;

  // ---- snapshot and status presentation
  // Builds the snapshot of `view` and applies it; nothing once termination was answered.
  void applyControllerView(const controller::View& view);
  // Asks the controller for a fresh view (applied when it comes).
  void requestFreshView();
  menu::Card statusCardForSnapshot(const MenuSnapshot& snapshot) const;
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

  // ---- open and the utility rows
  // Pops the menu up under the status item.
  void showStatusMenu();
  // Tags 6 to 9: Launch at Login, Show Tooltips, Reconnect, Quit.
  void performUtilityMenuAction(ui::MenuItem& item);

  // ---- global shortcuts (GlobalHotKeys.cpp)
  // The hot-key service and how the keyboard layout is read again after it
  // changed; set before configureHotKeys (without a service the shortcuts are
  // unavailable).
  void setHotKeyService(std::shared_ptr<hotkeys::HotKeys> service);
  void setKeyboardLayoutReader(std::function<std::shared_ptr<const hotkeys::KeyboardLayout>()> reader);
  // Installs the hot-key handler and registers the global shortcuts; once, at start.
  void configureHotKeys();
  void registerPrimaryGlobalHotKeys();
  hotkeys::Status registerPrimaryHotKey(const PrimaryHotKeyRegistration& row);
  void registerOutputPairGlobalHotKeys();
  void registerTargetGlobalHotKeys();
  bool advanceOutputPairHotKeyRegistrationGeneration();
  bool advanceTargetHotKeyRegistrationGeneration();
  void unregisterPrimaryGlobalHotKeys();
  void unregisterAllGlobalHotKeys();
  // A press: 0 when handled (or swallowed while the menu is open), -9874 when not ours.
  std::int32_t globalHotKeyHandler(hotkeys::HotKeyID id);
  void selectOutputPairHotKeySlot(std::uint64_t slot, std::uint32_t registrationGeneration);
  bool globalShortcutsUnavailable() const;
  void keyboardLayoutDidChange();
  // Stops the menu's timers and event sources, closes its panels and notices and
  // unregisters the global shortcuts; harmless twice.
  void retireMenuEventSources();
  // Stops the pending help card and orders it out.
  void hideMenuHelp();

  // ---- shortcuts while the menu is open (MenuShortcuts.cpp)
  void armMenuLocalGlobalShortcuts();
  void armCarbonGlobalShortcuts();
  void installMenuTrackingKeyMonitor();
  void removeAppKitMenuTrackingKeyMonitor();
  void installMenuTrackingRawKeyHandler();
  void removeMenuTrackingRawKeyHandler();
  void installMenuTrackingHidChordPoll();
  void removeMenuTrackingHidChordPoll();
  // Removes the sources that serve shortcuts while the menu is open.
  void removeMenuTrackingKeyMonitor();
  void pollMenuTrackingHidChords();
  // The raw key-down source: virtual key code and ui modifier mask; true when taken.
  bool menuTrackingRawKeyHandler(std::uint16_t keyCode, std::uint32_t modifiers);
  // A key event offered by the menu, its rows or the monitor; true when taken.
  bool corvalePerformTrackingKeyEquivalent(const menu::LocalKeyEvent& event, bool isRepeat = false);
  bool performGlobalShortcutCommand(const menu::Command& command);
  bool acceptMenuGlobalShortcutFire(const menu::Command& command);
  bool performUtilityShortcutCommand(const menu::Command& command);
  void performOutputPairMenuShortcut(ui::MenuItem& item);
  void performPendingOutputPairMenuShortcut(std::uint32_t slot);
  void clearMenuShortcutDebounce() { menuKeys_.clearDebounce(); }
  // The wall clock of the debounce, in seconds (tests set their own).
  void setShortcutWallClockForTesting(std::function<double()> now) { menuKeys_.setWallClockForTesting(std::move(now)); }
  std::uint32_t menuTrackingHidChordDownMask() const { return menuKeys_.downMask(); }
  bool menuTrackingKeyMonitorInstalled() const { return menuKeys_.monitorInstalled(); }
  bool menuTrackingRawKeyHandlerInstalled() const { return menuKeys_.rawKeyHandlerInstalled(); }
  bool menuTrackingHidChordPollRunning() const { return menuKeys_.chordPollRunning(); }
  // The global shortcuts' state, for tests.
  HotKeyState hotKeyState() const;
  const std::string& hotKeyNotice() const { return shortcuts_.primaryNotice(); }
  const std::string& outputPairHotKeyNotice() const { return shortcuts_.outputPairNotice(); }
  const std::string& targetHotKeyNotice() const { return shortcuts_.targetNotice(); }

  // ---- launch at login cache
  void setCachedLaunchAtLoginStatus(desktop::LoginItemStatus status);

  // ---- snapshot presentation: the rest after the rows and the card
  void completeSnapshotPresentation(const SnapshotCompletionContext& context);
  // Shows an expected state at once (check, effect rows, logo) while a request runs.
  void applyOptimisticMenuSnapshot(const MenuSnapshot& snapshot, bool refreshDevices, bool refreshBuffer);
  // Creates the status item when it is missing (only for a menu built with one).
  void ensureStatusItem();
  // Rebuilds the device submenus, or defers that while one is open.
  void refreshDeviceMenusOrDefer(const MenuSnapshot& snapshot);
  // What refreshDeviceMenusOrDefer runs (the device menus hook in here).
  void setDeviceMenusRefresher(std::function<void(const MenuSnapshot&)> refresher);
  void refreshOutputPairHotKeys(const MenuSnapshot& snapshot);
  void refreshTargetHotKeys(const MenuSnapshot& snapshot);
  // Updates the open menu's rows and redraws the status item.
  void redrawVisibleMenu();

  // ---- on-screen display policy
  // The display object, made on first use.
  CorvaleModeToggleOSD& modeToggleOSD();
  // Every display passes here: no while leaving, else one "osd" event and yes.
  bool mayPresentOSD(const std::string& title, const char* reason);
  // The same for displays the user did not ask for; no while the onboarding window shows.
  bool mayPresentBackgroundOSD(const std::string& title, const char* reason);
  bool appIsLeaving() const;
  // The display is on screen, or a sound-driven volume display is pending or scheduled.
  bool onScreenDisplayBusy() const;
  // The start-up and sound-driven announcements (with the display policy).
  void updateVolumeOSDForSnapshot(const MenuSnapshot& snapshot, const SnapshotCompletionContext& context);
  void noteVolumeControlOSDAnnouncement(bool enabled);
  // A change of volume control nobody toggled: shown once settled, 0.45 s on.
  void scheduleSoundDrivenVolumeOSD(bool enabled);
  // The settling timer fired.
  void flushSoundDrivenVolumeOSD();
  // Shows, keeps or drops the pending announcement against the latest snapshot.
  void evaluatePendingSoundDrivenVolumeOSD();
  void cancelPendingSoundDrivenVolumeOSD();
  bool soundDrivenOSDPending() const;
  bool soundDrivenOSDTimerArmed() const;
  bool volumeControlOSDSessionArmed() const;
  // The controller's connection cue (through the background gate).
  void presentConnectionCue(const controller::ConnectionCueNotice& notice);
  // Fills leaving, statusButtonReady, cardSettled, slotBusy and dialogOpen.
  void fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) const;
  // The display after a user toggle of volume control.
  void showVolumeControlOSDEnabled(bool enabled);
  void showBassModeOSD(BassMode mode, BassMode previous);
  bool corvaleDeviceMuted() const;

  // ---- volume, mode and utility actions
  void toggleVolumeControl();
  // Switches volume control; false when switching on is refused.
  bool performVolumeControlToggleShowingOSD(bool showOSD);
  bool retryVolumeEnableIfRequired(bool retry, bool showOSD);
  // The optimistic menu of a volume toggle.
  void presentVolumeControlEnabled(bool on);
  void toggleMono();
  void toggleBass();
  void toggleBassNight();
  // A Bass row: its represented mode; ⌃⌥⌘B and ⌃⌥⌘N as the current event toggle instead.
  void selectBassMode(ui::MenuItem& item);
  void applyBassMode(BassMode mode, BassMode previous, const std::string& failureNotice,
                     std::function<void()> osdHandler);
  void reconnect();
  bool audioProcessRestartRequired() const;
  void restartCorvale();
  void toggleLaunchAtLogin();
  bool handleNonMutatingLaunchAtLoginAction(LaunchAtLoginAction action);
  void showConfirmedLaunchAtLogin(LaunchAtLoginAction action, bool succeeded);
  void refreshLaunchAtLoginStatus();
  void applyCachedLaunchAtLoginStatus();
  void applyLaunchAtLoginPresentation(desktop::LoginItemStatus status);
  void toggleTooltips();
  void quit();
  // Test seam: how the tooltip setting is saved.
  void setShowTooltipsSaverForTesting(std::function<bool(bool)> saver) {
    utility_.setShowTooltipsSaverForTesting(std::move(saver));
  }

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
  // Rebuilds from the latest snapshot when a rebuild is owed.
  void refreshDeferredMenuModels();
  bool deferredDeviceMenuRefresh() const { return devices_.deferred(); }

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
  bool levelEditInFlight() const { return devices_.levelEditInFlight(); }
  // The edit of the request in flight (or the last one sent).
  const std::optional<LevelEdit>& levelEditSent() const { return devices_.levelEditSent(); }
  std::size_t levelEditsWaiting() const { return devices_.levelEditsWaiting(); }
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
  void noteConnectionCueShown() { devices_.noteConnectionCueShown(); }

  const TargetSwitchFeedback& targetSwitchFeedback() const { return devices_.feedback(); }

  // The registered target shortcuts (filled by the global shortcuts).
  const TargetHotKeyRegistration& targetHotKeyRegistration() const { return shortcuts_.targetRegistration(); }

  // Placement and width stand-ins until the menu's placement code exists.
  void syncCustomRowWidthsInMenu(ui::Menu& menu);
  double contentFloorWidthForMenu(ui::Menu& menu) const;
  double maximumTargetMenuWidth() const;
  bool handleUtilityKeyEquivalentForSender(ui::MenuItem& sender);

  // Test seam: what an armed output pair row runs instead of the menu's shortcut action.
  void setOutputPairMenuShortcutForTesting(std::function<void(ui::MenuItem&)> action) {
    devices_.setOutputPairShortcutForTesting(std::move(action));
  }
  // The clock of the delayed displays and the single click (tests use a manual one).
  void setDeviceMenuClock(std::shared_ptr<dispatch::Clock> clock) { devices_.setClock(std::move(clock)); }
  const std::shared_ptr<dispatch::Clock>& deviceMenuClock() const { return devices_.clock(); }

  // ---- ui::MenuDelegate (forwarded to the menu tracking, StatusMenuOpenClose.cpp)
  void menuNeedsUpdate(ui::Menu& menu) override;
  void menuWillOpen(ui::Menu& menu) override;
  void menuWillHighlightItem(ui::Menu& menu, ui::MenuItem* item) override;
  void menuDidClose(ui::Menu& menu) override;
  // The pop-up, placement, widths and help card of the open menu; null until configured.
  StatusMenuTracking* tracking() const { return tracking_.get(); }
  // Test seam: the window system and clock the tracking is made with (before configuring).
  void setTrackingWindowSystemForTesting(std::unique_ptr<MenuWindowSystem> windows,
                                         std::shared_ptr<dispatch::Clock> clock) {
    trackingSetup_.windows = std::move(windows);
    trackingSetup_.clock = std::move(clock);
  }

  // ---- state for tests and neighbours
  // The stored settings as they are now, through the main thread's cache (the
  // reference holds until the next read).
  const settings::Snapshot& savedSettings() const { return savedSettings_.snapshot(); }
  // Full loads of the stored settings so far.
  std::uint64_t savedSettingsLoads() const { return savedSettings_.loads(); }
  const std::shared_ptr<const MenuSnapshot>& lastSnapshot() const { return lastSnapshot_; }
  bool mainMenuIsTracking() const { return mainMenuIsTracking_; }
  const StatusImage& statusImage() const { return statusButton_.image; }
  ui::StatusItem* statusItem() const { return statusButton_.item.get(); }
  CorvaleTrackingMenu* mainMenu() const { return mainMenu_.get(); }
  CorvaleTrackingMenu* targetMenu() const { return devices_.targetMenu().get(); }
  CorvaleTrackingMenu* outputPairMenu() const { return devices_.outputPairMenu().get(); }
  CorvaleTrackingMenu* bassMenu() const { return dsp_.bassMenu.get(); }
  CorvaleStatusCardView* statusCardView() const { return statusRow_.view.get(); }
  ui::MenuItem* volumeToggleItem() const { return volumeToggleItem_.get(); }
  ui::MenuItem* monoItem() const { return dsp_.mono.get(); }
  ui::MenuItem* bassItem() const { return dsp_.bass.get(); }
  ui::MenuItem* bassOffItem() const { return dsp_.bassOff.get(); }
  ui::MenuItem* bassFocusItem() const { return dsp_.bassFocus.get(); }
  ui::MenuItem* bassNightItem() const { return dsp_.bassNight.get(); }
  ui::MenuItem* reconnectItem() const { return utility_.reconnect(); }
  ui::MenuItem* quitItem() const { return utility_.quit(); }
  ui::MenuItem* launchAtLoginItem() const { return utility_.launchAtLogin(); }
  ui::MenuItem* statusMenuItem() const { return statusRow_.item.get(); }
  const std::string& onboardingStatusTitle() const { return onboardingStatus_.title; }
  const std::string& onboardingStatusInterface() const { return onboardingStatus_.interface; }
  const std::string& onboardingStatusDetails() const { return onboardingStatus_.details; }
  bool onboardingStatusActive() const { return onboardingStatus_.active; }
  bool onboardingStatusPending() const { return onboardingStatus_.pending; }
  bool onboardingStatusMuted() const { return onboardingStatus_.muted; }
  // The About, help and language row.
  ui::MenuItem* supportItem() const { return utility_.support(); }
  ui::MenuItem* showTooltipsItem() const { return utility_.showTooltipsRow(); }
  ui::MenuItem* targetRootItem() const { return devices_.targetRoot().get(); }
  ui::MenuItem* outputPairRootItem() const { return devices_.outputPairRoot().get(); }
  bool showTooltips() const { return utility_.showTooltips(); }
  bool reconnectOperationOutstanding() const { return utility_.reconnectOutstanding(); }
  bool launchAtLoginStatusKnown() const { return utility_.statusKnown(); }
  // Null until the first display.
  CorvaleModeToggleOSD* existingModeToggleOSD() const;

 private:
  void configureMenuSkeleton(bool withStatusItem);
  void configureSupportMenuItem();
  void configureDSPMenu();
  void configureUtilityMenuItems();
  void applyCorvaleMenuBarImage(bool active);
  // Hands statusImage_ to the status item when it differs from what it shows.
  void showStatusImage();
  std::string interfaceText(const MenuSnapshot& s, const menu::Card& card) const;
  // Shows the latest view's own volume-control flag where the switch's guess stood.
  void showVolumeEnabledAsReported();
  // Makes the tracking of the open menu; once, after the menus exist.
  void configureMenuTracking();

  ShellRoles roles_;
  std::shared_ptr<foundation::UserDefaults> defaults_;
  // The main thread's settings: loaded again only when something stored changed.
  mutable settings::CachedSettings savedSettings_;
  std::int64_t pid_;
  std::shared_ptr<const MenuSnapshot> lastSnapshot_;
  // Volume control as the running switch wants it, until that request answers.
  struct VolumeSwitch {
    std::optional<bool> wanted;
    std::uint64_t request = 0;
  } volumeSwitch_;
  // The runtime status keys and whether they were ever stored.
  struct Runtime {
    RuntimeStatusPublisher publisher;
    bool publishedOnce = false;
  } runtime_;

  // The status item and what it shows.
  struct StatusButton {
    std::unique_ptr<ui::StatusItem> item;
    StatusImage image;
    bool wanted = false;
    double shownStrength = -1;  // of the image the status item shows; -1 none
    std::string shownDescription;
  } statusButton_;
  std::shared_ptr<CorvaleTrackingMenu> mainMenu_;
  std::shared_ptr<ui::MenuItem> volumeToggleItem_;
  // The Mono row and the Bass submenu.
  struct DspRows {
    std::shared_ptr<CorvaleTrackingMenu> bassMenu;
    std::shared_ptr<ui::MenuItem> mono, bass, bassOff, bassFocus, bassNight;
  } dsp_;
  // The status card's row and its view.
  struct {
    std::shared_ptr<ui::MenuItem> item;
    std::shared_ptr<CorvaleStatusCardView> view;
  } statusRow_;
  bool configured_ = false;
  foundation::NotificationCenter::Token languageToken_ = 0;

  // Mirrors the tracking's flag for the status menu's own code.
  bool mainMenuIsTracking_ = false;
  std::unique_ptr<StatusMenuTracking> tracking_;
  // What the tracking is made with (tests give their own).
  struct TrackingSetup {
    std::unique_ptr<MenuWindowSystem> windows;
    std::shared_ptr<dispatch::Clock> clock;
  } trackingSetup_;
  // ---- global shortcuts
  GlobalShortcuts shortcuts_;
  // ---- shortcuts while the menu is open
  MenuKeys menuKeys_;

  // The status lines the introduction shows, as of the latest snapshot.
  struct OnboardingStatus {
    std::string title, interface, details;
    bool active = false, pending = false, muted = false;
  } onboardingStatus_;

  // ---- device submenus
  DeviceSubmenus devices_;
  void runOutputPairMenuShortcut(ui::MenuItem& item);
  DeviceMenuModel deviceMenuModel(const MenuSnapshot& snapshot) const;
  // Snapshot presentation, display and actions.
  // ---- the utility rows
  UtilityRows utility_;
  // The on-screen display and its announcements.
  DisplayPresenter displays_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // blocks hold it weakly
  // The thread of the first entry; test builds stop a call from any other.
  dispatch::SequenceChecker mainThread_;
};

// Empties `menu`; its items stay alive until the main queue's next turn.
void retireMenuItems(ui::Menu& menu);
// The Target Device submenu's only row while no output is listed.
std::string emptyTargetTitle(const MenuSnapshot& snapshot);

// Bass root title and state and the check on the chosen mode; a mode above 2 is off.
void updateBassMenuState(ui::MenuItem* root, ui::MenuItem* off, ui::MenuItem* focus,
                         ui::MenuItem* night, BassMode mode);
// Enables or disables the mono row, the bass root and the three bass choices.
void updateDSPMenuAvailability(ui::MenuItem* mono, ui::MenuItem* root, ui::MenuItem* off,
                               ui::MenuItem* focus, ui::MenuItem* night, bool enabled);

}  // namespace ostrel::menu
