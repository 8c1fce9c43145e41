// The menu-bar application at rest: the real Corvale program against simaudiod
// on a temporary system root and $HOME, the route active on the USB interface
// and the support history sampling, left alone for 60 s
// (CORVALE_IDLE_SECONDS to change it). "cpu_pct_core" is the process's CPU
// time over that span as a percentage of one core (the goal: below 0.1);
// "rss_kib" its resident memory at the end. Without a display it draws
// offscreen, which costs the same at rest.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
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
    const double cpu0 = cpuSeconds(app.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double cpu1 = cpuSeconds(app.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_pct_core"] = 100.0 * (cpu1 - cpu0) / wall;
    state.counters["rss_kib"] = rssKiB(app.pid());
    app.signal(SIGTERM);
    app.wait();
    daemon.stop();
  }
}
BENCHMARK(BM_AppIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
