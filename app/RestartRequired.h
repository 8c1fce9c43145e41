// Restart-required mode: after an installation whose driver becomes active only
// after a restart, the application keeps its hands off the audio route, brings
// Mac speakers that an earlier run left pinned back down, and offers to restart
// now or later, then quits. No controller, status item or diagnostics here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/NativeLevel.h"
#include "audio/Port.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"

namespace ostrel::desktop {
class RestartRequest;
class ActivationListener;
}

namespace ostrel::app {

inline constexpr std::string_view kRestartRequiredLine =
    "Corvale driver activation pending; restart the Mac once. Audio startup remains disabled.\n";
inline constexpr std::chrono::milliseconds kRestartPromptDelay{800};

// A keyed text of the restart prompt (also used by the status menu and the About panel).
std::string restartPromptString(const std::string& key, const std::string& englishDefault);

// The level the pinned Mac speakers are brought down to, and whether they are muted first.
struct RestartRequiredLowering {
  float level = 0.1f;
  bool muted = false;
};

// The lowering a restart-required start schedules; nothing when the pin is not active.
std::optional<RestartRequiredLowering> restartRequiredLowering(foundation::UserDefaults* defaults);
// Forgets the pin and the muted scalar unless the lowering failed (kept for the next start).
void recordRestartRequiredLowering(audio::PinnedLowering result, foundation::UserDefaults* defaults);
// Lowers the built-in speakers through `port` and records the result.
audio::PinnedLowering lowerPinnedBuiltInForRestartRequiredStart(audio::CoreAudioPort& port,
                                                                const RestartRequiredLowering& lowering,
                                                                foundation::UserDefaults* defaults);

// What the mode reaches outside itself; production() binds the real ones.
struct RestartRequiredPorts {
  std::shared_ptr<foundation::UserDefaults> defaults;
  // 0 clear, 1 restart required, 2 active or malformed.
  std::function<std::int32_t()> installerStartupState;
  std::shared_ptr<desktop::RestartRequest> restartRequest;
  // Ends the application (any thread is not needed: main thread).
  std::function<void()> terminate;
  // The clock of the prompt's delay; null: the default clock.
  std::shared_ptr<dispatch::Clock> clock;
  // A second start brings the prompt forward; off in tests.
  bool activationListener = true;

  static RestartRequiredPorts production();
};

class CorvaleRestartRequiredDelegate : public ui::ApplicationDelegate,
                                       public std::enable_shared_from_this<CorvaleRestartRequiredDelegate> {
 public:
  explicit CorvaleRestartRequiredDelegate(RestartRequiredPorts ports);
  ~CorvaleRestartRequiredDelegate() override;
  CorvaleRestartRequiredDelegate(const CorvaleRestartRequiredDelegate&) = delete;
  CorvaleRestartRequiredDelegate& operator=(const CorvaleRestartRequiredDelegate&) = delete;

  // An accessory application; the prompt follows kRestartPromptDelay later on the main queue.
  void applicationDidFinishLaunching();
  // Quits without a prompt unless the restart marker still stands; otherwise asks,
  // sends the restart request for "Restart Now" (warning when it fails), then quits.
  void presentRestartPrompt();
  // A second start: brings the prompt forward.
  bool applicationShouldHandleReopen() override;

 private:
  RestartRequiredPorts ports_;
  std::unique_ptr<desktop::ActivationListener> activationListener_;
};

// The mode's start with the instance lock held: its line on standard error,
// the delegate, the lowering posted to the utility queue when the pin is
// active, and the run. Returns when the run loop ends.
void runRestartRequiredApplication();

}  // namespace ostrel::app
