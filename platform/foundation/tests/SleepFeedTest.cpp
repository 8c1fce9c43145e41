// The sleep feed against a private system-like bus (dbus-daemon) on which the
// test plays logind: it owns org.freedesktop.login1, hands out "delay"
// inhibitors as pipe ends (released when every copy is closed) and emits
// PrepareForSleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/SleepFeed.h"
#include "platform/foundation/tests/TempFolder.h"

extern char** environ;

namespace ostrel::foundation {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// True once a connection to the Unix socket at `path` is taken.
bool accepts(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return taken;
}

// A dbus-daemon of the system type on a socket in a temporary folder.
class PrivateSystemBus {
 public:
  bool start(const std::string& folder) {
    const std::string daemon = findProgram("dbus-daemon");
    if (daemon.empty()) return false;
    socket_ = folder + "/system_bus_socket";
    const std::string config = folder + "/system.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" << socket_ << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_type=\"method_return\"/>\n"
           "    <allow send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string configArg = "--config-file=" + config;
    std::vector<char*> argv{const_cast<char*>(daemon.c_str()), configArg.data(),
                            const_cast<char*>("--nofork"), nullptr};
    const int r = ::posix_spawn(&pid_, daemon.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
      pid_ = -1;
      return false;
    }
    // The socket's file appears at bind, before the daemon listens on it.
    return eventually([&] { return accepts(socket_); });
  }
  ~PrivateSystemBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string address() const { return "unix:path=" + socket_; }

 private:
  pid_t pid_ = -1;
  std::string socket_;
};

// Plays logind on its own thread; every bus call of the fake runs there.
class FakeLogind {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
    int held = -1;  // our end of the pipe: hangs up once the feed closed its copy
  };

  explicit FakeLogind(bool ownName) : ownName_(ownName) {}

  bool start() {
    if (sd_bus_open_system(&bus_) < 0) return false;
    if (ownName_) {
      if (sd_bus_add_object_vtable(bus_, nullptr, kPath, kManager, kVtable, this) < 0) return false;
      if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }

  ~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Inhibit& i : inhibits_)
      if (i.held >= 0) ::close(i.held);
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  // Emits PrepareForSleep and returns once the bus daemon has taken it.
  void emit(bool sleeping) {
    std::mutex done;
    std::condition_variable cv;
    bool finished = false;
    {
      std::lock_guard lock(mutex_);
      work_.push_back([&, sleeping] {
        (void)sd_bus_emit_signal(bus_, kPath, kManager, "PrepareForSleep", "b", int(sleeping));
        // A round trip to the daemon: it has routed the signal by its answer.
        sd_bus_message* reply = nullptr;
        (void)sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetId", nullptr, &reply, "");
        sd_bus_message_unref(reply);
        std::lock_guard l(done);
        finished = true;
        cv.notify_all();
      });
    }
    std::unique_lock l(done);
    cv.wait(l, [&] { return finished; });
  }

  std::vector<Inhibit> inhibits() {
    std::lock_guard lock(mutex_);
    return inhibits_;
  }

  static bool released(const Inhibit& i) {
    pollfd p{i.held, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }

 private:
  static int onInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    const int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(self->mutex_);
      self->inhibits_.push_back({what, who, why, mode, ends[0]});
    }
    const int sent = sd_bus_reply_method_return(m, "h", ends[1]);
    ::close(ends[1]);  // the reply carried its own copy
    return sent;
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_VTABLE_END};

  void run() {
    while (!stop_) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        work.swap(work_);
      }
      for (auto& w : work) w();
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      (void)sd_bus_wait(bus_, 10'000);  // microseconds: new work is looked at often
    }
  }

  const bool ownName_;
  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  std::vector<Inhibit> inhibits_;
};

class SleepFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (findProgram("dbus-daemon").empty()) GTEST_SKIP() << "no dbus-daemon (Debian dbus-daemon)";
    ASSERT_TRUE(bus_.start(folder_.path()));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  // The notices so far, in order.
  std::vector<bool> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  void record(bool sleeping) {
    std::lock_guard lock(mutex_);
    notices_.push_back(sleeping);
  }

  TempFolder folder_;
  PrivateSystemBus bus_;
  std::mutex mutex_;
  std::vector<bool> notices_;
};

TEST_F(SleepFeedTest, NoticesFollowLogindAndTheDelayInhibitorCoversEachSleep) {
  FakeLogind logind(true);
  ASSERT_TRUE(logind.start());
  FakeLogind impostor(false);
  ASSERT_TRUE(impostor.start());

  // The sleep notice holds its handler until the test lets it go.
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  auto started = SleepFeed::start([&](bool sleeping) {
    record(sleeping);
    if (!sleeping) return;
    std::unique_lock lock(gate);
    opened.wait(lock, [&] { return open; });
  });
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<SleepFeed> feed = std::move(*started);

  // At start: one delay inhibitor for sleep, held.
  ASSERT_TRUE(eventually([&] { return logind.inhibits().size() == 1; }));
  const auto first = logind.inhibits().front();
  EXPECT_EQ(first.what, "sleep");
  EXPECT_EQ(first.who, "Corvale");
  EXPECT_EQ(first.mode, "delay");
  EXPECT_FALSE(FakeLogind::released(first));

  // Anyone but logind is not listened to.
  impostor.emit(true);
  logind.emit(true);
  ASSERT_TRUE(eventually([&] { return !notices().empty(); }));
  // While the handler runs the system still waits: it holds the feed's only
  // thread, the one that would let go.
  EXPECT_FALSE(FakeLogind::released(first));
  {
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  EXPECT_TRUE(eventually([&] { return FakeLogind::released(first); }));
  EXPECT_EQ(notices(), std::vector<bool>{true});

  // On wake the notice, and a new inhibitor for the next sleep.
  logind.emit(false);
  ASSERT_TRUE(eventually([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(eventually([&] { return logind.inhibits().size() == 2; }));
  const auto second = logind.inhibits().back();
  EXPECT_EQ(second.mode, "delay");
  EXPECT_FALSE(FakeLogind::released(second));

  // The feed's end lets go of it.
  feed.reset();
  EXPECT_TRUE(eventually([&] { return FakeLogind::released(second); }));
}

TEST_F(SleepFeedTest, WithoutLogindTheFeedListensWithoutAnInhibitor) {
  auto feed = SleepFeed::start([&](bool sleeping) { record(sleeping); });
  ASSERT_TRUE(feed) << feed.error();
  // logind appears later: its notices arrive.
  FakeLogind logind(true);
  ASSERT_TRUE(logind.start());
  logind.emit(true);
  EXPECT_TRUE(eventually([&] { return notices() == std::vector<bool>{true}; }));
  EXPECT_TRUE(logind.inhibits().empty());
}

TEST(SleepFeedNoBus, NoSystemBusGivesNoFeedAndAReason) {
  TempFolder folder;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder.path() + "/absent").c_str(), 1);
  auto feed = SleepFeed::start([](bool) {});
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_FALSE(feed);
  EXPECT_NE(feed.error().find("system bus"), std::string::npos) << feed.error();
}

}  // namespace
}  // namespace ostrel::foundation
