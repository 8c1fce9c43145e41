// The controller's steady cost: one tick while the engine route plays and
// nothing changes. The tick runs four times a second; its goal is below 50 us
// of CPU time on the ticking thread ("tick_cpu_us"; "x_budget" is its share of
// those 50 us), measured in the run.
//
// The clock is manual and moves 250 ms per tick, so the once-a-second work
// (volume read, publishing) falls on every fourth tick as it does live.
// "thread" counts the ticking thread only; "process" also counts the audio job
// thread and the simulated audio server's own threads, an upper bound.
//
// BM_ControlQueueTick measures the tick where it runs instead: the control
// queue's 250 ms timer on the system clock wakes its thread, and the tick's
// reads go over the socket to a server of its own, as in the program. Its
// goals: at most 260 us of the control thread's CPU per tick, wake-up
// included ("tick_cpu_us"; 300 to 365 us before the tick kept its room),
// and at most 12 allocations per tick on that thread ("allocs_per_tick"): the
// tick itself makes none at rest, the dispatch queue's timer fire about three
// (the re-armed fire's block; the alarm's nodes and the wait's room are reused).
#include <benchmark/benchmark.h>

#include "bench/Goal.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/Port.h"
#include "controller/Controller.h"
#include "platform/dispatch/tests/AllocationCount.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/Model.h"
#include "platform/simaudio/Server.h"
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

// The program's control channel over a server of its own: the controller on
// a serial queue, ticked by that queue's timer every 250 ms on the system
// clock, its port the socket client. Each fire notes, as it starts, the
// control thread's CPU time and allocations so far, so that the difference
// between two fires covers a whole tick, its wake-up included.
class LiveControl {
 public:
  LiveControl() {
    privateHome();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvale-bench-tick-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    model_ = std::make_unique<simaudio::Model>(simaudio::defaultScenario(),
                                               simaudio::OwnProcess::None);
    simaudio::ServerOptions serverOptions;
    serverOptions.socketPath = folder_ + "/simaudiod.sock";
    server_ = std::make_unique<simaudio::Server>(*model_, serverOptions);
    if (!server_->start()) return;
    serving_ = std::thread([this] { server_->run(); });

    simaudio::ClientOptions clientOptions;
    clientOptions.socketPath = serverOptions.socketPath;
    controller::Dependencies deps;
    deps.port = audio::makeCoreAudioPort(simaudio::connectToServer(clientOptions));
    deps.defaults = std::make_shared<foundation::UserDefaults>("");
    deps.expectedContractID = std::string(simaudio::kDefaultDriverContractId);
    deps.clock = dispatch::systemClock();
    deps.processName = [](std::int32_t) { return std::string(); };
    deps.host = &host_;
    settings::saveVolumeEnabled(deps.defaults.get(), true);
    settings::saveTargetUID(deps.defaults.get(), kStudioUID);

    queue_ = dispatch::Queue::create("com.quarrytone.corvale.control");
    if (!queue_) return;
    (void)queue_->sync([this, deps = std::move(deps)]() mutable {
      controller_ = std::make_unique<controller::Controller>(std::move(deps));
      controller_->launch();
    });
    timer_ = dispatch::Timer::create(queue_, [this] { fire(); }, dispatch::systemClock());
    if (!timer_) return;
    timer_->schedule(250ms, 250ms, 10ms);
    timer_->resume();
  }

  ~LiveControl() {
    if (timer_) timer_->cancel();
    if (queue_) (void)queue_->sync([this] { controller_.reset(); });
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    model_.reset();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  struct Mark {
    int fires = 0;
    double cpuSeconds = 0;
    std::uint64_t allocations = 0;
  };

  // Waits for the route to play, at most `limit`.
  bool waitActive(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitFires(1, limit).fires == 0) return false;
      if (active()) return true;
    }
    return false;
  }

  // The mark of the fire `count` fires after the latest; fires 0 when they did not come.
  Mark waitFires(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    const int wanted = mark_.fires + count;
    if (!fired_.wait_for(lock, limit, [&] { return mark_.fires >= wanted; })) return Mark{};
    return mark_;
  }

  bool active() {
    bool playing = false;
    (void)queue_->sync([&] {
      const controller::View view = controller_->view();
      playing =
          view.route == controller::Route::engine && view.status == controller::Status::active;
    });
    return playing;
  }

 private:
  void fire() {
    counting::countThisThread();
    const double cpu = threadCpuSeconds();
    const std::uint64_t allocations = counting::counted();
    if (controller_) controller_->tick();
    {
      std::lock_guard lock(mutex_);
      ++mark_.fires;
      mark_.cpuSeconds = cpu;
      mark_.allocations = allocations;
    }
    fired_.notify_all();
  }

  std::string folder_;
  std::unique_ptr<simaudio::Model> model_;
  std::unique_ptr<simaudio::Server> server_;
  std::thread serving_;
  DiscardingHost host_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::unique_ptr<dispatch::Timer> timer_;
  std::unique_ptr<controller::Controller> controller_;  // on queue_
  std::mutex mutex_;
  std::condition_variable fired_;
  Mark mark_;
};

// 40 ticks at rest (ten seconds), once: the control thread's CPU time and
// allocations per tick.
void BM_ControlQueueTick(benchmark::State& state) {
  constexpr int kTicks = 40;
  LiveControl live;
  if (!live.waitActive(30s)) {
    state.SkipWithError("the route did not become active");
    return;
  }
  double perTick = 0;
  double allocationsPerTick = 0;
  for (auto _ : state) {
    const LiveControl::Mark first = live.waitFires(1, 10s);
    const LiveControl::Mark last = live.waitFires(kTicks, 30s);
    if (first.fires == 0 || last.fires == 0) {
      state.SkipWithError("the tick timer stopped firing");
      return;
    }
    perTick = (last.cpuSeconds - first.cpuSeconds) / kTicks;
    allocationsPerTick = double(last.allocations - first.allocations) / kTicks;
  }
  if (!live.active()) state.SkipWithError("the route left the active state while ticking");
  state.counters["tick_cpu_us"] = perTick * 1e6;
  state.counters["allocs_per_tick"] = allocationsPerTick;
}
[[maybe_unused]] const int kControlQueueTickGoal =
    bench::declare({.benchmark = "BM_ControlQueueTick",
                    .what = "CPU time per tick on the control thread, wake-up included",
                    .counter = "tick_cpu_us",
                    .atMost = 260,
                    .unit = "us"});
[[maybe_unused]] const int kControlQueueTickAllocationGoal =
    bench::declare({.benchmark = "BM_ControlQueueTick",
                    .what = "allocations per tick on the control thread",
                    .counter = "allocs_per_tick",
                    .atMost = 12,
                    .unit = ""});

BENCHMARK(BM_ControlQueueTick)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
