// Rebuilding both device submenus of the status menu: a 64-channel interface
// (32 pair rows with slider and dial) among ten outputs. Goal: below 30 ms.
#include <benchmark/benchmark.h>

#include "bench/Goal.h"

#include <stdlib.h>

#include <filesystem>

#include "bench/IdleShell.h"
#include "menu/StatusMenu.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"

namespace {

using namespace ostrel;

// Times the status menu rebuilding its device submenus from one fixed snapshot. The snapshot lists
// ten outputs; the one at index 3 has 64 channels and is also the active target, the others have
// two. Menu and snapshot are made before the timed loop, so the loop holds nothing but the
// refresh.
menu::MenuSnapshot tenOutputs() {
  menu::MenuSnapshot s;
  s.view.status = controller::Status::active;
  s.view.controlsAvailable = true;
  s.volumeEnabled = true;
  s.engineActive = true;
  s.functional = true;
  for (int i = 0; i < 10; ++i) {
    audio::Device d;
    d.uid = "device-" + std::to_string(i);
    d.name = i == 3 ? "Studio 64 Interface" : "Output Device " + std::to_string(i);
    d.outputChannels = i == 3 ? 64 : 2;
    s.devices.push_back(d);
    // Devices and reasons are filled in step, so entry i of one list goes with entry i of the
    // other.
    s.routeReasons.push_back({menu::kEngineTargetHelp, d.name});
  }
  // Has to equal the uid made for i = 3, or the 64-channel device is no longer the active one.
  s.activeTargetUID = "device-3";
  s.outputLeft = 5;
  s.outputRight = 6;
  return s;
}

void BM_RebuildDeviceMenus(benchmark::State& state) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The platform variable is set first because Qt reads it when the application object is created.
  ui::Application::shared();
  char folder[] = "/tmp/corvale-bench-menus-XXXXXX";
  if (!::mkdtemp(folder)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  foundation::UserDefaults::setStandardDomain("com.quarrytone.corvale.bench", folder);
  bench::IdleShell shell;
  {
    // The inner block destroys the menu before the defaults domain is reset and its folder
    // removed; the shell, declared outside, outlives it.
    menu::StatusMenu statusMenu(shell, foundation::UserDefaults::standard(), 1);
    statusMenu.configureApplicationMenus(false, false);
    const menu::MenuSnapshot snapshot = tenOutputs();
    for (auto _ : state) statusMenu.refreshDeviceMenus(snapshot);
    state.counters["pairRows"] = static_cast<double>(statusMenu.outputPairMenu()->items().size());
  }
  foundation::UserDefaults::setStandardDomain({});
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
[[maybe_unused]] const int kRebuildDeviceMenusGoal =
    bench::declare({.benchmark = "BM_RebuildDeviceMenus",
                    .what = "CPU time per rebuild",
                    .atMost = 30,
                    .unit = "ms",
                    .cpuTime = true});
BENCHMARK(BM_RebuildDeviceMenus)->Unit(benchmark::kMillisecond);

}  // namespace
