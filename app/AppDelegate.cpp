#include "app/AppDelegate.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <exception>

#include "app/AboutShell.h"
#include "app/ControlChannel.h"
#include "app/OnboardingServices.h"
#include "app/UpdateHost.h"
#include "common/Localization.h"
#include "diagnostics/Diagnostics.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusMenu.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Motion.h"
#include "panels/AboutPanel.h"
#include "panels/Uninstall.h"
#include "platform/desktop/CodeSignature.h"
#include "platform/desktop/Opener.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/PowerEvents.h"
#include "platform/foundation/Result.h"
#include "platform/ui/Graphics.h"
#include "platform/ui/Menu.h"
#include "settings/Settings.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kTickInterval = 250ms;
constexpr auto kTickLeeway = 20ms;
constexpr auto kQuitStartDeadline = 3000ms;
constexpr auto kQuitWorkDeadline = 5000ms;
constexpr auto kSleepWait = 3000ms;

void performOnMain(dispatch::Block block) {
  (void)dispatch::RunLoop::main().perform(std::move(block), dispatch::RunLoopMode::Common);
}

}  // namespace

std::string launchAtLoginUnavailableText() {
  return "Launch at Login is off. Turn it on again in Corvale";
}

OstrelAppDelegate::OstrelAppDelegate(AppDelegatePorts ports) : ports_(std::move(ports)) {
  const std::int64_t pid = ports_.processId ? ports_.processId() : 0;
  statusMenu_ = std::make_unique<menu::StatusMenu>(*this, ports_.defaults, pid);
  updateHost_ = std::make_unique<DelegateUpdateHost>(*this);
  updatecheck::UpdateOfferPorts updatePorts = ports_.updates;
  if (!updatePorts.defaults) updatePorts.defaults = ports_.defaults;
  if (!updatePorts.clock) updatePorts.clock = ports_.clock;
  updateOffer_ = std::make_unique<updatecheck::UpdateOffer>(*updateHost_, std::move(updatePorts));
  onboardingServices_ = std::make_unique<DelegateOnboardingServices>(*this);
  std::function<bool()> reduceMotion;
  if (ports_.motion) reduceMotion = [motion = ports_.motion] { return motion->reduceMotion(); };
  onboarding_ = std::make_shared<onboarding::DelegateOnboarding>(*onboardingServices_, ports_.onboardingWindow,
                                                                 std::move(reduceMotion));
}

OstrelAppDelegate::~OstrelAppDelegate() {
  retireAppEventSources();
  onboarding_.reset();  // before the services it calls
  if (aboutLanguageToken_) foundation::NotificationCenter::defaultCenter().removeObserver(aboutLanguageToken_);
  if (fontLanguageToken_) foundation::NotificationCenter::defaultCenter().removeObserver(fontLanguageToken_);
  uninstall_.reset();
  aboutPanel_.reset();
  updateOffer_.reset();
  statusMenu_.reset();  // before the state it asks about
}

void OstrelAppDelegate::step(std::string_view name) {
  if (ports_.trace) ports_.trace(name);
}

// ---- start-up ----

