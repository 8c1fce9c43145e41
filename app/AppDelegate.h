// The menu-bar application's delegate: start-up, the status item, sleep and
// wake, SIGTERM, and the bounded quit that lets the controller hand the output
// back before the process ends. One instance on the main thread for the whole
// run; the controller is reached only through performControl.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/QuitState.h"
#include "app/StartupSource.h"
#include "audio/Port.h"
#include "controller/Controller.h"
#include "diagnostics/Diagnostics.h"
#include "menu/Shell.h"
#include "onboarding/DelegateOnboarding.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/hotkeys/HotKeys.h"
#include "platform/hotkeys/KeyboardLayout.h"
#include "platform/ui/Application.h"
#include "updates/UpdateOffer.h"

namespace ostrel::desktop {
class MotionPreference;
class Opener;
class LoginItem;
}
namespace ostrel::ui {
class StatusItem;
class Menu;
}
namespace ostrel::menu {
class StatusMenu;
}
namespace ostrel::panels {
class AboutPanel;
class Uninstall;
}

namespace ostrel::app {

inline constexpr std::string_view kControlQueueLabel = "com.quarrytone.corvale.control";
inline constexpr std::string_view kTerminationQueueLabel = "com.quarrytone.corvale.sigterm";
inline constexpr std::string_view kRestoreAfterParentOption = "--restore-built-in-after-parent=";
inline constexpr std::string_view kQuitDeadlineText =
    "Quit deadline reached before the audio hand-off finished; later events of this session are "
    "missing";

// The text of the start-up notice about the login item.
std::string launchAtLoginUnavailableText();

// What this start found out before the delegate was made, and where its history goes.
struct StartupPorts {
  app::BundleClass bundleClass = app::BundleClass::unresolved;
  // The early hand-off to the installed copy ran into trouble at this start.
  bool staleLoginItemDiagnostic = false;
  std::function<bool()> runningAppAuthorized;
  std::function<bool()> consumeLoginRegistrationRepairNotice;
  // The history folder; nothing when there is no Application Support folder.
  std::function<std::optional<std::string>()> historyFolder;
  std::function<std::unique_ptr<diagnostics::Diagnostics>(const std::string& folder,
                                                          const std::string& bundleClass)>
      makeDiagnostics;
  // Each launch step's name, in order, when set.
  std::function<void(std::string_view)> trace;
};

// The controller's dependencies on the control queue.
struct ControlPorts {
  std::function<std::shared_ptr<audio::CoreAudioPort>()> port;
  std::function<std::optional<std::string>()> expectedContractID;
  std::function<std::string()> versions;
  std::function<std::string(std::int32_t)> processName;
  // The tick's own clock when it differs; null: the delegate's clock.
  std::shared_ptr<dispatch::Clock> tickClock;
  // The controller's last act at quit (tests replace it to hold or throw).
  std::function<void(controller::Controller&)> quitController;
};

// This process: its executable, its termination and the system's sleep feed.
struct ProcessPorts {
  std::function<std::string()> executablePath;
  std::function<int()> processId;
  // The application object: answers a deferred termination; asks for one (any thread).
  std::function<void(bool)> replyToTerminate;
  std::function<void()> requestTerminate;
  // The system's sleep and wake notices; kept until the process exits. Null: none.
  std::function<std::shared_ptr<void>()> startSleepFeed;
};

// The desktop: windows, keys, opening things and the login item.
struct DesktopPorts {
  // Status item, edit menu and the activation listener; off in tests without a display.
  bool userInterface = true;
  // Starting our own executable detached; opening folders.
  std::shared_ptr<desktop::Opener> opener;
  // This user's login item (launch at login); null: none.
  std::shared_ptr<desktop::LoginItem> loginItem;
  // The desktop's reduce-motion setting, read when the window is made; null: full motion.
  std::shared_ptr<desktop::MotionPreference> motion;
  // The keyboard layout the shortcut letters and target keys are read from;
  // empty or null: the US positions.
  std::function<std::shared_ptr<const hotkeys::KeyboardLayout>()> keyboardLayout;
  // The global shortcuts' service; empty or null: the shortcuts are unavailable.
  std::function<std::shared_ptr<hotkeys::HotKeys>()> hotKeys;
  // Makes the introduction window; empty: no introduction opens.
  onboarding::OnboardingWindowFactory onboardingWindow;
};

// What the delegate reaches outside itself, by role; production() binds the real ones.
struct AppDelegatePorts {
  std::shared_ptr<foundation::UserDefaults> defaults;
  // The clock of the tick and the quit deadlines; null: the default clock.
  std::shared_ptr<dispatch::Clock> clock;
  StartupPorts startup;
  ControlPorts control;
  ProcessPorts process;
  DesktopPorts desktop;
  // The update offer's checker, downloader and panels; empty members: the production ones.
  updates::UpdateOfferPorts updates;

