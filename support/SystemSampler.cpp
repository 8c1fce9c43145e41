/*
 * Reads load counters and turns the differences between successive captures into shares, peaks and
 * points. capture fills a Raw and flags what it could read; observe compares it with the previous
 * capture, updates the window and then makes it the new previous one. Counters are cumulative, so
 * a first capture yields no share. resetWindow empties the window but keeps the previous capture,
 * so measurement runs on without a hole. The sampler has no locking of its own.
 */
#include "support/SystemSampler.h"

#include <sys/resource.h>
#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/system/Proc.h"

namespace ostrel::support {
namespace {

// The largest 32-bit value. Capping here keeps the conversion below defined, since casting a
// larger double would not be.
constexpr double kShareLimit = 4294967295.0;

// Gives thousandths of a percent: 250000 microseconds of CPU time in 1000000 is 25000, or 25 %.
// The denominator must not be 0.
std::uint32_t share(double numerator, double denominator) {
  return static_cast<std::uint32_t>(std::min(numerator * 100000.0 / denominator, kShareLimit));
}

// A tick counter difference read as a signed 32-bit number, so a counter that
// wrapped still gives its true step and one that went back gives a negative.
std::int32_t tickStep(std::uint32_t now, std::uint32_t before) {
  // From 4294967290 to 5 the step is 11; from 100 to 90 it is -10.
  return static_cast<std::int32_t>(now - before);
}

}  // namespace

void Sampler::observe(const Raw& raw) {
  // Stays 0 for the first capture, for a clock that went back and for two captures in the same
  // millisecond. A gap of 0 means that no share can be measured.
  const std::uint64_t gapMs = hasPrevious && raw.monotonicMs >= previousCapture.monotonicMs
                                  ? raw.monotonicMs - previousCapture.monotonicMs
                                  : 0;
  Sample& w = window;
  // A window begins at the last capture before it, so windows touch.
  if (w.captures == 0) w.windowStartMs = gapMs != 0 ? previousCapture.monotonicMs : raw.monotonicMs;
  w.largestGapMs = std::max(w.largestGapMs, gapMs);
  // Replaces the flags as well, so those describing the whole window have to be set again further
  // down.
  w.latestCapture = raw;
  ++w.captures;

  // Both captures need a CPU reading. Without one the last share stays in place, and its flag,
  // left clear, tells that it is not from this interval.
  if (gapMs != 0 && (previousCapture.flags & kFlagCpuTime) && (raw.flags & kFlagCpuTime) &&
      raw.cpuMicroseconds >= previousCapture.cpuMicroseconds) {
    w.appShare = share(static_cast<double>(raw.cpuMicroseconds - previousCapture.cpuMicroseconds),
                       static_cast<double>(gapMs) * 1000.0);
    w.latestCapture.flags |= kFlagAppShare | kFlagAppPeak;
    // The first measurement becomes the peak even when it is 0, because the time and not the share
    // tells whether there is one.
    if (w.appPeakMs == 0 || w.appShare > w.appPeak) {
      w.appPeak = w.appShare;
      w.appPeakMs = raw.monotonicMs;
    }
  } else {
    ++w.appUnmeasured;
  }

  // Has to run while previousCapture is still the earlier capture, and before the point below
  // copies the share and flags.
  observeSystem(raw, gapMs);

  if (w.appPeakMs != 0) w.latestCapture.flags |= kFlagAppPeak;
  if (w.systemPeakMs != 0) w.latestCapture.flags |= kFlagSystemPeak;
  if (raw.flags & kFlagThermalState) {
    w.thermalPeak = std::max(w.thermalPeak, raw.thermalState);
    ++w.thermalReadings;
  }
  if (raw.flags & kFlagLowPowerMode) {
    ++w.lowPowerReadings;
    if (raw.lowPowerMode == 1) w.lowPowerSeen = 1;
  }
  if (w.thermalReadings != 0) w.latestCapture.flags |= kFlagThermalSeen;
  if (w.lowPowerReadings != 0) w.latestCapture.flags |= kFlagLowPowerSeen;

  // Comes after all flag updates so that the point carries the complete set. Once the array is
  // full the earliest points stay, while peaks and counts go on including later captures.
  if (w.pointCount < kMaxPoints) {
    w.points[w.pointCount++] =
        Point{raw.monotonicMs,  w.appShare,        w.systemShare,         raw.thermalState,
              raw.lowPowerMode, raw.residentBytes, w.latestCapture.flags, raw.wallMs};
  } else {
    ++w.droppedPoints;
  }

  // Stores the capture with its own flags, not the extended ones, so the next call sees only which
  // readings succeeded.
  previousCapture = raw;
  hasPrevious = true;
}

void Sampler::observeSystem(const Raw& raw, std::uint64_t gapMs) {
  Sample& w = window;
  const Raw& before = previousCapture;
  if (gapMs != 0 && (before.flags & kFlagHostTicks) && (raw.flags & kFlagHostTicks)) {
    const std::int32_t user = tickStep(raw.userTicks, before.userTicks);
    const std::int32_t system = tickStep(raw.systemTicks, before.systemTicks);
    const std::int32_t nice = tickStep(raw.niceTicks, before.niceTicks);
    const std::int32_t idle = tickStep(raw.idleTicks, before.idleTicks);
    // A single counter that went back makes the whole interval unmeasured, since the sum would be
    // wrong.
    if (user >= 0 && system >= 0 && nice >= 0 && idle >= 0) {
      const std::uint64_t busy = static_cast<std::uint64_t>(user) +
                                 static_cast<std::uint64_t>(system) +
                                 static_cast<std::uint64_t>(nice);
      const std::uint64_t total = busy + static_cast<std::uint64_t>(idle);
      // Counters that did not move would mean dividing by 0. With 40 busy and 160 idle ticks the
      // share is 20000, or 20 %.
      if (total != 0) {
        w.systemShare = share(static_cast<double>(busy), static_cast<double>(total));
        w.latestCapture.flags |= kFlagSystemShare | kFlagSystemPeak;
        if (w.systemPeakMs == 0 || w.systemShare > w.systemPeak) {
          w.systemPeak = w.systemShare;
          w.systemPeakMs = raw.monotonicMs;
        }
        return;
      }
    }
  }
  ++w.systemUnmeasured;
}

// With captures back at 0, the next observe starts the window at the previous capture's time.
// Flags about the old window's peaks and readings are cleared along with the values they describe.
void Sampler::resetWindow() {
  Sample fresh;
  fresh.latestCapture = window.latestCapture;
  fresh.latestCapture.flags &=
      ~(kFlagAppPeak | kFlagSystemPeak | kFlagThermalSeen | kFlagLowPowerSeen);
  fresh.appShare = window.appShare;
  fresh.systemShare = window.systemShare;
  window = fresh;
}

// Each reading stands alone: one that fails leaves its flag clear and the others still run. The
// caller supplies the monotonic time.
Raw capture(std::uint64_t monotonicMs) {
  Raw raw;
  raw.monotonicMs = monotonicMs;

  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0) {
    raw.wallMs = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                 static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
    raw.flags |= kFlagWallClock;
  }

  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    raw.cpuMicroseconds =
        static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
        static_cast<std::uint64_t>(usage.ru_utime.tv_usec) +
        static_cast<std::uint64_t>(usage.ru_stime.tv_usec);
    raw.flags |= kFlagCpuTime;
  } else {
    raw.cpuTimeError = static_cast<std::uint32_t>(errno);
  }

  // Kept for the process's life: the files stay open between captures.
  static auto* files = new system::LoadReader();
  // The machine's counters travel as 32-bit values; the window reads their
  // steps modulo 2^32.
  system::HostCpuTicks ticks;
  raw.hostStatus = static_cast<std::uint32_t>(files->hostCpuTicks(ticks));
  if (raw.hostStatus == 0) {
    // Keeps the low 32 bits, which is enough because tickStep looks only at differences.
    raw.userTicks = static_cast<std::uint32_t>(ticks.user);
    raw.systemTicks = static_cast<std::uint32_t>(ticks.system);
    raw.niceTicks = static_cast<std::uint32_t>(ticks.nice);
    raw.idleTicks = static_cast<std::uint32_t>(ticks.idle);
    raw.flags |= kFlagHostTicks;
  }

  std::uint64_t resident = 0;
  raw.taskStatus = static_cast<std::uint32_t>(files->residentBytes(resident));
  if (raw.taskStatus == 0) {
    raw.residentBytes = resident;
    raw.flags |= kFlagTaskMemory;
  }
  return raw;
}

}  // namespace ostrel::support
