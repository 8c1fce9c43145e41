/*
 * Handles a start made while a restart is still needed, in two independent halves. One reads the
 * saved pin from the user defaults, works out a level for the built-in output, applies it through
 * the audio port and then clears the record unless that failed. The other is an application
 * delegate that waits on the main queue, checks the installer state again, and asks about
 * restarting. Every path through the prompt ends in the terminate port.
 */
#include "app/RestartRequired.h"

#include <algorithm>

#include "common/Localization.h"
#include "platform/desktop/RestartRequest.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Window.h"
#include "settings/Settings.h"

namespace ostrel::app {
namespace {

// Serves both as the floor for a saved native level and as the level used when none was saved.
constexpr float kLowestPinnedLevel = 0.1f;

}  // namespace

std::string restartPromptString(const std::string& key, const std::string& englishDefault) {
  // A key without a localized text yields the English default, so the prompt is not left blank by
  // a missing translation.
  return CRLKey(key, englishDefault).value_or(englishDefault);
}

std::optional<RestartRequiredLowering> restartRequiredLowering(foundation::UserDefaults* defaults) {
  if (!settings::builtInUnityPinActive(defaults)) return std::nullopt;
  RestartRequiredLowering lowering;
  // The settings give only levels in 0..1 (the muted scalar clamped into it).
  const std::optional<float> native = settings::builtInNativeListeningScalar(defaults);
  // A saved 0.6 stays 0.6, while 0.05 or no value becomes 0.1.
  lowering.level = native && *native > kLowestPinnedLevel ? *native : kLowestPinnedLevel;
  if (const std::optional<float> muted = settings::builtInMutedScalar(defaults)) {
    // The muted scalar can only lower the result, and may go below the floor: with 0.6 above, a
    // muted 0.03 gives 0.03 and a muted 0.8 leaves 0.6.
    lowering.level = std::min(*muted, lowering.level);
    lowering.muted = true;
  }
  return lowering;
}

void recordRestartRequiredLowering(audio::PinnedLowering result, foundation::UserDefaults* defaults) {
  // Keeping both settings lets the next start compute the same lowering again. After any other
  // result the pin is cleared, so restartRequiredLowering() then returns nothing.
  if (result == audio::PinnedLowering::failed) return;
  (void)settings::saveBuiltInUnityPinActive(defaults, false);
  (void)settings::saveBuiltInMutedScalar(defaults, std::nullopt);
}

audio::PinnedLowering lowerPinnedBuiltInForRestartRequiredStart(audio::CoreAudioPort& port,
                                                                const RestartRequiredLowering& lowering,
                                                                foundation::UserDefaults* defaults) {
  const audio::PinnedLowering result =
      audio::lowerPinnedBuiltInOutput(port, lowering.level, lowering.muted);
  recordRestartRequiredLowering(result, defaults);
  return result;
}

CorvaleRestartRequiredDelegate::CorvaleRestartRequiredDelegate(RestartRequiredPorts ports)
    : ports_(std::move(ports)) {}

CorvaleRestartRequiredDelegate::~CorvaleRestartRequiredDelegate() = default;

void CorvaleRestartRequiredDelegate::applicationDidFinishLaunching() {
  // An accessory application: no menu bar or dock entry exists here to hide.
  std::weak_ptr<CorvaleRestartRequiredDelegate> weak = weak_from_this();
  if (ports_.activationListener) {
    // The callback holds only a weak pointer, because the delegate owns the listener and a strong
    // one would form a cycle. If the listener can't start, the prompt is still scheduled.
    auto listener = desktop::ActivationListener::start([weak] {
      if (auto* application = ui::Application::existing()) {
        (void)application->reopen();
      } else if (auto self = weak.lock()) {
        (void)self->applicationShouldHandleReopen();
      }
    });
    if (listener) activationListener_ = std::move(*listener);
  }
  (void)dispatch::Queue::main()->asyncAfter(
      kRestartPromptDelay,
      [weak] {
        // The delayed task does not keep the delegate alive; if it is gone by then, no prompt
        // appears.
        if (auto self = weak.lock()) self->presentRestartPrompt();
      },
      ports_.clock);
}

void CorvaleRestartRequiredDelegate::presentRestartPrompt() {
  auto quit = [this] {
    if (ports_.terminate) ports_.terminate();
  };
  // The marker may have gone, changed or lost its trust since the start.
  if (!ports_.installerStartupState || ports_.installerStartupState() != 1) {
    quit();
    return;
  }
  ui::Alert prompt;
  prompt.setStyle(ui::AlertStyle::Informational);
  prompt.setMessageText(
      restartPromptString("RestartPromptTitle", "Installation Complete. Restart Required"));
  prompt.setInformativeText(restartPromptString(
      "RestartPromptMessage",
      "Corvale was installed successfully. Restart your Mac once to activate its audio driver. "
      "You can restart now or finish the installation and restart later. Until you restart, "
      "your Mac may play no sound. To hear sound before then, choose another output in System "
      "Settings > Sound."));
  prompt.addButton(restartPromptString("RestartPromptNow", "Restart Now"));
  prompt.addButton(restartPromptString("RestartPromptLater", "Restart Later"));
  // Relies on "Restart Now" being added first. Any other answer counts as later, so swapping the
  // two addButton calls would reverse the choice.
  if (prompt.runModal() != ui::kAlertFirstButton) {
    quit();
    return;
  }
  // Sent once; a failure is told, never retried.
  if (ports_.restartRequest && ports_.restartRequest->request() == 0) {
    quit();
    return;
  }
  ui::Alert failure;
  failure.setStyle(ui::AlertStyle::Warning);
  failure.setMessageText(restartPromptString("RestartPromptErrorTitle", "Restart Could Not Be Opened"));
  failure.setInformativeText(restartPromptString(
      "RestartPromptErrorMessage", "Restart your Mac from the Apple menu before using Corvale audio."));
  failure.addButton(restartPromptString("RestartPromptErrorButton", "OK"));
  (void)failure.runModal();
  quit();
}

bool CorvaleRestartRequiredDelegate::applicationShouldHandleReopen() {
  // With no alert running, as during the delay before the prompt, there is nothing to raise and
  // the reopen still counts as handled.
  if (ui::Alert* shown = ui::Alert::running()) shown->orderFront();
  return true;
}

}  // namespace ostrel::app
