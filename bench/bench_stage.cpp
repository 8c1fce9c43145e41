// One frame of a busy stage: 150 layers on 836 × 460 points, 20 of them
// shadowed and 40 animating, rendered at 1×. Goal: below 5 ms a frame.
#include <benchmark/benchmark.h>

#include "bench/Goal.h"

#include <cstdlib>

#include "platform/ui/Stage.h"
#include "platform/ui/Application.h"

namespace {

using namespace ostrel;

// Layer 1 is the root and the loop adds 149 more, which makes the 150. The grid is 15 columns by
// 10 rows: i = 149 lands at x = 766, y = 406, so even a 46 × 34 box there ends at 812, 440, inside
// the stage.
std::shared_ptr<ui::Layer> busyStage() {
  auto root = ui::stage::lightStage();
  for (int i = 1; i < 150; ++i) {
    const double x = 10 + (i % 15) * 54, y = 10 + (i / 15) * 44;
    std::shared_ptr<ui::Layer> l;
    switch (i % 3) {
      case 0: l = ui::stage::boxLayer({x, y, 46, 34}, 8, ui::stage::kAccentBlue.withAlpha(0.4)); break;
      case 1:
        l = ui::stage::textLayer("Volume", 12, ui::FontWeight::Semibold, ui::stage::kInk,
                                  ui::TextAlignment::Center, {x, y, 46, 16});
        break;
      default: l = ui::stage::circleShape({x + 20, y + 16}, 12, ui::stage::kInk, 1.5, std::nullopt); break;
    }
    if (i <= 20) ui::stage::softShadow(*l, 8, 4, 0.18);
    // Layers 101 to 140 make the 40 animated ones, apart from the shadowed 1 to 20; i * 0.1 gives
    // each a different value, 10.1 to 14.0.
    if (i > 100 && i <= 140) {
      ui::stage::cssCycle(*l, "opacity", {0.2, 1.0, 0.2}, {0, 0.5, 1}, 2, i * 0.1, 1.0, ui::stage::kStageEasing,
                           ui::stage::Motion::Full);
    }
    root->addSublayer(l);
  }
  return root;
}

void BM_StageFrame(benchmark::State& state) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Qt reads the platform variable when its application object is created, so it has to be set
  // before this call.
  ui::Application::shared();
  auto root = busyStage();
  double t = ui::currentMediaTime();
  for (auto _ : state) {
    // Time steps by a fixed 1/60 s however long rendering takes, so successive frames show
    // different moments of the animations.
    t += 1.0 / 60;
    benchmark::DoNotOptimize(ui::renderLayer(*root, {ui::stage::kStageWidth, ui::stage::kStageHeight}, 1, t));
  }
}
[[maybe_unused]] const int kStageFrameGoal = bench::declare({.benchmark = "BM_StageFrame",
                                                             .what = "CPU time per frame",
                                                             .atMost = 5,
                                                             .unit = "ms",
                                                             .cpuTime = true});
BENCHMARK(BM_StageFrame)->Unit(benchmark::kMillisecond);

}  // namespace
