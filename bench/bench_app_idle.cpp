// The menu-bar application at rest: the real Corvale program on a private
// Xvfb against simaudiod on a temporary system root and $HOME, the route
// active on the USB interface and the support history sampling, left alone
// after a user has opened the status menu, each of its submenus and the
// introduction, and closed them again. Beside it, over the same windows, run
// three anchors, so a loaded machine shows in all four:
// - the bare waker: a process that only wakes four times a second;
// - the health loop: a plain C loop that sends the program's own health
//   request to the same simaudiod every 250 ms (absolute-time sleeps) with a
//   blocking write and read of the reply, the floor of the program's tick;
// - a minimal Qt tray application (idle_tray_app) with a 250 ms timer that
//   makes one Unix-socket round trip per tick.
//
// The program is launched CORVALE_IDLE_LAUNCHES times (default 5), each time
// with a fresh home, system root, audio server and anchors. Each launch is
// measured over CORVALE_IDLE_WINDOWS windows (default 4) of
// CORVALE_IDLE_SECONDS seconds (default 20); a launch's figure is the median
// of its windows, and the benchmark's the median of its launches. What counts,
// for every thread, those that start and end inside a window included:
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
// The history rode the tick in a launch when its `support-history` thread
// woke on its own at most kHistoryRideLimit times a second (the median of the
// launch's windows): the once-a-second capture ran on the tick's thread.
//
// CORVALE_IDLE_PROGRAM and CORVALE_IDLE_SIMAUDIOD run this harness against
// another build's program and audio server, so two builds are measured alike.
//
// Goals: at most 10 voluntary wake-ups a second; CPU no more than the Qt
// application's ("x_qt"), at most 2.5 times the health loop's ("x_c_loop")
// and at most 3 times the bare waker's ("x_baseline"); the history riding the
// tick in every launch; resident memory after use below 60 MB (the largest of
// the launches). Each launch's figures go to standard error, and threads that
// wake at least twice in 4 s are listed there. "simaudiod_rss_growth_kib" is
// how much the audio server's resident memory grew while the application
// played through it.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <poll.h>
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
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Goal.h"
#include "platform/hotkeys/tests/PrivateDisplay.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/Protocol.h"
#include "platform/simaudio/tests/ServerFixture.h"

namespace {

using namespace std::chrono_literals;
using ostrel::simaudio::testing::Child;
using ostrel::simaudio::testing::Daemon;
using ostrel::simaudio::testing::TempRoot;
namespace wire = ostrel::simaudio::wire;
namespace selector = ostrel::simaudio::selector;

// Above this the history thread woke for its own capture (once a second
// when it does not ride); a record's write every five seconds stays below.
constexpr double kHistoryRideLimit = 0.5;
constexpr const char* kHistoryThread = "support-history";
// No tray host on a session bus takes the status item off the private display.
constexpr const char* kNoSessionBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvale-bus";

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
  double cpuPct = 0;       // of one core
  double wakeups = 0;      // voluntary, a second
  double preemptions = 0;  // a second
  // Voluntary wake-ups a second of the threads of each name.
  std::map<std::string, double> wakeupsByThread;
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
    Spent s;
    double preemptions = 0;
    for (const auto& [tid, end] : last_) {
      const auto start = first_.find(tid);  // a thread born in the window started at 0
      const ThreadSwitches begin = start == first_.end() ? ThreadSwitches{} : start->second;
      preemptions += double(end.preemptions - begin.preemptions);
      const double wakes = double(end.voluntary - begin.voluntary) / wall;
      s.wakeupsByThread[end.name] += wakes;
      if (wakes >= 0.5) {
        std::fprintf(stderr, "%s thread %ld (%s): %.1f wake-ups/s\n", who_.c_str(), tid,
                     end.name.c_str(), wakes);
      }
    }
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

// A process the benchmark forked, killed and reaped with it.
class Forked {
 public:
  explicit Forked(pid_t pid) : pid_(pid) {}
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  ~Forked() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Reaps it when it has ended.
  bool running() {
    ended_ = ended_ || pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0;
    return !ended_;
  }

