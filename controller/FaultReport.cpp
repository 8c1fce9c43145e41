// The engine fault report: after every good statistics read, what changed since
// the baseline_, at most once a minute, with statistics attached sparingly.
#include <cstdio>
#include <string>
#include <vector>

#include "controller/internal/EngineText.h"
#include "controller/internal/FaultReport.h"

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

// The report's lines: a header with the time since the baseline, then the
// items (writer counters broken down by process), at most 200 characters a line
// unless one item is longer.
std::vector<std::string> reportLines(const std::vector<std::string>& items,
                                     const CREngineStats& baseline, const CREngineStats& current,
                                     std::int64_t elapsedMs,
                                     const FaultReport::ProcessName& names) {
  char header[64];
  std::snprintf(header, sizeof header, "Engine faults or format changes within %.2f s:",
                static_cast<double>(elapsedMs) / 1000.0);
  std::vector<std::string> lines{header};
  for (std::string item : items) {
    std::string breakdown;
    if (startsWith(item, "writerGaps +")) {
      breakdown = writerBreakdown(baseline, current, &CREngineWriterSlot::gaps, names);
    } else if (startsWith(item, "writerResyncs +")) {
      breakdown = writerBreakdown(baseline, current, &CREngineWriterSlot::resyncs, names);
    }
    if (!breakdown.empty()) item += " " + breakdown;
    // The extra one is the joining space. The breakdown is already part of the item, so an item
    // and its breakdown stay on one line. An overlong first item leaves the header alone on its
    // line.
    if (lines.back().size() + item.size() + 1 > kLineLimit) {
      lines.emplace_back("Engine faults, continued:");
    }
    lines.back() += " " + item;
  }
  return lines;
}

}  // namespace

// Must run before engineChanges, which subtracts the baseline without checking for a fall. One
// falling counter clears them all: with baselines 500 and 10 and current values 3 and 12, the
// report says +3 and +12.
void FaultReport::adjustBaseline(const CREngineStats& current) {
  // The driver restarted its counters: report the current values in full.
  const auto counters = faultCounters();
  bool restarted = false;
  for (const FaultCounter& counter : counters) {
    if (counter.value(current) < counter.value(baseline_)) restarted = true;
  }
  if (restarted) {
    for (const FaultCounter& counter : counters) counter.clear(baseline_);
    for (CREngineWriterSlot& slot : baseline_.writers) {
      slot.gaps = 0;
      slot.gapFrames = 0;
      slot.resyncs = 0;
    }
  }
  // A frame format first learned is not a change.
  if (baseline_.writerPeriodFrames == 0) baseline_.writerPeriodFrames = current.writerPeriodFrames;
  if (baseline_.lastTargetFrames == 0) baseline_.lastTargetFrames = current.lastTargetFrames;
}

bool FaultReport::takeRateSnapshot(std::int64_t at) {
  // The window opens with the first granted snapshot, not on a clock hour. Six are granted within
  // it and further calls are refused until 3600000 ms after its start. A granted call uses up one
  // of the six, so ask only when the statistics will be sent.
  if (snapshotHourStart_ == 0 || at - snapshotHourStart_ >= kSnapshotWindowMs) {
    snapshotHourStart_ = at;
    snapshotCount_ = 1;
    return true;
  }
  if (snapshotCount_ < kSnapshotsPerWindow) {
    ++snapshotCount_;
    return true;
  }
  return false;
}

void FaultReport::note(const CREngineStats& current, std::int64_t at, const ProcessName& names,
                       const Sink& sink) {
  // The first read only sets the baseline, so totals from before it are never reported as new
  // faults.
  if (!baselineValid_) {
    baseline_ = current;
    baselineValid_ = true;
    baselineAt_ = at;
    return;
  }

  adjustBaseline(current);
  const std::vector<std::string> items = engineChanges(baseline_, current);

  bool followUpDue = false;
  if (rateFollowUpAt_ != 0) {
    // A follow-up is worth sending only near its time. After a rate change reported at 100000 it
    // is due from 160000 through 165000; a read at 166000 drops it.
    if (at > rateFollowUpAt_ + kFollowUpGraceMs) {
      rateFollowUpAt_ = 0;
    } else {
      followUpDue = at >= rateFollowUpAt_;
    }
  }

  if (items.empty()) {
    // A read without differences moves the start of the reported time span up, so the header
    // counts from the last quiet read.
    baselineAt_ = at;
    if (followUpDue) {
      // The follow-up is spent even if the hourly allowance refuses the snapshot.
      rateFollowUpAt_ = 0;
      if (takeRateSnapshot(at)) sink("Engine counters 60 s after a rate change", true);
    }
    return;
  }
  // Within a minute of the last report the differences wait for the next one.
  if (lastReportAt_ != 0 && at - lastReportAt_ < kReportIntervalMs) return;

  const bool rateChanged = !sameRate(baseline_.targetSampleRate, current.targetSampleRate) ||
                           !sameRate(baseline_.virtualSampleRate, current.virtualSampleRate);
  // Zero means no snapshot so far, so the first report carries statistics.
  const bool periodicDue = lastSnapshotAt_ == 0 || at - lastSnapshotAt_ >= kPeriodicSnapshotMs;
  bool withStats = periodicDue;
  // Asked only when no periodic snapshot is due, so periodic ones do not use up the hourly
  // allowance.
  if (!withStats && (rateChanged || followUpDue)) withStats = takeRateSnapshot(at);

  const std::vector<std::string> lines =
      reportLines(items, baseline_, current, at - baselineAt_, names);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Continuation lines go without statistics, so one report attaches them at most once.
    sink(lines[i], i == 0 && withStats);
  }

  if (periodicDue) lastSnapshotAt_ = at;
  lastReportAt_ = at;
  // A new rate change takes precedence over a follow-up due now and starts the delay again.
  if (rateChanged) {
    rateFollowUpAt_ = at + kFollowUpDelayMs;
  } else if (followUpDue) {
    rateFollowUpAt_ = 0;
  }
  const std::uint32_t periodFrames = baseline_.writerPeriodFrames;
  const std::uint32_t targetFrames = baseline_.lastTargetFrames;
  baseline_ = current;
  // A frame count that reads 0 keeps its last known value, so 512, then 0, then 256 is still
  // reported as 512->256.
  if (baseline_.writerPeriodFrames == 0) baseline_.writerPeriodFrames = periodFrames;
  if (baseline_.lastTargetFrames == 0) baseline_.lastTargetFrames = targetFrames;
  baselineAt_ = at;
}

}  // namespace ostrel::controller
