// The application's side of the introduction: when it is due (launch flags,
// the presentation gate and its one-second retry), opening the window through
// an injected factory, what the window is told, its end (exit handler), and
// the only actions the window may take on the application. The application
// delegate owns it (shared; the window and every timer hold it weakly) and is
// reached only through AppServices. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onboarding/AppServices.h"
#include "onboarding/OnboardingActions.h"
#include "onboarding/OnboardingState.h"
#include "onboarding/OnboardingWindow.h"

namespace ostrel::foundation {
class UserDefaults;
}
namespace ostrel::hotkeys {
class KeyboardLayout;
}
namespace ostrel::ui {
class RunLoopTimer;
}

namespace ostrel::onboarding {

// The built-in speakers' UID.
inline constexpr const char* kBuiltInSpeakerUID = "BuiltInSpeakerDevice";

// What the gate asks the presentation slot, and the event the window opens with.
inline constexpr const char* kOnboardingOSDTitle = "onboarding window";
inline constexpr const char* kOnboardingOSDReason = "first run";

// The flags set once at launch.
struct LaunchFlags {
  bool userContext = false;  // the installer just handed over
  bool pending = false;      // not yet shown on this installation
  int enableImpulse = 0;     // the installer's impulse: 0 none, 1 saved on, 2 the save failed
};
// The saved settings as the program keeps them (the status menu's cached
// object): a call loads only when the stored values changed.
using SavedSettings = std::function<const settings::Snapshot&()>;
// Consumes the installer's one-shot keys only for the canonical installed
// copy; then reads "deviceOnboardingShown" from `saved`.
LaunchFlags consumeLaunchFlags(bool canonicalInstalled, foundation::UserDefaults* defaults,
                               const SavedSettings& saved);

// The interface name the window starts with: none for "—" or any name with "Mac speakers".
std::optional<std::string> onboardingInterfaceName(const std::string& selectedTargetName);

// Volume control is on (or switched on and not yet confirmed).
bool volumeControlOn(const menu::MenuSnapshot& snapshot);

// The control queue's part of a volume read: the view when `refresh` reports
// a change; null without a change or when either throws.
std::shared_ptr<const controller::View> changedVolumeView(const std::function<bool()>& refresh,
                                                          const std::function<controller::View()>& view);

// What target slot 1-10's key (the US Q to P positions) types on `layout`,
// UTF-8 and of any script; the US letter when the layout types nothing
// printable there or is null; "" outside 1-10.
std::string targetKeyCharacterForLayout(const hotkeys::KeyboardLayout* layout, std::uint32_t slot);

// The whole character upper-cased by Unicode rules ("ı" gives "I"); "" stays "".
std::string upperCasedKey(const std::string& utf8Character);

class DelegateOnboarding final : public CorvaleOnboardingActions,
                                 public std::enable_shared_from_this<DelegateOnboarding> {
 public:
  // `factory` may be empty: nothing is ever opened. `reduceMotion` is read
  // when a window is created (empty: full motion).
  DelegateOnboarding(AppServices& services, OnboardingWindowFactory factory, std::function<bool()> reduceMotion);
  ~DelegateOnboarding() override;
  DelegateOnboarding(const DelegateOnboarding&) = delete;
  DelegateOnboarding& operator=(const DelegateOnboarding&) = delete;

  // ---- flags
  void applyLaunchFlags(const LaunchFlags& flags);
  bool userContext() const { return userContext_; }
  void setUserContext(bool context) { userContext_ = context; }
  bool pending() const { return pending_; }
  bool presenting() const { return presenting_; }

  // ---- entry and gate
  // Opens the window when due now; else nothing, or the retry.
  void presentDeviceOnboardingIfDue();
  void scheduleDeviceOnboardingRetry();
  bool retryArmed() const { return retryTimer_ != nullptr; }
  void openOnboardingWindow();
  // A reopen of the application: the user is here; an open window comes
  // forward, else a due one opens (and comes forward). True when the
  // introduction took the reopen (open or still due).
  bool handleReopen();

  // ---- what the window is told
  std::shared_ptr<const CorvaleOnboardingState> onboardingStateForSnapshot(const menu::MenuSnapshot& snapshot) const;
  void noteOnboardingMenuState();
  bool onboardingSubmenusOpenLeft() const;
  bool onboardingWindowVisible() const;
  // The open window, or null.
  OnboardingWindow* window() const { return window_.get(); }
  void bringForward();
  void keyboardLayoutDidChange();
  // Quit or uninstall: the window closes (code 3) and is released.
  void closeForQuit();
  // The window's end with its exit code.
  void onboardingDidExit(int code);

  // ---- CorvaleOnboardingActions
  ui::Menu* onboardingMenu(int index) override;
  std::shared_ptr<ui::MenuItem> onboardingMenuItem(int index) override;
  std::shared_ptr<ui::View> onboardingMirrorViewForMenuItem(const std::shared_ptr<ui::MenuItem>& item) override;
  void onboardingScheduleHelpForItem(const std::shared_ptr<ui::MenuItem>& item, HelpFrames frames) override;
  void onboardingHideHelp() override;
  void onboardingRefreshVolume() override;
  void onboardingEnableCorvale() override;
  void onboardingAutoEnableCorvale() override;
  void onboardingSetVolumeScalar(float scalar) override;
  std::shared_ptr<ui::MenuItem> onboardingSuggestedTargetItem() override;
  std::shared_ptr<ui::MenuItem> onboardingAutoTargetItem() override;
  void onboardingSwitchToTargetItem(const std::shared_ptr<ui::MenuItem>& item) override;
  void onboardingStepVolume(VolumeStep step) override;
  void onboardingToggleMix(int mix) override;
  void onboardingRestoreBassMode(BassMode bassMode, bool restoreBass, bool mono, bool restoreMono) override;
  ui::Size onboardingLendInfoContentTo(const std::shared_ptr<ui::View>& host, bool force) override;
  void onboardingReturnInfoContent() override;
  std::shared_ptr<ui::View> onboardingInfoUpdateCheckBox() override;
  std::string onboardingTargetDeviceKey(std::uint32_t slot) override;

  // ---- coalescing state, for tests
  bool volumeReadInFlight() const { return volumeReadInFlight_; }
  bool volumeWriteInFlight() const { return volumeWriteInFlight_; }
  bool helpTimerArmed() const { return helpTimer_ != nullptr; }

 private:
  std::vector<TargetCandidate> onboardingTargetCandidates() const;
  std::shared_ptr<ui::MenuItem> onboardingTargetItemAt(std::optional<std::size_t> index) const;
  void writeOnboardingVolumeIfIdle();
  void dropRetryTimer();
  void helpTimerFired(const std::shared_ptr<ui::MenuItem>& item, const HelpFrames& frames);

  AppServices& services_;
  OnboardingWindowFactory factory_;
  std::function<bool()> reduceMotion_;

  bool userContext_ = false;
  bool pending_ = false;
  bool presenting_ = false;
  std::unique_ptr<ui::RunLoopTimer> retryTimer_;
  std::shared_ptr<OnboardingWindow> window_;
  std::unique_ptr<ui::RunLoopTimer> freedMemoryTimer_;

  bool volumeReadInFlight_ = false;
  bool volumeWriteInFlight_ = false;
  bool volumeWantedSet_ = false;
  float volumeWanted_ = 0.0f;

  std::unique_ptr<ui::RunLoopTimer> helpTimer_;
  std::shared_ptr<ui::MenuItem> pendingHelpItem_;
};

}  // namespace ostrel::onboarding
