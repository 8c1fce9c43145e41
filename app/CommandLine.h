// The entry point's decisions: the installer's consent argument, the command-line
// modes (the first recognised option decides) and the menu-bar start under the
// installer, location and single-instance rules. Every mode writes each message
// as one line and ends with an exit code (sysexits where they mean something:
// 64 usage, 66 no input, 69 unavailable, 75 temporary failure).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/StartupSource.h"
#include "menu/LaunchAtLoginPolicy.h"

namespace ostrel::app {

inline constexpr std::string_view kUsageLine =
    "Usage: Corvale [--restore-target | --restore-ostr | --register-login-item | "
    "--unregister-login-item | --login-item-status | --diagnose] "
    "[--confirmed-installer-direct-handoff=UUID]";
inline constexpr std::string_view kConsentPrefix = "--confirmed-installer-direct-handoff=";
inline constexpr std::string_view kAllowNoncanonicalRun = "--allow-noncanonical-run";
inline constexpr std::string_view kInvalidConsentMessage =
    "Invalid installer consent transaction token.\n";
inline constexpr std::string_view kInstallerRefusedMessage =
    "Corvale installation transaction is active, malformed or incomplete; audio startup "
    "refused.\n";
inline constexpr std::string_view kInstallerChangedMessage =
    "Corvale installer state changed during startup; audio startup refused.\n";

// The installer's consent: the last valid token, and false once a malformed one was seen.
struct ConsentArguments {
  std::optional<std::string> token;  // exactly 36 characters, as written
  bool valid = true;
};

// The login item's status: 0 not registered, 1 enabled, 2 requires approval, 3 not found.
using LoginItemStatus = long;

// Everything the modes and the menu-bar start reach outside this code;
// production() binds the real ones.
struct CommandLinePorts {
  std::function<void(std::string_view)> writeOut;  // standard output
  std::function<void(std::string_view)> writeErr;  // standard error

  // Modes of other parts of the shell.
  std::function<std::optional<int>(std::string_view argument)> afterParent;
  std::function<int(const std::optional<std::string>& consentToken)> restoreTarget;
  std::function<int()> diagnose;
  std::function<bool()> supportReportSelfTest;
  std::function<bool()> relaunchEnvironmentIsValid;

  // The login item; register and unregister give nothing on success, else the
  // error's description (empty when it has none).
  std::function<LoginItemStatus()> loginItemStatus;
  std::function<std::optional<std::string>()> registerLoginItem;
  std::function<std::optional<std::string>()> unregisterLoginItem;

  // Start-up source.
  std::function<app::BundleClass()> classifyRunningBundle;
  std::function<bool()> runningAppAuthorized;
  std::function<app::EarlyHandoffOutcome(bool allowNoncanonical)> earlyHandoff;
  std::function<bool()> activateExistingMatchingBundle;

  // Installer state (0 clear, 1 restart required, 2 active or malformed) and the lock.
  std::function<int()> installerStartupState;
  std::function<bool()> acquireInstanceLock;  // true when obtained
  std::function<void()> releaseInstanceLock;

  // The two ways the menu-bar start ends; each runs until its run loop ends.
  std::function<int()> runRestartRequiredStart;
  std::function<int()> runApplication;

  static CommandLinePorts production();
};

// The ports the entry point uses; production() until a test installs others.
CommandLinePorts& commandLinePorts();

// The class of the running bundle (2 until the menu-bar start sets it).
extern app::BundleClass gRunningBundleClass;
// True when the early hand-off reported trouble.
extern bool gStaleLoginItemDiagnostic;

ConsentArguments installerConsentArguments(int argc, char const** argv);
// The exit code of the first recognised option's mode; nothing when none was recognised.
std::optional<int> commandLineResult(int argc, char const** argv,
                                     const std::optional<std::string>& consentToken);
// Starts the menu-bar application; 0, or 75 when the start is refused.
int runMenuApplication(bool allowNoncanonical);
// The status menu's launch-at-login policy of a login item status.
menu::LaunchAtLoginPolicyStatus launchAtLoginPolicyStatus(LoginItemStatus status);
// The text printed for a login item status.
std::string_view loginItemStatusText(LoginItemStatus status);

// The whole entry point: what main does, after the system root is set.
int runMain(int argc, char const** argv);

}  // namespace ostrel::app

namespace ostrel::developmenttest {
// Nothing to resolve in this system: false.
bool resolvePendingAudioStartupForTestBuild();
}  // namespace ostrel::developmenttest