 private:
  pid_t pid_;
  bool ended_ = false;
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

// The messages of the health loop, made before it forks: its greeting and
// the request the program's tick sends at rest, the driver's identity,
// engine statistics and identity again in one ReadSeveral.
struct HealthMessages {
  ostrel::cf::Bytes hello;
  ostrel::cf::Bytes request;
};

std::optional<HealthMessages> healthMessages(std::uint32_t driver) {
  wire::Writer hello;
  hello.u32(wire::kVersion).u32(std::uint32_t(wire::Role::Client)).text("com.example.idle-health-loop");
  wire::Writer request;
  request.u32(driver).u32(3);
  for (const std::uint32_t s : {selector::kUid, selector::kDriverEngineStats, selector::kUid})
    request.address({s, ostrel::simaudio::scope::kGlobal, ostrel::simaudio::kMainElement});
  auto h = hello.finish(wire::Type::Hello, 1);
  auto r = request.finish(wire::Type::ReadSeveral, 2);
  if (!h || !r) return std::nullopt;
  return HealthMessages{std::move(*h), std::move(*r)};
}

// One message out and its reply back, blocking; the reply's payload goes to
// `payload` (as much as fits). Only system calls: it runs in a forked child.
bool exchange(int fd, const std::uint8_t* message, std::size_t size, std::uint8_t* payload,
              std::size_t room, std::size_t& got) {
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::write(fd, message + sent, size - sent);
    if (n <= 0) return false;
    sent += std::size_t(n);
  }
  // Waits for the reply in poll: a read asleep on the socket also wakes when
  // the server takes the request off it (room to write), and sleeps again.
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, -1) < 0)
    if (errno != EINTR) return false;
  std::uint8_t header[wire::kHeaderSize];
  for (std::size_t in = 0; in < sizeof header;) {
    const ssize_t n = ::read(fd, header + in, sizeof header - in);
    if (n <= 0) return false;
    in += std::size_t(n);
  }
  std::uint32_t type = 0, length = 0, id = 0, sentId = 0;
  std::memcpy(&type, header, 4);
  std::memcpy(&length, header + 4, 4);
  std::memcpy(&id, header + 8, 4);
  std::memcpy(&sentId, message + 8, 4);
  if (type != std::uint32_t(wire::Type::Reply) || id != sentId || length > wire::kMaxPayload) return false;
  got = 0;
  std::uint8_t spill[4096];
  for (std::size_t in = 0; in < length;) {
    const bool kept = in < room;
    std::uint8_t* to = kept ? payload + in : spill;
    const std::size_t want = kept ? std::min<std::size_t>(length, room) - in : std::min(sizeof spill, length - in);
    const ssize_t n = ::read(fd, to, want);
    if (n <= 0) return false;
    in += std::size_t(n);
    if (kept) got = in;
  }
  return true;
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether the server answers the health request with the three properties,
// each present: the loop asks what the program asks.
bool answersHealth(const std::string& socket, const HealthMessages& m) {
  const int fd = connectTo(socket);
  if (fd < 0) return false;
  std::uint8_t reply[64 << 10];
  std::size_t got = 0;
  bool ok = exchange(fd, m.hello.data(), m.hello.size(), reply, sizeof reply, got) &&
            exchange(fd, m.request.data(), m.request.size(), reply, sizeof reply, got);
  ::close(fd);
  if (!ok) return false;
  wire::Reader r({reply, got});
  ok = r.i32() == ostrel::simaudio::status::kNoError && r.u32() == 3;
  for (int i = 0; ok && i < 3; ++i) {
    const ostrel::cf::Bytes one = r.bytes();
    ok = r.ok() && !one.empty() && one[0] == 1;
  }
  return ok && r.done();
}

// The health loop: connects and greets, then every 250 ms, on absolute
// times, sends the request and reads its reply. Exits when the server does
// not answer.
pid_t startHealthLoop(const std::string& socket, HealthMessages messages) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = connectTo(socket);
  static std::uint8_t reply[64 << 10];
  std::size_t got = 0;
  if (fd < 0 || !exchange(fd, messages.hello.data(), messages.hello.size(), reply, sizeof reply, got)) ::_exit(2);
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint32_t id = 2;; ++id) {
    next.tv_nsec += 250'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    std::memcpy(messages.request.data() + 8, &id, sizeof id);
    if (!exchange(fd, messages.request.data(), messages.request.size(), reply, sizeof reply, got)) ::_exit(1);
  }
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

nlohmann::json serverState(const Daemon& daemon) {
  const auto reply = ostrel::simaudio::sendControl(daemon.socket(), R"({"op":"state"})");
  if (!reply.reached) return {};
  auto s = nlohmann::json::parse(reply.text, nullptr, false);
  return s.is_discarded() ? nlohmann::json{} : s;
}

