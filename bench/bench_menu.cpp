// The status menu applying a controller view that changed nothing, as it does
// for each view while the route plays: every row, the card and the runtime
// status recomputed, the device submenus left alone. Goal: below 0.5 ms.
#include <benchmark/benchmark.h>

#include "bench/Goal.h"

#include <cstdlib>

#include "bench/IdleShell.h"
#include "menu/StatusMenu.h"
#include "platform/ui/Application.h"

namespace {

using namespace ostrel;

// Times the status menu taking in the same snapshot again and again. The snapshot describes an
// active engine route with six devices, and the menu receives it once before the timed loop, so
// the timed calls bring nothing new. A refresher that merely counts is installed for the device
// submenus, and its count is reported beside the time.
menu::MenuSnapshot playing() {
  menu::MenuSnapshot s;
  s.view.status = controller::Status::active;
  s.view.route = controller::kRouteEngine;
  s.view.enabled = s.view.functional = s.view.audible = true;
  s.statusText = "Active";
  s.activeTargetName = "Studio 8";
  // Both UIDs have to equal the one given to device 0 below, so that the active and the saved
  // target are in the device list.
  s.activeTargetUID = s.savedTargetUID = "studio";
  s.volumeEnabled = s.engineActive = s.functional = s.audible = true;
  s.targetSampleRate = 48000;
  for (int i = 0; i < 6; ++i) {
    audio::Device d;
    d.objectID = 40 + i;
    d.uid = i == 0 ? "studio" : "device-" + std::to_string(i);
    d.name = i == 0 ? "Studio 8" : "Interface " + std::to_string(i);
    d.nominalSampleRate = 48000;
    d.bufferFrameSize = 512;
    d.outputChannels = 8;
    d.alive = true;
    s.devices.push_back(d);
    s.routeReasons.push_back({menu::kEngineTargetHelp, d.name});
  }
  return s;
}

void BM_ApplyUnchangedSnapshot(benchmark::State& state) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ui::Application::shared();
  bench::IdleShell shell;
  menu::StatusMenu menu(shell, std::make_shared<foundation::UserDefaults>(""), 4242);
  menu.configureApplicationMenus(true, false);
  int rebuilds = 0;
  menu.setDeviceMenusRefresher([&](const menu::MenuSnapshot&) { ++rebuilds; });
  const menu::MenuSnapshot snapshot = playing();
  // Without this call the first timed one would apply the snapshot to a fresh menu and measure a
  // change.
  menu.applySnapshot(snapshot);
  for (auto _ : state) menu.applySnapshot(snapshot);
  // Includes any call made by the untimed first snapshot. A count that grows with the iterations
  // means that unchanged snapshots ask for rebuilds.
  state.counters["rebuilds"] = rebuilds;
}
[[maybe_unused]] const int kApplyUnchangedSnapshotGoal =
    bench::declare({.benchmark = "BM_ApplyUnchangedSnapshot",
                    .what = "CPU time per unchanged snapshot",
                    .atMost = 0.5,
                    .unit = "ms",
                    .cpuTime = true});
BENCHMARK(BM_ApplyUnchangedSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