void OstrelAppDelegate::applicationDidFinishLaunching() {
  // An accessory application: no menu bar or dock entry exists here to hide.
  step("activationPolicy");
  step("editMenu");
  installEditMenu();
  step("defaults");
  foundation::UserDefaults* defaults = ports_.defaults.get();
  const bool installed = ports_.bundleClass == startupsource::BundleClass::canonicalInstalled;
  if (installed) {
    step("installerImpulse");
    step("installerFreshInstall");
  }
  // The installer's one-shot keys (installed copy only) and whether the introduction is due.
  const onboarding::LaunchFlags flags = onboarding::consumeLaunchFlags(
      installed, defaults, [this]() -> const settings::Snapshot& { return statusMenu_->savedSettings(); });
  onboarding_->applyLaunchFlags(flags);
  const int impulse = flags.enableImpulse;
  step("settings");
  const settings::Snapshot snapshot = statusMenu_->savedSettings();
  step("authorized");
  const bool authorized = ports_.runningAppAuthorized && ports_.runningAppAuthorized();
  step("notice");
  if (installed && ports_.consumeLoginRegistrationRepairNotice &&
      ports_.consumeLoginRegistrationRepairNotice()) {
    uiNotice_ = launchAtLoginUnavailableText();
  }
  if (!authorized && uiNotice_.empty()) {
    uiNotice_ = "Volume control is unavailable here. Open Corvale from Applications.";
  }
  if (impulse == 2 && uiNotice_.empty()) uiNotice_ = "Corvale could not save its On setting";

  step("diagnostics");
  const std::string folder =
      ports_.historyFolder ? ports_.historyFolder().value_or(std::string()) : std::string();
  // Without diagnostics the session runs on and its events are dropped.
  try {
    if (ports_.makeDiagnostics)
      diagnostics_ = ports_.makeDiagnostics(folder, std::string(startupsource::bundleClassText(ports_.bundleClass)));
  } catch (const std::exception&) {
    diagnostics_.reset();
  }

  step("sleepObservers");
  std::weak_ptr<OstrelAppDelegate> weak = weak_from_this();
  sleepToken_ = foundation::PowerEvents::center().addObserver(
      std::string(foundation::PowerEvents::kWillSleepNotification), [weak](const auto&) {
        if (auto self = weak.lock()) self->workspaceWillSleep();
      });
  wakeToken_ = foundation::PowerEvents::center().addObserver(
      std::string(foundation::PowerEvents::kDidWakeNotification), [weak](const auto&) {
        if (auto self = weak.lock()) self->workspaceDidWake();
      });
  if (ports_.startSleepFeed) sleepFeed_ = ports_.startSleepFeed();

  step("terminationSignal");
  configureTerminationSignalSource();
  step("menus");
  // Before the menu's observer: its rebuilt texts are measured in the new language's faces.
  ui::setInterfaceLanguage(CRActiveLanguageCode());
  fontLanguageToken_ = foundation::NotificationCenter::defaultCenter().addObserver(
      std::string(common::kLanguageDidChangeNotification),
      [](const auto&) { ui::setInterfaceLanguage(CRActiveLanguageCode()); });
  configureApplicationMenus(snapshot.showTooltips);
  // After the menu's own observer: the About panel follows a language change.
  aboutLanguageToken_ = foundation::NotificationCenter::defaultCenter().addObserver(
      std::string(common::kLanguageDidChangeNotification), [weak](const auto&) {
        if (auto self = weak.lock(); self && self->aboutPanel_) self->aboutPanel_->rebuildAboutPanelContent();
      });
  step("updateCheck");
  automaticUpdateCheckEnabled_ = snapshot.automaticUpdateCheckConsent;
  updateOffer_->configureUpdateCheck(snapshot.automaticUpdateCheckConsent);
  step("hotKeys");
  if (ports_.keyboardLayout) {
    // Read once here; the global shortcuts read it again when the layout changes.
    std::shared_ptr<const hotkeys::KeyboardLayout> layout = ports_.keyboardLayout();
    menu::setKeyboardLayoutSource([layout] { return layout; });
    menu::invalidateShortcutLetterKeys();
  }
  if (ports_.userInterface) {
    statusMenu_->setHotKeyService(ports_.hotKeys ? ports_.hotKeys() : nullptr);
    // After a layout change the letters and the target keys are read again.
    statusMenu_->setKeyboardLayoutReader(ports_.keyboardLayout);
    statusMenu_->configureHotKeys();
    // A second start from a launcher arrives here as the system's reopen.
    auto listener = desktop::ActivationListener::start([weak] {
      if (auto self = weak.lock()) {
        if (auto* application = ui::Application::existing()) {
          (void)application->reopen();
        } else {
          (void)self->applicationShouldHandleReopen();
        }
      }
    });
    if (listener) activationListener_ = std::move(*listener);
  }
  step("startController");
  startController();
}

void OstrelAppDelegate::installEditMenu() {
  if (!ports_.userInterface) return;
  struct Entry {
    const char* title;
    const char* key;
    std::uint32_t modifiers;
  };
  static constexpr Entry kEdit[] = {
      {"Undo", "z", ui::kModifierCommand},
      {"Redo", "z", ui::kModifierCommand | ui::kModifierShift},
      {"Cut", "x", ui::kModifierCommand},
      {"Copy", "c", ui::kModifierCommand},
      {"Paste", "v", ui::kModifierCommand},
      {"Select All", "a", ui::kModifierCommand},
  };
  mainMenu_ = std::make_shared<ui::Menu>("MainMenu");
  auto app = std::make_shared<ui::MenuItem>("Corvale");
  app->setSubmenu(std::make_shared<ui::Menu>("Corvale"));
  auto edit = std::make_shared<ui::MenuItem>("Edit");
  auto editMenu = std::make_shared<ui::Menu>("Edit");
  for (const Entry& e : kEdit) {
    auto item = std::make_shared<ui::MenuItem>(e.title);
    item->setKeyEquivalent(e.key, e.modifiers);
    editMenu->addItem(item);
  }
  edit->setSubmenu(editMenu);
  mainMenu_->addItem(app);
  mainMenu_->addItem(edit);
}

