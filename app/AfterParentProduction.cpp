// The after-parent modes' production bindings.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/AfterParent.h"
#include "audio/Port.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/fs/Paths.h"

namespace ostrel::app {

AfterParentPorts AfterParentPorts::production() {
  AfterParentPorts ports;
  ports.probe = [](pid_t pid) {
    errno = 0;
    return ::kill(pid, 0) == 0 ? 0 : errno;
  };
  ports.sleep = [](std::chrono::milliseconds pause) { ::usleep(useconds_t(pause.count() * 1000)); };
  ports.installLockPresent = [] {
    struct stat st {};
    const std::string path = fs::systemPath("/private/var/db/com.quarrytone.corvale.install-lock");
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  };
  ports.installerStartupState = [] { return 2; };
  ports.acquireInstanceLock = [] { return false; };
  ports.releaseInstanceLock = [] {};
  ports.audioPort = []() -> std::shared_ptr<hal::CoreAudioPort> { return hal::productionCoreAudioPort(); };
  ports.defaults = [] { return foundation::UserDefaults::standard(); };
  ports.bundlePath = [] { return ownRelaunchBundlePath(); };
  ports.openBundle = [](const std::string&) { return false; };
  return ports;
}

}  // namespace ostrel::app
