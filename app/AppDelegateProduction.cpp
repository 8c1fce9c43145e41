// The delegate's production bindings and the application run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/AppDelegate.h"
#include "app/ControlChannel.h"
#include "app/CommandLine.h"
#include "diagnostics/Diagnostics.h"
#include "onboarding/OnboardingController.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Motion.h"
#include "platform/desktop/Opener.h"
#include "platform/foundation/Bundle.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/PowerEvents.h"
#include "platform/foundation/SleepFeed.h"
#include "platform/fs/Paths.h"
#include "platform/hotkeys/KeyboardLayout.h"

namespace ostrel::app {

// Fills the delegate's ports with the real system services and runs the application to its end.
// Bindings given as lambdas do their work when the delegate calls them, while the defaults,
// opener, login item, motion setting and window factory are made at once. The clock, the update
// ports, the trace and the quit hook stay empty. The bundle class and the login-item flag are
// copied from globals, so both must be set before production() runs. runMenuBarApplication builds
// the delegate from these ports, attaches it, performs its launch and then enters the event loop.
AppDelegatePorts AppDelegatePorts::production() {
  AppDelegatePorts ports;
  ports.defaults = foundation::UserDefaults::standard();
  ports.startup.bundleClass = gRunningBundleClass;
  ports.startup.staleLoginItemDiagnostic = gStaleLoginItemDiagnostic;
  ports.startup.runningAppAuthorized = [] { return app::runningAppAuthorizedForGuardedDriverWrites(); };
  ports.startup.consumeLoginRegistrationRepairNotice = [] {
    return app::consumeLoginRegistrationRepairNotice();
  };
  ports.startup.historyFolder = []() -> std::optional<std::string> {
    const std::string support = fs::applicationSupportFolder();
    // Without this check an empty folder would turn into the root-level path
    // /Corvale/Diagnostics/.
    if (support.empty()) return std::nullopt;
    return support + "/Corvale/Diagnostics/";
  };
  ports.startup.makeDiagnostics = [](const std::string& folder, const std::string& bundleClass) {
    return std::make_unique<diagnostics::Diagnostics>(folder, bundleClass);
  };
  ports.control.port = [] { return audio::productionCoreAudioPort(); };
  ports.control.expectedContractID = [] { return app::bundledExpectedDriverContractID(); };
  ports.control.versions = [] {
    const auto bundle = foundation::Bundle::main();
    return controllerVersions(bundle ? bundle->infoValue("CFBundleVersion") : cf::Value::null(),
                              driverInfoPlistPath());
  };
  ports.control.processName = [](std::int32_t pid) { return processNameForPid(pid); };
  ports.desktop.opener = desktop::makeOpener();
  ports.desktop.loginItem = desktop::makeAutostartLoginItem();
  ports.process.executablePath = [] {
    const auto bundle = foundation::Bundle::main();
    return bundle ? bundle->executablePath() : std::string();
  };
  ports.process.processId = [] { return static_cast<int>(::getpid()); };
  ports.process.replyToTerminate = [](bool answer) {
    // With no application object there is no deferred termination to answer, so the reply is
    // dropped.
    if (auto* application = ui::Application::existing()) application->replyToTerminate(answer);
  };
  ports.process.requestTerminate = [] { CRTerminateFromRunLoop(); };
  ports.desktop.keyboardLayout = [] { return hotkeys::KeyboardLayout::fromDisplay(); };
  ports.desktop.hotKeys = [] { return std::shared_ptr<hotkeys::HotKeys>(hotkeys::createX11HotKeys()); };
  ports.desktop.motion = desktop::makeDesktopMotionPreference();
  ports.desktop.onboardingWindow = onboarding::corvaleOnboardingWindowFactory();
  ports.process.startSleepFeed = []() -> std::shared_ptr<void> {
    // The notices reach the observers on the main thread; a sleep waits until
    // the controller had its (bounded) chance to pause.
    auto started = foundation::SleepFeed::start(
        [](bool sleeping) {
          // Shared between this callback and the block posted to the main loop: when the wait
          // below runs out, the block may still be pending, and its later signal needs a live
          // semaphore.
          auto done = std::make_shared<dispatch::Semaphore>();
          const bool posted = dispatch::RunLoop::main().perform(
              [sleeping, done] {
                if (sleeping) {
                  foundation::PowerEvents::postWillSleep();
                } else {
                  foundation::PowerEvents::postDidWake();
                }
                done->signal();
              },
              dispatch::RunLoopMode::Common);
          // Waits only for a sleep whose block was really queued; after a refused post nobody
          // would signal, and the callback would be held for the full 4000 ms. A wake has nothing
          // to wait for.
          if (posted && sleeping) (void)done->waitFor(std::chrono::milliseconds(4000));
        });
    if (!started) {
      std::fprintf(stderr, "Corvale: no sleep and wake notices (%s)\n", started.error().c_str());
      return nullptr;
    }
    return std::shared_ptr<foundation::SleepFeed>(std::move(*started));
  };
  return ports;
}

int runMenuBarApplication() {
  ui::Application& application = ui::Application::shared("Corvale");
  // The delegate, its queues and the controller live until the process exits.
  auto* delegate = new std::shared_ptr<OstrelAppDelegate>(
      std::make_shared<OstrelAppDelegate>(AppDelegatePorts::production()));
  // The application receives a bare pointer. The heap-held shared_ptr is never deleted, so the
  // delegate outlives the event loop, and its shared_from_this already works during launch.
  application.setDelegate(delegate->get());
  (*delegate)->applicationDidFinishLaunching();
  application.run();
  // Work still queued on the control and diagnostics queues must not meet
  // static destructors: leave at once, the session already closed.
  std::fflush(stdout);
  // _Exit does not flush the stdio buffers, so pending output has to go out before it.
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace ostrel::app
