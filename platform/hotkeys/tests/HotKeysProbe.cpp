// Registers one key (by key symbol name) in a process of its own and prints
// the status number, so a test can see another client's view. Optional:
// modifiers as "ctrl+alt+super+shift" (any of them), and --hold to keep the
// key until SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/hotkeys/HotKeys.h"

int main(int argc, char** argv) {
  using namespace ostrel::hotkeys;
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s KEYSYM [MODIFIERS] [--hold]\n", argv[0]);
    return 2;
  }
  std::uint32_t modifiers = 0;
  bool hold = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hold") {
      hold = true;
      continue;
    }
    for (const auto& [name, bit] : {std::pair<const char*, std::uint32_t>{"ctrl", kControl},
                                    {"alt", kOption}, {"super", kCommand}, {"shift", kShift}})
      if (arg.find(name) != std::string::npos) modifiers |= bit;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto keys = createX11HotKeys(ostrel::dispatch::Queue::create("probe"));
  const auto code = keys->keyCodeForKeysym(argv[1]);
  std::printf("%d\n", static_cast<int>(keys->registerHotKey({0, 1}, code, modifiers)));
  std::fflush(stdout);
  if (hold) {
    int received = 0;
    sigwait(&signals, &received);
  }
  return 0;
}
