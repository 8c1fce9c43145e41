// Diagnostics on the caller's thread: formatting an event with engine
// statistics and posting it to the diagnostics queue must stay well under
// 50 µs, since the control queue records events inline.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "diagnostics/Diagnostics.h"
#include "diagnostics/DiagnosticsTesting.h"
#include "diagnostics/internal/DiagnosticsImpl.h"
#include "support/BackgroundWork.h"

namespace {

using namespace ostrel;

class NoBackgroundWork : public support::BackgroundWork {
 public:
  void sampleSystem(double, bool, bool) override {}
  void collectCrashes(double, bool) override {}
  std::uint64_t pendingSystemObservations() const override { return 0; }
};

controller::Event statsEvent() {
  controller::Event e;
  e.category = "engine";
  e.text = "health: writer gaps rose on the USB interface";
  e.withStats = true;
  e.statsAgeMs = 1200;
  e.stats.version = 17;
  e.stats.state = 3;
  e.stats.targetSampleRate = 48000.0;
  e.stats.virtualSampleRate = 48000.0;
  e.stats.targetRateScalar = 1.0000123;
  e.stats.ioProcCycles = 123456789;
  e.stats.lastStartStatus = -50;
  for (std::uint32_t k = 0; k < 4; ++k) e.stats.writers[k] = {k + 1, 2, 512, 4242, 3, 1536, 1};
  e.stats.gapEventCount = 17;
  return e;
}

// A session in a fresh private folder, its background work switched off.
class BenchSession {
 public:
  BenchSession() {
    char pattern[] = "/tmp/corvale-bench-diagnostics-XXXXXX";
    root_ = ::mkdtemp(pattern);
    diagnostics::DiagnosticsEnvironment environment;
    environment.store.backgroundWork = [](support::HistoryAccess&,
                                          const support::BackgroundDiagnostics&) {
      return std::make_unique<NoBackgroundWork>();
    };
    diagnostics_ = std::make_unique<diagnostics::Diagnostics>(root_ + "/Diagnostics",
                                                              "canonical-installed", environment);
  }
  ~BenchSession() {
    diagnostics_->finish();
    diagnostics_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  diagnostics::Diagnostics& get() { return *diagnostics_; }

 private:
  std::string root_;
  std::unique_ptr<diagnostics::Diagnostics> diagnostics_;
};

// What record costs its caller; the queue is drained outside the timing so
// that its backlog stays small.
void recordEvents(benchmark::State& state, const controller::Event& event) {
  BenchSession session;
  std::size_t posted = 0;
  for (auto _ : state) {
    session.get().record(event);
    if (++posted % 64 == 0) {
      state.PauseTiming();
      (void)diagnostics::DiagnosticsTestAccess::drain(session.get());
      state.ResumeTiming();
    }
  }
}

void BM_RecordWithStatistics(benchmark::State& state) {
  recordEvents(state, statsEvent());
}
BENCHMARK(BM_RecordWithStatistics);

void BM_RecordWithoutStatistics(benchmark::State& state) {
  controller::Event e;
  e.category = "app";
  e.text = "quit deadline missed";
  recordEvents(state, e);
}
BENCHMARK(BM_RecordWithoutStatistics);

// The formatting alone: the statistics pairs and their evidence lines.
void BM_FormatEvidence(benchmark::State& state) {
  const controller::Event e = statsEvent();
  for (auto _ : state) {
    auto lines = diagnostics::evidenceLines(e.statsAgeMs, diagnostics::statsFields(e.stats));
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_FormatEvidence);

}  // namespace