bool routeActive(const Daemon& daemon) {
  const auto s = serverState(daemon);
  return s.is_object() && s.contains("driver") &&
         s.value("defaultOutput", "") == ostrel::simaudio::kDriverDeviceUid &&
         s["driver"].value("state", 0u) == 3u;
}

// The driver's device object as the server numbers it; 0 when not found.
std::uint32_t driverDevice(const Daemon& daemon) {
  const auto s = serverState(daemon);
  if (!s.is_object() || !s.contains("devices")) return 0;
  for (const auto& d : s["devices"])
    if (d.value("uid", "") == ostrel::simaudio::kDriverDeviceUid) return d.value("id", 0u);
  return 0;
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

// Polls `done` every 50 ms until it holds or `limit` has passed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// --- Using the program as a user would, with xdotool on the private display.

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

struct Geometry {
  int width = 0, height = 0;
};

Geometry geometry(const std::string& window) {
  Geometry g;
  std::istringstream lines(shell("xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("WIDTH=", 0) == 0) g.width = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) g.height = std::stoi(line.substr(7));
  }
  return g;
}

// The program's visible windows, optionally only those named `name`.
std::vector<std::string> windowsOf(pid_t pid, const std::string& name = {}) {
  std::istringstream in(shell("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
  std::vector<std::string> out;
  for (std::string w; in >> w;) {
    std::string title = name.empty() ? std::string() : shell("xdotool getwindowname " + w + " 2>/dev/null");
    if (!title.empty() && title.back() == '\n') title.pop_back();
    if (title == name) out.push_back(w);
  }
  return out;
}

// The status item (a 30 x 26 window, no tray on Xvfb); empty until it shows.
std::string statusItem(pid_t pid) {
  for (const std::string& w : windowsOf(pid, "Corvale")) {
    const Geometry g = geometry(w);
    if (g.width == 30 && g.height == 26) return w;
  }
  return {};
}

// The open menus and their help card: visible windows other than the status
// item and the on-screen display (420 wide).
std::size_t openMenus(pid_t pid, const std::string& item) {
  std::size_t n = 0;
  for (const std::string& w : windowsOf(pid, "Corvale"))
    if (w != item && geometry(w).width != 420) ++n;
  return n;
}

constexpr const char* kIntroduction = "Welcome to Corvale";

// Opens the status menu, each of its three submenus in turn (Target Device,
// Output Pair and Bass, reached with the keyboard) and closes it; the
// introduction, due for a new user, then opens and is closed with Escape.
// Waits for each window to come and go. Nothing when it all went; else what
// did not.
std::optional<std::string> useTheProgram(pid_t pid) {
  std::string item;
  if (!waitUntil([&] { return !(item = statusItem(pid)).empty(); }, 30s)) return "no status item showed";
  shell("xdotool mousemove --window " + item + " 15 13 click 1");
  if (!waitUntil([&] { return openMenus(pid, item) == 1; }, 10s)) return "the status menu did not open";
  // From the top: the card, then Target Device, Output Pair and Bass. A
  // submenu shows with its first row's help card; Escape closes both.
  for (const char* walk : {"Down Down", "Down", "Down"}) {
    shell(std::string("xdotool key --delay 100 ") + walk + " Right");
    if (!waitUntil([&] { return openMenus(pid, item) >= 2; }, 10s)) return "a submenu did not open";
    (void)waitUntil([&] { return openMenus(pid, item) >= 3; }, 3s);
    shell("xdotool key Escape");
    if (!waitUntil([&] { return openMenus(pid, item) == 1; }, 10s)) return "a submenu did not close";
  }
  shell("xdotool key Escape");
  if (!waitUntil([&] { return openMenus(pid, item) == 0; }, 10s)) return "the status menu did not close";
  std::vector<std::string> introduction;
  if (!waitUntil([&] { return !(introduction = windowsOf(pid, kIntroduction)).empty(); }, 30s))
    return "the introduction did not open";
  std::this_thread::sleep_for(2s);  // the user reads its first slide; it draws and animates
  shell("xdotool windowfocus --sync " + introduction.front() + " 2>/dev/null; xdotool key Escape");
  if (!waitUntil([&] { return windowsOf(pid, kIntroduction).empty(); }, 10s)) return "the introduction did not close";
  return std::nullopt;
}

// --- One launch

struct Settings {
  std::chrono::seconds span;
  int windows = 0;
};

struct Launch {
  std::map<std::string, double> figures;  // the medians of the windows
  double historyWakeups = -1;             // -1: no history thread seen
  bool historyRode = false;
  double rssBeforeUse = 0, rssAfterUse = 0, qtRss = 0, serverGrowth = 0;
};

// Runs one launch of the program beside its anchors; the error when it could not be measured.
std::optional<std::string> runLaunch(const Settings& settings, Launch& out) {
  TempRoot root, home;
  Daemon daemon;
  if (!daemon.start(envPath("CORVALE_IDLE_SIMAUDIOD", CORVALE_SIMAUDIOD), root)) return "simaudiod did not start";
  Child app;
  app.start(envPath("CORVALE_IDLE_PROGRAM", CORVALE_PROGRAM), {},
            {"HOME=" + home.path(), std::string(ostrel::simaudio::kSystemRootVariable) + "=" + root.path(), "LANG=C",
             kNoSessionBus});
  if (!waitUntil([&] { return routeActive(daemon); }, 30s)) return "the route did not become active";
  const std::uint32_t driver = driverDevice(daemon);
  const auto messages = healthMessages(driver);
  if (driver == 0 || !messages || !answersHealth(daemon.socket(), *messages))
    return "the audio server did not answer the health request";
  EchoServer echo(home.path() + "/idle-echo");
  Child qt;
  if (!echo.ready() || !qt.start(CORVALE_IDLE_TRAY_APP, {home.path() + "/idle-echo"}, {kNoSessionBus}))
    return "the Qt tray application did not start";
  Forked bare(startBareWaker());
  if (bare.pid() <= 0) return "the bare waker did not start";
  Forked loop(startHealthLoop(daemon.socket(), *messages));
  if (loop.pid() <= 0) return "the health loop did not start";
  std::this_thread::sleep_for(6s);  // start-up work and animations settle
  out.rssBeforeUse = rssKiB(app.pid());
  if (auto failed = useTheProgram(app.pid())) return *failed;
  std::this_thread::sleep_for(3s);  // what the closing windows left runs out
  const double serverRss0 = rssKiB(daemon.pid());
  std::map<std::string, std::vector<double>> figures;
  std::vector<double> historyWakeups;
  bool historySeen = true;
  for (int w = 0; w < settings.windows; ++w) {
    Meter corvale(app.pid(), "Corvale"), waker(bare.pid(), "bare waker"), tray(qt.pid(), "Qt app"),
        health(loop.pid(), "health loop");
    if (!corvale.open() || !waker.open() || !tray.open() || !health.open())
      return "the counters could not be opened (perf events refused?)";
    const auto end = std::chrono::steady_clock::now() + settings.span;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      corvale.poll();
      waker.poll();
      tray.poll();
      health.poll();
    }
    const Spent c = corvale.close(), b = waker.close(), q = tray.close(), h = health.close();
    figures["cpu_pct_core"].push_back(c.cpuPct);
    figures["wakeups_per_s"].push_back(c.wakeups);
    figures["preemptions_per_s"].push_back(c.preemptions);
    figures["baseline_cpu_pct_core"].push_back(b.cpuPct);
    figures["baseline_wakeups_per_s"].push_back(b.wakeups);
    figures["qt_cpu_pct_core"].push_back(q.cpuPct);
    figures["qt_wakeups_per_s"].push_back(q.wakeups);
    figures["qt_preemptions_per_s"].push_back(q.preemptions);
    figures["c_loop_cpu_pct_core"].push_back(h.cpuPct);
    figures["c_loop_wakeups_per_s"].push_back(h.wakeups);
    figures["x_baseline"].push_back(b.cpuPct > 0 ? c.cpuPct / b.cpuPct : 0.0);
    figures["x_qt"].push_back(q.cpuPct > 0 ? c.cpuPct / q.cpuPct : 0.0);
    figures["x_c_loop"].push_back(h.cpuPct > 0 ? c.cpuPct / h.cpuPct : 0.0);
    const auto history = c.wakeupsByThread.find(kHistoryThread);
    historySeen = historySeen && history != c.wakeupsByThread.end();
    if (history != c.wakeupsByThread.end()) historyWakeups.push_back(history->second);
  }
  if (!qt.running()) return "the Qt tray application ended early";
  if (!loop.running()) return "the health loop ended early";
  if (!app.running()) return "Corvale ended early";
  out.rssAfterUse = rssKiB(app.pid());
  out.qtRss = rssKiB(qt.pid());
  out.serverGrowth = rssKiB(daemon.pid()) - serverRss0;
  for (const auto& [name, values] : figures) out.figures[name] = median(values);
  if (historySeen) {
    out.historyWakeups = median(historyWakeups);
    out.historyRode = out.historyWakeups <= kHistoryRideLimit;
  }
  qt.signal(SIGTERM);
  qt.wait();
  app.signal(SIGTERM);
  app.wait();
  daemon.stop();
  return std::nullopt;
}

void BM_AppIdle(benchmark::State& state) {
  Settings settings;
  settings.span = std::chrono::seconds(envNumber("CORVALE_IDLE_SECONDS", 20));
  settings.windows = envNumber("CORVALE_IDLE_WINDOWS", 4);
  const int launches = envNumber("CORVALE_IDLE_LAUNCHES", 5);
  for (auto _ : state) {
    if (shell("command -v xdotool").empty()) return state.SkipWithError("xdotool is missing (scripts/deps)");
    ostrel::hotkeys::testing::PrivateDisplay display;
    if (!display.started()) return state.SkipWithError("no private X display (Xvfb)");
    std::vector<Launch> done;
    for (int n = 1; n <= launches; ++n) {
      Launch launch;
      if (auto failed = runLaunch(settings, launch)) {
        const std::string why = "launch " + std::to_string(n) + ": " + *failed;
        return state.SkipWithError(why.c_str());
      }
      const auto& f = launch.figures;
      std::fprintf(stderr,
                   "launch %d: x_qt %.2f, x_c_loop %.2f, x_baseline %.2f, CPU %.3f%%, wake-ups %.1f/s, "
                   "history thread %.2f wake-ups/s, rss %.0f KiB before use, %.0f after, history rode: %s\n",
                   n, f.at("x_qt"), f.at("x_c_loop"), f.at("x_baseline"), f.at("cpu_pct_core"),
                   f.at("wakeups_per_s"), launch.historyWakeups, launch.rssBeforeUse, launch.rssAfterUse,
                   launch.historyRode ? "yes" : "no");
      done.push_back(std::move(launch));
    }
    std::map<std::string, std::vector<double>> perLaunch;
    double rode = 0, rssBefore = 0, rssAfter = 0;
    for (const Launch& l : done) {
      for (const auto& [name, value] : l.figures) perLaunch[name].push_back(value);
      perLaunch["history_wakeups_per_s"].push_back(l.historyWakeups);
      perLaunch["qt_rss_kib"].push_back(l.qtRss);
      perLaunch["simaudiod_rss_growth_kib"].push_back(l.serverGrowth);
      rode += l.historyRode ? 1 : 0;
      rssBefore = std::max(rssBefore, l.rssBeforeUse);
      rssAfter = std::max(rssAfter, l.rssAfterUse);
    }
    for (const auto& [name, values] : perLaunch) state.counters[name] = median(values);
    state.counters["launches"] = double(done.size());
    state.counters["history_rode_launches"] = rode;
    state.counters["history_not_rode_launches"] = double(done.size()) - rode;
    state.counters["rss_kib_before_use"] = rssBefore;
    state.counters["rss_kib"] = rssAfter;
  }
}
[[maybe_unused]] const int kWakeGoal =
    ostrel::bench::declare({.benchmark = "BM_AppIdle",
                            .what = "voluntary wake-ups a second",
                            .counter = "wakeups_per_s",
                            .atMost = 10,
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
[[maybe_unused]] const int kLoopGoal =
    ostrel::bench::declare({.benchmark = "BM_AppIdle",
                            .what = "CPU over the plain health loop's",
                            .counter = "x_c_loop",
                            .atMost = 2.5,
                            .unit = "x",
                            .baselineCounter = "c_loop_cpu_pct_core",
                            .baselineUnit = "% of one core"});
[[maybe_unused]] const int kHistoryGoal =
    ostrel::bench::declare({.benchmark = "BM_AppIdle",
                            .what = "launches whose history did not ride the tick",
                            .counter = "history_not_rode_launches",
                            .atMost = 0,
                            .unit = "launches",
                            .baselineCounter = "launches",
                            .baselineUnit = "launches"});
[[maybe_unused]] const int kMemoryGoal =
    ostrel::bench::declare({.benchmark = "BM_AppIdle",
                            .what = "resident memory after the menus and the introduction",
                            .counter = "rss_kib",
                            .atMost = 61440,
                            .unit = "KiB",
                            .baselineCounter = "qt_rss_kib",
                            .baselineUnit = "KiB"});
BENCHMARK(BM_AppIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
