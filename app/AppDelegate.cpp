/*
 * Runs the application's life: builds its helpers, starts them in a fixed order, carries requests
 * to the controller and answers the quit. The controller is created, ticked and quit on one
 * control queue; requests are posted there, and the resulting view returns to the main queue,
 * which updates the status menu. Start-up and quit take shared and weak pointers to the delegate,
 * so a shared_ptr must own it before either begins. A quit starts once, retires the event sources,
 * lets the controller finish on its queue and replies once, on completion or at a deadline.
 */
#include "app/AppDelegate.h"

#include <cctype>
#include <cstdio>
#include <exception>

#include "app/AboutShell.h"
#include "app/AppEventSources.h"
#include "app/ControlChannel.h"
#include "app/OnboardingServices.h"
#include "app/UpdateHost.h"
#include "diagnostics/Diagnostics.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusMenu.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Motion.h"
#include "panels/AboutPanel.h"
#include "panels/Uninstall.h"
#include "platform/desktop/Opener.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/base/Result.h"
#include "platform/ui/Menu.h"
#include "settings/Settings.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kTickInterval = 250ms;
constexpr auto kTickLeeway = 20ms;
constexpr auto kSleepWait = 3000ms;

void performOnMain(dispatch::Block block) {
  (void)dispatch::RunLoop::main().perform(std::move(block), dispatch::RunLoopMode::Common);
}

}  // namespace

std::string launchAtLoginUnavailableText() {
  return "Launch at Login is off. Turn it on again in Corvale";
}

OstrelAppDelegate::OstrelAppDelegate(AppDelegatePorts ports)
    : ports_(std::move(ports)), events_(std::make_unique<AppEventSources>()), quit_(ports_.clock) {
  about_ = std::make_unique<AboutPanels>(*this, ports_.desktop.opener, ports_.desktop.userInterface);
  const std::int64_t pid = ports_.process.processId ? ports_.process.processId() : 0;
  statusMenu_ = std::make_unique<menu::StatusMenu>(*this, ports_.defaults, pid);
  updateHost_ = std::make_unique<DelegateUpdateHost>(*this);
  updates::UpdateOfferPorts updatePorts = ports_.updates;
  // The update offer shares the application's settings store and clock unless its own ports bring
  // others.
  if (!updatePorts.defaults) updatePorts.defaults = ports_.defaults;
  if (!updatePorts.clock) updatePorts.clock = ports_.clock;
  updateOffer_ = std::make_unique<updates::UpdateOffer>(*updateHost_, std::move(updatePorts));
  onboardingServices_ = std::make_unique<DelegateOnboardingServices>(*this);
  std::function<bool()> reduceMotion;
  if (ports_.desktop.motion) reduceMotion = [motion = ports_.desktop.motion] { return motion->reduceMotion(); };
  onboarding_ = std::make_shared<onboarding::DelegateOnboarding>(*onboardingServices_, ports_.desktop.onboardingWindow,
                                                                 std::move(reduceMotion));
}

OstrelAppDelegate::~OstrelAppDelegate() {
  // Sources are retired while the status menu, the introduction and the update offer still exist,
  // because retiring goes through them.
  retireAppEventSources();
  onboarding_.reset();  // before the services it calls
  about_.reset();
  updateOffer_.reset();
  statusMenu_.reset();  // before the state it asks about
}

void OstrelAppDelegate::step(std::string_view name) {
  if (ports_.startup.trace) ports_.startup.trace(name);
}

// ---- start-up ----