  static AppDelegatePorts production();
};

class AppHost;
class AboutPanels;
class AppEventSources;
class DelegateOnboardingServices;

class OstrelAppDelegate : public ui::ApplicationDelegate,
                          public menu::ControlRole,
                          public menu::TerminationRole,
                          public menu::NoticeRole,
                          public menu::LoginItemRole,
                          public menu::AboutRole,
                          public menu::OnboardingRole,
                          public menu::UpdatesRole,
                          public std::enable_shared_from_this<OstrelAppDelegate> {
 public:
  explicit OstrelAppDelegate(AppDelegatePorts ports);
  ~OstrelAppDelegate() override;
  OstrelAppDelegate(const OstrelAppDelegate&) = delete;
  OstrelAppDelegate& operator=(const OstrelAppDelegate&) = delete;

  // ---- lifecycle (main thread) ----
  void applicationDidFinishLaunching();
  bool applicationShouldHandleReopen() override;
  ui::TerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;
  void workspaceWillSleep();
  void workspaceDidWake();
  void configureTerminationSignalSource();
  void retireAppEventSources();
  void armQuitWorkDeadline();
  void replyToTerminationAfterQuit(bool completed);

  // ---- control channel ----
  void startController();
  // The one door to the controller: completion runs once, at once with false when
  // refused, else later on the main queue after the view was applied.
  void performControl(std::function<bool(controller::Controller&)> request,
                      std::function<void(bool)> completion = nullptr) override;

  // ---- the status menu's services (forwarded to the status menu) ----
  void applyControllerView(const controller::View& view);
  void presentConnectionCue(const controller::ConnectionCueNotice& notice);
  void configureApplicationMenus(bool showTooltips);
  void publishRuntimeStatus(const std::string& status, const std::string& detail);
  void languageDidChange();
  bool appIsLeaving() const;
  bool presentationDialogOpen() const override;
  bool noticePanelsPresenting() const override;
  // The five facts of the presentation slot between the caller's own.
  void fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts);

  // ---- the status menu's roles (menu/Shell.h) ----
  bool terminationStarted() const override { return quit_.started(); }
  bool terminationReplied() const override { return quit_.replied(); }
  bool shuttingDown() const override { return quit_.shuttingDown(); }
  bool relaunchScheduled() const override { return quit_.relaunchScheduled(); }
  const std::string& uiNotice() const override { return uiNotice_; }
  void setUiNotice(std::string notice) override { uiNotice_ = std::move(notice); }
  void recordDiagnostic(const controller::Event& event) override;
  menu::RunningBundle runningBundleClass() const override;
  bool staleLoginItemDiagnostic() const override { return ports_.startup.staleLoginItemDiagnostic; }
  void terminate() override;
  void showAboutAndSupport() override;
  void exportSupportReport() override;
  // The updates' row and notices, forwarded to the update offer.
  void configureUpdateMenuItems(ui::Menu& mainMenu) override;
  void refreshUpdateMenu() override;
  bool updateMenuVisibilityDeferred() const override;
  void presentUpdateNoticeIfDue() override;
  void presentCompatibilityNoticeIfDue() override;
  // Opens a URL in the default browser.
  void openURL(const std::string& url);
  std::shared_ptr<dispatch::Clock> clock() const override { return ports_.clock; }
  desktop::LoginItem* loginItem() override { return ports_.desktop.loginItem.get(); }
  // Opens the autostart folder, where the login item lives.
  void openLoginItemsSettings() override;
  void setRelaunchScheduled() override { quit_.scheduleRelaunch(); }
  void applyAboutTooltips() override;
  void retireUpdatesForQuit() override;
  void closeOnboardingForQuit() override;
  void onboardingKeyboardLayoutDidChange() override;
  // The introduction, forwarded to its application side.
  bool onboardingWindowVisible() const override;
  void noteOnboardingMenuState() override;
  void presentDeviceOnboardingIfDue() override;
  bool deviceOnboardingPending() const override;
  void setOnboardingUserContext(bool context) override;

