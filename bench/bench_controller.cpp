// The controller's steady cost: one tick while the engine route plays and
// nothing changes. The tick runs four times a second; its goal is below 50 us
// of CPU time on the ticking thread ("tick_cpu_us"; "x_budget" is its share of
// those 50 us), measured in the run.
//
// The clock is manual and moves 250 ms per tick, so the once-a-second work
// (volume read, publishing) falls on every fourth tick as it does live.
// "thread" counts the ticking thread only; "process" also counts the audio job
// thread and the simulated audio server's own threads, an upper bound.
#include <benchmark/benchmark.h>

#include "bench/Goal.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "controller/Controller.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/simaudio/Model.h"
#include "settings/Settings.h"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;

constexpr const char* kStudioUID = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";

// Takes what the controller publishes, as the application's host would, and drops it.
class DiscardingHost : public controller::Host {
 public:
  void changed(const controller::View& view) override { benchmark::DoNotOptimize(view.status); }
  void cue(const controller::ConnectionCueNotice& notice) override {
    benchmark::DoNotOptimize(notice.kind);
  }
  void record(const controller::Event& event) override { benchmark::DoNotOptimize(event.text); }
};

// The volume intent journal lives under HOME: keep it out of the user's.
void privateHome() {
  static const bool done = [] {
    char pattern[] = "/tmp/corvale-bench-controller-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return false;
    setenv("HOME", made, 1);
    std::atexit([] {
      std::error_code ignored;
      if (const char* home = std::getenv("HOME")) std::filesystem::remove_all(home, ignored);
    });
    return true;
  }();
  (void)done;
}

struct Playing {
  std::shared_ptr<simaudio::Model> model = std::make_shared<simaudio::Model>();
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(1000000);
  DiscardingHost host;
  std::unique_ptr<controller::Controller> controller;

  Playing() {
    privateHome();
    controller::Dependencies deps;
    deps.port = audio::makeCoreAudioPort(model);
    deps.defaults = std::make_shared<foundation::UserDefaults>("");
    deps.expectedContractID = std::string(simaudio::kDefaultDriverContractId);
    deps.clock = clock;
    deps.processName = [](std::int32_t) { return std::string(); };
    deps.host = &host;
    settings::saveVolumeEnabled(deps.defaults.get(), false);
    controller = std::make_unique<controller::Controller>(std::move(deps));
    controller->launch();
    controller->selectTarget(kStudioUID);
    // Let the route settle into its steady state.
    for (int i = 0; i < 200 && controller->view().status != controller::Status::active; ++i) {
      tick();
    }
  }

  void tick() {
    clock->advance(std::chrono::milliseconds(250));
    controller->tick();
  }

  bool active() const {
    const controller::View view = controller->view();
    return view.route == controller::Route::engine && view.status == controller::Status::active;
  }
};

double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Ticks in the benchmark loop; the ticking thread's CPU seconds per tick.
double runIdleTicks(benchmark::State& state) {
  Playing playing;
  if (!playing.active()) {
    state.SkipWithError("the route did not become active");
    return 0;
  }
  const double start = threadCpuSeconds();
  for (auto _ : state) playing.tick();
  const double perTick =
      (threadCpuSeconds() - start) / double(std::max<std::int64_t>(1, state.iterations()));
  if (!playing.active()) state.SkipWithError("the route left the active state while ticking");
  return perTick;
}

void BM_IdleTickThread(benchmark::State& state) {
  constexpr double kBudgetSeconds = 50e-6;
  const double perTick = runIdleTicks(state);
  state.counters["tick_cpu_us"] = perTick * 1e6;
  state.counters["x_budget"] = perTick / kBudgetSeconds;
}
[[maybe_unused]] const int kIdleTickThreadGoal =
    bench::declare({.benchmark = "BM_IdleTickThread",
                    .what = "CPU time per tick on the ticking thread",
                    .counter = "tick_cpu_us",
                    .atMost = 50,
                    .unit = "us"});

BENCHMARK(BM_IdleTickThread)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_IdleTickProcess(benchmark::State& state) {
  runIdleTicks(state);
}
BENCHMARK(BM_IdleTickProcess)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->MeasureProcessCPUTime();

}  // namespace
