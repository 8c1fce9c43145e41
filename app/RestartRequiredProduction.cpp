// The restart-required mode's production bindings and its run.
#include <cstdio>

#include "app/InstallerMarkers.h"
#include "app/RestartRequired.h"
#include "platform/desktop/RestartRequest.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::app {

RestartRequiredPorts RestartRequiredPorts::production() {
  RestartRequiredPorts ports;
  ports.defaults = foundation::UserDefaults::standard();
  ports.installerStartupState = [] { return app::installerStartupState(); };
  ports.restartRequest = desktop::makeRestartRequest();
  ports.terminate = [] {
    if (auto* application = ui::Application::existing()) application->terminate();
  };
  return ports;
}

void runRestartRequiredApplication() {
  std::fwrite(kRestartRequiredLine.data(), 1, kRestartRequiredLine.size(), stderr);
  std::fflush(stderr);
  ui::Application& application = ui::Application::shared("Corvale");
  RestartRequiredPorts ports = RestartRequiredPorts::production();
  const std::shared_ptr<foundation::UserDefaults> defaults = ports.defaults;
  // Lives until the process exits.
  auto* delegate = new std::shared_ptr<CorvaleRestartRequiredDelegate>(
      std::make_shared<CorvaleRestartRequiredDelegate>(std::move(ports)));
  application.setDelegate(delegate->get());
  if (const auto lowering = restartRequiredLowering(defaults.get())) {
    // A lowering that hangs in the audio system holds up nothing: the process
    // leaves without waiting for it.
    (void)dispatch::Queue::global(dispatch::Priority::Utility)->async([lowering = *lowering, defaults] {
      if (const std::shared_ptr<audio::CoreAudioPort>& port = audio::productionCoreAudioPort())
        (void)lowerPinnedBuiltInForRestartRequiredStart(*port, lowering, defaults.get());
    });
  }
  (*delegate)->applicationDidFinishLaunching();
  application.run();
}

}  // namespace ostrel::app
