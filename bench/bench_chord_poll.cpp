// One poll of the keyboard while the status menu is open, against a real X
// server: the modifiers and the keymap read together, then the 28 entries of
// the chord key table looked at. It runs every 20 ms while the menu is open.
// Goal: below 0.2 ms. It starts a private Xvfb of its own.
#include <benchmark/benchmark.h>

#include "bench/Goal.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "menu/GlobalShortcut.h"
#include "platform/dispatch/Queue.h"
#include "platform/hotkeys/HotKeys.h"
#include "platform/hotkeys/KeyCodes.h"
#include "platform/hotkeys/tests/PrivateDisplay.h"

namespace {

using namespace ostrel;

void BM_ChordPoll(benchmark::State& state) {
  static hotkeys::testing::PrivateDisplay display;
  // One connection for every run: the server resets when its last client
  // leaves, and a run connecting during that reset finds no display.
  static const auto keys = hotkeys::createX11HotKeys(dispatch::Queue::create("bench"));
  if (!keys->available()) {
    state.SkipWithError("no X display");
    return;
  }
  std::uint32_t mask = 0;
  for (auto _ : state) {
    const hotkeys::KeyState k = keys->keyState();
    const auto poll = menu::evaluateChordPoll(
        k.modifiers & hotkeys::kControl, k.modifiers & hotkeys::kOption, k.modifiers & hotkeys::kCommand,
        k.modifiers & hotkeys::kShift,
        [&k](std::uint16_t key) { return k.isDown(hotkeys::x11KeyCodeForVirtualKey(key)); }, mask);
    mask = poll.mask;
    benchmark::DoNotOptimize(mask);
  }
}
[[maybe_unused]] const int kChordPollGoal = bench::declare(
    {.benchmark = "BM_ChordPoll", .what = "time per poll", .atMost = 0.2, .unit = "ms"});
BENCHMARK(BM_ChordPoll)->Unit(benchmark::kMicrosecond);

}  // namespace
