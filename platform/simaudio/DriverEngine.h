// The companion driver's state inside the simulated audio system: its volume
// state, its output engine and the byte records of its custom properties.
// Private to the simulated audio system; Corvale reads the records through
// the hardware layer only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cf/Value.h"
#include "platform/simaudio/Hal.h"

namespace ostrel::simaudio::driver {

inline constexpr std::size_t kBuildIdentitySize = 72;
inline constexpr std::size_t kClientSafetySize = 32;
inline constexpr std::size_t kSourceActivitySize = 88;
inline constexpr std::size_t kVolumeStateSize = 32;
inline constexpr std::size_t kGuardedScalarSize = 16;
inline constexpr std::size_t kEngineControlSize = 292;
inline constexpr std::size_t kEngineStatsSize = 2264;
inline constexpr std::size_t kCustomPropertyInfoSize = 108;  // nine 12-byte entries
inline constexpr std::size_t kWriterSlots = 16;
inline constexpr std::size_t kGapEvents = 32;

// Engine states as the statistics report them.
// Rendering to its target; the application keeps its silent stream only in this state.
inline constexpr std::uint32_t kStateRunning = 3;
inline constexpr std::uint32_t kStateWaiting = 1;  // no output device attached
inline constexpr std::uint32_t kStateMatchingRate = 2;
inline constexpr std::uint32_t kStateFailed = 4;  // the target would not start
// A state's name for people ("running"); "unknown" for a value no engine state has.
const char* stateName(std::uint32_t state);

// A decoded engine control record.
struct Control {
  std::uint32_t version = 0;
  std::uint32_t enabled = 0;
  std::uint32_t outputLeft = 0;
  std::uint32_t outputRight = 0;
  std::uint32_t mono = 0;
  std::uint32_t bassMode = 0;
  std::string targetUid;
  bool uidTerminated = false;  // byte 279 is zero
  float ceiling = 0;
  float balance = 0;
  std::uint32_t hazardToken = 0;

  static std::optional<Control> decode(const cf::Bytes& bytes);  // only the length is checked
  bool valid() const;
};

// The guarded level write.
struct GuardedScalar {
  std::uint64_t generation = 0;
  float level = 0;
  std::uint32_t kind = 0;
  static std::optional<GuardedScalar> decode(const cf::Bytes& bytes);
  bool valid() const;
};

// What the engine knows about its target device.
struct Target {
  ObjectID id = 0;
  double sampleRate = 0;
  std::uint32_t bufferFrames = 0;
  OSStatus startStatus = status::kNoError;  // non-zero: the device refuses to start
};

// One client writing to the driver's device.
struct WriterSource {
  std::int32_t pid = 0;
  bool signal = false;  // sends more than digital silence
};

struct Writer {
  std::uint32_t client = 0;
  std::uint32_t generation = 0;
  std::uint32_t periodFrames = 0;
  std::int32_t pid = 0;
  std::uint64_t gaps = 0;
  std::uint64_t gapFrames = 0;
  std::uint64_t resyncs = 0;
  bool signal = false;
};

struct GapEvent {
  std::uint64_t hostTime = 0;
  std::uint32_t client = 0;
  std::uint32_t frames = 0;
  std::uint32_t periodFrames = 0;
  std::uint32_t kind = 0;
};

class Engine {
 public:
  Engine(float level, bool muted, double virtualRate, std::uint32_t periodFrames);

  // Volume state. A guarded write lands only on the current generation and keeps
  // it; a change from anyone else moves the generation; mute never moves it.
  float level() const { return level_; }
  bool muted() const { return muted_; }
  std::uint64_t generation() const { return generation_; }
  // Status of a guarded write; the level is stored with `drift` added.
  OSStatus writeGuarded(const GuardedScalar& write, float drift);
  void setLevelByOther(float level);
  void setMuted(bool muted);
  void newGeneration();  // the driver reloaded