void OstrelAppDelegate::applicationDidFinishLaunching() {
  // An accessory application: no menu bar or dock entry exists here to hide.
  step("activationPolicy");
  step("editMenu");
  installEditMenu();
  step("defaults");
  foundation::UserDefaults* defaults = ports_.defaults.get();
  const bool installed = ports_.startup.bundleClass == app::BundleClass::canonicalInstalled;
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
  const bool authorized = ports_.startup.runningAppAuthorized && ports_.startup.runningAppAuthorized();
  step("notice");
  // The order of the tests matters: the notice is consumed only in the installed copy, so another
  // copy leaves it in place.
  if (installed && ports_.startup.consumeLoginRegistrationRepairNotice &&
      ports_.startup.consumeLoginRegistrationRepairNotice()) {
    uiNotice_ = launchAtLoginUnavailableText();
  }
  // One notice is kept, the first that applies: the login repair text hides this one, and this one
  // hides the failed On setting below. A missing authorization port counts as not authorized.
  if (!authorized && uiNotice_.empty()) {
    uiNotice_ = "Volume control is unavailable here. Open Corvale from Applications.";
  }
  if (impulse == 2 && uiNotice_.empty()) uiNotice_ = "Corvale could not save its On setting";

  step("diagnostics");
  const std::string folder =
      ports_.startup.historyFolder ? ports_.startup.historyFolder().value_or(std::string()) : std::string();
  // Without diagnostics the session runs on and its events are dropped.
  try {
    if (ports_.startup.makeDiagnostics)
      diagnostics_ = ports_.startup.makeDiagnostics(folder, std::string(app::bundleClassText(ports_.startup.bundleClass)));
  } catch (const std::exception&) {
    diagnostics_.reset();
  }

  step("sleepObservers");
  // The callbacks hold weak pointers, so they neither keep the delegate alive nor run on a
  // destroyed one.
  std::weak_ptr<OstrelAppDelegate> weak = weak_from_this();
  events_->observePower(
      [weak] {
        if (auto self = weak.lock()) self->workspaceWillSleep();
      },
      [weak] {
        if (auto self = weak.lock()) self->workspaceDidWake();
      });
  if (ports_.process.startSleepFeed) events_->keepSleepFeed(ports_.process.startSleepFeed());

  step("terminationSignal");
  configureTerminationSignalSource();
  step("menus");
  // Before the menu's observer: its rebuilt texts are measured in the new language's faces.
  events_->followInterfaceLanguage();
  configureApplicationMenus(snapshot.showTooltips);
  // After the menu's own observer: the About panel follows a language change.
  about_->followLanguage();
  step("updateCheck");
  about_->automaticUpdateCheckChanged(snapshot.automaticUpdateCheckConsent);
  updateOffer_->configureUpdateCheck(snapshot.automaticUpdateCheckConsent);
  step("hotKeys");
  if (ports_.desktop.keyboardLayout) {
    // Read once here; the global shortcuts read it again when the layout changes.
    std::shared_ptr<const hotkeys::KeyboardLayout> layout = ports_.desktop.keyboardLayout();
    // The lambda shares ownership of the layout read above, so later readers get the same object
    // without a new call of the port.
    menu::setKeyboardLayoutSource([layout] { return layout; });
    menu::invalidateShortcutLetterKeys();
  }
  if (ports_.desktop.userInterface) {
    // The service and the layout reader are set before configureHotKeys() runs. Without a hot key
    // port the service is null.
    statusMenu_->setHotKeyService(ports_.desktop.hotKeys ? ports_.desktop.hotKeys() : nullptr);
    // After a layout change the letters and the target keys are read again.
    statusMenu_->setKeyboardLayoutReader(ports_.desktop.keyboardLayout);
    statusMenu_->configureHotKeys();
    // A second start from a launcher arrives here as the system's reopen.
    events_->startActivationListener([weak] {
      if (auto self = weak.lock()) {
        // An existing application object gets the reopen, so it takes the same way as the system's
        // own; the delegate is called directly only when there is none.
        if (auto* application = ui::Application::existing()) {
          (void)application->reopen();
        } else {
          (void)self->applicationShouldHandleReopen();
        }
      }
    });
  }
  step("startController");
  // This comes last, because the controller's host takes the diagnostics pointer and the
  // controller's views go to the status menu, both set up above.
  startController();
}

void OstrelAppDelegate::installEditMenu() {
  if (!ports_.desktop.userInterface) return;
  struct Entry {
    const char* title;
    const char* key;
    std::uint32_t modifiers;
  };
  // Undo and Redo share the key z and differ by Shift alone. The items get a title and a key; no
  // action is attached here.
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
  if (!ports_.desktop.userInterface) return;
  statusMenu_->configureApplicationMenus(showTooltips);
}

