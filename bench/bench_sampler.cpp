// Cost of the system-load sampling on this machine: one capture (wall clock,
// this process's CPU time and memory, the machine's CPU ticks), one scan of
// every process's CPU time, and both together as one sample. At one sample a
// second, the CPU share of one core is the time per sample divided by 1 s.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "support/ProcessScanner.h"
#include "support/SystemSampler.h"

namespace {

using namespace ostrel::support;

void BM_Capture(benchmark::State& state) {
  std::uint64_t ms = 0;
  Sampler sampler;
  for (auto _ : state) {
    sampler.observe(capture(ms += 1000));
  }
  benchmark::DoNotOptimize(sampler.window.captures);
}

void BM_ProcessScan(benchmark::State& state) {
  ProcessScanner scanner;
  std::uint64_t ms = 0;
  std::size_t processes = 0;
  for (auto _ : state) {
    const auto usages = captureProcesses();
    processes = usages.size();
    benchmark::DoNotOptimize(scanner.scan(ms += 1000, usages));
  }
  state.counters["processes"] = static_cast<double>(processes);
}

void BM_CapturePlusProcessScan(benchmark::State& state) {
  Sampler sampler;
  ProcessScanner scanner;
  std::uint64_t ms = 0;
  for (auto _ : state) {
    ms += 1000;
    sampler.observe(capture(ms));
    benchmark::DoNotOptimize(scanner.scan(ms, captureProcesses()));
  }
  // Share of one core at one sample a second, in percent.
  state.counters["core_percent_at_1Hz"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-2,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Capture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CapturePlusProcessScan)->Unit(benchmark::kMicrosecond);

}  // namespace
