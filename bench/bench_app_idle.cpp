// The menu-bar application at rest: the real Corvale program on a private
// Xvfb against simaudiod on a temporary system root and $HOME, the route
// active on the USB interface and the support history sampling, left alone.
// Beside it, over the same windows, run a bare process that only wakes four
// times a second and a minimal Qt tray application (idle_tray_app) with a
// 250 ms timer that makes one Unix-socket round trip per tick, so a loaded
// machine shows in all three.
//
// Each process is measured over CORVALE_IDLE_WINDOWS windows (default 4) of
// CORVALE_IDLE_SECONDS seconds (default 20); every figure is the median of
// its windows. What counts, for every thread, those that start and end inside
// a window included:
// - CPU: the process's CPU clock (clock_getcpuclockid), which the kernel
//   keeps for the whole thread group and into which an ending thread's run
//   time is folded.
// - Context switches: a software perf counter on each thread present when
//   the window opens, inherited by every thread created after; an ending
//   thread's count goes to its parent's counter.
// - Preemptions: each thread's nonvoluntary_ctxt_switches from /proc, polled
//   every 100 ms (a thread keeps its last reading once it has ended).
// Voluntary wake-ups are the context switches less the preemptions.
//
// CORVALE_IDLE_PROGRAM and CORVALE_IDLE_SIMAUDIOD run this harness against
// another build's program and audio server, so two builds are measured alike.
//
// Goals: at most 20 voluntary wake-ups a second; CPU at most 3 times the bare
// waker's ("x_baseline") and no more than the Qt application's ("x_qt");
// resident memory below 60 MB. Threads that wake at least twice in 4 s are
// listed on standard error. "simaudiod_rss_growth_kib" is how much the audio
// server's resident memory grew while the application played through it.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Goal.h"
#include "platform/hotkeys/tests/PrivateDisplay.h"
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

// A thread's switch counts as /proc shows them.
struct ThreadSwitches {
  std::string name;
  unsigned long long voluntary = 0;
  unsigned long long preemptions = 0;
};

std::map<long, ThreadSwitches> threadSwitches(pid_t pid) {
  std::map<long, ThreadSwitches> out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string dir = entry.path().string();
    ThreadSwitches t;
    t.name = readAll(dir + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::istringstream status(readAll(dir + "/status"));
    std::string line;
    bool read = false;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        t.voluntary = std::stoull(line.substr(line.find(':') + 1));
        read = true;
      } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        t.preemptions = std::stoull(line.substr(line.find(':') + 1));
      }
    }
    if (read) out[std::stol(entry.path().filename().string())] = t;
  }
  return out;
}

