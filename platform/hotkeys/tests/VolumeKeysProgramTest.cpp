// simvolumekeys as scripts/run starts it: it must not outlive the application
// it was started beside, nor the display it serves.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotkeys/tests/PrivateDisplay.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/testing/ServerFixture.h"

namespace ostrel::hotkeys {
namespace {

using namespace std::chrono_literals;
using simaudio::testing::Child;
using simaudio::testing::TempRoot;

// Sanitised builds start slowly on a loaded machine: these bound waits for
// events, they time nothing.
constexpr auto kLimit = 120s;

// True once process `pid` has ended (a zombie counts), waiting up to `limit`.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
  if (handle < 0) return errno == ESRCH;
  pollfd fd{handle, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&fd, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  ::close(handle);
  return rc == 1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The children of `parent` named `name` (by /proc), in no order.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string file = entry.path().filename();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream status(readAll(entry.path() / "status"));
    std::string comm;
    pid_t ppid = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:\t", 0) == 0) comm = line.substr(6);
      if (line.rfind("PPid:\t", 0) == 0) ppid = std::stoi(line.substr(6));
    }
    if (ppid == parent && comm == name) out.push_back(std::stoi(file));
  }
  return out;
}

template <typename F>
bool waitUntil(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class VolumeKeysProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.started()) << "Xvfb did not start";
    ASSERT_FALSE(root_.path().empty());
    ASSERT_FALSE(home_.path().empty());
  }
  void TearDown() override {
    // Whatever a failed test left behind, by process id.
    for (pid_t pid : leftovers_) {
      if (::kill(pid, SIGKILL) == 0) (void)endsWithin(pid, 10s);
    }
    if (const auto server = simaudio::serverProcessId(root_.socket(), 2000ms)) {
      ::kill(*server, SIGTERM);
      (void)endsWithin(*server, 30s);
    }
  }
  std::vector<std::string> environment() const {
    return {"HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.path() + "/.config",
            std::string(simaudio::kSystemRootVariable) + "=" + root_.path(), "LANGUAGE=", "LC_ALL=",
            "LC_MESSAGES=", "LANG=C", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvale-bus"};
  }

  testing::PrivateDisplay display_;
  TempRoot root_;
  TempRoot home_;
  std::vector<pid_t> leftovers_;
};

// The launcher with a display: it starts the volume keys, then becomes the
// application. Quitting the application ends the volume keys too.
TEST_F(VolumeKeysProgram, EndWithTheApplicationTheLauncherStarted) {
  // A build folder of the launcher's layout with this build's programs, so
  // that its logs stay in this test's own folder.
  TempRoot build;
  std::filesystem::create_directory_symlink(CORVALE_BUILD_DIR "/bin", build.path() + "/bin");
  std::filesystem::create_directory_symlink(CORVALE_BUILD_DIR "/Corvale.app", build.path() + "/Corvale.app");
  Child launcher;
  ASSERT_TRUE(launcher.start(CORVALE_RUN_SYSTEM, {build.path()}, environment()));
  const pid_t application = launcher.pid();
  std::vector<pid_t> keys;
  ASSERT_TRUE(waitUntil(
      [&] {
        keys = childrenNamed(application, "simvolumekeys");
        return !keys.empty() || !launcher.running();
      },
      kLimit));
  ASSERT_EQ(keys.size(), 1u) << "the launcher ended: " << launcher.errorOutput();
  leftovers_ = keys;
  ASSERT_TRUE(waitUntil([&] { return readAll(build.path() + "/simvolumekeys.log").find("ready\n") !=
                                     std::string::npos; },
                        kLimit))
      << readAll(build.path() + "/simvolumekeys.log");
  // The application runs in the launcher's process: quit it, as the desktop
  // would, once it holds its instance lock.
  const std::string lock = home_.path() + "/Library/Application Support/Quarrytone/Corvale/instance.lock";
  ASSERT_TRUE(waitUntil(
      [&] {
        (void)launcher.errorOutput();  // its output pipes never fill
        (void)launcher.restOfOutput();
        return readAll(lock) == std::to_string(application) + "\n" || !launcher.running();
      },
      kLimit));
  ASSERT_TRUE(launcher.running()) << launcher.errorOutput();
  ASSERT_EQ(::kill(application, SIGTERM), 0);
  launcher.wait();
  EXPECT_TRUE(endsWithin(keys.front(), kLimit)) << "simvolumekeys outlived the application";
  // The audio server stays for later runs; its start line names its process,
  // so that a user stops this one and no other.
  const auto server = simaudio::serverProcessId(root_.socket(), 10000ms);
  ASSERT_TRUE(server);
  EXPECT_NE(readAll(build.path() + "/simaudiod.log").find("(pid " + std::to_string(*server) + ")\n"),
            std::string::npos)
      << readAll(build.path() + "/simaudiod.log");
}

// Its display goes (the X server ends): it ends too.
TEST_F(VolumeKeysProgram, EndWhenTheirDisplayGoes) {
  testing::PrivateDisplay own;  // points DISPLAY at itself until the end of the test
  ASSERT_TRUE(own.started());
  Child keys;
  ASSERT_TRUE(keys.start(CORVALE_SIMVOLUMEKEYS, {}, environment()));
  leftovers_ = {keys.pid()};
  ASSERT_EQ(keys.readLine(kLimit).value_or(""), "ready") << keys.errorOutput();
  ASSERT_EQ(::kill(own.pid(), SIGKILL), 0);
  ASSERT_TRUE(endsWithin(keys.pid(), kLimit)) << "simvolumekeys stayed without its display";
  EXPECT_EQ(keys.wait(), 0);
}

}  // namespace
}  // namespace ostrel::hotkeys
