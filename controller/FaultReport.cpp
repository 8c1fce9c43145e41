// The engine fault report: after every good statistics read, what changed since
// the baseline, at most once a minute, with statistics attached sparingly.
#include <cstdio>
#include <string>
#include <vector>

#include "controller/internal/EngineText.h"
#include "controller/internal/State.h"

namespace ostrel::controller {

namespace {

constexpr std::int64_t kReportIntervalMs = 60000;
constexpr std::int64_t kFollowUpDelayMs = 60000;
constexpr std::int64_t kFollowUpGraceMs = 5000;
constexpr std::int64_t kPeriodicSnapshotMs = 600000;
constexpr std::int64_t kSnapshotWindowMs = 3600000;
constexpr std::uint32_t kSnapshotsPerWindow = 6;
constexpr std::size_t kLineLimit = 200;

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool Controller::State::takeRateSnapshot() {
  const std::int64_t at = now();
  if (snapshotHourStart == 0 || at - snapshotHourStart >= kSnapshotWindowMs) {
    snapshotHourStart = at;
    snapshotCount = 1;
    return true;
  }
  if (snapshotCount < kSnapshotsPerWindow) {
    ++snapshotCount;
    return true;
  }
  return false;
}

void Controller::State::noteFaults() {
  const std::int64_t at = now();
  const CREngineStats& current = stats;
  if (!baselineValid) {
    baseline = current;
    baselineValid = true;
    baselineAt = at;
    return;
  }

  // The driver restarted its counters: report the current values in full.
  const auto counters = faultCounters();
  bool restarted = false;
  for (const FaultCounter& counter : counters) {
    if (counter.value(current) < counter.value(baseline)) restarted = true;
  }
  if (restarted) {
    for (const FaultCounter& counter : counters) counter.clear(baseline);
    for (CREngineWriterSlot& slot : baseline.writers) {
      slot.gaps = 0;
      slot.gapFrames = 0;
      slot.resyncs = 0;
    }
  }
  // A frame format first learned is not a change.
  if (baseline.writerPeriodFrames == 0) baseline.writerPeriodFrames = current.writerPeriodFrames;
  if (baseline.lastTargetFrames == 0) baseline.lastTargetFrames = current.lastTargetFrames;

  const std::vector<std::string> items = engineChanges(baseline, current);

  bool followUpDue = false;
  if (rateFollowUpAt != 0) {
    if (at > rateFollowUpAt + kFollowUpGraceMs) {
      rateFollowUpAt = 0;
    } else {
      followUpDue = at >= rateFollowUpAt;
    }
  }

  if (items.empty()) {
    baselineAt = at;
    if (followUpDue) {
      rateFollowUpAt = 0;
      if (takeRateSnapshot()) record("engine", "Engine counters 60 s after a rate change", true);
    }
    return;
  }
  // Within a minute of the last report the differences wait for the next one.
  if (lastReportAt != 0 && at - lastReportAt < kReportIntervalMs) return;

  const bool rateChanged = !sameRate(baseline.targetSampleRate, current.targetSampleRate) ||
                           !sameRate(baseline.virtualSampleRate, current.virtualSampleRate);
  const bool periodicDue = lastSnapshotAt == 0 || at - lastSnapshotAt >= kPeriodicSnapshotMs;
  bool withStats = periodicDue;
  if (!withStats && (rateChanged || followUpDue)) withStats = takeRateSnapshot();

  char header[64];
  std::snprintf(header, sizeof header, "Engine faults or format changes within %.2f s:",
                static_cast<double>(at - baselineAt) / 1000.0);
  std::vector<std::string> lines{header};
  for (std::string item : items) {
    std::string breakdown;
    if (startsWith(item, "writerGaps +")) {
      breakdown = writerBreakdown(baseline, current, &CREngineWriterSlot::gaps, deps.processName);
    } else if (startsWith(item, "writerResyncs +")) {
      breakdown =
          writerBreakdown(baseline, current, &CREngineWriterSlot::resyncs, deps.processName);
    }
    if (!breakdown.empty()) item += " " + breakdown;
    // Lines hold at most 200 characters; an item longer than that is never split.
    if (lines.back().size() + item.size() + 1 > kLineLimit) {
      lines.emplace_back("Engine faults, continued:");
    }
    lines.back() += " " + item;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    record("engine", lines[i], i == 0 && withStats);
  }

  if (periodicDue) lastSnapshotAt = at;
  lastReportAt = at;
  if (rateChanged) {
    rateFollowUpAt = at + kFollowUpDelayMs;
  } else if (followUpDue) {
    rateFollowUpAt = 0;
  }
  const std::uint32_t periodFrames = baseline.writerPeriodFrames;
  const std::uint32_t targetFrames = baseline.lastTargetFrames;
  baseline = current;
  if (baseline.writerPeriodFrames == 0) baseline.writerPeriodFrames = periodFrames;
  if (baseline.lastTargetFrames == 0) baseline.lastTargetFrames = targetFrames;
  baselineAt = at;
}

}  // namespace ostrel::controller
