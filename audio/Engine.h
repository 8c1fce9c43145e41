// The controller's only way to the companion driver's output engine. Each
// operation is one job on the audio job queue, and every job first proves that
// the device still carries the driver's UID, so a write never lands on another
// device that took over the object id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/DriverRecords.h"
#include "audio/AudioJobQueue.h"
#include "platform/dispatch/SequenceChecker.h"
#include "audio/Port.h"

namespace ostrel::audio {

// The wanted engine state.
struct Desired {
  bool enabled = false;
  std::uint32_t left = 1;  // 1-based output channels on the target device
  std::uint32_t right = 2;
  bool mono = false;
  std::uint32_t bassMode = 0;  // 0 off, 1 focus, 2 night
  std::string targetUID;
  float ceiling = 1.0f;  // maximum output level, 0 to 1
  float balance = 0.0f;  // -1 left to 1 right
};

// Result of a control or statistics job.
struct JobResult {
  Outcome outcome = Outcome::completed;
  bool identityRejected = false;  // 'uid ' was readable and not the driver's
  bool identityStable = false;    // the UID matched before the job and after it
  bool written = false;           // the control write returned 0
  std::int32_t writeStatus = simaudio::status::kUnspecified;  // 'what' when nothing was written
  bool statsReadable = false;
  CREngineStats stats{};  // all zero unless statsReadable
};

// A reading of the driver's volume state; all zero when not valid.
struct Volume {
  bool valid = false;
  std::uint64_t generation = 0;
  float level = 0.0f;
  bool muted = false;
};

// Outcome of a guarded volume or mute write.
enum class VolumeWrite : std::uint8_t {
  applied = 0,  // written (or already equal) and confirmed by a fresh read
  stale = 1,    // the driver's volume generation was no longer the caller's
  notDone = 2,  // refused, timed out, invalid level, UID not confirmed or change not confirmed
};

// Outcome of the compatibility check.
enum class DriverCheck : std::uint8_t { compatible = 0, notReady = 1, incompatible = 2 };

// What a statistics record says about the engine.
struct Verdict {
  bool valid = false;
  bool functional = false;  // enabled, has a target device, state 0, 2 or 3
  bool audible = false;     // functional on the expected target, not muted, not fallen back
  bool rateMatching = false;
  bool mutedForSafety = false;
  bool gone = false;  // the driver lost its target and fell back on its own
};

// The control record for `desired` carrying `hazardToken`; an unusable pair or
// target UID gives a disabled record on channels 1 and 2.
CREngineControl makeControl(const Desired& desired, std::uint32_t hazardToken);

// Judges statistics against the expected target UID (empty matches any).
Verdict judge(const CREngineStats& stats, const std::string& targetUID);

class Engine {
 public:
  // Source of random 32-bit values for the hazard token (the system's by default).
  using RandomSource = std::function<std::uint32_t()>;
  // Pauses a job for a while (on the system clock by default); called on
  // the audio job queue, so it must not touch the caller's state.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // Shares the job queue and the write authority with the other audio services.
  Engine(std::shared_ptr<CoreAudioPort> port, std::shared_ptr<AudioJobQueue> queue,
         std::shared_ptr<const WriteAuthority> authority, std::string driverUID,
         std::string expectedContractID, RandomSource random = {}, Sleeper sleep = {});

  // Compatibility of the driver on `device`; incompatible only when two
  // consecutive inspections agree.
  DriverCheck checkDriver(ObjectID device, std::chrono::milliseconds timeout);
  // Writes the control for `desired` with the current hazard token through the
  // write fence, then reads the statistics back in the same job.
  JobResult publish(ObjectID device, const Desired& desired, std::uint64_t writeGeneration,
                    std::chrono::milliseconds timeout);
  // Reads the statistics alone (`written` false). With `volumeNext` the caller
  // reads the volume right after, and this job's request brings those reads
  // along (see readsNext in Engine.cpp).
  JobResult readStats(ObjectID device, std::chrono::milliseconds timeout, bool volumeNext = false);
  Volume readVolume(ObjectID device, std::chrono::milliseconds timeout);
  // readStats(device, timeout, true) and then readVolume(device, timeout), the
  // two jobs in one visit of the job queue, each with its own budget.
  struct StatsAndVolume {
    JobResult stats;
    Volume volume;
  };
  StatsAndVolume readStatsThenVolume(ObjectID device, std::chrono::milliseconds timeout);
  // A job that may follow the statistics in their visit, reading only: it runs, with its own
  // budget, only when `when` holds for the statistics just read.
  struct Rider {
    std::function<bool(const JobResult&)> when;
    std::function<void()> job;
    // What the job is expected to read, in order: named with the statistics'
    // own reads, so they travel in one request. Calls answer the same either
    // way. Read before the visit starts: it need not outlive the call.
    std::span<const PropertyRead> reads;
    // What the job reaches through a plain pointer, kept alive until the job is done.
    std::shared_ptr<const void> keep;
  };
  struct HealthReads {
    JobResult stats;
    Volume volume;  // all zero unless read
    // The rider's outcome; nothing when it did not run (its condition did
    // not hold, or an earlier step overran its budget).
    std::optional<Outcome> rider;
  };
  // readStats(device, timeout, withVolume), with `withVolume` the volume read
  // and then `rider`, in one visit of the job queue, each with its own budget.
  HealthReads readHealth(ObjectID device, std::chrono::milliseconds timeout, bool withVolume,
                         Rider rider);
  // Sets the driver's level if its volume generation is still `volumeGeneration`.
  VolumeWrite setVolume(ObjectID device, float level, std::uint64_t volumeGeneration,
                        std::uint64_t writeGeneration, std::chrono::milliseconds timeout);
  // Sets the device's output mute if the volume generation is still `volumeGeneration`.
  VolumeWrite setMute(ObjectID device, bool muted, std::uint64_t volumeGeneration,
                      std::uint64_t writeGeneration, std::chrono::milliseconds timeout);
  // Draws a new non-zero hazard token, different from the current one; every
  // later control carries it. 0, with the current token kept, when the random
  // source gave no usable value in a bounded number of draws.
  std::uint32_t rearmHazard();
  // The hazard token every control carries now; 0 before the first rearmHazard().
  std::uint32_t hazardToken() const;

 private:
  JobResult controlJob(ObjectID device, const CREngineControl* control, bool volumeNext,
                       std::uint64_t writeGeneration, std::chrono::milliseconds timeout);

  // What a health visit reads and runs, kept from visit to visit (see readHealth).
  struct HealthVisit;

  std::shared_ptr<CoreAudioPort> port_;
  std::shared_ptr<AudioJobQueue> queue_;
  std::shared_ptr<const WriteAuthority> authority_;
  std::string driverUID_;
  std::string expectedContractID_;
  std::uint32_t hazardToken_ = 0;
  RandomSource random_;
  Sleeper sleep_;
  std::shared_ptr<HealthVisit> health_;  // made on the first visit
  // The owner's queue: the hazard token is plain state.
  dispatch::SequenceChecker sequence_;
};

}  // namespace ostrel::audio
