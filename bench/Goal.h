// Goals of the benchmarks. A benchmark declares what its figure must stay at
// or below; after the run each figure is printed beside its goal and its
// same-run baseline with "met" or "not met", and the program fails when a goal
// is missed or a benchmark could not run.
#pragma once

#include <string>

namespace ostrel::bench {

struct Goal {
  // The benchmark's name as registered, or its start ("BM_EnqueueWrite/" for every argument).
  std::string benchmark;
  // What the figure is, as printed.
  std::string what;
  // The figure: a counter's name, or empty for the time per iteration (real
  // time, or CPU time with `cpuTime`) in `unit` ("ns", "us", "ms" or "s").
  std::string counter = {};
  double atMost = 0;
  std::string unit;
  bool cpuTime = false;
  // The counter holding the same-run baseline and its unit; empty when there is none.
  std::string baselineCounter = {};
  std::string baselineUnit = {};
};

// Declares a goal; returns a value to initialise a namespace-scope constant with.
int declare(Goal goal);

}  // namespace ostrel::bench