  // Engine. `target` is the device whose UID the control names, when present.
  OSStatus applyControl(const Control& control, const std::optional<Target>& target);
  const std::optional<Control>& control() const { return control_; }
  // The world changed: the target (re)appeared, vanished or changed its rate.
  void retarget(const std::optional<Target>& target);
  bool attached() const { return targetDevice_ != 0; }
  bool running() const;  // the engine cycles on its own
  // One engine period. Returns true when the virtual rate changed (rate matching finished).
  bool cycle(std::uint64_t hostTime);
  void setWriters(const std::vector<WriterSource>& writers);
  bool writerGap(std::int32_t pid, std::uint32_t frames, std::uint64_t hostTime);
  void latchHazard();
  bool hazardLatched() const { return hazard_; }
  void holdRateMatching(bool hold) { holdRateMatching_ = hold; }
  // Test control: the statistics report these counters instead of the engine's own (unset: its own).
  void overrideCounters(std::optional<std::uint64_t> renderedCycles,
                        std::optional<std::uint32_t> inputSilenceMs,
                        std::optional<std::uint32_t> virtualIOClients) {
    renderedOverride_ = renderedCycles;
    inputSilenceOverride_ = inputSilenceMs;
    clientsOverride_ = virtualIOClients;
  }
  double virtualRate() const { return virtualRate_; }
  void setVirtualRate(double rate);
  void setPeriodFrames(std::uint32_t frames);
  std::uint32_t periodFrames() const { return periodFrames_; }
  void reset();  // the driver reloaded: engine off, counters cleared
  const std::array<Writer, kWriterSlots>& writers() const { return writers_; }
  std::uint32_t state() const { return state_; }
  bool fallback() const { return fallback_; }

  // Property records.
  cf::Bytes buildIdentity(const std::string& contractId) const;
  cf::Bytes clientSafety() const;
  cf::Bytes sourceActivity() const;
  cf::Bytes volumeState() const;
  cf::Bytes guardedScalar() const;
  cf::Bytes stats() const;
  static cf::Bytes customPropertyInfo();

 private:
  float outputGain() const;
  void attach(const std::optional<Target>& target);

  float level_;
  bool muted_;
  std::uint64_t sequence_ = 1;
  std::uint64_t generation_ = 1;

  std::optional<Control> control_;
  std::uint32_t state_ = kStateWaiting;
  ObjectID targetDevice_ = 0;
  double targetRate_ = 0;
  std::uint32_t targetFrames_ = 0;
  double virtualRate_;
  std::uint32_t periodFrames_;
  bool fallback_ = false;
  bool hazard_ = false;
  std::uint32_t hazardToken_ = 0;  // the token in force when the latch closed
  bool holdRateMatching_ = false;
  std::optional<std::uint64_t> renderedOverride_;
  std::optional<std::uint32_t> inputSilenceOverride_;
  std::optional<std::uint32_t> clientsOverride_;
  std::uint32_t targetStartFailures_ = 0;
  std::int32_t lastStartStatus_ = 0;
  std::uint64_t targetRestarts_ = 0;

  std::uint64_t ioProcCycles_ = 0;
  std::uint64_t renderedCycles_ = 0;
  std::uint64_t silentCycles_ = 0;
  std::uint64_t inputSignalCycles_ = 0;
  std::uint64_t outputSignalCycles_ = 0;
  std::uint32_t inputSilenceMs_ = 0;
  std::uint32_t outputSilenceMs_ = 0;
  double inputSilenceRemainder_ = 0;
  double outputSilenceRemainder_ = 0;
  float lastInputPeak_ = 0;
  float lastOutputPeak_ = 0;

  std::array<Writer, kWriterSlots> writers_{};  // client 0: unused slot
  std::uint32_t nextClient_ = 1;
  std::uint64_t writerGaps_ = 0;
  std::uint64_t writerGapFrames_ = 0;
  std::uint64_t writerGapMax_ = 0;
  std::uint64_t gapEventCount_ = 0;
  std::array<GapEvent, kGapEvents> gapEvents_{};
};

}  // namespace ostrel::simaudio::driver
