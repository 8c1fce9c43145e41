// One capture of the application's and the machine's load, and the window
// arithmetic that turns captures about a second apart into shares, peaks and
// points of a window of about a minute.
#pragma once

#include <array>
#include <cstdint>

namespace ostrel::support {

// Capture flags: which readings succeeded, and what the window has measured.
inline constexpr std::uint32_t kFlagCpuTime = 0x001;
inline constexpr std::uint32_t kFlagHostTicks = 0x002;
inline constexpr std::uint32_t kFlagTaskMemory = 0x004;
inline constexpr std::uint32_t kFlagThermalState = 0x008;
inline constexpr std::uint32_t kFlagLowPowerMode = 0x010;
inline constexpr std::uint32_t kFlagAppShare = 0x020;
inline constexpr std::uint32_t kFlagSystemShare = 0x040;
inline constexpr std::uint32_t kFlagAppPeak = 0x080;
inline constexpr std::uint32_t kFlagSystemPeak = 0x100;
inline constexpr std::uint32_t kFlagThermalSeen = 0x200;
inline constexpr std::uint32_t kFlagLowPowerSeen = 0x400;
inline constexpr std::uint32_t kFlagWallClock = 0x800;

inline constexpr std::size_t kMaxPoints = 64;

// One capture. A reading that failed leaves its fields 0 and its flag clear.
struct Raw {
  std::uint64_t monotonicMs = 0;      // given by the caller
  std::uint64_t cpuMicroseconds = 0;  // this process, user plus system
  std::uint64_t residentBytes = 0;    // this process
  std::uint64_t wallMs = 0;           // milliseconds since 1970
  std::uint32_t userTicks = 0, systemTicks = 0, niceTicks = 0, idleTicks = 0;  // the machine's
  std::uint32_t flags = 0;
  std::uint32_t thermalState = 0;  // 0 to 3
  std::uint32_t cpuTimeError = 0;  // errno of the CPU-time query, 0 on success
  std::uint32_t hostStatus = 0;    // errno of the tick query, 0 on success
  std::uint32_t taskStatus = 0;    // errno of the memory query, 0 on success
  std::uint8_t lowPowerMode = 0;
};

// One capture of a window; shares in thousandths of a percent.
struct Point {
  std::uint64_t monotonicMs = 0, appShare = 0, systemShare = 0, thermalState = 0, lowPowerMode = 0,
                residentBytes = 0, flags = 0, wallMs = 0;
};

// The window as a record sees it.
struct Sample {
  std::array<Point, kMaxPoints> points{};
  std::uint32_t pointCount = 0;
  std::uint64_t droppedPoints = 0;  // captures that found the points full
  Raw latestCapture;                // its flags extended by observe
  std::uint64_t windowStartMs = 0;
  std::uint64_t captures = 0;
  std::uint64_t largestGapMs = 0;
  std::uint64_t appUnmeasured = 0, systemUnmeasured = 0;
  std::uint32_t appShare = 0, systemShare = 0;  // latest measured
  std::uint32_t appPeak = 0, systemPeak = 0, thermalPeak = 0;
  std::uint64_t appPeakMs = 0, systemPeakMs = 0;  // 0: no peak yet
  std::uint64_t thermalReadings = 0, lowPowerReadings = 0;
  std::uint8_t lowPowerSeen = 0;
};

// The window arithmetic. The application share is relative to one core, the
// system share to all cores together.
struct Sampler {
  Raw previousCapture;  // the capture before the latest, with its own flags
  Sample window;
  bool hasPrevious = false;

  // Adds one capture to the window.
  void observe(const Raw& raw);
  // The system share and peak for the interval of `gapMs` ending at `raw`.
  void observeSystem(const Raw& raw, std::uint64_t gapMs);
  // Starts over with an empty window; the latest shares and the previous
  // capture stay so the next window measures on from them.
  void resetWindow();
};

// Reads the wall clock, this process's CPU time and resident memory, and the
// machine's CPU ticks. Thermal state and Low Power Mode are not available here
// and stay unread.
Raw capture(std::uint64_t monotonicMs);

}  // namespace ostrel::support