void OstrelAppDelegate::configureApplicationMenus(bool showTooltips) {
  // Without a user interface the menus stay unbuilt; views still reach the
  // snapshot and the runtime status.
  if (!ports_.userInterface) return;
  statusMenu_->configureApplicationMenus(showTooltips);
}

void OstrelAppDelegate::applyControllerView(const controller::View& view) {
  latestView_ = std::make_shared<const controller::View>(view);
  if (controllerHost_) controllerHost_->shown(latestView_);
  statusMenu_->applyControllerView(view);
}

void OstrelAppDelegate::publishRuntimeStatus(const std::string& status, const std::string& detail) {
  statusMenu_->publishRuntimeStatus(status, detail);
}

void OstrelAppDelegate::languageDidChange() { statusMenu_->languageDidChange(); }

ui::StatusItem* OstrelAppDelegate::statusItem() const { return statusMenu_->statusItem(); }

void OstrelAppDelegate::recordDiagnostic(const controller::Event& event) {
  if (diagnostics_) diagnostics_->record(event);
}

menu::RunningBundle OstrelAppDelegate::runningBundleClass() const {
  switch (ports_.bundleClass) {
    case startupsource::BundleClass::canonicalInstalled: return menu::RunningBundle::installed;
    case startupsource::BundleClass::noncanonicalDevelopment: return menu::RunningBundle::development;
    default: return menu::RunningBundle::unresolved;
  }
}

void OstrelAppDelegate::configureUpdateMenuItems(ui::Menu& mainMenu) {
  updateOffer_->configureUpdateMenuItems(mainMenu);
}
void OstrelAppDelegate::refreshUpdateMenu() { updateOffer_->refreshUpdateMenu(); }
bool OstrelAppDelegate::updateMenuVisibilityDeferred() const {
  return updateOffer_->updateMenuVisibilityDeferred();
}
void OstrelAppDelegate::presentUpdateNoticeIfDue() { updateOffer_->presentUpdateNoticeIfDue(); }
void OstrelAppDelegate::presentCompatibilityNoticeIfDue() {
  updateOffer_->presentCompatibilityNoticeIfDue();
}

void OstrelAppDelegate::openURL(const std::string& url) {
  if (ports_.opener) (void)ports_.opener->openURL(url);
}

void OstrelAppDelegate::terminate() {
  if (ports_.requestTerminate) ports_.requestTerminate();
}

namespace {

// A file URL of an absolute path, every byte outside the plain set escaped.
std::string fileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

}  // namespace

void OstrelAppDelegate::openLoginItemsSettings() {
  const std::string folder = desktop::autostartFolder();
  if (!ports_.opener || folder.empty() || folder.front() != '/') return;
  (void)ports_.opener->openURL(fileURL(folder));
}


// ---- the About panel, the support report and the uninstall ----

panels::AboutPanel* OstrelAppDelegate::aboutPanel() {
  if (!aboutPanel_ && ports_.userInterface) {
    if (!aboutShell_) aboutShell_ = std::make_unique<AboutShell>(*this);
    aboutPanel_ = std::make_unique<panels::AboutPanel>(*aboutShell_, ports_.opener,
                                                       panels::AboutSettings::production());
  }
  return aboutPanel_.get();
}

panels::Uninstall* OstrelAppDelegate::uninstall() {
  if (!uninstall_ && aboutPanel()) {
    uninstall_ = std::make_unique<panels::Uninstall>(*aboutShell_, *aboutPanel_, desktop::makeBuildCodeSignature());
  }
  return uninstall_.get();
}

bool OstrelAppDelegate::uninstallWindowActive() const {
  return uninstallInProgress_ || (uninstall_ && uninstall_->uninstallWindowActive());
}

