// One poll of the keyboard while the status menu is open, against a real X
// server: the modifiers and the keymap read together, then the 28 entries of
// the chord key table looked at. It runs every 20 ms while the menu is open.
// Goal: below 0.2 ms. Without a display a private Xvfb is started.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "menu/GlobalShortcut.h"
#include "platform/dispatch/Queue.h"
#include "platform/hotkeys/HotKeys.h"
#include "platform/hotkeys/KeyCodes.h"

extern char** environ;

namespace {

using namespace ostrel;

// A private Xvfb for the run when DISPLAY names none.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    if (const char* d = std::getenv("DISPLAY"); d && *d) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (rc == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (rc != 0) pid_ = -1;
    if (!number.empty()) ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  ~PrivateDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

void BM_ChordPoll(benchmark::State& state) {
  static PrivateDisplay display;
  auto keys = hotkeys::createX11HotKeys(dispatch::Queue::create("bench"));
  if (!keys->available()) {
    state.SkipWithError("no X display");
    return;
  }
  std::uint32_t mask = 0;
  for (auto _ : state) {
    const hotkeys::KeyState k = keys->keyState();
    const auto poll = globalshortcut::evaluateChordPoll(
        k.modifiers & hotkeys::kControl, k.modifiers & hotkeys::kOption, k.modifiers & hotkeys::kCommand,
        k.modifiers & hotkeys::kShift,
        [&k](std::uint16_t key) { return k.isDown(hotkeys::x11KeyCodeForVirtualKey(key)); }, mask);
    mask = poll.mask;
    benchmark::DoNotOptimize(mask);
  }
}
BENCHMARK(BM_ChordPoll)->Unit(benchmark::kMicrosecond);

}  // namespace