double rssKiB(pid_t pid) {
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

// What one process spent over a window.
struct Spent {
  double cpuPct = 0;      // of one core
  double wakeups = 0;     // voluntary, a second
  double preemptions = 0; // a second
};

// Counts one process over a window: open(), poll() while it lasts, close().
class Meter {
 public:
  Meter(pid_t pid, std::string who) : pid_(pid), who_(std::move(who)) {}
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  ~Meter() {
    for (int fd : counters_) ::close(fd);
  }

  bool open() {
    if (::clock_getcpuclockid(pid_, &cpuClock_) != 0) return false;
    first_ = threadSwitches(pid_);
    for (const auto& [tid, t] : first_) {
      perf_event_attr attr{};
      attr.type = PERF_TYPE_SOFTWARE;
      attr.size = sizeof attr;
      attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
      attr.inherit = 1;
      const long fd = ::syscall(SYS_perf_event_open, &attr, pid_t(tid), -1, -1, 0);
      if (fd < 0) {
        // A thread that ended since the listing has nothing more to count.
        if (errno == ESRCH) continue;
        return false;
      }
      counters_.push_back(int(fd));
    }
    last_ = first_;
    cpu0_ = cpuSeconds();
    t0_ = std::chrono::steady_clock::now();
    return cpu0_ >= 0;
  }

  void poll() {
    for (const auto& [tid, t] : threadSwitches(pid_)) last_[tid] = t;
  }

  Spent close() {
    poll();
    const double cpu = cpuSeconds() - cpu0_;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    double switches = 0;
    for (int fd : counters_) {
      unsigned long long value = 0;
      if (::read(fd, &value, sizeof value) == sizeof value) switches += double(value);
    }
    double preemptions = 0;
    for (const auto& [tid, end] : last_) {
      const auto start = first_.find(tid);  // a thread born in the window started at 0
      const ThreadSwitches begin = start == first_.end() ? ThreadSwitches{} : start->second;
      preemptions += double(end.preemptions - begin.preemptions);
      const double wakes = double(end.voluntary - begin.voluntary) / wall;
      if (wakes >= 0.5) {
        std::fprintf(stderr, "%s thread %ld (%s): %.1f wake-ups/s\n", who_.c_str(), tid,
                     end.name.c_str(), wakes);
      }
    }
    Spent s;
    s.cpuPct = 100.0 * cpu / wall;
    s.wakeups = std::max(0.0, switches - preemptions) / wall;
    s.preemptions = preemptions / wall;
    return s;
  }

 private:
  double cpuSeconds() const {
    timespec ts{};
    if (::clock_gettime(cpuClock_, &ts) != 0) return -1;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }

  pid_t pid_;
  std::string who_;
  clockid_t cpuClock_{};
  std::vector<int> counters_;
  std::map<long, ThreadSwitches> first_, last_;
  double cpu0_ = 0;
  std::chrono::steady_clock::time_point t0_;
};

// The bare waker: a process that does nothing but wake four times a second.
pid_t startBareWaker() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const timespec quarter{0, 250'000'000};
    for (;;) ::clock_nanosleep(CLOCK_MONOTONIC, 0, &quarter, nullptr);
  }
  return pid;
}

// The Qt application's peer: answers each 64-byte request with 64 bytes on
// one connection, until stopped.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
      return;
    }
    thread_ = std::thread([this] {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      peer_ = peer;
      char buffer[64];
      for (;;) {
        const ssize_t n = ::read(peer, buffer, sizeof buffer);
        if (n <= 0 || ::write(peer, buffer, std::size_t(n)) != n) break;
      }
    });
    ready_ = true;
  }
  ~EchoServer() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (peer_ >= 0) ::close(peer_);
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool ready() const { return ready_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::atomic<int> peer_{-1};
  bool ready_ = false;
  std::thread thread_;
};

bool routeActive(const Daemon& daemon) {
  const auto reply = ostrel::simaudio::sendControl(daemon.socket(), R"({"op":"state"})");
  if (!reply.reached) return false;
  const auto s = nlohmann::json::parse(reply.text, nullptr, false);
  return !s.is_discarded() && s.contains("driver") &&
         s.value("defaultOutput", "") == ostrel::simaudio::kDriverDeviceUid &&
         s["driver"].value("state", 0u) == 3u;
}

int envNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::max(1, std::atoi(value)) : fallback;
}

