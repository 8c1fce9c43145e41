// The benchmarks' main: runs them with the console reporter, then prints each
// declared goal with its figure and verdict. Exits 1 when a benchmark could not
// run or missed its goal.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/Goal.h"

namespace ostrel::bench {

namespace {

// A local static is built on first use, so goals declared by initialisers in other source files
// find the list ready, whatever order those files are initialised in.
std::vector<Goal>& goals() {
  static std::vector<Goal> all;
  return all;
}

// Text other than "ns", "us" and "ms" counts as seconds.
double secondsPer(const std::string& unit) {
  if (unit == "ns") return 1e-9;
  if (unit == "us") return 1e-6;
  if (unit == "ms") return 1e-3;
  return 1;
}

double secondsPer(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return 1e-9;
    case benchmark::kMicrosecond:
      return 1e-6;
    case benchmark::kMillisecond:
      return 1e-3;
    case benchmark::kSecond:
      return 1;
  }
  return 1;
}

struct Verdict {
  std::string line;
  bool met = false;
};

// Prints runs as the console reporter does and judges them on the side. Verdicts are kept until
// summarise(), so they appear together after the whole table.
class GoalReporter final : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that the verdict lines read plainly in a log.
  GoalReporter()
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OutputOptions(OO_Tabular | OO_Color)
                                                : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      // A run with an error has no usable figure, so it is recorded as a failure and not judged;
      // one failure is enough to fail the program.
      if (run.error_occurred) {
        failures_.push_back(name + " did not run: " + run.error_message);
        continue;
      }
      // Skips aggregates such as mean and standard deviation, which are computed from iterations
      // already judged.
      if (run.run_type != Run::RT_Iteration) continue;
      for (const Goal& goal : goals()) {
        // True only for a match at position 0: "BM_EnqueueWrite/" covers "BM_EnqueueWrite/64". One
        // run may match several goals and then gets a verdict for each.
        if (name.rfind(goal.benchmark, 0) != 0) continue;
        verdicts_.push_back(judge(run, name, goal));
      }
    }
  }

  // Prints every verdict and failure; true when all goals were met and every benchmark ran.
  bool summarise() const {
    bool passed = failures_.empty();
    for (const Verdict& verdict : verdicts_) {
      std::printf("%s\n", verdict.line.c_str());
      passed = passed && verdict.met;
    }
    for (const std::string& failure : failures_) std::printf("FAILED %s\n", failure.c_str());
    if (verdicts_.empty() && failures_.empty()) std::printf("no goal set for these benchmarks\n");
    return passed;
  }

 private:
  static Verdict judge(const Run& run, const std::string& name, const Goal& goal) {
    double figure = 0;
    bool measured = true;
    if (goal.counter.empty()) {
      figure = goal.cpuTime ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      // Converts through seconds: 1500 in a run timed in ns, against a goal in "us", gives 1500 *
      // 1e-9 / 1e-6 = 1.5.
      figure = figure * secondsPer(run.time_unit) / secondsPer(goal.unit);
    } else {
      const auto found = run.counters.find(goal.counter);
      // A missing counter leaves the figure at 0, which would pass as "at most"; this flag makes
      // it "not met" instead.
      measured = found != run.counters.end();
      if (measured) figure = found->second.value;
    }
    char text[512];
    std::string baseline = "no same-run baseline";
    if (!goal.baselineCounter.empty()) {
      const auto found = run.counters.find(goal.baselineCounter);
      if (found != run.counters.end()) {
        std::snprintf(text, sizeof text, "same-run baseline %.4g %s", found->second.value,
                      goal.baselineUnit.c_str());
        // Copied out because `text` is used again for the verdict line.
        baseline = text;
      } else {
        baseline = "same-run baseline missing";
      }
    }
    Verdict verdict;
    verdict.met = measured && figure <= goal.atMost;
    if (measured) {
      std::snprintf(text, sizeof text, "%s: %s: %.4g %s (goal at most %.4g %s; %s): %s",
                    name.c_str(), goal.what.c_str(), figure, goal.unit.c_str(), goal.atMost,
                    goal.unit.c_str(), baseline.c_str(), verdict.met ? "met" : "not met");
    } else {
      std::snprintf(text, sizeof text, "%s: %s: not measured (goal at most %.4g %s): not met",
                    name.c_str(), goal.what.c_str(), goal.atMost, goal.unit.c_str());
    }
    verdict.line = text;
    return verdict;
  }

  std::vector<Verdict> verdicts_;
  std::vector<std::string> failures_;
};

}  // namespace

int declare(Goal goal) {
  goals().push_back(std::move(goal));
  return static_cast<int>(goals().size());
}

}  // namespace ostrel::bench

int main(int argc, char** argv) {
  // Takes the flags it knows out of argv, so whatever remains is unrecognised and ends the program
  // before a benchmark runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ostrel::bench::GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.summarise() ? 0 : 1;
}
