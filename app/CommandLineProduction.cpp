// The entry point's production bindings.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/AfterParent.h"
#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/Diagnose.h"
#include "app/InstallerMarkers.h"
#include "app/InstanceLock.h"
#include "app/RestartRequired.h"
#include "app/RestoreTarget.h"
#include "diagnostics/Diagnostics.h"
#include "platform/desktop/LoginItem.h"

namespace ostrel::app {
namespace {

// The login item, made on first use (it reads the environment and the main bundle).
desktop::LoginItem& loginItem() {
  // A function-local static, so the three login item ports share one object, and a mode that never
  // asks for it never creates it. The dereference relies on the factory having returned an object.
  static const std::shared_ptr<desktop::LoginItem> item = desktop::makeAutostartLoginItem();
  return *item;
}

void writeTo(std::FILE* stream, std::string_view text) {
  // The length comes from the view, so the text needs no terminating NUL. Flushing after each
  // message keeps the two streams in the order written and leaves nothing buffered if the process
  // ends abruptly.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

CommandLinePorts CommandLinePorts::production() {
  // Each port calls its target only when it is invoked, so filling this table opens no audio and
  // creates no login item.
  CommandLinePorts ports;
  ports.writeOut = [](std::string_view text) { writeTo(stdout, text); };
  ports.writeErr = [](std::string_view text) { writeTo(stderr, text); };

  ports.afterParent = [](std::string_view argument) { return afterParentCommandLineResult(argument); };
  ports.restoreTarget = [](const std::optional<std::string>& token) {
    return restoreTargetWithInstallerConsent(productionCommandLineAudio(), token);
  };
  ports.diagnose = [] { return app::diagnose(productionCommandLineAudio()); };
  ports.supportReportSelfTest = [] { return diagnostics::Diagnostics::selfTest(); };
  ports.relaunchEnvironmentIsValid = [] { return app::relaunchEnvironmentIsValid(); };

  ports.loginItemStatus = [] { return LoginItemStatus(loginItem().status()); };
  ports.registerLoginItem = [] { return loginItem().registerItem(); };
  ports.unregisterLoginItem = [] { return loginItem().unregisterItem(); };

  ports.classifyRunningBundle = [] { return app::classifyRunningBundle(); };
  ports.runningAppAuthorized = [] { return app::runningAppAuthorizedForGuardedDriverWrites(); };
  ports.earlyHandoff = [](bool allowNoncanonical) {
    // The installer check is passed as a function, so it reads the state when the hand-off calls
    // it rather than before the hand-off begins.
    return app::runProductionEarlyHandoff(
        app::bundledExpectedDriverContractID(), true, allowNoncanonical,
        [] { return installerClearForEarlyHandoff(); });
  };
  ports.activateExistingMatchingBundle = [] { return app::activateExistingMatchingBundle(); };

  ports.installerStartupState = [] { return int(app::installerStartupState()); };
  ports.acquireInstanceLock = [] { return !acquireMenuAppInstanceLock(); };  // true: not obtained
  ports.releaseInstanceLock = [] { releaseMenuAppInstanceLock(); };

  ports.runRestartRequiredStart = [] {
    runRestartRequiredApplication();
    releaseMenuAppInstanceLock();
    // A lowering still waiting on the audio system must not meet static
    // destructors: leave at once.
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, so the lock release and both flushes have to
    // come before it.
    std::_Exit(0);
    // Never reached, but it gives the lambda the int result that the port's signature needs.
    return 0;
  };
  ports.runApplication = [] { return runMenuBarApplication(); };
  return ports;
}

}  // namespace ostrel::app
