// What the status menu needs of the application around it, as a few roles.
// The application delegate implements them all and owns the StatusMenu; each
// piece of the menu keeps only the roles it uses; tests fake them. Main thread only.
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

// The one door to the controller and where its records go.
class ControlRole {
 public:
  virtual ~ControlRole() = default;
  // Runs `request` on the control queue; the fresh view is applied, then
  // `completion` (may be empty) runs on the main queue.
  virtual void performControl(std::function<bool(controller::Controller&)> request,
                              std::function<void(bool)> completion) = 0;
  // Hands a record to the diagnostics (nothing when there are none).
  virtual void recordDiagnostic(const controller::Event& event) = 0;
  // The clock of the on-screen display's fades and timers; null: the default clock.
  virtual std::shared_ptr<dispatch::Clock> clock() const { return nullptr; }
};

// Quitting and restarting the application.
class TerminationRole {
 public:
  virtual ~TerminationRole() = default;
  virtual bool terminationStarted() const = 0;
  // The termination request was answered: no view is applied any more.
  virtual bool terminationReplied() const = 0;
  virtual bool shuttingDown() const = 0;
  virtual bool relaunchScheduled() const = 0;
  // A restart of the application is scheduled (never cleared).
  virtual void setRelaunchScheduled() {}
  // Quits the application from the run loop (also while a menu is open).
  virtual void terminate() = 0;
  // Starts our own executable with the one argument option + our pid; true when started.
  virtual bool launchCurrentExecutableAfterParent(std::string_view /*option*/) { return false; }
};

// The user notice and the application's own windows in front.
class NoticeRole {
 public:
  virtual ~NoticeRole() = default;
  // The current user notice, one English line; empty when none.
  virtual const std::string& uiNotice() const = 0;
  virtual void setUiNotice(std::string notice) = 0;
  // A modal window of the application is up.
  virtual bool presentationDialogOpen() const { return false; }
};

// This user's login item and where the running copy lies.
class LoginItemRole {
 public:
  virtual ~LoginItemRole() = default;
  virtual RunningBundle runningBundleClass() const = 0;
  virtual bool staleLoginItemDiagnostic() const = 0;
  // Null when there is none.
  virtual desktop::LoginItem* loginItem() { return nullptr; }
  // Opens the place where login items are managed (the autostart folder).
  virtual void openLoginItemsSettings() {}
};

// The About, help and language panel and the support report.
class AboutRole {
 public:
  virtual ~AboutRole() = default;
  virtual void showAboutAndSupport() = 0;
  virtual void exportSupportReport() = 0;
  // "Show Tooltips" changed: the About panel's tooltips follow.
  virtual void applyAboutTooltips() {}
};

// The introduction; nothing until the application binds it.
class OnboardingRole {
 public:
  virtual ~OnboardingRole() = default;
  // The onboarding window is on screen (background displays wait for it).
  virtual bool onboardingWindowVisible() const { return false; }
  // The introduction is still due on this installation.
  virtual bool deviceOnboardingPending() const { return false; }
  // The introduction hears about menu changes.
  virtual void noteOnboardingMenuState() {}
  virtual void presentDeviceOnboardingIfDue() {}
  // The user showed they are at the computer (the menu opened).
  virtual void setOnboardingUserContext(bool /*context*/) {}
  // The keyboard layout changed: the onboarding window follows.
  virtual void onboardingKeyboardLayoutDidChange() {}
  // The quit's tear-down: the retry timer first, the window after the updates.
  virtual void retireDeviceOnboardingRetryTimer() {}
  virtual void closeOnboardingForQuit() {}
};

// The updates' row and notices; nothing until the application binds them.
class UpdatesRole {
 public:
  virtual ~UpdatesRole() = default;
  // Appends the update separator and row (between the About row and the card).
  virtual void configureUpdateMenuItems(ui::Menu& /*mainMenu*/) {}
  // The row's title, state and visibility again (after a language change or menu close).
  virtual void refreshUpdateMenu() {}
  // The row's visibility waits for the menu to close.
  virtual bool updateMenuVisibilityDeferred() const { return false; }
  virtual void presentUpdateNoticeIfDue() {}
  virtual void presentCompatibilityNoticeIfDue() {}
  // The update or the compatibility notice panel is on screen.
  virtual bool noticePanelsPresenting() const { return false; }
  // The quit: stops the checks and downloads and orders the notice out.
  virtual void retireUpdatesForQuit() {}
};

// The roles the status menu is made with. One object implementing them all
// (the application delegate, a test's fake) binds them in one go.
struct ShellRoles {
  ControlRole& control;
  TerminationRole& termination;
  NoticeRole& notice;
  LoginItemRole& loginItem;
  AboutRole& about;
  OnboardingRole& onboarding;
  UpdatesRole& updates;

  template <typename All>
  ShellRoles(All& all)  // NOLINT(google-explicit-constructor): binding all roles of one object
      : control(all), termination(all), notice(all), loginItem(all), about(all), onboarding(all), updates(all) {}
};

}  // namespace ostrel::menu
