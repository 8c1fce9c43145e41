// The bounded process runner: what one reap check costs (a scan of the proc
// tree for the child's group) and a whole run of a child that exits at once.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <vector>

#include "common/BoundedProcess.h"
#include "platform/system/Proc.h"

namespace {

void BM_ProcessGroupScan(benchmark::State& state) {
  std::vector<int> members;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ostrel::system::processGroupMembers(getpgrp(), members));
  }
  state.counters["processes"] = static_cast<double>(ostrel::system::processIds().size());
}
BENCHMARK(BM_ProcessGroupScan);

void BM_RunTrue(benchmark::State& state) {
  const char* argv[] = {"true", nullptr};
  const ostrel::common::Limits limits{60000, 1000, 1000, state.range(0)};
  for (auto _ : state) {
    const auto result =
        ostrel::common::runExecutable("/bin/true", argv, limits, ostrel::common::Stdio::NullDevice);
    if (result.status != 0) state.SkipWithError("child failed");
  }
}
BENCHMARK(BM_RunTrue)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