  // ---- the About panel, the support report and the uninstall ----
  // The panel and the uninstall, created on first use (null without a user interface).
  panels::AboutPanel* aboutPanel();
  panels::Uninstall* uninstall();
  // Stores the automatic update check consent and shows it in the panel.
  void setAutomaticUpdateCheck(bool enabled);
  bool automaticUpdateCheckEnabled() const;
  // The update offer switched the checks: the consent in force and the panel follow.
  void automaticUpdateCheckChanged(bool enabled);
  // An uninstall runs or its progress panel shows: other windows hold back.
  bool uninstallWindowActive() const;

  // ---- state for the status menu, tests and neighbours ----
  bool onboardingUserContext() const;
  // The introduction's application side (gate, state, actions).
  onboarding::DelegateOnboarding* onboarding() const { return onboarding_.get(); }
  foundation::UserDefaults* defaults() const { return ports_.defaults.get(); }
  // The About panel when it was made; null otherwise.
  panels::AboutPanel* existingAboutPanel() const;
  // Posts `block` onto the control queue with the controller, or null once it
  // is gone or told to quit; false when there is no queue.
  bool postToControlQueue(std::function<void(controller::Controller*)> block);
  bool quitWorkDeadlineArmed() const { return quit_.workDeadlineArmed(); }
  diagnostics::Diagnostics* diagnostics() const { return diagnostics_.get(); }
  const std::shared_ptr<dispatch::Queue>& controlQueue() const { return controlQueue_; }
  // The latest view applied; null before the first.
  const std::shared_ptr<const controller::View>& latestView() const { return latestView_; }
  // The status menu; built at construction, its menus by configureApplicationMenus.
  menu::StatusMenu* statusMenu() const { return statusMenu_.get(); }
  // The update offer: the checker, the row, the notices and the download.
  updates::UpdateOffer* updateOffer() const { return updateOffer_.get(); }
  // The status item; null without a user interface.
  ui::StatusItem* statusItem() const;
  // Tests: stops the tick and destroys the controller on its queue.
  void tearDownForTesting();

  // Starts the executable with one argument, option + our pid, detached; true when started.
  bool launchCurrentExecutableAfterParent(std::string_view option) override;

 private:
  void installEditMenu();
  void step(std::string_view name);

  AppDelegatePorts ports_;

  // Control channel.
  std::shared_ptr<dispatch::Queue> controlQueue_;
  std::unique_ptr<dispatch::Timer> tickTimer_;
  std::unique_ptr<controller::Controller> controller_;  // control queue only
  std::shared_ptr<AppHost> controllerHost_;
  bool controllerQuit_ = false;  // control queue only
  std::atomic<controller::Controller*> controllerForQuit_{nullptr};

  std::unique_ptr<diagnostics::Diagnostics> diagnostics_;
  std::unique_ptr<AppEventSources> events_;
  QuitState quit_;
  std::string uiNotice_;
  std::unique_ptr<AboutPanels> about_;

  std::shared_ptr<ui::Menu> mainMenu_;  // the application menu with Edit
  std::unique_ptr<menu::StatusMenu> statusMenu_;
  std::unique_ptr<updates::UpdateOfferHost> updateHost_;
  std::unique_ptr<updates::UpdateOffer> updateOffer_;
  std::shared_ptr<const controller::View> latestView_;
  std::unique_ptr<DelegateOnboardingServices> onboardingServices_;
  std::shared_ptr<onboarding::DelegateOnboarding> onboarding_;
};

// Asks the application to terminate from the main run loop; any thread, also
// while a menu is open.
void CRTerminateFromRunLoop();

// Creates the delegate and runs the application until it terminates; the exit code.
int runMenuBarApplication();

}  // namespace ostrel::app
