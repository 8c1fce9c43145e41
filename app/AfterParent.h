// The after-parent modes: a second copy of the executable that the quitting or
// restarting application starts with its own process id. The copy waits for the
// parent to exit, takes the instance lock so that no menu-bar application runs
// meanwhile, hands the default outputs back to the built-in speakers at a safe
// level and, for a restart, opens the application bundle again. These modes
// print nothing; the exit code is the only report.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::audio {
class CoreAudioPort;
}
namespace ostrel::foundation {
class UserDefaults;
}

namespace ostrel::app {

inline constexpr std::string_view kRelaunchAfterParentPrefix = "--relaunch-after-parent=";
inline constexpr std::string_view kRestoreBuiltInAfterParentPrefix =
    "--restore-built-in-after-parent=";

// Everything the modes reach outside the process; production() binds the real ones.
struct AfterParentPorts {
  // errno of kill(pid, 0), 0 when it succeeded.
  std::function<int(pid_t)> probe;
  std::function<void(std::chrono::milliseconds)> sleep;
  // True when the installer's install lock is present or cannot be told absent.
  std::function<bool()> installLockPresent;
  // 0 clear, 1 restart required, 2 active or malformed.
  std::function<int()> installerStartupState;
  // True when this process now holds the single-instance lock.
  std::function<bool()> acquireInstanceLock;
  std::function<void()> releaseInstanceLock;
  // The audio system's port; null when there is none.
  std::function<std::shared_ptr<audio::CoreAudioPort>()> audioPort;
  std::function<std::shared_ptr<foundation::UserDefaults>()> defaults;
  // The running application bundle's path (see ownRelaunchBundlePath).
  std::function<std::optional<std::string>()> bundlePath;
  // Opens the bundle as a new instance, waiting at most 10 s; true when it started.
  std::function<bool(const std::string& bundlePath)> openBundle;

  static AfterParentPorts production();
};

// The ports the modes use; production() until a test installs others.
AfterParentPorts& afterParentPorts();

// Runs the mode an after-parent argument names and gives its exit code; nothing
// for any other argument.
std::optional<int> afterParentCommandLineResult(std::string_view argument);
int relaunchAfterParentFromCommandLine(std::string_view argument);
int restoreBuiltInAfterParentFromCommandLine(std::string_view argument);

// The parent's pid after `prefix`: base 10, in 2..2147483647 and not our own; as
// strtol reads it (leading white space and a sign accepted, nothing left over).
std::optional<pid_t> parentPID(std::optional<std::string_view> argument,
                               std::optional<std::string_view> prefix);

// Hands the outputs back under the instance lock: 0, 2 (no audio port), 3 (hand-back
// failed), 7 (lock held elsewhere for all 20 attempts) or 75 (installation in progress).
int restoreBuiltInWithInstanceLock();
// The hand-back, then the bundle opened again: its code, or 66 (no bundle path), 69 (open failed).
int restoreBuiltInAndOpenRelaunchBundle();

// The running application bundle's file-system path, when it is a "*.app" folder.
std::optional<std::string> ownRelaunchBundlePath();
// True when the bundle path is known and the bundle names its executable.
bool relaunchEnvironmentIsValid();

}  // namespace ostrel::app
