/*
 * Takes timed captures of system load into windows and hands each window to a sink as one record,
 * rewritten while the window is open. Both captureAhead and sampleSystem read the clock, capture
 * if due and then ask writeDue; only sampleSystem goes on to build, write and close. The capture
 * counters run on across windows, and their difference is what is not yet stored. Nothing here
 * locks, so calls must not overlap.
 */
#include "support/SystemSampling.h"

#include "platform/cf/Text.h"
#include "support/SystemRecord.h"

namespace ostrel::support {
namespace {

constexpr std::uint64_t kCaptureIntervalMs = 1000;
constexpr std::uint64_t kWriteIntervalMs = 5000;
constexpr std::uint64_t kWindowMs = 60000;

// Decimal text carries the whole unsigned range, so 18446744073709551615 keeps every digit.
cf::Value counter(std::uint64_t value) {
  return cf::Value::string(std::to_string(value));
}

cf::Value pointWords(const support::Point& p) {
  return cf::Value::array({counter(p.monotonicMs), counter(p.appShare), counter(p.systemShare),
                           counter(p.thermalState), counter(p.lowPowerMode),
                           counter(p.residentBytes), counter(p.flags), counter(p.wallMs)});
}

cf::Value recordWords(const support::Sample& s) {
  const support::Raw& latest = s.latestCapture;
  // A word's place is its only label, so a new one must not shift the others. Too few entries
  // would still compile and leave zeros at the end.
  const std::uint64_t words[kSystemWords] = {
      latest.monotonicMs,
      s.windowStartMs,
      s.captures,
      s.largestGapMs,
      latest.cpuMicroseconds,
      s.appShare,
      s.systemShare,
      s.appPeak,
      s.systemPeak,
      s.appUnmeasured,
      s.systemUnmeasured,
      latest.thermalState,
      s.thermalPeak,
      latest.lowPowerMode,
      s.lowPowerSeen,
      latest.residentBytes,
      latest.flags,
      latest.cpuTimeError,
      latest.hostStatus,
      latest.taskStatus,
      s.appPeakMs,
      s.systemPeakMs,
      latest.userTicks,
      latest.systemTicks,
      latest.niceTicks,
      latest.idleTicks,
      1,
      s.thermalReadings,
      s.lowPowerReadings,
      s.droppedPoints,
      latest.wallMs,
  };
  cf::Array list;
  list.reserve(kSystemWords);
  for (std::uint64_t w : words) list.push_back(counter(w));
  return cf::Value::array(std::move(list));
}

}  // namespace

std::optional<cf::Value> systemRecord(const support::Sample& sample, double date,
                                      bool closing,
                                      const std::vector<support::TopProcess>& top,
                                      const std::string& sessionId, std::uint64_t windowNumber,
                                      std::uint64_t observations) {
  cf::Array points;
  points.reserve(sample.pointCount);
  for (std::uint32_t i = 0; i < sample.pointCount && i < support::kMaxPoints; ++i) {
    points.push_back(pointWords(sample.points[i]));
  }
  const std::uint64_t endMs = sample.latestCapture.monotonicMs;
  // Both sides become doubles first, since unsigned start minus end would wrap. A start of 1000
  // and an end of 61000 give -60.0, so startDate falls 60 seconds before `date`.
  const double startOffset =
      (static_cast<double>(sample.windowStartMs) - static_cast<double>(endMs)) / 1000.0;

  cf::Dictionary record;
  record["sessionId"] = cf::Value::string(sessionId);
  record["sessionSequence"] = cf::Value::unsignedInteger(1);
  record["recordSequence"] = cf::Value::unsignedInteger(windowNumber);
  record["revision"] = cf::Value::unsignedInteger(observations);
  record["date"] = cf::Value::date(date);
  record["words"] = recordWords(sample);
  record["points"] = cf::Value::array(std::move(points));
  record["open"] = cf::Value::boolean(!closing);
  record["startMs"] = cf::Value::unsignedInteger(sample.windowStartMs);
  record["endMs"] = cf::Value::unsignedInteger(endMs);
  record["startDate"] = cf::Value::date(date + startOffset);

  cf::Array entries;
  for (const auto& entry : top) {
    // A name that is not UTF-8 costs only its own entry, not the record.
    if (!cf::text::isValidUtf8(entry.name)) continue;
    entries.push_back(cf::Value::array(
        {cf::Value::string(entry.name), cf::Value::string(std::to_string(entry.share))}));
  }
  if (!entries.empty()) record["top"] = cf::Value::array(std::move(entries));
  return canonicalSystemRecord(cf::Value::dictionary(std::move(record)));
}

SystemSampling::SystemSampling(std::string sessionId, MonotonicClock clock, SamplingSources sources)
    : sessionId_(std::move(sessionId)), clock_(std::move(clock)), sources_(std::move(sources)) {}

void SystemSampling::captureWhenDue(std::uint64_t nowMs) {
  const std::uint64_t lastCaptureMs = sampler_.previousCapture.monotonicMs;
  // After a capture at 5000, a call at 5999 returns and one at 6000 captures. One at 4000 captures
  // too, so a clock that went back does not stall sampling.
  if (sampler_.hasPrevious && nowMs >= lastCaptureMs &&
      nowMs - lastCaptureMs < kCaptureIntervalMs) {
    return;
  }
  // A capture follows on this path, so an open window holds at least one and its latestCapture can
  // be read.
  if (!windowOpen_) {
    ++windowNumber_;
    windowOpen_ = true;
    // The first window primes the scanner so the first full minute can be measured.
    if (!scanner_.hasScanned()) scanner_.scan(nowMs, sources_.processes());
  }
  sampler_.observe(sources_.capture(nowMs));
  ++observations_;
}

bool SystemSampling::windowCloses(bool finish) const {
  const support::Sample& sample = sampler_.window;
  const std::uint64_t endMs = sample.latestCapture.monotonicMs;
  // Without the first comparison, an end before the start would wrap to a huge span and close the
  // window. From a start of 1000, 60999 keeps it open and 61000 closes it.
  return finish || (endMs >= sample.windowStartMs && endMs - sample.windowStartMs >= kWindowMs);
}

bool SystemSampling::writeDue(std::uint64_t nowMs, bool writeNow, bool finish) const {
  if (!windowOpen_) return false;
  const bool closing = windowCloses(finish);
  if (observations_ == writtenObservations_ && !closing) return false;
  // Zero means no write was tried yet. After one at 10000, 14999 waits and 15000 is due.
  return writeNow || closing || lastSystemWriteMs_ == 0 || nowMs < lastSystemWriteMs_ ||
         nowMs - lastSystemWriteMs_ >= kWriteIntervalMs;
}

// Leaves the last write time alone, so a sampleSystem call soon after finds no new capture due and
// writes this one.
bool SystemSampling::captureAhead() {
  const std::uint64_t nowMs = clock_();
  captureWhenDue(nowMs);
  return writeDue(nowMs, false, false);
}

void SystemSampling::sampleSystem(double now, bool writeNow, bool finish,
                                  const SamplingSink& sink) {
  const std::uint64_t nowMs = clock_();
  captureWhenDue(nowMs);
  if (!writeDue(nowMs, writeNow, finish)) return;
  // Set before the sink runs, so a failed write also waits out the interval.
  lastSystemWriteMs_ = nowMs;

  // Read in place: nothing below observes again before the window is reset.
  const support::Sample& sample = sampler_.window;
  const bool closing = windowCloses(finish);
  const double date = (sample.latestCapture.flags & support::kFlagWallClock)
                          ? static_cast<double>(sample.latestCapture.wallMs) / 1000.0 -
                                cf::kAbsoluteTimeIntervalSince1970
                          : now;
  std::vector<support::TopProcess> top;
  // With `finish` set there is no scan and `top` stays empty, even if the window is full.
  if (closing && !finish) top = scanner_.scan(nowMs, sources_.processes());

  const auto record =
      systemRecord(sample, date, closing, top, sessionId_, windowNumber_, observations_);
  // A record that breaks a rule, an unset write function and a failed write all lead to reject,
  // and the captures stay pending until a later write succeeds.
  if (record && sink.write && sink.write(*record)) {
    writtenObservations_ = observations_;
  } else if (sink.reject) {
    sink.reject();
  }

  // Runs after a failed write too, so that window is not retried. It must come last, since
  // `sample` refers to the window being reset.
  if (closing) {
    sampler_.resetWindow();
    windowOpen_ = false;
  }
}

}  // namespace ostrel::support
