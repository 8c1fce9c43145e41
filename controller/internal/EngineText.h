// Texts the controller writes about the driver's engine: one line per job
// result, a level as percent, and the change items between two statistics
// records. Internal to the controller; all are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/DriverRecords.h"
#include "audio/Engine.h"

namespace ostrel::controller {

using audio::CREngineStats;
using audio::CREngineWriterSlot;

// Pid to printable process name; may be empty.
using ProcessNameFunction = std::function<std::string(std::int32_t)>;

// One fault counter of the statistics record: its name as logs print it and
// the field (exactly one of the two members is set).
struct FaultCounter {
  std::string_view name;
  std::uint64_t CREngineStats::*wide = nullptr;
  std::uint32_t CREngineStats::*narrow = nullptr;

  std::uint64_t value(const CREngineStats& stats) const {
    return wide != nullptr ? stats.*wide : stats.*narrow;
  }
  void clear(CREngineStats& stats) const {
    if (wide != nullptr) {
      stats.*wide = 0;
    } else {
      stats.*narrow = 0;
    }
  }
};

// The 24 fault counters in report order.
std::span<const FaultCounter> faultCounters();

// Two NaN rates are the same rate; a NaN differs from every number.
bool sameRate(double a, double b);
// "%.6g" of a rate, with NaN always printed as "nan".
std::string rateText(double rate);

// One line describing an engine job's result.
std::string jobText(const audio::JobResult& result);
// A level as whole percent ("50 %"); "unknown" for NaN or infinity.
std::string percentText(float level);

// What changed from `before` to `after`: risen counters, changed rates and
// changed frame formats, in report order; empty when nothing of interest changed.
std::vector<std::string> engineChanges(const CREngineStats& before, const CREngineStats& after);
// Which writers made `counter` rise, largest first, at most three named:
// "(name 512 Fr: +3, ...)"; empty when no writer's counter rose.
std::string writerBreakdown(const CREngineStats& before, const CREngineStats& after,
                            std::uint64_t CREngineWriterSlot::*counter,
                            const ProcessNameFunction& processName);

}  // namespace ostrel::controller
