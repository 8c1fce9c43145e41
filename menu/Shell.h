// What the status menu needs of the application around it. The application
// delegate implements it and owns the StatusMenu; tests fake it. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "controller/Controller.h"
#include "controller/Types.h"
#include "menu/LaunchAtLoginPolicy.h"
#include "platform/desktop/LoginItem.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/Menu.h"

namespace ostrel::menu {

// Where the running bundle lies.
enum class RunningBundle : std::uint8_t {
  installed = 0,
  development = 1,
  unresolved = 2,
};

class Shell {
 public:
  virtual ~Shell() = default;
  // The one door to the controller: runs `request` on the control queue; the
  // fresh view is applied, then `completion` (may be empty) runs on the main queue.
  virtual void performControl(std::function<bool(controller::Controller&)> request,
                              std::function<void(bool)> completion) = 0;
  virtual bool terminationStarted() const = 0;
  // The termination request was answered: no view is applied any more.
  virtual bool terminationReplied() const = 0;
  virtual bool shuttingDown() const = 0;
  virtual bool relaunchScheduled() const = 0;
  // The current user notice, one English line; empty when none.
  virtual const std::string& uiNotice() const = 0;
  virtual void setUiNotice(std::string notice) = 0;
  // Hands a record to the diagnostics (nothing when there are none).
  virtual void recordDiagnostic(const controller::Event& event) = 0;
  virtual RunningBundle runningBundleClass() const = 0;
  virtual bool staleLoginItemDiagnostic() const = 0;
  // Quits the application from the run loop (also while a menu is open).
  virtual void terminate() = 0;
  // The About, help and language panel; the support report export.
  virtual void showAboutAndSupport() = 0;
  virtual void exportSupportReport() = 0;

  // ---- the actions' and the display's needs; until the application binds
  // them they do nothing (and report failure where they answer).
  // The clock of the on-screen display's fades and timers; null: the default clock.
  virtual std::shared_ptr<dispatch::Clock> clock() const { return nullptr; }
  // This user's login item; null when there is none.
  virtual desktop::LoginItem* loginItem() { return nullptr; }
  // Opens the place where login items are managed (the autostart folder).
  virtual void openLoginItemsSettings() {}
  // Starts our own executable with the one argument option + our pid; true when started.
  virtual bool launchCurrentExecutableAfterParent(std::string_view /*option*/) { return false; }
  // A restart of the application is scheduled (never cleared).
  virtual void setRelaunchScheduled() {}
  // The onboarding window is on screen (background displays wait for it).
  virtual bool onboardingWindowVisible() const { return false; }
  // Onboarding, About and the notices hear about menu changes.
  virtual void noteOnboardingMenuState() {}
  virtual void presentDeviceOnboardingIfDue() {}
  // The introduction is still due on this installation.
  virtual bool deviceOnboardingPending() const { return false; }
  // The user showed they are at the computer (the menu opened).
  virtual void setOnboardingUserContext(bool /*context*/) {}
  virtual void presentUpdateNoticeIfDue() {}
  virtual void presentCompatibilityNoticeIfDue() {}
  // A modal window of the application is up.
  virtual bool presentationDialogOpen() const { return false; }
  // The update or the compatibility notice panel is on screen.
  virtual bool noticePanelsPresenting() const { return false; }
  // The quit's tear-down of the neighbours' timers and windows, in this order:
  // the onboarding's retry timer, the update checks, downloads and notice,
  // then the onboarding window.
  virtual void retireDeviceOnboardingRetryTimer() {}
  virtual void retireUpdatesForQuit() {}
  virtual void closeOnboardingForQuit() {}
  // The keyboard layout changed: the onboarding window follows.
  virtual void onboardingKeyboardLayoutDidChange() {}
  // "Show Tooltips" changed: the About panel's tooltips follow.
  virtual void applyAboutTooltips() {}

  // ---- the updates' row and notices; nothing until the application binds them.
  // Appends the update separator and row (between the About row and the card).
  virtual void configureUpdateMenuItems(ui::Menu& /*mainMenu*/) {}
  // The row's title, state and visibility again (after a language change or menu close).
  virtual void refreshUpdateMenu() {}
  // The row's visibility waits for the menu to close.
  virtual bool updateMenuVisibilityDeferred() const { return false; }
};

}  // namespace ostrel::menu
