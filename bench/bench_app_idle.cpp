// The menu-bar application at rest: the real Corvale program against simaudiod
// on a temporary system root and $HOME, the route active on the USB interface
// and the support history sampling, left alone for 60 s
// (CORVALE_IDLE_SECONDS to change it). "cpu_pct_core" is the process's CPU
// time over that span as a percentage of one core (the goal: at most 3 times the bare waker's),
// summed over its threads from the scheduler's own run times (the tick-based
// user and system times are too coarse for a few milliseconds a minute);
// "wakeups_per_s" its threads' voluntary context switches per second (goal: at
// most 20), "preemptions_per_s" the scheduler's preemptions apart; "rss_kib" its
// resident memory at the end (goal: below 60 MB). A bare process that only wakes four times a
// second is measured over the same span beside it ("baseline_*", and the
// ratio "x_baseline"), so a loaded machine shows in both. Threads whose
// wake-ups exceed one a second are listed on standard error. Without a
// display it draws offscreen, which costs the same at rest.
// "simaudiod_rss_growth_kib" is how much the audio server's resident memory
// grew over the span while the application played through it (run it for
// several minutes to see a slow growth).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bench/Goal.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/tests/ServerFixture.h"

namespace {

using namespace std::chrono_literals;
using ostrel::simaudio::testing::Child;
using ostrel::simaudio::testing::Daemon;
using ostrel::simaudio::testing::TempRoot;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the scheduler counted for one thread: run time and switches.
struct ThreadCount {
  std::string name;
  double runSeconds = 0;
  unsigned long long switches = 0;     // the thread waited and was woken
  unsigned long long preemptions = 0;  // the scheduler took the core away
};

// Every thread of a process by id; threads that ended are not in it.
std::map<long, ThreadCount> threadCounts(pid_t pid) {
  std::map<long, ThreadCount> out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string dir = entry.path().string();
    ThreadCount c;
    std::istringstream sched(readAll(dir + "/schedstat"));
    unsigned long long ns = 0;
    if (!(sched >> ns)) continue;
    c.runSeconds = double(ns) / 1e9;
    c.name = readAll(dir + "/comm");
    if (!c.name.empty() && c.name.back() == '\n') c.name.pop_back();
    std::istringstream status(readAll(dir + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        c.switches += std::stoull(line.substr(line.find(':') + 1));
      else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        c.preemptions += std::stoull(line.substr(line.find(':') + 1));
    }
    out[std::stol(entry.path().filename().string())] = c;
  }
  return out;
}

// CPU seconds and wake-ups of the threads present at both readings.
struct Spent {
  double cpuSeconds = 0;
  double wakeups = 0;
  double preemptions = 0;
};
Spent spentBetween(const std::map<long, ThreadCount>& before,
                   const std::map<long, ThreadCount>& after, double wall, const char* who) {
  Spent total;
  for (const auto& [tid, end] : after) {
    const auto start = before.find(tid);
    if (start == before.end()) continue;
    const double cpu = end.runSeconds - start->second.runSeconds;
    const double wakes = double(end.switches - start->second.switches);
    total.cpuSeconds += cpu;
    total.wakeups += wakes;
    total.preemptions += double(end.preemptions - start->second.preemptions);
    if (wakes / wall > 1.0)
      std::fprintf(stderr, "%s thread %ld (%s): %.1f wake-ups/s, %.1f us CPU/s\n", who, tid,
                   end.name.c_str(), wakes / wall, 1e6 * cpu / wall);
  }
  return total;
}

// The baseline: a process that does nothing but wake four times a second.
pid_t startBareWaker() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const timespec quarter{0, 250'000'000};
    for (;;) ::clock_nanosleep(CLOCK_MONOTONIC, 0, &quarter, nullptr);
  }
  return pid;
}