void OstrelAppDelegate::setAutomaticUpdateCheck(bool enabled) {
  // The update offer stores the consent, starts or stops the checks and calls
  // automaticUpdateCheckChanged, so the panel follows.
  updateOffer_->setAutomaticUpdateCheck(enabled);
}

void OstrelAppDelegate::automaticUpdateCheckChanged(bool enabled) {
  automaticUpdateCheckEnabled_ = enabled;
  if (aboutPanel_) aboutPanel_->refreshAboutPanel();
}

void OstrelAppDelegate::showAboutAndSupport() {
  if (auto* about = aboutPanel()) about->showAboutAndSupport();
}

void OstrelAppDelegate::exportSupportReport() {
  if (auto* about = aboutPanel()) about->exportSupportReport();
}

void OstrelAppDelegate::applyAboutTooltips() {
  if (aboutPanel_) aboutPanel_->applyAboutTooltips();
}

void OstrelAppDelegate::presentConnectionCue(const controller::ConnectionCueNotice& notice) {
  if (statusMenu_) statusMenu_->presentConnectionCue(notice);
}

void OstrelAppDelegate::retireUpdatesForQuit() {
  if (updateOffer_) updateOffer_->retireForQuit();
}

bool OstrelAppDelegate::noticePanelsPresenting() const {
  return updateOffer_ && updateOffer_->noticePanelsPresenting();
}

bool OstrelAppDelegate::appIsLeaving() const {
  return shuttingDown_ || terminationStarted_ || relaunchScheduled_;
}

bool OstrelAppDelegate::presentationDialogOpen() const {
  auto* application = ui::Application::existing();
  return application != nullptr && application->isModalWindowUp();
}

bool OstrelAppDelegate::applicationShouldHandleReopen() {
  // The introduction takes the reopen while it is open or due; the About
  // panel never opens then, nor over a modal window.
  if (onboarding_->handleReopen() || presentationDialogOpen()) return false;
  showAboutAndSupport();
  return true;
}

// ---- the introduction ----

bool OstrelAppDelegate::onboardingUserContext() const { return onboarding_->userContext(); }
bool OstrelAppDelegate::deviceOnboardingPending() const { return onboarding_->pending(); }
void OstrelAppDelegate::setOnboardingUserContext(bool context) { onboarding_->setUserContext(context); }
bool OstrelAppDelegate::onboardingWindowVisible() const { return onboarding_ && onboarding_->onboardingWindowVisible(); }
void OstrelAppDelegate::noteOnboardingMenuState() { onboarding_->noteOnboardingMenuState(); }
void OstrelAppDelegate::presentDeviceOnboardingIfDue() { onboarding_->presentDeviceOnboardingIfDue(); }

void OstrelAppDelegate::fillPresentationSlotFacts(menu::PresentationFacts& facts) {
  if (statusMenu_) {
    statusMenu_->fillPresentationSlotFacts(facts);
  } else {
    facts.leaving = terminationStarted_ || shuttingDown_;
    facts.dialogOpen = presentationDialogOpen();
  }
  // A window shown now would close the open status menu under the user's
  // pointer: the introduction waits, retrying, until the menu has closed.
  const ui::Application* application = ui::Application::existing();
  facts.dialogOpen = facts.dialogOpen || (application && application->isMenuTracking());
}

void OstrelAppDelegate::onboardingKeyboardLayoutDidChange() {
  if (onboarding_) onboarding_->keyboardLayoutDidChange();
}

void OstrelAppDelegate::closeOnboardingForQuit() {
  // Its retry timer goes with it.
  if (onboarding_) onboarding_->closeForQuit();
}

// ---- sleep and wake ----

void OstrelAppDelegate::workspaceWillSleep() {
  if (shuttingDown_) return;
  performControl([](controller::Controller& c) {
    c.willSleep();
    return true;
  });
  if (!controlQueue_) return;
  auto done = std::make_shared<dispatch::Semaphore>();
  if (controlQueue_->async([done] { done->signal(); })) (void)done->waitFor(kSleepWait);
}

void OstrelAppDelegate::workspaceDidWake() {
  if (shuttingDown_) return;
  performControl([](controller::Controller& c) {
    c.didWake();
    return true;
  });
}

// ---- SIGTERM ----