const char* envPath(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_AppIdle(benchmark::State& state) {
  const auto span = std::chrono::seconds(envNumber("CORVALE_IDLE_SECONDS", 20));
  const int windows = envNumber("CORVALE_IDLE_WINDOWS", 4);
  for (auto _ : state) {
    ostrel::hotkeys::testing::PrivateDisplay display;
    if (!display.started()) {
      state.SkipWithError("no private X display (Xvfb)");
      return;
    }
    TempRoot root, home;
    Daemon daemon;
    if (!daemon.start(envPath("CORVALE_IDLE_SIMAUDIOD", CORVALE_SIMAUDIOD), root)) {
      state.SkipWithError("simaudiod did not start");
      return;
    }
    Child app;
    app.start(envPath("CORVALE_IDLE_PROGRAM", CORVALE_PROGRAM), {},
              {"HOME=" + home.path(), std::string(ostrel::simaudio::kSystemRootVariable) + "=" +
                                          root.path(), "LANG=C"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!routeActive(daemon) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    if (!routeActive(daemon)) {
      state.SkipWithError("the route did not become active");
      return;
    }
    EchoServer echo(home.path() + "/idle-echo");
    Child qt;
    if (!echo.ready() || !qt.start(CORVALE_IDLE_TRAY_APP, {home.path() + "/idle-echo"})) {
      state.SkipWithError("the Qt tray application did not start");
      return;
    }
    const pid_t bare = startBareWaker();
    if (bare <= 0) {
      state.SkipWithError("the bare waker did not start");
      return;
    }
    std::this_thread::sleep_for(6s);  // start-up work and animations settle
    const double serverRss0 = rssKiB(daemon.pid());
    std::map<std::string, std::vector<double>> figures;
    bool measured = true;
    for (int w = 0; w < windows && measured; ++w) {
      Meter corvale(app.pid(), "Corvale"), waker(bare, "bare waker"), tray(qt.pid(), "Qt app");
      if (!corvale.open() || !waker.open() || !tray.open()) {
        measured = false;
        break;
      }
      const auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        corvale.poll();
        waker.poll();
        tray.poll();
      }
      const Spent c = corvale.close(), b = waker.close(), q = tray.close();
      figures["cpu_pct_core"].push_back(c.cpuPct);
      figures["wakeups_per_s"].push_back(c.wakeups);
      figures["preemptions_per_s"].push_back(c.preemptions);
      figures["baseline_cpu_pct_core"].push_back(b.cpuPct);
      figures["baseline_wakeups_per_s"].push_back(b.wakeups);
      figures["qt_cpu_pct_core"].push_back(q.cpuPct);
      figures["qt_wakeups_per_s"].push_back(q.wakeups);
      figures["qt_preemptions_per_s"].push_back(q.preemptions);
      figures["x_baseline"].push_back(b.cpuPct > 0 ? c.cpuPct / b.cpuPct : 0.0);
      figures["x_qt"].push_back(q.cpuPct > 0 ? c.cpuPct / q.cpuPct : 0.0);
    }
    const bool qtRan = qt.running();
    state.counters["rss_kib"] = rssKiB(app.pid());
    state.counters["qt_rss_kib"] = rssKiB(qt.pid());
    state.counters["simaudiod_rss_growth_kib"] = rssKiB(daemon.pid()) - serverRss0;
    ::kill(bare, SIGKILL);
    ::waitpid(bare, nullptr, 0);
    qt.signal(SIGTERM);
    qt.wait();
    app.signal(SIGTERM);
    app.wait();
    daemon.stop();
    if (!measured) {
      state.SkipWithError("the counters could not be opened (perf events refused?)");
      return;
    }
    if (!qtRan) {
      state.SkipWithError("the Qt tray application ended early");
      return;
    }
    for (const auto& [name, values] : figures) state.counters[name] = median(values);
  }
}
[[maybe_unused]] const int kWakeGoal =
    ostrel::bench::declare({.benchmark = "BM_AppIdle",
                            .what = "voluntary wake-ups a second",
                            .counter = "wakeups_per_s",
                            .atMost = 20,
                            .unit = "/s",
                            .baselineCounter = "qt_wakeups_per_s",
                            .baselineUnit = "/s"});
[[maybe_unused]] const int kCpuGoal =
    ostrel::bench::declare({.benchmark = "BM_AppIdle",
                            .what = "CPU over the bare waker's",
                            .counter = "x_baseline",
                            .atMost = 3,
                            .unit = "x",
                            .baselineCounter = "baseline_cpu_pct_core",
                            .baselineUnit = "% of one core"});
[[maybe_unused]] const int kQtGoal =
    ostrel::bench::declare({.benchmark = "BM_AppIdle",
                            .what = "CPU over the Qt tick application's",
                            .counter = "x_qt",
                            .atMost = 1,
                            .unit = "x",
                            .baselineCounter = "qt_cpu_pct_core",
                            .baselineUnit = "% of one core"});
[[maybe_unused]] const int kMemoryGoal =
    ostrel::bench::declare({.benchmark = "BM_AppIdle",
                            .what = "resident memory",
                            .counter = "rss_kib",
                            .atMost = 61440,
                            .unit = "KiB",
                            .baselineCounter = "qt_rss_kib",
                            .baselineUnit = "KiB"});
BENCHMARK(BM_AppIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
