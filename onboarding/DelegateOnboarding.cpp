// When the introduction opens, what it is told and how it ends.
#include "onboarding/DelegateOnboarding.h"

#include <chrono>

#include "platform/cf/Text.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "settings/Settings.h"

namespace ostrel::onboarding {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryDelay = 1000ms;
// After an introduction ends: by then its window and what its last events
// held are gone.
constexpr auto kFreedMemoryDelay = 2000ms;

}  // namespace

LaunchFlags consumeLaunchFlags(bool canonicalInstalled, foundation::UserDefaults* defaults,
                               const SavedSettings& saved) {
  LaunchFlags flags;
  if (canonicalInstalled) {
    flags.enableImpulse = settings::consumeInstallerEnableImpulse(defaults);
    const bool fresh = settings::consumeInstallerFreshInstall(defaults);
    flags.userContext = flags.enableImpulse != 0 || fresh;
  }
  // Read after consuming: the cache sees the consumed keys' change and loads once.
  flags.pending = saved && !saved().deviceOnboardingShown;
  return flags;
}

std::optional<std::string> onboardingInterfaceName(const std::string& selectedTargetName) {
  if (selectedTargetName.empty() || selectedTargetName == "\u2014" ||
      selectedTargetName.find("Mac speakers") != std::string::npos)
    return std::nullopt;
  return selectedTargetName;
}

// The snapshot's own flag, so the menu's optimistic switch counts at once:
// the route engages only later, and the introduction must not call it off meanwhile.
bool volumeControlOn(const menu::MenuSnapshot& snapshot) { return snapshot.volumeEnabled; }

std::string upperCasedKey(const std::string& utf8Character) { return cf::text::upperCase(utf8Character); }

DelegateOnboarding::DelegateOnboarding(AppServices& services, OnboardingWindowFactory factory,
                                       std::function<bool()> reduceMotion)
    : services_(services), factory_(std::move(factory)), reduceMotion_(std::move(reduceMotion)) {}

DelegateOnboarding::~DelegateOnboarding() {
  dropRetryTimer();
  if (helpTimer_) helpTimer_->invalidate();
  if (freedMemoryTimer_) freedMemoryTimer_->invalidate();
}

void DelegateOnboarding::applyLaunchFlags(const LaunchFlags& flags) {
  userContext_ = flags.userContext;
  pending_ = flags.pending;
}

// ---- gate and retry

void DelegateOnboarding::dropRetryTimer() {
  if (!retryTimer_) return;
  retryTimer_->invalidate();
  retryTimer_.reset();
}

void DelegateOnboarding::presentDeviceOnboardingIfDue() {
  dropRetryTimer();
  // Without a window to make nothing is ever due.
  if (!pending_ || !factory_ || services_.uninstallInProgress()) return;
  menu::DeviceOnboardingFacts facts;
  facts.due = true;
  facts.presenting = presenting_;
  services_.fillPresentationSlotFacts(facts);
  facts.userContext = userContext_;
  // A later snapshot, menu close or reopen calls again.
  if (facts.presenting || facts.leaving || !facts.statusButtonReady || !facts.cardSettled || !facts.userContext)
    return;
  if (facts.slotBusy || facts.dialogOpen) {
    scheduleDeviceOnboardingRetry();
    return;
  }
  if (!services_.mayPresentOSD(kOnboardingOSDTitle, kOnboardingOSDReason)) return;
  openOnboardingWindow();
}

void DelegateOnboarding::scheduleDeviceOnboardingRetry() {
  dropRetryTimer();
  if (!pending_ || services_.shuttingDown()) return;
  std::weak_ptr<DelegateOnboarding> weak = weak_from_this();
  // Common modes: it fires while a menu is open too.
  retryTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, kRetryDelay, 0ms,
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->retryTimer_.reset();
        self->presentDeviceOnboardingIfDue();
      },
      services_.clock());
}

