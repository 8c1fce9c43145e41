// The installer-confirmed restore ("--restore-target"): before the companion
// driver is replaced or removed, both default outputs move off the driver's
// device to a physical output whose own level was lowered first. The same
// target choice feeds the diagnose report. Every hardware call goes straight
// to the given port (no job queue: the mode runs once in its own process).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/Inventory.h"
#include "audio/Port.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel::app {

inline constexpr std::string_view kRestoredPrefix = "DefaultOutput and DefaultSystemOutput restored to ";
inline constexpr std::string_view kNoPhysicalOutputMessage =
    "No physical output with verifiable native attenuation found.\n";
inline constexpr std::string_view kCouldNotRestorePrefix = "Could not restore target: ";
inline constexpr std::string_view kRollbackUnverifiedMessage =
    "Default-output rollback could not be verified.\n";
inline constexpr std::string_view kLevelNotLoweredMessage =
    "Physical output level could not be lowered and verified.\n";
inline constexpr std::string_view kBufferRecoveryPendingMessage =
    "Hardware buffer recovery is still pending; reconnect the journaled device and retry before "
    "uninstalling.\n";
inline constexpr std::string_view kRunningMessage =
    "Corvale is running. Quit it before restoring the hardware target.\n";
inline constexpr std::string_view kNoTokenMessage =
    "Physical output restore blocked. The installer must provide a current confirmed handoff "
    "token.\n";
inline constexpr std::string_view kNoHandoffMessage =
    "Physical output restore blocked. No matching root installer handoff is active.\n";
inline constexpr std::string_view kTransactionPendingMessage =
    "Corvale installation transaction pending. Physical output restore held silent.\n";

// What the restore and the diagnose report reach besides the hardware;
// productionCommandLineAudio() binds the real ones.
struct CommandLineAudio {
  // Opened only when needed (for the restore: once the instance lock is held).
  std::function<std::shared_ptr<audio::CoreAudioPort>()> openPort;
  std::shared_ptr<foundation::UserDefaults> defaults;  // the standard user defaults
  std::function<std::int32_t()> installerStartupState;
  std::function<bool(std::string_view token)> consentFileMatches;
  std::function<bool()> acquireInstanceLock;  // true when this process now holds it
  std::function<void()> releaseInstanceLock;
  std::function<int()> loginItemStatus;  // a desktop::LoginItemStatus
  std::function<void(std::string_view)> writeOut;
  std::function<void(std::string_view)> writeErr;
};

// The production bindings, writing to the standard streams.
CommandLineAudio productionCommandLineAudio();

// One default output as found before the switch: id never 0, UID never empty.
struct CommandLineDefaultIdentity {
  audio::ObjectID objectID = 0;
  std::string uid;
  friend bool operator==(const CommandLineDefaultIdentity&,
                         const CommandLineDefaultIdentity&) = default;
};

// The whole restore; the exit code (0, 2 to 8, 75). The lock is held only
// around the hardware work and given back before every return.
int restoreTargetWithInstallerConsent(const CommandLineAudio& audio,
                                      const std::optional<std::string>& token);

// The physical output the command-line modes restore to: the saved target when
// unique and usable, else the default output, else the first built-in output,
// else the first usable one.
std::optional<audio::Device> commandLineTarget(audio::CoreAudioPort& port,
                                               foundation::UserDefaults* defaults);
// The target as a fresh, complete inventory shows it now: the one suitable
// output with its UID, the same id, still usable and its UID read again equal.
std::optional<audio::Device> currentCommandLineTarget(audio::CoreAudioPort& port,
                                                      const audio::Device& target);
// `current` is present, was lowered and verified, and its UID read again is `uid`.
bool prepareCurrentCommandLineTarget(audio::CoreAudioPort& port,
                                     const std::optional<audio::Device>& current,
                                     std::string_view uid);
// The identity of a default output id; nothing for id 0 or an empty UID.
std::optional<CommandLineDefaultIdentity> commandLineDefaultIdentity(audio::CoreAudioPort& port,
                                                                     audio::ObjectID id);
// The device with the identity's UID and id in a fresh, complete inventory,
// when alive, default-capable, stereo and its UID read again equal.
std::optional<audio::Device> currentCommandLineDefault(audio::CoreAudioPort& port,
                                                       const CommandLineDefaultIdentity& identity);
// The driver's device when its UID reads again the same (never lowered); any
// other device when suitable, lowered and verified, and its UID reads again the same.
bool commandLineDefaultSafeToSelect(audio::CoreAudioPort& port, const audio::Device& device);
// Puts both previous defaults back and verifies them; false at the first step
// that fails (a default output already set stays set).
bool restoreCommandLineDefaultPair(audio::CoreAudioPort& port,
                                   const CommandLineDefaultIdentity& output,
                                   const CommandLineDefaultIdentity& systemOutput);

}  // namespace ostrel::app
