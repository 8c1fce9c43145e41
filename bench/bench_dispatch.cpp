// Throughput of a serial queue: one million small blocks posted from one
// thread, timed until the queue has run them all.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/dispatch/Queue.h"

namespace {

using ostrel::dispatch::Queue;

void BM_SerialQueuePostMillion(benchmark::State& state) {
  constexpr std::int64_t kBlocks = 1'000'000;
  auto queue = Queue::create("bench.serial");
  if (!queue) {
    state.SkipWithError("queue could not be created");
    return;
  }
  std::uint64_t ran = 0;  // touched only on the queue
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kBlocks; ++i) queue->async([&ran] { ++ran; });
    if (!queue->sync([] {})) state.SkipWithError("sync refused");
  }
  if (!queue->sync([] {})) return;
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * kBlocks);
  state.counters["blocks_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBlocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SerialQueuePostMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