void OstrelAppDelegate::configureTerminationSignalSource() {
  terminationQueue_ = dispatch::Queue::create(std::string(kTerminationQueueLabel));
  if (!terminationQueue_) return;
  auto request = ports_.requestTerminate;
  terminationSource_ = dispatch::SignalSource::create(SIGTERM, terminationQueue_, [request] {
    if (request) request();
  });
  if (!terminationSource_) return;
  terminationSource_->resume();
  (void)dispatch::ignoreSignal(SIGTERM);
}

void CRTerminateFromRunLoop() {
  performOnMain([] {
    if (auto* application = ui::Application::existing()) application->terminate();
  });
}

// ---- quit ----

ui::TerminateReply OstrelAppDelegate::applicationShouldTerminate() {
  if (terminationStarted_) {
    return terminationReplied_ ? ui::TerminateReply::Now : ui::TerminateReply::Later;
  }
  terminationStarted_ = true;
  shuttingDown_ = true;
  if (!relaunchScheduled_) (void)launchCurrentExecutableAfterParent(kRestoreAfterParentOption);
  statusMenu_->hideMenuHelp();
  retireAppEventSources();
  if (controller::Controller* c = controllerForQuit_.load()) c->revokeWritesForQuit();

  std::weak_ptr<OstrelAppDelegate> weak = weak_from_this();
  terminationDeadlineTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, kQuitStartDeadline, 0ms,
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->quitBlockStarted_.load()) {
          self->armQuitWorkDeadline();
        } else {
          self->replyToTerminationAfterQuit(false);
        }
      },
      ports_.clock);

  if (controlQueue_) {
    // The delegate lives until the process exits; the quit block holds it anyway.
    auto self = shared_from_this();
    (void)controlQueue_->async([self] {
      self->quitBlockStarted_.store(true);
      performOnMain([self] { self->armQuitWorkDeadline(); });
      if (self->tickTimer_) self->tickTimer_->cancel();
      if (self->controller_ && !self->controllerQuit_) {
        self->controllerQuit_ = true;
        try {
          if (self->ports_.quitController) {
            self->ports_.quitController(*self->controller_);
          } else {
            self->controller_->quit();
          }
        } catch (...) {
          // The quit goes on to its reply whatever the controller threw.
          std::fprintf(stderr, "controller quit threw: %s\n", foundation::describeCurrentException());
        }
      }
      self->controllerQuit_ = true;
      performOnMain([self] { self->replyToTerminationAfterQuit(true); });
    });
  } else {
    performOnMain([weak] {
      if (auto self = weak.lock()) self->replyToTerminationAfterQuit(true);
    });
  }
  return ui::TerminateReply::Later;
}

void OstrelAppDelegate::armQuitWorkDeadline() {
  if (terminationReplied_ || quitWorkDeadlineArmed_) return;
  quitWorkDeadlineArmed_ = true;
  if (terminationDeadlineTimer_) terminationDeadlineTimer_->invalidate();
  std::weak_ptr<OstrelAppDelegate> weak = weak_from_this();
  terminationDeadlineTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, kQuitWorkDeadline, 0ms,
      [weak] {
        if (auto self = weak.lock()) self->replyToTerminationAfterQuit(false);
      },
      ports_.clock);
}

void OstrelAppDelegate::replyToTerminationAfterQuit(bool completed) {
  if (terminationReplied_) return;
  terminationReplied_ = true;
  step(completed ? "quitCompleted" : "quitDeadline");
  if (terminationDeadlineTimer_) {
    terminationDeadlineTimer_->invalidate();
    terminationDeadlineTimer_.reset();
  }
  if (!completed && diagnostics_) {
    controller::Event event;
    event.category = "app";
    event.text = std::string(kQuitDeadlineText);
    event.statsAgeMs = -1;
    diagnostics_->record(event);
  }
  if (diagnostics_) diagnostics_->finish();
  if (ports_.replyToTerminate) ports_.replyToTerminate(true);
}

void OstrelAppDelegate::applicationWillTerminate() {
  shuttingDown_ = true;
  statusMenu_->removeMenuTrackingKeyMonitor();
  if (terminationDeadlineTimer_) {
    terminationDeadlineTimer_->invalidate();
    terminationDeadlineTimer_.reset();
  }
  retireAppEventSources();
}

