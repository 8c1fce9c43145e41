// The user's volume as the controller knows it: the driver's level and mute,
// the generation the last reading carried, and when it was last read.
// Invariant: a change is only judged against a known baseline of an older generation.
#pragma once

#include <cmath>
#include <cstdint>

#include "audio/Engine.h"
#include "controller/internal/Common.h"

namespace ostrel::controller {

class VolumeModel {
 public:
  // How one reading differs from the known volume.
  struct Change {
    bool any = false;         // a newer generation with another level or mute
    bool levelMoved = false;  // the level itself moved (not only the mute)
  };

  // How often the tick reads the driver's volume.
  static constexpr std::int64_t kReadIntervalMs = 1000;

  // Takes a valid reading as the known volume; says how it differs from the last.
  Change observe(const audio::Volume& read) {
    Change change;
    change.levelMoved = differ(read.level, level_);
    change.any = known_ && read.generation > generation_ && (change.levelMoved || read.muted != muted_);
    known_ = true;
    generation_ = read.generation;
    level_ = read.level;
    muted_ = read.muted;
    valid_ = true;
    return change;
  }
  // A write of ours landed: the driver holds `level` and `muted` under `generation`.
  void wrote(float level, bool muted, std::uint64_t generation) {
    known_ = true;
    generation_ = generation;
    level_ = level;
    muted_ = muted;
    valid_ = true;
  }
  // A level of ours landed (the generation and mute stay as they were).
  void setLevel(float level) { level_ = level; }
  // A start's reading becomes the baseline (the level is set on its own).
  void takeBaseline(const audio::Volume& reading) {
    known_ = true;
    generation_ = reading.generation;
    muted_ = reading.muted;
    valid_ = true;
  }
  // The next reading is a new baseline, not a change.
  void forget() { known_ = false; }
  // A reading differs from what is published.
  bool differsFrom(const audio::Volume& read) const {
    return !valid_ || differ(read.level, level_) || read.muted != muted_;
  }
  // The tick's reading is due; `markRead` starts the next interval.
  bool readDue(std::int64_t now) const { return now - readAt_ >= kReadIntervalMs; }
  void markRead(std::int64_t now) { readAt_ = now; }

  bool valid() const { return valid_; }  // published
  bool known() const { return known_; }
  float level() const { return level_; }
  bool muted() const { return muted_; }
  std::uint64_t generation() const { return generation_; }

 private:
  // Two levels differ when more than 0.0005 apart; not-a-number differs from every level.
  static bool differ(float a, float b) { return !(std::fabs(a - b) <= kLevelTolerance); }

  bool valid_ = false;
  float level_ = 1.0f;
  bool muted_ = false;
  bool known_ = false;
  std::uint64_t generation_ = 0;
  std::int64_t readAt_ = 0;
};

}  // namespace ostrel::controller
