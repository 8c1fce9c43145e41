// The after-parent modes' production bindings.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/AfterParent.h"
#include "app/InstallerMarkers.h"
#include "app/InstanceLock.h"
#include "audio/Port.h"
#include "platform/desktop/Opener.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"

namespace ostrel::app {

AfterParentPorts AfterParentPorts::production() {
  AfterParentPorts ports;
  ports.probe = [](pid_t pid) {
    errno = 0;
    // Signal 0 sends nothing and only checks that the process can be signalled. The errno is
    // returned so that the caller can tell ESRCH from EPERM.
    return ::kill(pid, 0) == 0 ? 0 : errno;
  };
  ports.sleep = [](std::chrono::milliseconds pause) { dispatch::sleepFor(pause, *dispatch::systemClock()); };
  ports.installLockPresent = [] {
    struct stat st {};
    const std::string path = fs::systemPath(kInstallLockPath);
    // Only ENOENT counts as absence: a failure such as EACCES reports the lock as present, which
    // stops the restore. lstat looks at a symbolic link itself, so a dangling link counts as
    // present too.
    return fs::files().lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  };
  ports.installerStartupState = [] { return int(app::installerStartupState()); };
  ports.acquireInstanceLock = [] { return !acquireMenuAppInstanceLock(); };  // true: not obtained
  ports.releaseInstanceLock = [] { releaseMenuAppInstanceLock(); };
  ports.audioPort = []() -> std::shared_ptr<audio::CoreAudioPort> { return audio::productionCoreAudioPort(); };
  ports.defaults = [] { return foundation::UserDefaults::standard(); };
  ports.bundlePath = [] { return ownRelaunchBundlePath(); };
  ports.openBundle = [](const std::string& path) {
    const auto opener = desktop::makeOpener();
    // A missing opener counts as a failed open, which ends the restart mode with 69.
    return opener && opener->openApplicationAndWait(path, std::chrono::seconds(10)).ok();
  };
  return ports;
}

}  // namespace ostrel::app