void OstrelAppDelegate::retireAppEventSources() {
  if (sleepToken_ != 0) foundation::PowerEvents::center().removeObserver(sleepToken_);
  if (wakeToken_ != 0) foundation::PowerEvents::center().removeObserver(wakeToken_);
  sleepToken_ = wakeToken_ = 0;
  if (terminationSource_) {
    terminationSource_->cancel();
    terminationSource_.reset();
  }
  activationListener_.reset();
  // The status menu retires the introduction and the update offer in its quit order.
  if (statusMenu_) {
    statusMenu_->retireMenuEventSources();
  } else {
    if (onboarding_) onboarding_->closeForQuit();
    if (updateOffer_) updateOffer_->retireForQuit();
  }
}

bool OstrelAppDelegate::launchCurrentExecutableAfterParent(std::string_view option) {
  if (option.data() == nullptr || !ports_.opener || !ports_.executablePath) return false;
  const std::string path = ports_.executablePath();
  if (path.empty() || path.front() != '/') return false;
  const int pid = ports_.processId ? ports_.processId() : 0;
  const desktop::OpenResult result =
      ports_.opener->spawnDetached(path, {std::string(option) + std::to_string(pid)});
  return result.ok();
}

// ---- control channel ----

void OstrelAppDelegate::startController() {
  controlQueue_ = dispatch::Queue::create(std::string(kControlQueueLabel));
  if (!controlQueue_) return;
  controllerHost_ = std::make_shared<AppHost>(weak_from_this(), diagnostics_.get());

  controller::Dependencies deps;
  deps.port = ports_.port ? ports_.port() : nullptr;
  deps.defaults = ports_.defaults;
  deps.expectedContractID =
      ports_.expectedContractID ? ports_.expectedContractID().value_or(std::string()) : std::string();
  deps.versions = ports_.versions ? ports_.versions() : std::string();
  deps.clock = ports_.clock;
  deps.processName = ports_.processName
                         ? ports_.processName
                         : std::function<std::string(std::int32_t)>(
                               [](std::int32_t pid) { return processNameForPid(pid); });
  deps.host = controllerHost_.get();

  auto self = shared_from_this();
  (void)controlQueue_->async([self, deps = std::move(deps)]() mutable {
    self->controller_ = std::make_unique<controller::Controller>(std::move(deps));
    self->controllerForQuit_.store(self->controller_.get());
    self->controller_->launch();
  });

  std::weak_ptr<OstrelAppDelegate> weak = self;
  tickTimer_ = dispatch::Timer::create(
      controlQueue_,
      [weak] {
        auto me = weak.lock();
        if (me && me->controller_ && !me->controllerQuit_) me->controller_->tick();
      },
      ports_.tickClock ? ports_.tickClock : ports_.clock);
  if (tickTimer_) {
    tickTimer_->schedule(kTickInterval, kTickInterval, kTickLeeway);
    tickTimer_->resume();
  }
}

void OstrelAppDelegate::performControl(std::function<bool(controller::Controller&)> request,
                                       std::function<void(bool)> completion) {
  if (!controlQueue_ || !request || terminationStarted_) {
    if (completion) completion(false);
    return;
  }
  auto self = shared_from_this();
  const bool posted = controlQueue_->async(
      [self, request = std::move(request), completion]() mutable {
        bool result = false;
        std::shared_ptr<const controller::View> view;
        if (self->controller_ && !self->controllerQuit_) {
          result = request(*self->controller_);
          view = std::make_shared<const controller::View>(self->controller_->view());
        }
        (void)dispatch::Queue::main()->async([self, result, view, completion] {
          if (view) self->applyControllerView(*view);
          if (completion) completion(result);
        });
      });
  if (!posted && completion) completion(false);
}

bool OstrelAppDelegate::postToControlQueue(std::function<void(controller::Controller*)> block) {
  if (!controlQueue_ || !block) return false;
  auto self = shared_from_this();
  return controlQueue_->async([self, block = std::move(block)] {
    block(self->controller_ && !self->controllerQuit_ ? self->controller_.get() : nullptr);
  });
}

void OstrelAppDelegate::tearDownForTesting() {
  if (terminationDeadlineTimer_) terminationDeadlineTimer_->invalidate();
  terminationDeadlineTimer_.reset();
  retireAppEventSources();
  if (!controlQueue_) return;
  if (tickTimer_) tickTimer_->cancel();
  (void)controlQueue_->sync([this] {
    controllerForQuit_.store(nullptr);
    controller_.reset();
  });
}

}  // namespace ostrel::app
