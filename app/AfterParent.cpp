/*
 * Parses an after-parent argument, waits for the named process to exit and then gives the built-in
 * output back, reaching processes, locks and audio through replaceable ports. The prefix picks the
 * mode; parsing and waiting are shared, and a bad pid ends with 64, a parent that stays with 75.
 * The restart mode runs the same hand-back as the plain one and opens the bundle afterwards, when
 * this process has let go of the instance lock the hand-back needed.
 */
#include "app/AfterParent.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "audio/DefaultOutputs.h"
#include "audio/NativeLevel.h"
#include "audio/Port.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "settings/Settings.h"

namespace ostrel::app {
namespace {

constexpr int kParentProbes = 200;
constexpr int kLockAttempts = 20;
constexpr auto kPause = std::chrono::milliseconds(100);
constexpr float kSafeLevel = 0.1f;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// True once the parent is gone; false when it outlived every probe.
bool waitForParentExit(pid_t pid) {
  AfterParentPorts& ports = afterParentPorts();
  for (int probe = 1; probe <= kParentProbes; ++probe) {
    // Only "no such process" means gone; EPERM is a live process of another user.
    if (ports.probe(pid) == ESRCH) return true;
    // No pause follows the last probe, so the pauses add up to at most 199 times 100 ms, about
    // 19.9 s.
    if (probe < kParentProbes) ports.sleep(kPause);
  }
  return false;
}

// The level to hand back at: the saved native level when it is a real level, else a safe one.
float handBackLevel(foundation::UserDefaults* defaults) {
  const auto native = settings::builtInNativeListeningScalar(defaults);
  // A saved 0.4 is used as it is; a missing value, 1.5 or NaN fails the test and gives 0.1.
  if (native && *native >= 0.0f && *native <= 1.0f) return *native;
  return kSafeLevel;
}

// One hand-back under the lock: 0, 2 or 3.
int handBack(AfterParentPorts& ports) {
  const auto defaults = ports.defaults();
  float level = handBackLevel(defaults.get());
  const auto port = ports.audioPort();
  if (!port) return 2;
  if (const auto muted = settings::builtInMutedScalar(defaults.get())) {
    // The lower level wins: a muted value of 0.05 against a native 0.4 hands back at 0.05.
    level = std::min(*muted, level);
    audio::muteBuiltInOutput(*port);
  }
  const audio::ReleaseResult result = audio::releaseCorvaleDefaultsAfterExit(*port, level);
  if (!result.released) return 3;
  // When the level was not restored, the saved pin and muted value stay, and the hand-back still
  // counts as a success.
  if (result.levelRestored) {
    settings::saveBuiltInUnityPinActive(defaults.get(), false);
    settings::saveBuiltInMutedScalar(defaults.get(), std::nullopt);
  }
  return 0;
}

template <typename Mode>
int afterParent(std::string_view argument, std::string_view prefix, Mode mode) {
  const auto pid = parentPID(argument, prefix);
  if (!pid) return 64;
  if (!waitForParentExit(*pid)) return 75;
  return mode();
}

}  // namespace

AfterParentPorts& afterParentPorts() {
  static AfterParentPorts ports = AfterParentPorts::production();
  return ports;
}

std::optional<int> afterParentCommandLineResult(std::string_view argument) {
  if (startsWith(argument, kRelaunchAfterParentPrefix))
    return relaunchAfterParentFromCommandLine(argument);
  if (startsWith(argument, kRestoreBuiltInAfterParentPrefix))
    return restoreBuiltInAfterParentFromCommandLine(argument);
  return std::nullopt;
}

int relaunchAfterParentFromCommandLine(std::string_view argument) {
  return afterParent(argument, kRelaunchAfterParentPrefix, restoreBuiltInAndOpenRelaunchBundle);
}

int restoreBuiltInAfterParentFromCommandLine(std::string_view argument) {
  return afterParent(argument, kRestoreBuiltInAfterParentPrefix, restoreBuiltInWithInstanceLock);
}

std::optional<pid_t> parentPID(std::optional<std::string_view> argument,
                               std::optional<std::string_view> prefix) {
  if (!argument || !prefix || !startsWith(*argument, *prefix)) return std::nullopt;
  const std::string rest(argument->substr(prefix->size()));
  // strtol stops at a NUL, so one inside the text would hide what follows it.
  if (rest.empty() || rest.find('\0') != std::string::npos) return std::nullopt;
  // strtol reports overflow through errno, so it is cleared first. After the prefix, 4711 is
  // accepted, while 12x fails on the leftover x.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(rest.c_str(), &end, 10);
  if (errno != 0 || end == rest.c_str() || *end != '\0') return std::nullopt;
  // kill() takes 0 and negative ids as process groups, pid 1 does not exit while the system runs,
  // and waiting for our own id would never succeed.
  if (value < 2 || value > 2147483647L || value == static_cast<long>(::getpid()))
    return std::nullopt;
  return static_cast<pid_t>(value);
}

int restoreBuiltInWithInstanceLock() {
  AfterParentPorts& ports = afterParentPorts();
  // 75 stands until an attempt finds the installer state clear. From then on the code is 7 or what
  // the hand-back gave, and a failed hand-back is tried again after the pause.
  int code = 75;
  for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
    if (attempt > 1) ports.sleep(kPause);
    // An installation in progress ends the restore before the lock is touched.
    if (ports.installLockPresent()) return 75;
    if (ports.installerStartupState() != 0) continue;
    code = 7;
    if (!ports.acquireInstanceLock()) continue;
    code = handBack(ports);
    // Released after a failed hand-back too, so the lock is not held during the pause.
    ports.releaseInstanceLock();
    if (code == 0) return 0;
  }
  return code;
}

int restoreBuiltInAndOpenRelaunchBundle() {
  const int code = restoreBuiltInWithInstanceLock();
  AfterParentPorts& ports = afterParentPorts();
  const auto path = ports.bundlePath();
  if (!path) return 66;
  // The bundle opens even after a failed hand-back; only the exit code tells.
  if (!ports.openBundle(*path)) return 69;
  return code;
}

std::optional<std::string> ownRelaunchBundlePath() {
  const auto bundle = foundation::Bundle::main();
  if (!bundle || bundle->path().empty()) return std::nullopt;
  const std::string& path = bundle->path();
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  // For a path ending in /Corvale.app the name is Corvale.app and the extension app. A folder
  // named just .app has its dot at 0 and is refused.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (extension != "app") return std::nullopt;
  return path;
}

bool relaunchEnvironmentIsValid() {
  const auto bundle = foundation::Bundle::main();
  return ownRelaunchBundlePath().has_value() && bundle && !bundle->executablePath().empty();
}

}  // namespace ostrel::app