void OstrelAppDelegate::applyControllerView(const controller::View& view) {
  // latestView_ and the host share one immutable copy, replaced as a whole with each view. The
  // host is null until startController() has made it.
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
  switch (ports_.startup.bundleClass) {
    case app::BundleClass::canonicalInstalled: return menu::RunningBundle::installed;
    case app::BundleClass::noncanonicalDevelopment: return menu::RunningBundle::development;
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
  if (ports_.desktop.opener) (void)ports_.desktop.opener->openURL(url);
}

void OstrelAppDelegate::terminate() {
  if (ports_.process.requestTerminate) ports_.process.requestTerminate();
}

namespace {

// A file URL of an absolute path, every byte outside the plain set escaped.
std::string fileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The bytes are read as unsigned, so those above 127 still give valid indexes into kHex. A
  // space, 0x20, becomes %20: its high four bits are 2 and its low four bits are 0.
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
  if (!ports_.desktop.opener || folder.empty() || folder.front() != '/') return;
  (void)ports_.desktop.opener->openURL(fileURL(folder));
}


// ---- the About panel, the support report and the uninstall ----

panels::AboutPanel* OstrelAppDelegate::aboutPanel() { return about_->panel(); }
panels::AboutPanel* OstrelAppDelegate::existingAboutPanel() const { return about_->existingPanel(); }
panels::Uninstall* OstrelAppDelegate::uninstall() { return about_->uninstall(); }
bool OstrelAppDelegate::uninstallWindowActive() const { return about_->uninstallWindowActive(); }
bool OstrelAppDelegate::automaticUpdateCheckEnabled() const { return about_->automaticUpdateCheckEnabled(); }

void OstrelAppDelegate::setAutomaticUpdateCheck(bool enabled) {
  // The update offer stores the consent, starts or stops the checks and calls
  // automaticUpdateCheckChanged, so the panel follows.
  updateOffer_->setAutomaticUpdateCheck(enabled);
}

void OstrelAppDelegate::automaticUpdateCheckChanged(bool enabled) {
  about_->automaticUpdateCheckChanged(enabled);
}

void OstrelAppDelegate::showAboutAndSupport() {
  if (auto* about = aboutPanel()) about->showAboutAndSupport();
}

void OstrelAppDelegate::exportSupportReport() {
  if (auto* about = aboutPanel()) about->exportSupportReport();
}

void OstrelAppDelegate::applyAboutTooltips() {
  // Uses the panel only if it exists; a tooltip change does not create one.
  if (auto* about = about_->existingPanel()) about->applyAboutTooltips();
}

void OstrelAppDelegate::presentConnectionCue(const controller::ConnectionCueNotice& notice) {
  if (statusMenu_) statusMenu_->presentConnectionCue(notice);
}

void OstrelAppDelegate::retireUpdatesForQuit() {
  // The destructor drops the update offer before the status menu, so a call that arrives between
  // the two finds it null.
  if (updateOffer_) updateOffer_->retireForQuit();
}

bool OstrelAppDelegate::noticePanelsPresenting() const {
  return updateOffer_ && updateOffer_->noticePanelsPresenting();
}

bool OstrelAppDelegate::appIsLeaving() const {
  return quit_.leaving();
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

void OstrelAppDelegate::fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) {
  // Without the status menu just the leaving and dialog facts are set here; the others keep the
  // caller's values.
  if (statusMenu_) {
    statusMenu_->fillPresentationSlotFacts(facts);
  } else {
    facts.leaving = quit_.started() || quit_.shuttingDown();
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
  if (quit_.shuttingDown()) return;
  performControl([](controller::Controller& c) {
    c.willSleep();
    return true;
  });
  if (!controlQueue_) return;
  auto done = std::make_shared<dispatch::Semaphore>();
  // The empty block is queued behind willSleep(), so its signal tells that the controller has had
  // its turn. The wait gives up after 3 s, so a stuck queue cannot hold this thread for longer.
  // The semaphore is shared because the block may run after this method has returned.
  if (controlQueue_->async([done] { done->signal(); })) (void)done->waitFor(kSleepWait);
}

void OstrelAppDelegate::workspaceDidWake() {
  if (quit_.shuttingDown()) return;
  performControl([](controller::Controller& c) {
    c.didWake();
    return true;
  });
}

// ---- SIGTERM ----

void OstrelAppDelegate::configureTerminationSignalSource() {
  events_->startTerminationSignal(ports_.process.requestTerminate);
}

void CRTerminateFromRunLoop() {
  performOnMain([] {
    if (auto* application = ui::Application::existing()) application->terminate();
  });
}

// ---- quit ----

ui::TerminateReply OstrelAppDelegate::applicationShouldTerminate() {
  // A repeated call starts nothing: it gives Later while the first quit is still running and Now
  // once the reply has gone out.
  if (!quit_.begin()) return quit_.replied() ? ui::TerminateReply::Now : ui::TerminateReply::Later;
  // The spawned copy waits for this process to exit and then hands the outputs back. A scheduled
  // relaunch makes it unnecessary, as the relaunch mode does the same hand-back first. A failed
  // start does not stop the quit.
  if (!quit_.relaunchScheduled()) (void)launchCurrentExecutableAfterParent(kRestoreAfterParentOption);
  statusMenu_->hideMenuHelp();
  // An open status menu runs an event loop of its own, which the quit's end
  // would wait on until someone closed the menu; a restart closes it the same way.
  if (ui::Menu* menu = statusMenu_->mainMenu(); menu && menu->isOpen()) menu->cancelTracking();
  retireAppEventSources();
  // The atomic pointer lets this thread reach the controller without waiting for the control
  // queue, so the revocation does not queue behind a long request. It is null until the controller
  // has been created.
  if (controller::Controller* c = controllerForQuit_.load()) c->revokeWritesForQuit();

  std::weak_ptr<OstrelAppDelegate> weak = weak_from_this();
  quit_.armStartDeadline([weak] {
    auto self = weak.lock();
    if (!self) return;
    // A quit block that has begun gets a separate work deadline; one still waiting in the queue
    // gets no more time, and the reply goes out as incomplete.
    if (self->quit_.blockStarted()) {
      self->armQuitWorkDeadline();
    } else {
      self->replyToTerminationAfterQuit(false);
    }
  });

  if (controlQueue_) {
    // The delegate lives until the process exits; the quit block holds it anyway.
    auto self = shared_from_this();
    (void)controlQueue_->async([self] {
      // Noted first, so a start deadline that fires from here on sees the work under way.
      self->quit_.noteBlockStarted();
      performOnMain([self] { self->armQuitWorkDeadline(); });
      // Cancelled on the queue the ticks run on, ahead of the controller's quit.
      if (self->tickTimer_) self->tickTimer_->cancel();
      if (self->controller_ && !self->controllerQuit_) {
        // Set before the call, so it holds even when the quit throws, and blocks that run later on
        // this queue treat the controller as gone.
        self->controllerQuit_ = true;
        try {
          if (self->ports_.control.quitController) {
            self->ports_.control.quitController(*self->controller_);
          } else {
            self->controller_->quit();
          }
        } catch (const std::exception& error) {
          // The quit goes on to its reply whatever the controller threw.
          std::fprintf(stderr, "controller quit threw: %s\n", error.what());
        }
      }
      self->controllerQuit_ = true;
      performOnMain([self] { self->replyToTerminationAfterQuit(true); });
    });
  } else {
    // With no control queue there is nothing to wait for, but the reply is still posted rather
    // than made inside this call, which first has to return Later.
    performOnMain([weak] {
      if (auto self = weak.lock()) self->replyToTerminationAfterQuit(true);
    });
  }
  return ui::TerminateReply::Later;
}

void OstrelAppDelegate::armQuitWorkDeadline() {
  std::weak_ptr<OstrelAppDelegate> weak = weak_from_this();
  // Reached from the quit block's post to the main thread and from a start deadline that finds the
  // block begun. A controller that outlasts this deadline does not hold the application: the reply
  // goes out as incomplete.
  quit_.armWorkDeadline([weak] {
    if (auto self = weak.lock()) self->replyToTerminationAfterQuit(false);
  });
}

void OstrelAppDelegate::replyToTerminationAfterQuit(bool completed) {
  // The first caller wins. When a deadline has already replied, the quit block's later completion
  // stops here, so the diagnostics are not finished twice and one reply goes out.
  if (!quit_.markReplied()) return;
  step(completed ? "quitCompleted" : "quitDeadline");
  if (!completed && diagnostics_) {
    controller::Event event;
    event.category = "app";
    event.text = std::string(kQuitDeadlineText);
    event.statsAgeMs = -1;
    diagnostics_->record(event);
  }
  // The deadline event has to be recorded before the diagnostics are finished.
  if (diagnostics_) diagnostics_->finish();
  // The answer is true after a deadline as well: a slow controller delays the quit but cannot
  // refuse it.
  if (ports_.process.replyToTerminate) ports_.process.replyToTerminate(true);
}

void OstrelAppDelegate::applicationWillTerminate() {
  // Set first, so that a sleep or wake notice arriving during the teardown is ignored.
  quit_.noteShuttingDown();
  statusMenu_->removeMenuTrackingKeyMonitor();
  quit_.cancelDeadline();
  retireAppEventSources();
}

void OstrelAppDelegate::retireAppEventSources() {
  // This runs at the start of a quit, again when the application terminates and again in the
  // destructor, so each retire call must bear being repeated.
  events_->retire();
  // The status menu retires the introduction and the update offer in its quit order.
  if (statusMenu_) {
    statusMenu_->retireMenuEventSources();
  } else {
    if (onboarding_) onboarding_->closeForQuit();
    if (updateOffer_) updateOffer_->retireForQuit();
  }
}

bool OstrelAppDelegate::launchCurrentExecutableAfterParent(std::string_view option) {
  if (option.data() == nullptr || !ports_.desktop.opener || !ports_.process.executablePath) return false;
  const std::string path = ports_.process.executablePath();
  if (path.empty() || path.front() != '/') return false;
  // The option and this pid form one argument: --restore-built-in-after-parent= with pid 4711 ends
  // in =4711, which parentPID() reads back in the new process.
  const int pid = ports_.process.processId ? ports_.process.processId() : 0;
  const desktop::OpenResult result =
      ports_.desktop.opener->spawnDetached(path, {std::string(option) + std::to_string(pid)});
  return result.ok();
}

// ---- control channel ----

void OstrelAppDelegate::startController() {
  controlQueue_ = dispatch::Queue::create(std::string(kControlQueueLabel));
  // Without a queue no controller is made, and performControl() answers its requests with false.
  if (!controlQueue_) return;
  controllerHost_ = std::make_shared<AppHost>(weak_from_this(), diagnostics_.get());

  controller::Dependencies deps;
  deps.port = ports_.control.port ? ports_.control.port() : nullptr;
  deps.defaults = ports_.defaults;
  deps.expectedContractID =
      ports_.control.expectedContractID ? ports_.control.expectedContractID().value_or(std::string()) : std::string();
  deps.versions = ports_.control.versions ? ports_.control.versions() : std::string();
  deps.clock = ports_.clock;
  deps.processName = ports_.control.processName
                         ? ports_.control.processName
                         : std::function<std::string(std::int32_t)>(
                               [](std::int32_t pid) { return processNameForPid(pid); });
  // The controller gets the host as a raw pointer, so controllerHost_ must outlive it.
  deps.host = controllerHost_.get();

  auto self = shared_from_this();
  (void)controlQueue_->async([self, deps = std::move(deps)]() mutable {
    self->controller_ = std::make_unique<controller::Controller>(std::move(deps));
    // Published before launch(), so a quit that comes during a long launch can already revoke
    // writes.
    self->controllerForQuit_.store(self->controller_.get());
    self->controller_->launch();
  });

  std::weak_ptr<OstrelAppDelegate> weak = self;
  tickTimer_ = dispatch::Timer::create(
      controlQueue_,
      [weak] {
        auto me = weak.lock();
        // The timer fires on the control queue, where controller_ is also made and quit, so no
        // lock is taken. Until the launch block has run, controller_ is null and the tick is
        // skipped.
        if (me && me->controller_ && !me->controllerQuit_) me->controller_->tick();
      },
      ports_.control.tickClock ? ports_.control.tickClock : ports_.clock);
  if (tickTimer_) {
    tickTimer_->schedule(kTickInterval, kTickInterval, kTickLeeway);
    tickTimer_->resume();
  }
}

void OstrelAppDelegate::performControl(std::function<bool(controller::Controller&)> request,
                                       std::function<void(bool)> completion) {
  // A refusal calls the completion at once, on the caller's thread; an accepted request calls it
  // later on the main queue. Callers must cope with both.
  if (!controlQueue_ || !request || quit_.started()) {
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
          // The view is copied on the control queue, also when the request returned false, so the
          // block on the main queue does not read the live controller.
          view = std::make_shared<const controller::View>(self->controller_->view());
        }
        (void)dispatch::Queue::main()->async([self, result, view, completion] {
          // The view is applied first, so the completion finds the status menu already given the
          // new state.
          if (view) self->applyControllerView(*view);
          if (completion) completion(result);
        });
      });
  // The completion was copied into the block rather than moved, so it is still usable when the
  // post fails.
  if (!posted && completion) completion(false);
}

bool OstrelAppDelegate::postToControlQueue(std::function<void(controller::Controller*)> block) {
  if (!controlQueue_ || !block) return false;
  auto self = shared_from_this();
  return controlQueue_->async([self, block = std::move(block)] {
    // The block runs even without a controller or after its quit, and gets null then. The pointer
    // must not be kept beyond the block, since the controller is worked on and destroyed on this
    // queue.
    block(self->controller_ && !self->controllerQuit_ ? self->controller_.get() : nullptr);
  });
}

void OstrelAppDelegate::tearDownForTesting() {
  quit_.cancelDeadline();
  retireAppEventSources();
  if (!controlQueue_) return;
  if (tickTimer_) tickTimer_->cancel();
  (void)controlQueue_->sync([this] {
    // The quit pointer is cleared before the controller it points to is destroyed. Both happen on
    // the control queue, and sync() returns after the block has run, so capturing this is enough.
    controllerForQuit_.store(nullptr);
    controller_.reset();
  });
}

}  // namespace ostrel::app