void DelegateOnboarding::openOnboardingWindow() {
  if (!factory_) return;
  presenting_ = true;
  const std::shared_ptr<const menu::MenuSnapshot> snapshot = services_.lastSnapshot();
  const std::optional<std::string> interfaceName =
      onboardingInterfaceName(snapshot ? snapshot->activeTargetName : std::string());
  // Read now and not followed later.
  const Motion motion = reduceMotion_ && reduceMotion_() ? Motion::Reduced : Motion::Full;
  std::shared_ptr<OnboardingWindow> window = factory_(interfaceName, motion);
  if (!window) {
    presenting_ = false;
    return;
  }
  window_ = window;
  std::weak_ptr<DelegateOnboarding> weak = weak_from_this();
  window->setExitHandler([weak](int code) {
    if (auto self = weak.lock()) self->onboardingDidExit(code);
  });
  window->setActions(std::weak_ptr<CorvaleOnboardingActions>(weak));
  if (snapshot) window->noteMenuState(onboardingStateForSnapshot(*snapshot));
  window->present();
}

bool DelegateOnboarding::handleReopen() {
  userContext_ = true;
  if (window_) {
    window_->bringForward();
    return true;
  }
  if (!pending_) return false;
  presentDeviceOnboardingIfDue();
  if (window_) window_->bringForward();
  return true;
}

void DelegateOnboarding::onboardingDidExit(int code) {
  presenting_ = false;
  // The window is inside its own call: it is released on the main queue's next turn.
  if (std::shared_ptr<OnboardingWindow> window = std::move(window_))
    (void)dispatch::Queue::main()->async([window] {});
  // Its pictures are the most memory the program ever holds: once freed,
  // their pages go back to the system rather than stay resident.
  std::weak_ptr<DelegateOnboarding> weak = weak_from_this();
  freedMemoryTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, kFreedMemoryDelay, 0ms,
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->freedMemoryTimer_.reset();
        self->services_.returnFreedMemory();
      },
      services_.clock());
  services_.returnAboutContent();
  if (services_.shuttingDown() || services_.terminationStarted() || code == kOnboardingExitQuitting) return;
  pending_ = false;
  // A failed save leaves it due at the next launch.
  services_.saveDeviceOnboardingShown();
  services_.checkSoon();
}

// ---- what the window is told

std::shared_ptr<const CorvaleOnboardingState> DelegateOnboarding::onboardingStateForSnapshot(
    const menu::MenuSnapshot& snapshot) const {
  auto state = std::make_shared<CorvaleOnboardingState>();
  const StatusCardText status = services_.onboardingStatus();
  state->statusTitle = status.title;
  state->interfaceName = status.interface;
  state->statusDetails = status.details;
  state->statusActive = status.active;
  state->volumeEnabled = volumeControlOn(snapshot);
  state->startedQuietly = snapshot.view.startLevelApplied;
  state->submenusOpenLeft = onboardingSubmenusOpenLeft();
  state->bassMode = snapshot.bassMode;
  state->mono = snapshot.mono;
  state->outputLeft = snapshot.outputLeft;
  state->volumeKnown = snapshot.view.volumeValid;
  state->volumeScalar = snapshot.view.volume;
  state->muted = snapshot.view.muted;
  return state;
}

void DelegateOnboarding::noteOnboardingMenuState() {
  if (!window_) return;
  if (const auto snapshot = services_.lastSnapshot()) window_->noteMenuState(onboardingStateForSnapshot(*snapshot));
}

bool DelegateOnboarding::onboardingSubmenusOpenLeft() const {
  return services_.managedSubmenuSideResolved() ? services_.managedSubmenusOpenLeft()
                                                : services_.statusItemPrefersSubmenuOpenLeft();
}

bool DelegateOnboarding::onboardingWindowVisible() const { return window_ && window_->visible(); }

void DelegateOnboarding::bringForward() {
  if (window_) window_->bringForward();
}

void DelegateOnboarding::keyboardLayoutDidChange() {
  if (window_) window_->keyboardLayoutDidChange();
}

void DelegateOnboarding::closeForQuit() {
  dropRetryTimer();
  std::shared_ptr<OnboardingWindow> window = window_;
  if (!window) return;
  window->closeForQuit();
  // Released even when the window did not report its end.
  window_.reset();
  presenting_ = false;
  (void)dispatch::Queue::main()->async([window] {});
}

}  // namespace ostrel::onboarding
