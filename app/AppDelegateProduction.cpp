// The delegate's production bindings and the application run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/AppDelegate.h"
#include "app/ControlChannel.h"
#include "app/CommandLine.h"
#include "diagnostics/Diagnostics.h"
#include "platform/desktop/Opener.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Paths.h"

namespace ostrel::app {

AppDelegatePorts AppDelegatePorts::production() {
  AppDelegatePorts ports;
  ports.defaults = foundation::UserDefaults::standard();
  ports.bundleClass = gRunningBundleClass;
  ports.runningAppAuthorized = [] { return startupsource::runningAppAuthorizedForGuardedDriverWrites(); };
  ports.consumeLoginRegistrationRepairNotice = [] {
    return startupsource::consumeLoginRegistrationRepairNotice();
  };
  ports.historyFolder = []() -> std::optional<std::string> {
    const std::string support = fs::applicationSupportFolder();
    if (support.empty()) return std::nullopt;
    return support + "/Corvale/Diagnostics/";
  };
  ports.makeDiagnostics = [](const std::string& folder, const std::string& bundleClass) {
    return std::make_unique<diagnostics::Diagnostics>(folder, bundleClass);
  };
  ports.port = [] { return hal::productionCoreAudioPort(); };
  ports.expectedContractID = [] { return startupsource::bundledExpectedDriverContractID(); };
  ports.versions = [] {
    const auto bundle = foundation::Bundle::main();
    return controllerVersions(bundle ? bundle->infoValue("CFBundleVersion") : cf::Value::null(),
                              driverInfoPlistPath());
  };
  ports.nowMs = monotonicMilliseconds;
  ports.processName = [](std::int32_t pid) { return processNameForPid(pid); };
  ports.opener = desktop::makeOpener();
  ports.executablePath = [] {
    const auto bundle = foundation::Bundle::main();
    return bundle ? bundle->executablePath() : std::string();
  };
  ports.processId = [] { return static_cast<int>(::getpid()); };
  ports.replyToTerminate = [](bool answer) {
    if (auto* application = ui::Application::existing()) application->replyToTerminate(answer);
  };
  ports.requestTerminate = [] { CRTerminateFromRunLoop(); };
  return ports;
}

int runMenuBarApplication() {
  ui::Application& application = ui::Application::shared("Corvale");
  // The delegate, its queues and the controller live until the process exits.
  auto* delegate = new std::shared_ptr<OstrelAppDelegate>(
      std::make_shared<OstrelAppDelegate>(AppDelegatePorts::production()));
  application.setDelegate(delegate->get());
  (*delegate)->applicationDidFinishLaunching();
  application.run();
  // Work still queued on the control and diagnostics queues must not meet
  // static destructors: leave at once, the session already closed.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace ostrel::app
