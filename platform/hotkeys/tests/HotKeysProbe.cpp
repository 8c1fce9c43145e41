// Registers one key (by key symbol name) without modifiers in a process of its
// own and prints the status number, so a test can see another client's view.
#include <cstdio>

#include "platform/dispatch/Queue.h"
#include "platform/hotkeys/HotKeys.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s KEYSYM\n", argv[0]);
    return 2;
  }
  auto keys = ostrel::hotkeys::createX11HotKeys(ostrel::dispatch::Queue::create("probe"));
  const auto code = keys->keyCodeForKeysym(argv[1]);
  std::printf("%d\n", static_cast<int>(keys->registerHotKey({0, 1}, code, 0)));
  return 0;
}
