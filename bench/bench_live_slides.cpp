// One frame of each of the level, switch-speakers and mix slides at 1×, in
// the middle of their scripts. Goal: below 5 ms a frame.
#include <benchmark/benchmark.h>

#include "bench/Goal.h"

#include <cstdlib>

#include "onboarding/internal/LiveScenes.h"
#include "platform/ui/Application.h"

namespace {

using namespace ostrel;

// Draws successive animation frames of three onboarding slides and times the drawing. Each
// benchmark prepares the offscreen application, builds its scene and hands it to renderFrames,
// which shifts the scene's content once and then renders it repeatedly at the size of the stage.
// The media time is passed in by hand, so the animation's progress depends on the number of
// frames, not on how fast the machine draws them.
void renderFrames(benchmark::State& state, const std::shared_ptr<ui::Layer>& scene, ui::Point offset) {
  scene->setSublayerTransform(ui::LayerTransform::translation(offset.x, offset.y));
  double t = ui::currentMediaTime();
  for (auto _ : state) {
    // One step is a sixtieth of a second, so 60 iterations cover one second of animation and 600
    // cover ten, however long the drawing takes.
    t += 1.0 / 60;
    benchmark::DoNotOptimize(ui::renderLayer(*scene, {onboarding::kStageWidth, onboarding::kStageHeight}, 1, t));
  }
}

// Each benchmark calls this itself, as a filter can leave any one of them to run alone. The
// library may also enter a benchmark several times while it settles the iteration count, so this
// has to bear repeating.
void setUp() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ui::Application::shared();
}

void BM_LevelSlideFrame(benchmark::State& state) {
  setUp();
  const auto s = onboarding::levelBalanceScene(241, nullptr, std::nullopt, onboarding::Motion::Full);
  renderFrames(state, s.scene, {0, 0});
}
[[maybe_unused]] const int kLevelSlideFrameGoal = bench::declare({.benchmark = "BM_LevelSlideFrame",
                                                                  .what = "CPU time per frame",
                                                                  .atMost = 5,
                                                                  .unit = "ms",
                                                                  .cpuTime = true});
BENCHMARK(BM_LevelSlideFrame)->Unit(benchmark::kMillisecond);

void BM_SwitchSlideFrame(benchmark::State& state) {
  setUp();
  const auto s = onboarding::switchPairsScene(onboarding::Motion::Full);
  // This scene and the mix scene are shifted by (70, 80); the level scene is drawn unshifted.
  renderFrames(state, s.scene, {70, 80});
}
[[maybe_unused]] const int kSwitchSlideFrameGoal =
    bench::declare({.benchmark = "BM_SwitchSlideFrame",
                    .what = "CPU time per frame",
                    .atMost = 5,
                    .unit = "ms",
                    .cpuTime = true});
BENCHMARK(BM_SwitchSlideFrame)->Unit(benchmark::kMillisecond);

void BM_MixSlideFrame(benchmark::State& state) {
  setUp();
  const auto s = onboarding::checkMixScene(onboarding::Motion::Full);
  renderFrames(state, s.scene, {70, 80});
}
[[maybe_unused]] const int kMixSlideFrameGoal = bench::declare({.benchmark = "BM_MixSlideFrame",
                                                                .what = "CPU time per frame",
                                                                .atMost = 5,
                                                                .unit = "ms",
                                                                .cpuTime = true});
BENCHMARK(BM_MixSlideFrame)->Unit(benchmark::kMillisecond);

}  // namespace
