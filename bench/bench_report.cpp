// Rendering the support report from a full 24-hour history (8,192 events,
// 1,440 system records with their points) must stay under 500 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "diagnostics/internal/Report.h"

namespace {

using namespace ostrel;

// Renders a support report from a made-up day of history and times the rendering. This constant is
// both the end of that day and the time handed to render, so the age of each entry is the same on
// every run, whatever the system clock says. Snapshot, view, load and environment are made once,
// and the loop passes them to render unchanged.
constexpr double kNow = 1765000000.0;

support::Snapshot fullDay() {
  support::Snapshot snapshot;
  cf::Array events;
  events.reserve(8192);
  // Events lie 10 s apart, starting 24 hours before kNow: the last, i = 8191, comes 81,910 s after
  // the start and so 4,490 s before kNow. The integer division raises sessionSequence after every
  // 1,000 events, from 1 up to 9.
  for (int i = 0; i < 8192; ++i) {
    events.push_back(cf::Value::dictionary(
        {{"date", cf::Value::dateFrom1970(kNow - 86400 + i * 10.0)},
         {"sessionId", cf::Value::string("4F1C2A7E-0D55-4B8E-9C1A-6E2B7D3F9A10")},
         {"sessionSequence", cf::Value::integer(1 + i / 1000)},
         {"eventSequence", cf::Value::integer(i + 1)},
         {"kind", cf::Value::string("route")},
         {"message", cf::Value::string("engine: evidence 1/3: statsAgeMs=120 version=17 state=3 "
                                       "targetSampleRate=48000 virtualSampleRate=48000")}}));
  }
  snapshot.events = cf::Value::array(std::move(events));
  cf::Array system;
  system.reserve(1440);
  // One record a minute, the last of them 60 s before kNow. Each carries 31 words and 60 points of
  // 8 strings, so the day holds 1440 * 60 = 86,400 points, by far the largest part of the input.
  for (int i = 0; i < 1440; ++i) {
    cf::Array words;
    for (int w = 0; w < 31; ++w) words.push_back(cf::Value::string(std::to_string(w * 1371 + i)));
    cf::Array points;
    for (int p = 0; p < 60; ++p) {
      cf::Array point;
      for (int w = 0; w < 8; ++w) point.push_back(cf::Value::string(std::to_string(p * 17 + w)));
      points.push_back(cf::Value::array(std::move(point)));
    }
    cf::Array top;
    for (const char* name : {"Music", "kernel_task", "WindowServer"}) {
      top.push_back(cf::Value::array({cf::Value::string(name), cf::Value::string("12345")}));
    }
    system.push_back(cf::Value::dictionary({{"date", cf::Value::dateFrom1970(kNow - 86400 + i * 60.0)},
                                            {"words", cf::Value::array(std::move(words))},
                                            {"points", cf::Value::array(std::move(points))},
                                            {"top", cf::Value::array(std::move(top))}}));
  }
  snapshot.system = cf::Value::array(std::move(system));
  snapshot.retention = cf::Value::dictionary({{"pendingRecords", cf::Value::integer(0)}});
  snapshot.valid = true;
  return snapshot;
}

void BM_RenderFullDay(benchmark::State& state) {
  const support::Snapshot snapshot = fullDay();
  controller::View view;
  view.statsAgeMs = 100;
  view.stats.gapEventCount = 40;
  const diagnostics::AudioLoad load{false, 0, {}, {}, diagnostics::kLoadNotTaken};
  diagnostics::RenderEnvironment environment;
  // Returns an empty SystemInfo in place of details of the machine, which would otherwise make the
  // report differ from host to host.
  environment.systemInfo = [] { return system::SystemInfo{}; };
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = diagnostics::render(view, snapshot, kNow, "canonical-installed", load, environment);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["reportBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderFullDay)->Unit(benchmark::kMillisecond);

}  // namespace
