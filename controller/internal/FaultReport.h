// The engine fault report: after every good statistics read, what changed
// since the baseline, at most once a minute, with statistics attached sparingly
// (every 10 minutes, and at most six rate-related snapshots an hour).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "audio/DriverRecords.h"

namespace ostrel::controller {

class FaultReport {
 public:
  // Where the report's lines go, and whether the statistics ride along.
  using Sink = std::function<void(std::string_view text, bool withStats)>;
  // The name of a process, by id.
  using ProcessName = std::function<std::string(std::int32_t pid)>;

  // Compares `current`, read at `now`, with the baseline and writes what changed.
  void note(const CREngineStats& current, std::int64_t now, const ProcessName& names,
            const Sink& sink);

  // For tests and the support report: what the next read is compared with,
  // when a rate change's follow-up is due (0 = none), and this hour's snapshots.
  const CREngineStats& baseline() const { return baseline_; }
  std::int64_t followUpAt() const { return rateFollowUpAt_; }
  std::uint32_t snapshotsThisHour() const { return snapshotCount_; }

 private:
  // Clears the counters of a baseline the driver restarted since, and takes a
  // frame format first learned, so neither reads as a change.
  void adjustBaseline(const CREngineStats& current);
  // Takes one rate-related statistics snapshot from the hourly budget.
  bool takeRateSnapshot(std::int64_t now);

  CREngineStats baseline_{};
  bool baselineValid_ = false;
  std::int64_t baselineAt_ = 0;
  std::int64_t lastReportAt_ = 0;
  std::int64_t lastSnapshotAt_ = 0;
  std::int64_t rateFollowUpAt_ = 0;
  std::int64_t snapshotHourStart_ = 0;
  std::uint32_t snapshotCount_ = 0;
};

}  // namespace ostrel::controller
