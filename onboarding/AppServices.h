// What the introduction's application side uses of the application around it:
// the lifecycle flags, the presentation slot, the status menu's state, menus
// and help card, the control channel, the About content, the settings and the
// update check. The application delegate forwards it; tests fake it. Main
// thread only, except where a line says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controller/Controller.h"
#include "menu/Snapshot.h"
#include "menu/PresentationFacts.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/Geometry.h"
#include "settings/Settings.h"

namespace ostrel::ui {
class Menu;
class MenuItem;
class View;
}  // namespace ostrel::ui

namespace ostrel::onboarding {

// What the status card last showed.
struct StatusCardText {
  std::string title;
  std::string interface;
  std::string details;
  bool active = false;
  bool pending = false;
  bool muted = false;
};

// Whether the application is leaving, the clock, and the end of the introduction.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual bool shuttingDown() const = 0;
  virtual bool terminationStarted() const = 0;
  virtual bool uninstallInProgress() const = 0;
  // Timers run on it; null: the default clock.
  virtual std::shared_ptr<dispatch::Clock> clock() const { return nullptr; }
  // Saves "deviceOnboardingShown" in the standard user defaults.
  virtual void saveDeviceOnboardingShown() = 0;
  // An automatic update check soon, when checks are on.
  virtual void checkSoon() = 0;
  // The memory freed with an ended introduction's window goes back to the system.
  virtual void returnFreedMemory() = 0;
};

// Whether a pop-up of the application's own may show now.
class PresentationSlot {
 public:
  virtual ~PresentationSlot() = default;
  // Fills `leaving` to `dialogOpen`; leaves the caller's fields alone.
  virtual void fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) = 0;
  // No while leaving; else records one "osd" event "title (reason)" and yes.
  virtual bool mayPresentOSD(const std::string& title, const std::string& reason) = 0;
};

// What the status menu shows and how its submenus open.
class MenuStateSource {
 public:
  virtual ~MenuStateSource() = default;
  // The current snapshot; null before the first view.
  virtual std::shared_ptr<const menu::MenuSnapshot> lastSnapshot() const = 0;
  virtual StatusCardText onboardingStatus() const = 0;
  virtual bool managedSubmenuSideResolved() const = 0;
  virtual bool managedSubmenusOpenLeft() const = 0;
  virtual bool statusItemPrefersSubmenuOpenLeft() const = 0;
  virtual bool mainMenuIsTracking() const = 0;
  virtual bool showTooltips() const = 0;
  // False while shutting down or while the view says the controls are unavailable.
  virtual bool audioActionsAllowed() const = 0;
};

// The status menu's menus, rows and saved settings.
class MenuRows {
 public:
  virtual ~MenuRows() = default;
  // Rebuilds the device submenus when a rebuild waits and none is open.
  virtual void refreshDeferredMenuModels() = 0;
  // The kOnboarding...Menu of that index; null when none.
  virtual ui::Menu* menu(int index) = 0;
  // The kOnboarding...Item of that index; null when none.
  virtual std::shared_ptr<ui::MenuItem> menuItem(int index) = 0;
  // The Target Device or Output Pair submenu.
  virtual bool isManagedSubmenu(const ui::Menu* menu) const = 0;
  virtual void setPrimaryShortcutKeyEquivalentsArmed(bool armed) = 0;
  // A new output pair row as the submenu shows it; null when it cannot be made.
  virtual std::shared_ptr<ui::View> outputPairRowForTarget(const std::string& uid, std::uint32_t left,
                                                           std::uint32_t right, bool selected,
                                                           const settings::Snapshot& saved) = 0;
  virtual settings::Snapshot loadSettings() = 0;
  // What target slot 1-10's key types in the current layout, UTF-8 (the US
  // letter when the layout gives none); "" when the slot has no key.
  virtual std::string targetKeyCharacter(std::uint32_t slot) = 0;
};

// The help card (frames in screen points, top-left origin).
class HelpCard {
 public:
  virtual ~HelpCard() = default;
  virtual void hideMenuHelp() = 0;
  virtual void presentHelpText(const std::string& text, const ui::Rect& itemFrame, const ui::Rect& submenuFrame,
                               const ui::Rect& parentFrame, std::optional<bool> openLeft) = 0;
};

// The control channel and the views it brings back.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  virtual void performControl(std::function<bool(controller::Controller&)> request,
                              std::function<void(bool)> completion) = 0;
  // Posts `block` straight onto the control queue; it gets the controller, or
  // null when it is gone or was told to quit. False when not posted.
  virtual bool postToControlQueue(std::function<void(controller::Controller*)> block) = 0;
  virtual bool hasControlQueue() const = 0;
  virtual void applyControllerView(const controller::View& view) = 0;
};

// The status menu's own toggles, as its rows perform them.
class MenuToggles {
 public:
  virtual ~MenuToggles() = default;
  virtual void toggleVolumeControl() = 0;
  virtual void performVolumeControlToggleShowingOSD(bool showOSD) = 0;
  virtual void toggleBass() = 0;
  virtual void toggleBassNight() = 0;
  virtual void toggleMono() = 0;
};

// The About content the introduction borrows.
class AboutLending {
 public:
  virtual ~AboutLending() = default;
  virtual ui::Size lendAboutContentTo(const std::shared_ptr<ui::View>& host, bool force) = 0;
  virtual void returnAboutContent() = 0;
  virtual std::shared_ptr<ui::View> lentAboutUpdateCheckBox() = 0;
};

// The whole surface the application delegate forwards; each piece of the
// introduction's application side asks only for the roles above it uses.
class AppServices : public Lifecycle,
                    public PresentationSlot,
                    public MenuStateSource,
                    public MenuRows,
                    public HelpCard,
                    public ControlChannel,
                    public MenuToggles,
                    public AboutLending {};

}  // namespace ostrel::onboarding