double rssKiB(pid_t pid) {
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

bool routeActive(const Daemon& daemon) {
  const auto reply = ostrel::simaudio::sendControl(daemon.socket(), R"({"op":"state"})");
  if (!reply.reached) return false;
  const auto s = nlohmann::json::parse(reply.text, nullptr, false);
  return !s.is_discarded() && s.contains("driver") &&
         s.value("defaultOutput", "") == ostrel::simaudio::kDriverDeviceUid &&
         s["driver"].value("state", 0u) == 3u;
}

void BM_AppIdle(benchmark::State& state) {
  const char* seconds = std::getenv("CORVALE_IDLE_SECONDS");
  const auto span = std::chrono::seconds(seconds ? std::max(1, std::atoi(seconds)) : 60);
  for (auto _ : state) {
    TempRoot root, home;
    Daemon daemon;
    if (!daemon.start(CORVALE_SIMAUDIOD, root)) {
      state.SkipWithError("simaudiod did not start");
      return;
    }
    Child app;
    app.start(CORVALE_PROGRAM, {},
              {"HOME=" + home.path(), std::string(ostrel::simaudio::kSystemRootVariable) + "=" +
                                          root.path(), "LANG=C"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!routeActive(daemon) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    if (!routeActive(daemon)) {
      state.SkipWithError("the route did not become active");
      return;
    }
    std::this_thread::sleep_for(2s);  // start-up work settles
    const pid_t bare = startBareWaker();
    if (bare <= 0) {
      state.SkipWithError("the baseline process did not start");
      return;
    }
    std::this_thread::sleep_for(300ms);
    const auto app0 = threadCounts(app.pid());
    const auto bare0 = threadCounts(bare);
    const double serverRss0 = rssKiB(daemon.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const auto app1 = threadCounts(app.pid());
    const auto bare1 = threadCounts(bare);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::kill(bare, SIGKILL);
    ::waitpid(bare, nullptr, 0);
    const Spent spent = spentBetween(app0, app1, wall, "Corvale");
    const Spent idle = spentBetween(bare0, bare1, wall, "baseline");
    state.counters["cpu_pct_core"] = 100.0 * spent.cpuSeconds / wall;
    state.counters["wakeups_per_s"] = spent.wakeups / wall;
    state.counters["preemptions_per_s"] = spent.preemptions / wall;
    state.counters["baseline_cpu_pct_core"] = 100.0 * idle.cpuSeconds / wall;
    state.counters["baseline_wakeups_per_s"] = idle.wakeups / wall;
    state.counters["x_baseline"] = idle.cpuSeconds > 0 ? spent.cpuSeconds / idle.cpuSeconds : 0.0;
    state.counters["rss_kib"] = rssKiB(app.pid());
    state.counters["simaudiod_rss_growth_kib"] = rssKiB(daemon.pid()) - serverRss0;
    app.signal(SIGTERM);
    app.wait();
    daemon.stop();
  }
}
[[maybe_unused]] const int kWakeGoal =
    ostrel::bench::declare({.benchmark = "BM_AppIdle",
                            .what = "voluntary wake-ups a second",
                            .counter = "wakeups_per_s",
                            .atMost = 20,
                            .unit = "/s",
                            .baselineCounter = "baseline_wakeups_per_s",
                            .baselineUnit = "/s"});
[[maybe_unused]] const int kCpuGoal =
    ostrel::bench::declare({.benchmark = "BM_AppIdle",
                            .what = "CPU over the bare waker's",
                            .counter = "x_baseline",
                            .atMost = 3,
                            .unit = "x",
                            .baselineCounter = "baseline_cpu_pct_core",
                            .baselineUnit = "% of one core"});
[[maybe_unused]] const int kMemoryGoal = ostrel::bench::declare({.benchmark = "BM_AppIdle",
                                                                 .what = "resident memory",
                                                                 .counter = "rss_kib",
                                                                 .atMost = 61440,
                                                                 .unit = "KiB"});
BENCHMARK(BM_AppIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
